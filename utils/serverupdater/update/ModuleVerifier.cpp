// Minisign verification of a module file; see ModuleVerifier.h for the rules.
#include "ModuleVerifier.h"

#include <sodium.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

const char UNTRUSTED_PREFIX[] = "untrusted comment: ";
const char TRUSTED_PREFIX[] = "trusted comment: ";
const size_t SIGNATURE_LINE_BYTES = 2 + MINISIGN_KEY_ID_BYTES + MINISIGN_SIGNATURE_BYTES;  // 74
const size_t PUBLIC_KEY_BYTES = 2 + MINISIGN_KEY_ID_BYTES + MINISIGN_PUBLIC_KEY_BYTES;     // 42
const size_t HASH_CHUNK_BYTES = 16 * 1024;

static_assert(sizeof(crypto_generichash_state) <= 384, "ModuleHasher storage too small");
static_assert(crypto_generichash_BYTES_MAX >= MINISIGN_HASH_BYTES, "BLAKE2b-512 not available");

// ---- Strict base64 (standard alphabet, padded) ----

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes text that must encode exactly `expected` bytes: the length is exactly 4*ceil(expected/3),
// padding only where it belongs, and the unused bits of the last group are zero (one encoding per
// value).
bool decodeBase64Exact(const char* text, size_t length, unsigned char* out, size_t expected) {
    if (length != (expected + 2) / 3 * 4) return false;
    const size_t padding = (3 - expected % 3) % 3;
    size_t written = 0;
    for (size_t group = 0; group < length; group += 4) {
        const bool last = group + 4 == length;
        uint32_t bits = 0;
        for (size_t i = 0; i < 4; i++) {
            const unsigned char c = (unsigned char)text[group + i];
            int value;
            if (last && i >= 4 - padding) {
                if (c != '=') return false;
                value = 0;
            } else {
                value = base64Value(c);
                if (value < 0) return false;
            }
            bits = (bits << 6) | (uint32_t)value;
        }
        const size_t bytes = last ? 3 - padding : 3;
        if (last && padding == 1 && (bits & 0xFF) != 0) return false;
        if (last && padding == 2 && (bits & 0xFFFF) != 0) return false;
        for (size_t i = 0; i < bytes; i++) out[written++] = (unsigned char)(bits >> (16 - 8 * i));
    }
    return written == expected;
}

// ---- Lines of the signature file ----

struct Line {
    const char* text;
    size_t length;  // without the line end
};

// Splits text into exactly `count` lines ending in LF or CR LF; only the last line may lack its
// line end. A CR elsewhere or a NUL byte is an error, as is any text after the last line.
bool splitLines(const char* text, size_t length, Line* lines, size_t count) {
    size_t position = 0;
    for (size_t index = 0; index < count; index++) {
        if (position >= length) return false;
        const size_t start = position;
        while (position < length && text[position] != '\n') {
            if (text[position] == '\0') return false;
            if (text[position] == '\r' && !(position + 1 < length && text[position + 1] == '\n')) return false;
            position++;
        }
        size_t end = position;
        if (end > start && text[end - 1] == '\r') end--;
        lines[index].text = text + start;
        lines[index].length = end - start;
        if (position < length) position++;  // the LF
    }
    return position == length;
}

bool hasPrefix(const Line& line, const char* prefix, size_t prefixLength) {
    return line.length >= prefixLength && memcmp(line.text, prefix, prefixLength) == 0;
}

bool parseUntrustedCommentLine(const Line& line) {
    const size_t prefixLength = sizeof UNTRUSTED_PREFIX - 1;
    return hasPrefix(line, UNTRUSTED_PREFIX, prefixLength) &&
           line.length - prefixLength <= MINISIGN_UNTRUSTED_COMMENT_MAX;
}

bool parseSignatureLine(const Line& line, MinisignSignature* out) {
    unsigned char decoded[SIGNATURE_LINE_BYTES];
    if (!decodeBase64Exact(line.text, line.length, decoded, sizeof decoded)) return false;
    memcpy(out->algorithm, decoded, 2);
    memcpy(out->keyId, decoded + 2, MINISIGN_KEY_ID_BYTES);
    memcpy(out->signature, decoded + 2 + MINISIGN_KEY_ID_BYTES, MINISIGN_SIGNATURE_BYTES);
    return true;
}

bool parseTrustedCommentLine(const Line& line, MinisignSignature* out) {
    const size_t prefixLength = sizeof TRUSTED_PREFIX - 1;
    if (!hasPrefix(line, TRUSTED_PREFIX, prefixLength)) return false;
    const size_t textLength = line.length - prefixLength;
    if (textLength > MINISIGN_TRUSTED_COMMENT_MAX) return false;
    memcpy(out->trustedComment, line.text + prefixLength, textLength);
    out->trustedComment[textLength] = '\0';
    out->trustedCommentLength = textLength;
    return true;
}

bool parseGlobalSignatureLine(const Line& line, MinisignSignature* out) {
    return decodeBase64Exact(line.text, line.length, out->globalSignature, MINISIGN_SIGNATURE_BYTES);
}

// ---- Steps of the verification ----

bool isPrehashed(const MinisignSignature& signature) {
    return signature.algorithm[0] == 'E' && signature.algorithm[1] == 'D';
}

const MinisignPublicKey* findKey(const unsigned char keyId[MINISIGN_KEY_ID_BYTES], const MinisignPublicKey* keys,
                                 size_t keyCount) {
    for (size_t i = 0; i < keyCount; i++) {
        if (memcmp(keys[i].keyId, keyId, MINISIGN_KEY_ID_BYTES) == 0) return &keys[i];
    }
    return nullptr;
}

// Algorithm and key, the checks that need no hash.
VerifyResult selectKey(const MinisignSignature& signature, const MinisignPublicKey* keys, size_t keyCount,
                       const MinisignPublicKey** key) {
    if (keys == nullptr || keyCount == 0) return VERIFY_NO_KEYS;
    if (!isPrehashed(signature)) return VERIFY_UNSUPPORTED_ALGORITHM;
    *key = findKey(signature.keyId, keys, keyCount);
    return *key != nullptr ? VERIFY_OK : VERIFY_UNKNOWN_KEY;
}

bool verifyHashSignature(const MinisignSignature& signature, const unsigned char* hash, const MinisignPublicKey& key) {
    return crypto_sign_verify_detached(signature.signature, hash, MINISIGN_HASH_BYTES, key.key) == 0;
}

// The global signature covers the 64 signature bytes followed by the trusted text.
bool verifyGlobalSignature(const MinisignSignature& signature, const MinisignPublicKey& key) {
    unsigned char message[MINISIGN_SIGNATURE_BYTES + MINISIGN_TRUSTED_COMMENT_MAX];
    const size_t textLength = signature.trustedCommentLength;
    if (textLength > MINISIGN_TRUSTED_COMMENT_MAX) return false;
    memcpy(message, signature.signature, MINISIGN_SIGNATURE_BYTES);
    memcpy(message + MINISIGN_SIGNATURE_BYTES, signature.trustedComment, textLength);
    return crypto_sign_verify_detached(signature.globalSignature, message, MINISIGN_SIGNATURE_BYTES + textLength,
                                       key.key) == 0;
}

bool trustedFileMatches(const MinisignSignature& signature, const char* expectedFileName) {
    if (expectedFileName == nullptr || expectedFileName[0] == '\0') return false;
    char file[256];
    return trustedCommentField(signature.trustedComment, "file", file, sizeof file) &&
           strcmp(file, expectedFileName) == 0;
}

bool trustedTimestamp(const MinisignSignature& signature, long long* timestamp) {
    char text[32];
    return trustedCommentField(signature.trustedComment, "timestamp", text, sizeof text) &&
           parseTimestamp(text, timestamp);
}

}  // namespace

// ---- Texts ----

const char* verifyResultText(VerifyResult result) {
    switch (result) {
    case VERIFY_OK: return "verified";
    case VERIFY_NO_KEYS: return "no public key was built into the plugin";
    case VERIFY_BAD_KEY_CONFIG: return "the built-in public keys are malformed";
    case VERIFY_CRYPTO_UNAVAILABLE: return "the crypto library failed to initialise";
    case VERIFY_NO_MODULE: return "module file missing";
    case VERIFY_NO_SIGNATURE: return "no signature";
    case VERIFY_SIGNATURE_TOO_LARGE: return "signature file too large";
    case VERIFY_MALFORMED: return "malformed signature";
    case VERIFY_UNSUPPORTED_ALGORITHM: return "unsupported signature algorithm (legacy or unknown)";
    case VERIFY_UNKNOWN_KEY: return "signed with an unknown key";
    case VERIFY_BAD_SIGNATURE: return "bad signature";
    case VERIFY_BAD_GLOBAL_SIGNATURE: return "bad signature on the trusted comment";
    case VERIFY_WRONG_FILE: return "signed for another file";
    case VERIFY_BAD_TIMESTAMP: return "signature has no valid timestamp";
    case VERIFY_OLDER: return "older than the installed module";
    case VERIFY_IO_ERROR: return "read error";
    case VERIFY_AHEAD_OF_CLOCK: return "signed with a timestamp more than a day ahead of this server's clock";
    }
    return "unknown verification result";
}

// ---- Keys ----

bool parsePublicKey(const char* text, size_t length, MinisignPublicKey* out) {
    unsigned char decoded[PUBLIC_KEY_BYTES];
    if (text == nullptr || out == nullptr) return false;
    if (!decodeBase64Exact(text, length, decoded, sizeof decoded)) return false;
    if (decoded[0] != 'E' || decoded[1] != 'd') return false;
    memcpy(out->keyId, decoded + 2, MINISIGN_KEY_ID_BYTES);
    memcpy(out->key, decoded + 2 + MINISIGN_KEY_ID_BYTES, MINISIGN_PUBLIC_KEY_BYTES);
    return true;
}

bool parsePublicKey(const char* base64Line, MinisignPublicKey* out) {
    if (base64Line == nullptr) return false;
    return parsePublicKey(base64Line, strlen(base64Line), out);
}

VerifyResult parsePublicKeyList(const char* commaSeparated, MinisignPublicKey* out, size_t capacity, size_t* count) {
    if (count == nullptr) return VERIFY_BAD_KEY_CONFIG;
    *count = 0;
    if (commaSeparated == nullptr || commaSeparated[strspn(commaSeparated, " \t")] == '\0') {
        return VERIFY_NO_KEYS;
    }
    size_t parsed = 0;
    const char* entry = commaSeparated;
    for (;;) {
        const char* comma = strchr(entry, ',');
        const char* end = comma != nullptr ? comma : entry + strlen(entry);
        while (entry < end && (*entry == ' ' || *entry == '\t')) entry++;
        while (end > entry && (end[-1] == ' ' || end[-1] == '\t')) end--;
        MinisignPublicKey key;
        if (parsed == capacity || out == nullptr) return VERIFY_BAD_KEY_CONFIG;
        if (!parsePublicKey(entry, (size_t)(end - entry), &key)) return VERIFY_BAD_KEY_CONFIG;
        if (findKey(key.keyId, out, parsed) != nullptr) return VERIFY_BAD_KEY_CONFIG;
        out[parsed++] = key;
        if (comma == nullptr) break;
        entry = comma + 1;
    }
    *count = parsed;
    return VERIFY_OK;
}

// ---- Signature file ----

VerifyResult parseSignature(const char* text, size_t length, MinisignSignature* out) {
    Line lines[4];
    if (text == nullptr || out == nullptr) return VERIFY_MALFORMED;
    if (!splitLines(text, length, lines, 4)) return VERIFY_MALFORMED;
    if (!parseUntrustedCommentLine(lines[0])) return VERIFY_MALFORMED;
    if (!parseSignatureLine(lines[1], out)) return VERIFY_MALFORMED;
    if (!parseTrustedCommentLine(lines[2], out)) return VERIFY_MALFORMED;
    if (!parseGlobalSignatureLine(lines[3], out)) return VERIFY_MALFORMED;
    return VERIFY_OK;
}

bool trustedCommentField(const char* trusted, const char* key, char* value, size_t valueSize) {
    if (value != nullptr && valueSize > 0) value[0] = '\0';
    if (trusted == nullptr || key == nullptr || key[0] == '\0' || value == nullptr || valueSize == 0) {
        return false;
    }
    const size_t keyLength = strlen(key);
    const char* found = nullptr;
    size_t foundLength = 0;
    for (const char* field = trusted;;) {
        const char* tab = strchr(field, '\t');
        const size_t fieldLength = tab != nullptr ? (size_t)(tab - field) : strlen(field);
        if (fieldLength > keyLength && memcmp(field, key, keyLength) == 0 && field[keyLength] == ':') {
            if (found != nullptr) return false;  // given twice: ambiguous
            found = field + keyLength + 1;
            foundLength = fieldLength - keyLength - 1;
        }
        if (tab == nullptr) break;
        field = tab + 1;
    }
    if (found == nullptr || foundLength >= valueSize) return false;
    memcpy(value, found, foundLength);
    value[foundLength] = '\0';
    return true;
}

bool parseTimestamp(const char* text, long long* out) {
    if (text == nullptr || out == nullptr) return false;
    const size_t digits = strlen(text);
    if (digits == 0 || digits > 18) return false;
    long long value = 0;
    for (size_t i = 0; i < digits; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    *out = value;
    return true;
}

// ---- Hashing ----

bool verifierCryptoReady() {
    static bool initialised = false;
    if (!initialised) initialised = sodium_init() >= 0;
    return initialised;
}

ModuleHasher::ModuleHasher() : storage_(), ready_(false), finished_(false) {
    ready_ = verifierCryptoReady() && crypto_generichash_init(static_cast<crypto_generichash_state*>(state()), nullptr,
                                                              0, MINISIGN_HASH_BYTES) == 0;
}

void* ModuleHasher::state() {
    const uintptr_t address = reinterpret_cast<uintptr_t>(storage_);
    return storage_ + ((64 - address % 64) % 64);
}

bool ModuleHasher::update(const void* bytes, size_t length) {
    if (!ready_ || finished_ || (bytes == nullptr && length > 0)) return false;
    if (length == 0) return true;
    return crypto_generichash_update(static_cast<crypto_generichash_state*>(state()),
                                     static_cast<const unsigned char*>(bytes), length) == 0;
}

bool ModuleHasher::finish(unsigned char hash[MINISIGN_HASH_BYTES]) {
    if (!ready_ || finished_ || hash == nullptr) return false;
    finished_ = true;
    return crypto_generichash_final(static_cast<crypto_generichash_state*>(state()), hash, MINISIGN_HASH_BYTES) == 0;
}

VerifyResult hashModuleFile(const char* modulePath, unsigned char hash[MINISIGN_HASH_BYTES]) {
    if (modulePath == nullptr) return VERIFY_NO_MODULE;
    ModuleHasher hasher;
    if (!hasher.ready()) return VERIFY_CRYPTO_UNAVAILABLE;
    FILE* file = fopen(modulePath, "rb");
    if (file == nullptr) return VERIFY_NO_MODULE;
    unsigned char chunk[HASH_CHUNK_BYTES];
    bool hashed = true;
    for (;;) {
        const size_t got = fread(chunk, 1, sizeof chunk, file);
        if (got > 0 && !hasher.update(chunk, got)) hashed = false;
        if (got < sizeof chunk) break;
    }
    const bool readFailed = ferror(file) != 0;
    fclose(file);
    if (readFailed) return VERIFY_IO_ERROR;
    if (!hashed || !hasher.finish(hash)) return VERIFY_CRYPTO_UNAVAILABLE;
    return VERIFY_OK;
}

// ---- Verification ----

namespace {
// The whole signature file into text (MINISIGN_SIGNATURE_FILE_MAX + 1 bytes); one byte more than
// allowed tells a too large file without reading the rest.
VerifyResult readSignatureText(const char* signaturePath, char* text, size_t* length) {
    if (signaturePath == nullptr) return VERIFY_NO_SIGNATURE;
    FILE* file = fopen(signaturePath, "rb");
    if (file == nullptr) return VERIFY_NO_SIGNATURE;
    *length = 0;
    while (*length < MINISIGN_SIGNATURE_FILE_MAX + 1) {
        const size_t got = fread(text + *length, 1, MINISIGN_SIGNATURE_FILE_MAX + 1 - *length, file);
        if (got == 0) break;
        *length += got;
    }
    const bool readFailed = ferror(file) != 0;
    fclose(file);
    if (readFailed) return VERIFY_IO_ERROR;
    if (*length > MINISIGN_SIGNATURE_FILE_MAX) return VERIFY_SIGNATURE_TOO_LARGE;
    return VERIFY_OK;
}
}  // namespace

VerifyResult loadSignatureFile(const char* signaturePath, MinisignSignature* out) {
    if (out == nullptr) return VERIFY_NO_SIGNATURE;
    char text[MINISIGN_SIGNATURE_FILE_MAX + 1];
    size_t length = 0;
    const VerifyResult read = readSignatureText(signaturePath, text, &length);
    if (read != VERIFY_OK) return read;
    return parseSignature(text, length, out);
}

VerifyResult signatureFileDigest(const char* signaturePath, char digest[SIGNATURE_DIGEST_HEX_CHARS + 1]) {
    char text[MINISIGN_SIGNATURE_FILE_MAX + 1];
    size_t length = 0;
    const VerifyResult read = readSignatureText(signaturePath, text, &length);
    if (read != VERIFY_OK) return read;
    if (!verifierCryptoReady()) return VERIFY_CRYPTO_UNAVAILABLE;
    unsigned char hash[SIGNATURE_DIGEST_HEX_CHARS / 2];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(text), length, nullptr, 0);
    sodium_bin2hex(digest, SIGNATURE_DIGEST_HEX_CHARS + 1, hash, sizeof hash);
    return VERIFY_OK;
}

VerifyResult verifyHashedModule(const unsigned char moduleHash[MINISIGN_HASH_BYTES], const MinisignSignature* signature,
                                const char* expectedFileName, const MinisignPublicKey* keys, size_t keyCount,
                                long long minimumTimestamp, long long* timestampOut) {
    if (signature == nullptr || moduleHash == nullptr) return VERIFY_MALFORMED;
    if (!verifierCryptoReady()) return VERIFY_CRYPTO_UNAVAILABLE;
    const MinisignPublicKey* key = nullptr;
    const VerifyResult keyResult = selectKey(*signature, keys, keyCount, &key);
    if (keyResult != VERIFY_OK) return keyResult;
    if (!verifyHashSignature(*signature, moduleHash, *key)) return VERIFY_BAD_SIGNATURE;
    if (!verifyGlobalSignature(*signature, *key)) return VERIFY_BAD_GLOBAL_SIGNATURE;
    // Only now is the trusted text known to be the maker's.
    if (!trustedFileMatches(*signature, expectedFileName)) return VERIFY_WRONG_FILE;
    long long timestamp = 0;
    if (!trustedTimestamp(*signature, &timestamp)) return VERIFY_BAD_TIMESTAMP;
    if (timestampOut != nullptr) *timestampOut = timestamp;
    if (timestamp < minimumTimestamp) return VERIFY_OLDER;
    return VERIFY_OK;
}

VerifyResult verifySignatureAlone(const MinisignSignature* signature, const char* expectedFileName,
                                  const MinisignPublicKey* keys, size_t keyCount, long long* timestampOut) {
    if (signature == nullptr) return VERIFY_MALFORMED;
    if (!verifierCryptoReady()) return VERIFY_CRYPTO_UNAVAILABLE;
    const MinisignPublicKey* key = nullptr;
    const VerifyResult keyResult = selectKey(*signature, keys, keyCount, &key);
    if (keyResult != VERIFY_OK) return keyResult;
    if (!verifyGlobalSignature(*signature, *key)) return VERIFY_BAD_GLOBAL_SIGNATURE;
    if (!trustedFileMatches(*signature, expectedFileName)) return VERIFY_WRONG_FILE;
    long long timestamp = 0;
    if (!trustedTimestamp(*signature, &timestamp)) return VERIFY_BAD_TIMESTAMP;
    if (timestampOut != nullptr) *timestampOut = timestamp;
    return VERIFY_OK;
}

VerifyResult verifyModuleFile(const char* modulePath, const char* signaturePath, const char* expectedFileName,
                              const MinisignPublicKey* keys, size_t keyCount, long long minimumTimestamp,
                              long long* timestampOut) {
    if (keys == nullptr || keyCount == 0) return VERIFY_NO_KEYS;
    if (!verifierCryptoReady()) return VERIFY_CRYPTO_UNAVAILABLE;
    if (modulePath == nullptr) return VERIFY_NO_MODULE;
    FILE* module = fopen(modulePath, "rb");
    if (module == nullptr) return VERIFY_NO_MODULE;
    fclose(module);
    MinisignSignature signature;
    const VerifyResult loaded = loadSignatureFile(signaturePath, &signature);
    if (loaded != VERIFY_OK) return loaded;
    // Refuse by algorithm and key id before hashing a large module for nothing.
    const MinisignPublicKey* key = nullptr;
    const VerifyResult keyResult = selectKey(signature, keys, keyCount, &key);
    if (keyResult != VERIFY_OK) return keyResult;
    unsigned char hash[MINISIGN_HASH_BYTES];
    const VerifyResult hashed = hashModuleFile(modulePath, hash);
    if (hashed != VERIFY_OK) return hashed;
    return verifyHashedModule(hash, &signature, expectedFileName, keys, keyCount, minimumTimestamp, timestampOut);
}
