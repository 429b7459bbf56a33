// The checking unit of the verifier: libsodium's part (the module's hash, both signatures), the
// signature file read from disk, and the one ladder of checks a parsed signature climbs, with the
// module's hash or alone before the module is fetched. Parses no text itself (MinisignText.cpp
// does); opens files only to hash a module or read a signature file, through PlatformFiles.h.
// Nothing throws, and nothing is kept between calls but libsodium's initialisation.
#include "ModuleVerifier.h"

#include "PlatformFiles.h"

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

const size_t kHashChunkBytes = 16 * 1024;
// Longer than any trusted value the checks compare with; a longer one does not match.
const size_t kTrustedFileNameSize = 256;
const size_t kTrustedTimestampSize = 32;

// Stops the build if libsodium's state outgrows the room planned for it. state() may skip up to 63
// bytes to align it, so storage_ needs that much on top.
static_assert(sizeof(crypto_generichash_state) <= 384, "ModuleHasher storage too small");
static_assert(crypto_generichash_BYTES_MAX >= MINISIGN_HASH_BYTES, "BLAKE2b-512 not available");

// The trusted comment as the parser leaves it: within its field, ended by its only NUL, so that
// the bytes the global signature covers are the bytes the fields are read from.
bool trustedCommentIsWhole(const MinisignSignature& signature) {
    const size_t length = signature.trustedCommentLength;
    return length <= MINISIGN_TRUSTED_COMMENT_MAX &&
           std::memchr(signature.trustedComment, '\0', length + 1) == signature.trustedComment + length;
}

// ---- The ladder of checks ----
//
// One climb a signature, from the cheap refusals up to the trusted comment's fields; the first rung
// that fails gives the result. With the module's hash (a module received or installed) the module's
// own signature is judged too and the timestamp held to a minimum; without it (the signature alone,
// before the module is asked for) the global signature alone vouches for the trusted comment.

struct Climb {
    const MinisignSignature* signature;
    const unsigned char* moduleHash;  // null: the signature alone
    const char* expectedFileName;
    const MinisignPublicKey* keys;
    size_t keyCount;
    long long minimumTimestamp;
    long long* timestampOut;                 // may be null
    const MinisignPublicKey* key = nullptr;  // found by the first rung
    long long timestamp = 0;                 // read by the timestamp's rung
};

using Rung = VerifyResult (*)(Climb& climb);

// Algorithm and key: nothing to verify with otherwise, and no module worth hashing.
VerifyResult knownKey(Climb& climb) {
    if (climb.keys == nullptr || climb.keyCount == 0) return VERIFY_NO_KEYS;
    const MinisignSignature& signature = *climb.signature;
    if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D') return VERIFY_UNSUPPORTED_ALGORITHM;
    climb.key = findPublicKey(signature.keyId, climb.keys, climb.keyCount);
    return climb.key != nullptr ? VERIFY_OK : VERIFY_UNKNOWN_KEY;
}

// The global signature covers the 64 signature bytes followed by the trusted text.
bool globalSignatureHolds(const MinisignSignature& signature, const MinisignPublicKey& key) {
    unsigned char message[MINISIGN_SIGNATURE_BYTES + MINISIGN_TRUSTED_COMMENT_MAX];
    const size_t textLength = signature.trustedCommentLength;
    if (textLength > MINISIGN_TRUSTED_COMMENT_MAX) return false;
    std::memcpy(message, signature.signature, MINISIGN_SIGNATURE_BYTES);
    std::memcpy(message + MINISIGN_SIGNATURE_BYTES, signature.trustedComment, textLength);
    return crypto_sign_verify_detached(signature.globalSignature, message, MINISIGN_SIGNATURE_BYTES + textLength,
                                       key.key) == 0;
}

// The global signature covers the module's one, so when it holds and the module's does not, the
// signature is the maker's and the module is not the one signed.
VerifyResult signaturesHold(Climb& climb) {
    const MinisignSignature& signature = *climb.signature;
    const bool globalHolds = globalSignatureHolds(signature, *climb.key);
    if (climb.moduleHash == nullptr) return globalHolds ? VERIFY_OK : VERIFY_BAD_GLOBAL_SIGNATURE;
    const bool moduleHolds =
        crypto_sign_verify_detached(signature.signature, climb.moduleHash, MINISIGN_HASH_BYTES, climb.key->key) == 0;
    if (!globalHolds) return moduleHolds ? VERIFY_BAD_GLOBAL_SIGNATURE : VERIFY_BAD_SIGNATURE;
    return moduleHolds ? VERIFY_OK : VERIFY_MODULE_MISMATCH;
}

// Only from here on is the trusted text known to be the maker's.
VerifyResult trustedFileMatches(Climb& climb) {
    const char* expected = climb.expectedFileName;
    char file[kTrustedFileNameSize];
    const bool matches = expected != nullptr && expected[0] != '\0' &&
                         trustedCommentField(climb.signature->trustedComment, "file", file, sizeof file) &&
                         std::strcmp(file, expected) == 0;
    return matches ? VERIFY_OK : VERIFY_WRONG_FILE;
}

VerifyResult trustedTimestamp(Climb& climb) {
    char text[kTrustedTimestampSize];
    if (!trustedCommentField(climb.signature->trustedComment, "timestamp", text, sizeof text) ||
        !parseTimestamp(text, &climb.timestamp)) {
        return VERIFY_BAD_TIMESTAMP;
    }
    if (climb.timestampOut != nullptr) *climb.timestampOut = climb.timestamp;
    return VERIFY_OK;
}

VerifyResult notOlder(Climb& climb) { return climb.timestamp < climb.minimumTimestamp ? VERIFY_OLDER : VERIFY_OK; }

const Rung kLadder[] = {knownKey, signaturesHold, trustedFileMatches, trustedTimestamp, notOlder};

VerifyResult climbLadder(Climb climb, size_t rungs) {
    if (climb.signature == nullptr || !trustedCommentIsWhole(*climb.signature)) return VERIFY_MALFORMED;
    if (!verifierCryptoReady()) return VERIFY_CRYPTO_UNAVAILABLE;
    for (size_t rung = 0; rung < rungs; rung++) {
        const VerifyResult result = kLadder[rung](climb);
        if (result != VERIFY_OK) return result;
    }
    return VERIFY_OK;
}

const size_t kWholeLadder = std::size(kLadder);
const size_t kRungsBeforeHashing = 1;

// ---- Files ----

// The whole signature file into text (MINISIGN_SIGNATURE_FILE_MAX + 1 bytes); one byte more than
// allowed tells a too large file without reading the rest.
VerifyResult readSignatureText(const char* signaturePath, char* text, size_t* length) {
    if (signaturePath == nullptr) return VERIFY_NO_SIGNATURE;
    std::FILE* file = platformOpenFile(signaturePath, "rb");
    if (file == nullptr) return VERIFY_NO_SIGNATURE;
    *length = 0;
    while (*length < MINISIGN_SIGNATURE_FILE_MAX + 1) {
        const size_t got = std::fread(text + *length, 1, MINISIGN_SIGNATURE_FILE_MAX + 1 - *length, file);
        if (got == 0) break;
        *length += got;
    }
    const bool readFailed = std::ferror(file) != 0;
    std::fclose(file);
    if (readFailed) return VERIFY_IO_ERROR;
    if (*length > MINISIGN_SIGNATURE_FILE_MAX) return VERIFY_SIGNATURE_TOO_LARGE;
    return VERIFY_OK;
}

bool moduleFileOpens(const char* modulePath) {
    std::FILE* module = modulePath != nullptr ? platformOpenFile(modulePath, "rb") : nullptr;
    if (module == nullptr) return false;
    std::fclose(module);
    return true;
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
    case VERIFY_MODULE_MISMATCH: return "does not match its signature";
    case VERIFY_BAD_GLOBAL_SIGNATURE: return "bad signature on the trusted comment";
    case VERIFY_WRONG_FILE: return "signed for another file";
    case VERIFY_BAD_TIMESTAMP: return "signature has no valid timestamp";
    case VERIFY_OLDER: return "older than the installed module";
    case VERIFY_IO_ERROR: return "read error";
    case VERIFY_AHEAD_OF_CLOCK: return "signed with a timestamp more than a day ahead of this server's clock";
    }
    return "unknown verification result";
}

// ---- Hashing ----

bool verifierCryptoReady() {
    static bool initialised = false;
    // sodium_init() returns a negative number on failure and 1 when it had already run. Only
    // success is remembered, so a failed start is tried again on the next call.
    if (!initialised) initialised = sodium_init() >= 0;
    return initialised;
}

ModuleHasher::ModuleHasher() : storage_(), ready_(false), finished_(false) {
    // The null key of length 0 asks for the plain, unkeyed hash, which is what minisign signs.
    ready_ = verifierCryptoReady() && crypto_generichash_init(static_cast<crypto_generichash_state*>(state()), nullptr,
                                                              0, MINISIGN_HASH_BYTES) == 0;
}

void* ModuleHasher::state() {
    const uintptr_t address = reinterpret_cast<uintptr_t>(storage_);
    // libsodium wants its hash state on a 64-byte boundary, which storage_ itself may not have. An
    // address 16 past a boundary is moved on by 48, one on a boundary by 0. The offset depends on
    // where the object lies, so a state begun at one address must not be carried on in a copy at
    // another.
    return storage_ + ((64 - address % 64) % 64);
}

bool ModuleHasher::update(const void* bytes, size_t length) {
    if (!ready_ || finished_ || (bytes == nullptr && length > 0)) return false;
    // An empty piece succeeds without touching the state, even with a null pointer.
    if (length == 0) return true;
    return crypto_generichash_update(static_cast<crypto_generichash_state*>(state()),
                                     static_cast<const unsigned char*>(bytes), length) == 0;
}

bool ModuleHasher::finish(unsigned char hash[MINISIGN_HASH_BYTES]) {
    if (!ready_ || finished_ || hash == nullptr) return false;
    // Set before the final call, whose use of the state can't be repeated: even if it fails, later
    // calls to update() and finish() are refused.
    finished_ = true;
    return crypto_generichash_final(static_cast<crypto_generichash_state*>(state()), hash, MINISIGN_HASH_BYTES) == 0;
}

VerifyResult hashModuleFile(const char* modulePath, unsigned char hash[MINISIGN_HASH_BYTES]) {
    if (modulePath == nullptr) return VERIFY_NO_MODULE;
    ModuleHasher hasher;
    if (!hasher.ready()) return VERIFY_CRYPTO_UNAVAILABLE;
    std::FILE* file = platformOpenFile(modulePath, "rb");
    if (file == nullptr) return VERIFY_NO_MODULE;
    unsigned char chunk[kHashChunkBytes];
    bool hashed = true;
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, file);
        if (got > 0 && !hasher.update(chunk, got)) hashed = false;
        if (got < sizeof chunk) break;
    }
    const bool readFailed = std::ferror(file) != 0;
    std::fclose(file);
    if (readFailed) return VERIFY_IO_ERROR;
    if (!hashed || !hasher.finish(hash)) return VERIFY_CRYPTO_UNAVAILABLE;
    return VERIFY_OK;
}

// ---- Signature files ----

VerifyResult loadSignatureFile(const char* signaturePath, MinisignSignature* out) {
    if (out == nullptr) return VERIFY_NO_SIGNATURE;
    char text[MINISIGN_SIGNATURE_FILE_MAX + 1];
    size_t length = 0;
    const VerifyResult read = readSignatureText(signaturePath, text, &length);
    if (read != VERIFY_OK) return read;
    // The text has no terminator; parseSignature() goes by the length alone.
    return parseSignature(text, length, out);
}

VerifyResult signatureFileDigest(const char* signaturePath, char digest[SIGNATURE_DIGEST_HEX_CHARS + 1]) {
    char text[MINISIGN_SIGNATURE_FILE_MAX + 1];
    size_t length = 0;
    const VerifyResult read = readSignatureText(signaturePath, text, &length);
    if (read != VERIFY_OK) return read;
    if (!verifierCryptoReady()) return VERIFY_CRYPTO_UNAVAILABLE;
    // The four lines only: an empty line added after them leaves the release the same one.
    length = signatureLinesLength(text, length);
    unsigned char hash[SIGNATURE_DIGEST_HEX_CHARS / 2];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(text), length, nullptr, 0);
    sodium_bin2hex(digest, SIGNATURE_DIGEST_HEX_CHARS + 1, hash, sizeof hash);
    return VERIFY_OK;
}

// ---- Verification: the ladder's entry points ----

VerifyResult verifyHashedModule(const unsigned char moduleHash[MINISIGN_HASH_BYTES], const MinisignSignature* signature,
                                const char* expectedFileName, const MinisignPublicKey* keys, size_t keyCount,
                                long long minimumTimestamp, long long* timestampOut) {
    if (moduleHash == nullptr) return VERIFY_MALFORMED;
    return climbLadder({signature, moduleHash, expectedFileName, keys, keyCount, minimumTimestamp, timestampOut},
                       kWholeLadder);
}

VerifyResult verifySignatureAlone(const MinisignSignature* signature, const char* expectedFileName,
                                  const MinisignPublicKey* keys, size_t keyCount, long long* timestampOut) {
    // The floor and the installed release are the caller's to hold the timestamp to.
    const long long anyTimestamp = std::numeric_limits<long long>::min();
    return climbLadder({signature, nullptr, expectedFileName, keys, keyCount, anyTimestamp, timestampOut},
                       kWholeLadder);
}

VerifyResult verifyModuleFile(const char* modulePath, const char* signaturePath, const char* expectedFileName,
                              const MinisignPublicKey* keys, size_t keyCount, long long minimumTimestamp,
                              long long* timestampOut) {
    if (keys == nullptr || keyCount == 0) return VERIFY_NO_KEYS;
    if (!verifierCryptoReady()) return VERIFY_CRYPTO_UNAVAILABLE;
    if (!moduleFileOpens(modulePath)) return VERIFY_NO_MODULE;
    MinisignSignature signature;
    const VerifyResult loaded = loadSignatureFile(signaturePath, &signature);
    if (loaded != VERIFY_OK) return loaded;
    // Refused by algorithm and key id before a large module is hashed for nothing.
    const VerifyResult known =
        climbLadder({&signature, nullptr, expectedFileName, keys, keyCount, 0, nullptr}, kRungsBeforeHashing);
    if (known != VERIFY_OK) return known;
    unsigned char hash[MINISIGN_HASH_BYTES];
    const VerifyResult hashed = hashModuleFile(modulePath, hash);
    if (hashed != VERIFY_OK) return hashed;
    return verifyHashedModule(hash, &signature, expectedFileName, keys, keyCount, minimumTimestamp, timestampOut);
}
