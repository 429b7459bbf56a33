// What the signature targets share: the fixture module's hash, the two trusted keys (the fixture's
// key 1, so that the fixture signatures in the seeds verify, and a fixed key of the targets, with
// which a target re-signs a parsed signature so that the checks behind the signatures are reached
// with any trusted comment), and a plain model of those checks.
#pragma once

#include "ModuleVerifier.h"
#include "fuzz_check.h"

#include <sodium.h>

namespace signature_model {

const char kExpectedFile[] = "module.bin";

struct Keys {
    unsigned char moduleHash[MINISIGN_HASH_BYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    MinisignPublicKey keys[2];  // fixture key 1, the targets' key
};

inline Keys& keys() {
    static Keys k;
    return k;
}

// Once, from LLVMFuzzerInitialize.
inline void setUp() {
    FUZZ_CHECK(sodium_init() >= 0);
    const std::string fixtures = ZUB_FIXTURES_DIR "/minisign/";
    Keys& k = keys();
    FUZZ_CHECK(hashModuleFile((fixtures + "module.bin").c_str(), k.moduleHash) == VERIFY_OK);
    FUZZ_CHECK(parsePublicKey("RWS8WCI+hYhJwBAHvgDS+J1aPQS2RX1H1Jw0utQdnI0qMlu09MGrR/G4", &k.keys[0]));
    unsigned char seed[crypto_sign_SEEDBYTES];
    std::memset(seed, 0x5A, sizeof seed);
    crypto_sign_seed_keypair(k.keys[1].key, k.secretKey, seed);
    std::memcpy(k.keys[1].keyId, "ZUBFUZZ!", MINISIGN_KEY_ID_BYTES);
    // The fixture must verify, or the seeds would never reach the checks behind the signatures.
    MinisignSignature fixture;
    FUZZ_CHECK(loadSignatureFile((fixtures + "module.bin.minisig").c_str(), &fixture) == VERIFY_OK);
    FUZZ_CHECK(verifyHashedModule(k.moduleHash, &fixture, kExpectedFile, k.keys, 2, 0, nullptr) == VERIFY_OK);
}

// Both signatures of a parsed signature made anew with the targets' key, over the module's hash.
inline void resign(MinisignSignature* signature) {
    Keys& k = keys();
    std::memcpy(signature->keyId, k.keys[1].keyId, MINISIGN_KEY_ID_BYTES);
    crypto_sign_detached(signature->signature, nullptr, k.moduleHash, MINISIGN_HASH_BYTES, k.secretKey);
    std::vector<unsigned char> message(signature->signature, signature->signature + MINISIGN_SIGNATURE_BYTES);
    message.insert(message.end(), signature->trustedComment,
                   signature->trustedComment + signature->trustedCommentLength);
    crypto_sign_detached(signature->globalSignature, nullptr, message.data(), message.size(), k.secretKey);
}

inline bool prehashed(const MinisignSignature& signature) {
    return signature.algorithm[0] == 'E' && signature.algorithm[1] == 'D';
}

inline bool knownKey(const MinisignSignature& signature) {
    const Keys& k = keys();
    return std::memcmp(signature.keyId, k.keys[0].keyId, MINISIGN_KEY_ID_BYTES) == 0 ||
           std::memcmp(signature.keyId, k.keys[1].keyId, MINISIGN_KEY_ID_BYTES) == 0;
}

// The trusted comment's field rules: the field given exactly once, its value returned.
inline int fieldCount(const std::string& trusted, const std::string& key, std::string* value) {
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
inline VerifyResult expectedTrustedResult(const std::string& trusted, long long minimum, long long* timestamp,
                                          const char* expectedFile = kExpectedFile) {
    std::string file, stamp;
    if (fieldCount(trusted, "file", &file) != 1 || file != expectedFile) return VERIFY_WRONG_FILE;
    if (fieldCount(trusted, "timestamp", &stamp) != 1 || stamp.empty() || stamp.size() > 18 ||
        stamp.find_first_not_of("0123456789") != std::string::npos)
        return VERIFY_BAD_TIMESTAMP;
    *timestamp = std::stoll(stamp);
    return *timestamp < minimum ? VERIFY_OLDER : VERIFY_OK;
}

}  // namespace signature_model
