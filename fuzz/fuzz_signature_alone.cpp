// The check of a signature file before its module is asked for: the file read and parsed as the
// update reads it (loadSignatureFile), then verifySignatureAlone, against a model of its steps and
// against verifyHashedModule, which must agree on everything but the signature over the hash.
// Input: one flag byte (1 re-signs with the targets' key, 2 passes no keys, 4 expects another
// file name), then the bytes of the signature file.
#include "ModuleVerifier.h"
#include "fuzz_check.h"
#include "signature_model.h"

#include <unistd.h>

namespace {

using namespace signature_model;

std::string g_path;

void removeFile() { std::remove(g_path.c_str()); }

// The bytes as the signature file; false when they could not be written.
bool writeSignatureFile(const uint8_t* text, size_t length) {
    std::FILE* file = std::fopen(g_path.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = std::fwrite(text, 1, length, file) == length;
    return std::fclose(file) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUp();
    g_path = "/tmp/zub-fuzz-signature-alone-" + std::to_string(getpid()) + ".minisig";
    std::atexit(removeFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const uint8_t* text = data + 1;
    const size_t length = size - 1;
    FUZZ_CHECK(writeSignatureFile(text, length));

    MinisignSignature loaded, parsed;
    std::memset(&loaded, 0xA5, sizeof loaded);
    std::memset(&parsed, 0xA5, sizeof parsed);
    VerifyResult load = loadSignatureFile(g_path.c_str(), &loaded);
    if (length > MINISIGN_SIGNATURE_FILE_MAX) {
        FUZZ_CHECK(load == VERIFY_SIGNATURE_TOO_LARGE);
        return 0;
    }
    // Read from the file or parsed from memory, the same bytes give the same signature.
    ExactBuffer exact(text, length);
    FUZZ_CHECK(load == parseSignature(exact.data(), length, &parsed));
    if (load != VERIFY_OK) return 0;
    FUZZ_CHECK(std::memcmp(loaded.algorithm, parsed.algorithm, sizeof parsed.algorithm) == 0 &&
               std::memcmp(loaded.keyId, parsed.keyId, sizeof parsed.keyId) == 0 &&
               std::memcmp(loaded.signature, parsed.signature, sizeof parsed.signature) == 0 &&
               loaded.trustedCommentLength == parsed.trustedCommentLength &&
               std::memcmp(loaded.trustedComment, parsed.trustedComment, parsed.trustedCommentLength + 1) == 0 &&
               std::memcmp(loaded.globalSignature, parsed.globalSignature, sizeof parsed.globalSignature) == 0);

    const bool resigned = flags & 1;
    const bool noKeys = flags & 2;
    const char* expectedFile = flags & 4 ? "zubplugin_i486.so" : kExpectedFile;
    if (resigned) resign(&loaded);
    const MinisignPublicKey* keyList = noKeys ? nullptr : keys().keys;
    const size_t keyCount = noKeys ? 0 : 2;

    long long timestamp = -42;
    const VerifyResult alone = verifySignatureAlone(&loaded, expectedFile, keyList, keyCount, &timestamp);
    const std::string trusted(loaded.trustedComment, loaded.trustedCommentLength);
    long long expectedTimestamp = -42;
    const VerifyResult behind = expectedTrustedResult(trusted, 0, &expectedTimestamp, expectedFile);
    if (noKeys) {
        FUZZ_CHECK(alone == VERIFY_NO_KEYS);
    } else if (!prehashed(loaded)) {
        FUZZ_CHECK(alone == VERIFY_UNSUPPORTED_ALGORITHM);
    } else if (!knownKey(loaded)) {
        FUZZ_CHECK(alone == VERIFY_UNKNOWN_KEY);
    } else if (resigned) {
        FUZZ_CHECK(alone == behind);
    } else {
        FUZZ_CHECK(alone == VERIFY_BAD_GLOBAL_SIGNATURE || alone == behind);
    }
    // The timestamp is told only with a pass.
    FUZZ_CHECK(timestamp == (alone == VERIFY_OK ? expectedTimestamp : -42));

    // With the module's own hash the whole check says the same, or that the hash's signature fails;
    // a signature made anew over that hash always holds.
    long long hashedTimestamp = -42;
    const VerifyResult hashed =
        verifyHashedModule(keys().moduleHash, &loaded, expectedFile, keyList, keyCount, 0, &hashedTimestamp);
    if (resigned || alone == VERIFY_NO_KEYS || alone == VERIFY_UNSUPPORTED_ALGORITHM || alone == VERIFY_UNKNOWN_KEY)
        FUZZ_CHECK(hashed == alone);
    else
        FUZZ_CHECK(hashed == alone || hashed == VERIFY_BAD_SIGNATURE);
    if (hashed == VERIFY_OK) FUZZ_CHECK(hashedTimestamp == timestamp);
    return 0;
}
