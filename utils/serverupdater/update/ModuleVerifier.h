// Verification of a downloaded module against its minisign signature (.minisig), with libsodium.
//
// Only prehashed ("ED") signatures are accepted: Ed25519 over the BLAKE2b-512 hash of the module,
// plus the global signature over the trusted comment. After both signatures hold, the trusted
// comment must name the expected file (file:NAME) and carry a timestamp (timestamp:DIGITS) not
// older than a minimum, so that neither another signed file of the maker nor an older signed build
// can take the module's place. A trusted comment without a valid timestamp is refused.
//
// Everything here is plain C++ over buffers and files (fopen/fread); nothing throws, nothing holds
// the module in memory, and no input writes past a buffer. The texts are parsed in
// MinisignText.cpp (the pure parsing below), the checks made in ModuleVerifier.cpp.
#pragma once

#include <cstddef>

enum VerifyResult {
    VERIFY_OK = 0,
    VERIFY_NO_KEYS,                // the plugin was built without public keys
    VERIFY_BAD_KEY_CONFIG,         // a built-in public key is malformed, or the key list is
    VERIFY_CRYPTO_UNAVAILABLE,     // libsodium failed to initialise
    VERIFY_NO_MODULE,              // module file missing or cannot be opened
    VERIFY_NO_SIGNATURE,           // signature file missing or cannot be opened
    VERIFY_SIGNATURE_TOO_LARGE,    // signature file larger than MINISIGN_SIGNATURE_FILE_MAX
    VERIFY_MALFORMED,              // signature file does not parse
    VERIFY_UNSUPPORTED_ALGORITHM,  // legacy "Ed" (unhashed) or any other algorithm than "ED"
    VERIFY_UNKNOWN_KEY,            // key id matches none of the built-in keys
    VERIFY_BAD_SIGNATURE,          // neither signature holds: the signature itself is damaged or forged
    VERIFY_MODULE_MISMATCH,        // the maker's signature holds, but over another module: damaged or altered
    VERIFY_BAD_GLOBAL_SIGNATURE,   // signature over the trusted comment does not hold
    VERIFY_WRONG_FILE,             // trusted "file:" missing or not the expected file name
    VERIFY_BAD_TIMESTAMP,          // trusted "timestamp:" missing, repeated or not a plain number
    VERIFY_OLDER,                  // trusted timestamp older than the minimum
    VERIFY_IO_ERROR,               // reading the module or the signature file failed midway
    VERIFY_AHEAD_OF_CLOCK          // trusted timestamp further ahead of the server's clock than the update allows
};

// Short English reason, for a console line ("signed with an unknown key"). Never null.
const char* verifyResultText(VerifyResult result);

// Sizes of the minisign format.
constexpr size_t MINISIGN_KEY_ID_BYTES = 8;
constexpr size_t MINISIGN_PUBLIC_KEY_BYTES = 32;  // Ed25519 public key
constexpr size_t MINISIGN_SIGNATURE_BYTES = 64;   // Ed25519 signature
constexpr size_t MINISIGN_HASH_BYTES = 64;        // BLAKE2b-512
constexpr size_t MINISIGN_PUBLIC_KEY_BASE64_CHARS = 56;
// The longest lines minisign itself reads: its line buffers of 1024 and 8192 bytes hold the
// comment line, its line end (LF or CR LF) and a NUL, or it refuses the file.
constexpr size_t MINISIGN_UNTRUSTED_LINE_MAX = 1024 - 1;  // "untrusted comment: ", text, line end
constexpr size_t MINISIGN_TRUSTED_LINE_MAX = 8192 - 1;    // "trusted comment: ", text, line end
constexpr size_t MINISIGN_UNTRUSTED_COMMENT_MAX = MINISIGN_UNTRUSTED_LINE_MAX - 19 - 1;  // text with an LF: 1003
constexpr size_t MINISIGN_TRUSTED_COMMENT_MAX = MINISIGN_TRUSTED_LINE_MAX - 17 - 1;      // text with an LF: 8173
// No valid signature file comes near this; a larger one is refused without reading it all.
constexpr size_t MINISIGN_SIGNATURE_FILE_MAX = 16 * 1024;

struct MinisignPublicKey {
    unsigned char keyId[MINISIGN_KEY_ID_BYTES];
    unsigned char key[MINISIGN_PUBLIC_KEY_BYTES];
};

struct MinisignSignature {
    unsigned char algorithm[2];  // "ED" prehashed, "Ed" legacy
    unsigned char keyId[MINISIGN_KEY_ID_BYTES];
    unsigned char signature[MINISIGN_SIGNATURE_BYTES];
    char trustedComment[MINISIGN_TRUSTED_COMMENT_MAX + 1];  // without its prefix, NUL-terminated
    size_t trustedCommentLength;
    unsigned char globalSignature[MINISIGN_SIGNATURE_BYTES];
};

// ---- Pure parsing, no files ----

// One public key: exactly the 56-character base64 line of a minisign key file (algorithm "Ed").
bool parsePublicKey(const char* text, size_t length, MinisignPublicKey* out);
bool parsePublicKey(const char* base64Line, MinisignPublicKey* out);

// Comma-separated public keys (spaces and tabs around each are allowed), as built in with
// ZUB_PUBLIC_KEYS. Null, empty or blank text: VERIFY_NO_KEYS. A malformed key, an empty entry, a
// key id given twice or more keys than capacity: VERIFY_BAD_KEY_CONFIG. *count is 0 unless VERIFY_OK.
VerifyResult parsePublicKeyList(const char* commaSeparated, MinisignPublicKey* out, size_t capacity, size_t* count);

// The key with this id among keys[0..keyCount), or null.
const MinisignPublicKey* findPublicKey(const unsigned char keyId[MINISIGN_KEY_ID_BYTES], const MinisignPublicKey* keys,
                                       size_t keyCount);

// The four lines of a .minisig file, each ending in LF or CR LF (the last line end may be
// missing), then nothing but empty lines. VERIFY_OK or VERIFY_MALFORMED; the algorithm is not
// judged here. Nothing minisign -V refuses parses.
VerifyResult parseSignature(const char* text, size_t length, MinisignSignature* out);

// Value of the tab-separated field "key:value" of a trusted comment (key given without the colon).
// False when the field is absent, appears more than once, or its value does not fit valueSize
// (never truncated). value is always NUL-terminated when valueSize > 0.
bool trustedCommentField(const char* trusted, const char* key, char* value, size_t valueSize);

// A plain decimal number: 1 to 18 digits, nothing else.
bool parseTimestamp(const char* text, long long* out);

// How much of text a signature file's four lines take, their line ends included and the empty lines
// after them left out; all of length when text is not four such lines.
size_t signatureLinesLength(const char* text, size_t length);

// ---- Hashing, streamed ----

// BLAKE2b-512 of a module, fed in pieces (from a file, or while bytes arrive from the network).
class ModuleHasher {
public:
    ModuleHasher();
    ModuleHasher(const ModuleHasher&) = delete;
    ModuleHasher& operator=(const ModuleHasher&) = delete;
    // False if libsodium could not be initialised; update and finish then fail.
    bool ready() const { return ready_; }
    bool update(const void* bytes, size_t length);
    // Writes the hash once; later calls fail.
    bool finish(unsigned char hash[MINISIGN_HASH_BYTES]);

private:
    void* state();
    // crypto_generichash_state wants 64-byte alignment; aligned by hand inside this buffer.
    alignas(16) unsigned char storage_[384 + 64];
    bool ready_;
    bool finished_;
};

// Hashes a whole file in chunks. VERIFY_OK, VERIFY_NO_MODULE, VERIFY_IO_ERROR or
// VERIFY_CRYPTO_UNAVAILABLE.
VerifyResult hashModuleFile(const char* modulePath, unsigned char hash[MINISIGN_HASH_BYTES]);

// ---- Verification ----

// True once libsodium is initialised (sodium_init, once; repeated calls are cheap).
bool verifierCryptoReady();

// Reads and parses a signature file (at most MINISIGN_SIGNATURE_FILE_MAX bytes).
VerifyResult loadSignatureFile(const char* signaturePath, MinisignSignature* out);

// BLAKE2b-256 of the signature file up to the end of its fourth line (empty lines after it left
// out), in lower-case hex: tells one signed release from another.
constexpr size_t SIGNATURE_DIGEST_HEX_CHARS = 64;
VerifyResult signatureFileDigest(const char* signaturePath, char digest[SIGNATURE_DIGEST_HEX_CHARS + 1]);

// The two ways up one ladder of checks, for a signature as parseSignature leaves it (any other:
// VERIFY_MALFORMED): algorithm, key, the signatures, then the trusted file name and timestamp.

// With the module's hash already known: the global signature and the signature over the hash, then
// the trusted fields and the minimum. The global signature covers the other one, so when it holds
// and the hash's does not, the signature is the maker's and the module is not the one signed
// (VERIFY_MODULE_MISMATCH). *timestampOut (may be null) receives the trusted timestamp whenever it
// could be read, also for VERIFY_OLDER.
VerifyResult verifyHashedModule(const unsigned char moduleHash[MINISIGN_HASH_BYTES], const MinisignSignature* signature,
                                const char* expectedFileName, const MinisignPublicKey* keys, size_t keyCount,
                                long long minimumTimestamp, long long* timestampOut);

// Everything the signature tells without the module: algorithm, key, the global signature over the
// trusted comment, then its file name and timestamp (*timestampOut, may be null). The signature over
// the module's hash is left for verifyHashedModule.
VerifyResult verifySignatureAlone(const MinisignSignature* signature, const char* expectedFileName,
                                  const MinisignPublicKey* keys, size_t keyCount, long long* timestampOut);

// The whole check of a module file against its signature file. expectedFileName is the module's
// own name ("zubplugin_i486.so"); minimumTimestamp is that of the installed module's signature
// (0 when none is installed).
VerifyResult verifyModuleFile(const char* modulePath, const char* signaturePath, const char* expectedFileName,
                              const MinisignPublicKey* keys, size_t keyCount, long long minimumTimestamp,
                              long long* timestampOut);
