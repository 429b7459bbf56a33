// The minisign texts: strict base64, a public key and the built-in key list, the four lines of a
// signature file, and the trusted comment's fields and timestamp. Pure: bytes in, fields out, each
// copied bounded into its fixed-size field or refused. Opens no file, verifies no signature (that
// is ModuleVerifier.cpp's) and keeps nothing between calls.
#include "ModuleVerifier.h"

#include <cstdint>
#include <cstring>

namespace {

const char kUntrustedPrefix[] = "untrusted comment: ";
const char kTrustedPrefix[] = "trusted comment: ";
const size_t kAlgorithmBytes = 2;
const size_t kSignatureLineBytes = kAlgorithmBytes + MINISIGN_KEY_ID_BYTES + MINISIGN_SIGNATURE_BYTES;  // 74
const size_t kPublicKeyBytes = kAlgorithmBytes + MINISIGN_KEY_ID_BYTES + MINISIGN_PUBLIC_KEY_BYTES;     // 42
const size_t kSignatureFileLines = 4;
const size_t kTimestampDigitsMax = 18;  // the most that cannot overflow a long long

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
            const unsigned char c = static_cast<unsigned char>(text[group + i]);
            const bool pad = last && i >= 4 - padding;
            const int value = pad ? (c == '=' ? 0 : -1) : base64Value(c);
            if (value < 0) return false;
            bits = (bits << 6) | static_cast<uint32_t>(value);
        }
        const size_t bytes = last ? 3 - padding : 3;
        if (last && padding == 1 && (bits & 0xFF) != 0) return false;
        if (last && padding == 2 && (bits & 0xFFFF) != 0) return false;
        for (size_t i = 0; i < bytes; i++) out[written++] = static_cast<unsigned char>(bits >> (16 - 8 * i));
    }
    return written == expected;
}

// ---- Lines of the signature file ----

struct Line {
    const char* text;
    size_t length;         // without the line end
    size_t lengthWithEnd;  // with its LF or CR LF, as minisign's line buffers take it
};

// One line from text[*position], ending in LF or CR LF or at the end of text. A CR elsewhere or a
// NUL byte is an error.
bool takeLine(const char* text, size_t length, size_t* position, Line* line) {
    const size_t start = *position;
    size_t at = start;
    while (at < length && text[at] != '\n') {
        if (text[at] == '\0') return false;
        if (text[at] == '\r' && !(at + 1 < length && text[at + 1] == '\n')) return false;
        at++;
    }
    size_t end = at;
    if (end > start && text[end - 1] == '\r') end--;
    if (at < length) at++;  // the LF
    line->text = text + start;
    line->length = end - start;
    line->lengthWithEnd = at - start;
    *position = at;
    return true;
}

// Splits text into exactly `count` lines; only the last may lack its line end. After it only empty
// lines may follow (an editor or an upload adds one; minisign reads no further than the fourth
// line): any other text there is an error too.
bool splitLines(const char* text, size_t length, Line* lines, size_t count) {
    size_t position = 0;
    for (size_t index = 0; index < count; index++) {
        if (position >= length || !takeLine(text, length, &position, &lines[index])) return false;
    }
    while (position < length) {
        if (text[position] == '\r' && position + 1 < length && text[position + 1] == '\n') position++;
        if (text[position] != '\n') return false;
        position++;
    }
    return true;
}

bool hasPrefix(const Line& line, const char* prefix, size_t prefixLength) {
    return line.length >= prefixLength && std::memcmp(line.text, prefix, prefixLength) == 0;
}

bool parseUntrustedCommentLine(const Line& line) {
    const size_t prefixLength = sizeof kUntrustedPrefix - 1;
    return hasPrefix(line, kUntrustedPrefix, prefixLength) && line.lengthWithEnd <= MINISIGN_UNTRUSTED_LINE_MAX;
}

bool parseSignatureLine(const Line& line, MinisignSignature* out) {
    unsigned char decoded[kSignatureLineBytes];
    if (!decodeBase64Exact(line.text, line.length, decoded, sizeof decoded)) return false;
    std::memcpy(out->algorithm, decoded, kAlgorithmBytes);
    std::memcpy(out->keyId, decoded + kAlgorithmBytes, MINISIGN_KEY_ID_BYTES);
    std::memcpy(out->signature, decoded + kAlgorithmBytes + MINISIGN_KEY_ID_BYTES, MINISIGN_SIGNATURE_BYTES);
    return true;
}

bool parseTrustedCommentLine(const Line& line, MinisignSignature* out) {
    const size_t prefixLength = sizeof kTrustedPrefix - 1;
    if (!hasPrefix(line, kTrustedPrefix, prefixLength)) return false;
    const size_t textLength = line.length - prefixLength;
    if (line.lengthWithEnd > MINISIGN_TRUSTED_LINE_MAX || textLength > MINISIGN_TRUSTED_COMMENT_MAX) return false;
    std::memcpy(out->trustedComment, line.text + prefixLength, textLength);
    out->trustedComment[textLength] = '\0';
    out->trustedCommentLength = textLength;
    return true;
}

bool parseGlobalSignatureLine(const Line& line, MinisignSignature* out) {
    return decodeBase64Exact(line.text, line.length, out->globalSignature, MINISIGN_SIGNATURE_BYTES);
}

}  // namespace

// ---- Keys ----

const MinisignPublicKey* findPublicKey(const unsigned char keyId[MINISIGN_KEY_ID_BYTES], const MinisignPublicKey* keys,
                                       size_t keyCount) {
    for (size_t i = 0; keys != nullptr && i < keyCount; i++) {
        if (std::memcmp(keys[i].keyId, keyId, MINISIGN_KEY_ID_BYTES) == 0) return &keys[i];
    }
    return nullptr;
}

bool parsePublicKey(const char* text, size_t length, MinisignPublicKey* out) {
    unsigned char decoded[kPublicKeyBytes];
    if (text == nullptr || out == nullptr) return false;
    if (!decodeBase64Exact(text, length, decoded, sizeof decoded)) return false;
    if (decoded[0] != 'E' || decoded[1] != 'd') return false;
    std::memcpy(out->keyId, decoded + kAlgorithmBytes, MINISIGN_KEY_ID_BYTES);
    std::memcpy(out->key, decoded + kAlgorithmBytes + MINISIGN_KEY_ID_BYTES, MINISIGN_PUBLIC_KEY_BYTES);
    return true;
}

bool parsePublicKey(const char* base64Line, MinisignPublicKey* out) {
    if (base64Line == nullptr) return false;
    return parsePublicKey(base64Line, std::strlen(base64Line), out);
}

VerifyResult parsePublicKeyList(const char* commaSeparated, MinisignPublicKey* out, size_t capacity, size_t* count) {
    if (count == nullptr) return VERIFY_BAD_KEY_CONFIG;
    *count = 0;
    if (commaSeparated == nullptr || commaSeparated[std::strspn(commaSeparated, " \t")] == '\0') {
        return VERIFY_NO_KEYS;
    }
    size_t parsed = 0;
    const char* entry = commaSeparated;
    for (;;) {
        const char* comma = std::strchr(entry, ',');
        const char* end = comma != nullptr ? comma : entry + std::strlen(entry);
        while (entry < end && (*entry == ' ' || *entry == '\t')) entry++;
        while (end > entry && (end[-1] == ' ' || end[-1] == '\t')) end--;
        MinisignPublicKey key;
        if (parsed == capacity || out == nullptr) return VERIFY_BAD_KEY_CONFIG;
        if (!parsePublicKey(entry, static_cast<size_t>(end - entry), &key)) return VERIFY_BAD_KEY_CONFIG;
        if (findPublicKey(key.keyId, out, parsed) != nullptr) return VERIFY_BAD_KEY_CONFIG;
        out[parsed++] = key;
        if (comma == nullptr) break;
        entry = comma + 1;
    }
    *count = parsed;
    return VERIFY_OK;
}

// ---- Signature text ----

VerifyResult parseSignature(const char* text, size_t length, MinisignSignature* out) {
    Line lines[kSignatureFileLines];
    if (text == nullptr || out == nullptr) return VERIFY_MALFORMED;
    if (!splitLines(text, length, lines, kSignatureFileLines)) return VERIFY_MALFORMED;
    if (!parseUntrustedCommentLine(lines[0])) return VERIFY_MALFORMED;
    if (!parseSignatureLine(lines[1], out)) return VERIFY_MALFORMED;
    if (!parseTrustedCommentLine(lines[2], out)) return VERIFY_MALFORMED;
    if (!parseGlobalSignatureLine(lines[3], out)) return VERIFY_MALFORMED;
    return VERIFY_OK;
}

size_t signatureLinesLength(const char* text, size_t length) {
    Line lines[kSignatureFileLines];
    if (text == nullptr || !splitLines(text, length, lines, kSignatureFileLines)) return length;
    const Line& last = lines[kSignatureFileLines - 1];
    return static_cast<size_t>(last.text + last.lengthWithEnd - text);
}

bool trustedCommentField(const char* trusted, const char* key, char* value, size_t valueSize) {
    if (value != nullptr && valueSize > 0) value[0] = '\0';
    if (trusted == nullptr || key == nullptr || key[0] == '\0' || value == nullptr || valueSize == 0) {
        return false;
    }
    const size_t keyLength = std::strlen(key);
    const char* found = nullptr;
    size_t foundLength = 0;
    for (const char* field = trusted;;) {
        const char* tab = std::strchr(field, '\t');
        const size_t fieldLength = tab != nullptr ? static_cast<size_t>(tab - field) : std::strlen(field);
        if (fieldLength > keyLength && std::memcmp(field, key, keyLength) == 0 && field[keyLength] == ':') {
            if (found != nullptr) return false;  // given twice: ambiguous
            found = field + keyLength + 1;
            foundLength = fieldLength - keyLength - 1;
        }
        if (tab == nullptr) break;
        field = tab + 1;
    }
    if (found == nullptr || foundLength >= valueSize) return false;
    std::memcpy(value, found, foundLength);
    value[foundLength] = '\0';
    return true;
}

bool parseTimestamp(const char* text, long long* out) {
    if (text == nullptr || out == nullptr) return false;
    const size_t digits = std::strlen(text);
    if (digits == 0 || digits > kTimestampDigitsMax) return false;
    long long value = 0;
    for (size_t i = 0; i < digits; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    *out = value;
    return true;
}
