// The signature-file parser and the verifier, and the built-in key list parser.
// Input: one flag byte, then the text. The text is parsed as a .minisig file; a parsed signature is
// verified against the hash of the test fixture module with two trusted keys: the fixture's key 1
// (so that the fixture signatures in the seeds verify) and a fixed key of this target, with which a
// flag re-signs the parsed signature, so that the checks behind the signatures (file name,
// timestamp) are reached with any trusted comment. The same text is also parsed as a key list.
#include "ModuleVerifier.h"
#include "fuzz_check.h"

#include <sodium.h>

#include <algorithm>

namespace {

const char kExpectedFile[] = "module.bin";
const long long kMinimumTimestamps[] = {0, 1797953167, 1797953168, 999999999999999999LL, -1, 1, 1500000000, 1900000000};

unsigned char g_moduleHash[MINISIGN_HASH_BYTES];
unsigned char g_secretKey[crypto_sign_SECRETKEYBYTES];
MinisignPublicKey g_keys[2];  // fixture key 1, this target's key

std::string base64(const unsigned char* bytes, size_t length) {
    std::vector<char> text(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
    return text.data();
}

// The trusted comment's field rules: the field given exactly once, its value returned.
int fieldCount(const std::string& trusted, const std::string& key, std::string* value) {
    int count = 0;
    size_t start = 0;
    for (;;) {
        size_t tab = trusted.find('\t', start);
        std::string field = trusted.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        if (field.size() > key.size() && field.compare(0, key.size(), key) == 0 && field[key.size()] == ':') {
            ++count;
            *value = field.substr(key.size() + 1);
        }
        if (tab == std::string::npos) return count;
        start = tab + 1;
    }
}

// What the checks behind two good signatures give for this trusted comment.
VerifyResult expectedTrustedResult(const std::string& trusted, long long minimum, long long* timestamp) {
    std::string file, stamp;
    if (fieldCount(trusted, "file", &file) != 1 || file != kExpectedFile) return VERIFY_WRONG_FILE;
    if (fieldCount(trusted, "timestamp", &stamp) != 1 || stamp.empty() || stamp.size() > 18 ||
        stamp.find_first_not_of("0123456789") != std::string::npos)
        return VERIFY_BAD_TIMESTAMP;
    *timestamp = std::stoll(stamp);
    return *timestamp < minimum ? VERIFY_OLDER : VERIFY_OK;
}

void checkSignature(const uint8_t* text, size_t length, uint8_t flags) {
    ExactBuffer exact(text, length);
    MinisignSignature signature;
    std::memset(&signature, 0xA5, sizeof signature);
    if (parseSignature(exact.data(), length, &signature) != VERIFY_OK) return;

    // A parsed file is its canonical encoding: strict base64 leaves no other spelling.
    FUZZ_CHECK(signature.trustedCommentLength <= MINISIGN_TRUSTED_COMMENT_MAX);
    FUZZ_CHECK(signature.trustedComment[signature.trustedCommentLength] == '\0');
    std::string trusted(signature.trustedComment, signature.trustedCommentLength);
    FUZZ_CHECK(trusted.find('\0') == std::string::npos);
    std::string normalized;
    for (size_t i = 0; i < length; ++i)
        if (!(text[i] == '\r' && i + 1 < length && text[i + 1] == '\n')) normalized += static_cast<char>(text[i]);
    std::string untrusted = normalized.substr(0, normalized.find('\n'));
    FUZZ_CHECK(untrusted.compare(0, 19, "untrusted comment: ") == 0 &&
               untrusted.size() - 19 <= MINISIGN_UNTRUSTED_COMMENT_MAX);
    unsigned char line[2 + MINISIGN_KEY_ID_BYTES + MINISIGN_SIGNATURE_BYTES];
    std::memcpy(line, signature.algorithm, 2);
    std::memcpy(line + 2, signature.keyId, MINISIGN_KEY_ID_BYTES);
    std::memcpy(line + 2 + MINISIGN_KEY_ID_BYTES, signature.signature, MINISIGN_SIGNATURE_BYTES);
    std::string canonical = untrusted + "\n" + base64(line, sizeof line) + "\ntrusted comment: " + trusted + "\n" +
                            base64(signature.globalSignature, MINISIGN_SIGNATURE_BYTES);
    FUZZ_CHECK(normalized == canonical || normalized == canonical + "\n");

    bool resign = flags & 1;
    bool otherHash = flags & 2;
    long long minimum = kMinimumTimestamps[(flags >> 2) & 7];
    unsigned char hash[MINISIGN_HASH_BYTES];
    std::memcpy(hash, g_moduleHash, sizeof hash);
    if (otherHash) hash[flags % MINISIGN_HASH_BYTES] ^= 0x01;
    if (resign) {
        std::memcpy(signature.keyId, g_keys[1].keyId, MINISIGN_KEY_ID_BYTES);
        crypto_sign_detached(signature.signature, nullptr, g_moduleHash, MINISIGN_HASH_BYTES, g_secretKey);
        std::vector<unsigned char> message(signature.signature, signature.signature + MINISIGN_SIGNATURE_BYTES);
        message.insert(message.end(), trusted.begin(), trusted.end());
        crypto_sign_detached(signature.globalSignature, nullptr, message.data(), message.size(), g_secretKey);
    }

    long long timestamp = -42;
    VerifyResult result = verifyHashedModule(hash, &signature, kExpectedFile, g_keys, 2, minimum, &timestamp);

    bool prehashed = signature.algorithm[0] == 'E' && signature.algorithm[1] == 'D';
    bool knownKey = std::memcmp(signature.keyId, g_keys[0].keyId, MINISIGN_KEY_ID_BYTES) == 0 ||
                    std::memcmp(signature.keyId, g_keys[1].keyId, MINISIGN_KEY_ID_BYTES) == 0;
    long long expectedTimestamp = -42;
    VerifyResult behind = expectedTrustedResult(trusted, minimum, &expectedTimestamp);
    if (!prehashed) {
        FUZZ_CHECK(result == VERIFY_UNSUPPORTED_ALGORITHM);
    } else if (!knownKey) {
        FUZZ_CHECK(result == VERIFY_UNKNOWN_KEY);
    } else if (resign) {
        FUZZ_CHECK(result == (otherHash ? VERIFY_MODULE_MISMATCH : behind));
    } else {
        // Signed by the fixture's key: whatever the signatures say, a pass needs the trusted checks.
        FUZZ_CHECK(result == VERIFY_BAD_SIGNATURE || result == VERIFY_BAD_GLOBAL_SIGNATURE ||
                   result == VERIFY_MODULE_MISMATCH || result == behind);
    }
    if (result == VERIFY_OK || result == VERIFY_OLDER)
        FUZZ_CHECK(timestamp == expectedTimestamp);
    else if (result != VERIFY_BAD_TIMESTAMP && result != VERIFY_WRONG_FILE)
        FUZZ_CHECK(timestamp == -42);
}

bool blank(const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; }

void checkKeyList(const char* text, size_t capacity) {
    std::vector<MinisignPublicKey> out(capacity + 1);
    std::memset(out.data(), 0x5A, out.size() * sizeof(MinisignPublicKey));
    MinisignPublicKey guard = out[capacity];
    size_t count = 99;
    VerifyResult result = parsePublicKeyList(text, out.data(), capacity, &count);
    FUZZ_CHECK(std::memcmp(&out[capacity], &guard, sizeof guard) == 0);  // nothing past capacity

    std::string list(text);
    if (blank(list)) {
        FUZZ_CHECK(result == VERIFY_NO_KEYS && count == 0);
        return;
    }
    // Each comma-separated entry, trimmed, must be the strict base64 of "Ed", a key id and a key.
    VerifyResult expected = VERIFY_OK;
    std::vector<std::string> ids;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t first = entry.find_first_not_of(" \t");
        entry = first == std::string::npos ? "" : entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
        unsigned char decoded[42];
        size_t decodedLength = 0;
        const char* end = nullptr;
        // (libsodium 1.0.18 decodes some bytes above 0x7F as digits: only the alphabet goes to it.)
        bool valid = entry.size() == MINISIGN_PUBLIC_KEY_BASE64_CHARS &&
                     entry.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
                         std::string::npos &&
                     sodium_base642bin(decoded, sizeof decoded, entry.data(), entry.size(), nullptr, &decodedLength,
                                       &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
                     end == entry.data() + entry.size() && decodedLength == sizeof decoded && decoded[0] == 'E' &&
                     decoded[1] == 'd';
        std::string id = valid ? std::string(reinterpret_cast<char*>(decoded) + 2, MINISIGN_KEY_ID_BYTES) : "";
        if (ids.size() == capacity || !valid || std::find(ids.begin(), ids.end(), id) != ids.end()) {
            expected = VERIFY_BAD_KEY_CONFIG;
            break;
        }
        if (valid) {
            FUZZ_CHECK(result != VERIFY_OK || (std::memcmp(out[ids.size()].keyId, decoded + 2, 8) == 0 &&
                                               std::memcmp(out[ids.size()].key, decoded + 10, 32) == 0));
        }
        ids.push_back(id);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    FUZZ_CHECK(result == expected);
    FUZZ_CHECK(count == (result == VERIFY_OK ? ids.size() : 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FUZZ_CHECK(sodium_init() >= 0);
    const std::string fixtures = ZUB_FIXTURES_DIR "/minisign/";
    FUZZ_CHECK(hashModuleFile((fixtures + "module.bin").c_str(), g_moduleHash) == VERIFY_OK);
    FUZZ_CHECK(parsePublicKey("RWS8WCI+hYhJwBAHvgDS+J1aPQS2RX1H1Jw0utQdnI0qMlu09MGrR/G4", &g_keys[0]));
    unsigned char seed[crypto_sign_SEEDBYTES];
    std::memset(seed, 0x5A, sizeof seed);
    crypto_sign_seed_keypair(g_keys[1].key, g_secretKey, seed);
    std::memcpy(g_keys[1].keyId, "ZUBFUZZ!", MINISIGN_KEY_ID_BYTES);
    // The fixture must verify, or the seeds would never reach the checks behind the signatures.
    MinisignSignature fixture;
    FUZZ_CHECK(loadSignatureFile((fixtures + "module.bin.minisig").c_str(), &fixture) == VERIFY_OK);
    FUZZ_CHECK(verifyHashedModule(g_moduleHash, &fixture, kExpectedFile, g_keys, 2, 0, nullptr) == VERIFY_OK);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > MINISIGN_SIGNATURE_FILE_MAX + 1) return 0;
    checkSignature(data + 1, size - 1, data[0]);
    ExactBuffer list = terminatedCopy(data + 1, size - 1);
    checkKeyList(list.data(), (data[0] >> 5) & 7);
    return 0;
}
