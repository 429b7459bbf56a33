// Module verification: minisign's own test vectors, signatures made by the minisign tool
// (tests/fixtures/minisign, see make-fixtures there) and every way a module or signature can be wrong.
#include "ModuleVerifier.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

// The name the trusted comment's file field must carry; the checks are given it apart from the
// path, so a module may lie under any path, as the temporary copies do.
const char MODULE_NAME[] = "module.bin";

std::string minisignFixture(const std::string& name) { return fixturePath("minisign/" + name); }

std::string tempPath(const std::string& name) { return testing::TempDir() + "zub_verifier_" + name; }

// Line ends are dropped and a final LF adds no empty last line: "a\n\nb\n" gives "a", "" and "b".
// A CR stays part of its line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without LF still counts; start then moves past the end and the loop stops.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Undoes splitLines, but puts an LF after every line, so a text whose last LF was missing gets
// one.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The base64 line of a minisign public key file.
std::string publicKeyLine(const char* fixture) { return splitLines(readFile(minisignFixture(fixture))).at(1); }

// The buffer is as long as the text, which is always enough, since base64 turns four characters
// into at most three bytes; it is then cut to the decoded length.
std::vector<unsigned char> decodeBase64(const std::string& text) {
    std::vector<unsigned char> bytes(text.size());
    size_t length = 0;
    // With no characters to ignore and no end pointer, libsodium fails on any character it cannot
    // use, so the whole text has to be valid base64.
    EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes.resize(length);
    return bytes;
}

std::string encodeBase64(const std::vector<unsigned char>& bytes) {
    // The length macro counts the ending NUL, which is where the conversion to std::string below
    // stops.
    std::vector<char> text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    return text.data();
}

// Flips the lowest bit of one decoded byte of a base64 line, keeping the encoding valid.
std::string flipDecodedBit(const std::string& line, size_t byteIndex) {
    // Flipping after decoding gives a line that still decodes, so the damage gets past the parser
    // and reaches the check behind it; a changed character could end as VERIFY_MALFORMED instead.
    std::vector<unsigned char> bytes = decodeBase64(line);
    bytes.at(byteIndex) ^= 1;
    return encodeBase64(bytes);
}

const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char withLowBitSet(char base64Character) {
    // The position in the alphabet is the character's 6-bit value, so 'A' (0) becomes 'B' (1) and
    // 'Q' (16) becomes 'R' (17). A character with an odd value comes back unchanged. The padding
    // '=' is not in the alphabet, so callers must pass a data character.
    const size_t value = (size_t)(strchr(BASE64_ALPHABET, base64Character) - BASE64_ALPHABET);
    return BASE64_ALPHABET[value | 1];
}

MinisignPublicKey parsedKey(const std::string& line) {
    MinisignPublicKey key;
    EXPECT_TRUE(parsePublicKey(line.c_str(), &key)) << line;
    return key;
}

// Reads the time from the fixture itself, so the expected values stay right when the fixtures are
// made again with other times.
long long fixtureTimestamp(const char* fixture) {
    // The third line holds the trusted comment; its prefix "trusted comment: " is 17 characters
    // long.
    const std::string trusted = splitLines(readFile(minisignFixture(fixture))).at(2).substr(17);
    char text[32];
    long long timestamp = -1;
    EXPECT_TRUE(trustedCommentField(trusted.c_str(), "timestamp", text, sizeof text));
    EXPECT_TRUE(parseTimestamp(text, &timestamp));
    return timestamp;
}

// ---- minisign's published vectors ----

const char KAT_KEY[] = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
// A signature over the message's BLAKE2b hash, the only kind the verifier accepts; its algorithm
// bytes are "ED".
const char KAT_PREHASHED[] =
    "untrusted comment: signature from minisign secret key\n"
    "RUQf6LRCGA9i559r3g7V1qNyJDApGip8MfqcadIgT9CuhV3EMhHoN1mGTkUidF/z7SrlQgXdy8ofjb7bNJJylDOocrCo8KLzZwo=\n"
    "trusted comment: timestamp:1556193335\tfile:test\n"
    "y/rUw2y8/hOUYjZU71eHp/Wo1KZ40fGy2VJEDl34XMJM+TX48Ss/17u3IvIfbVR1FkZZSNCisQbuQY+bHwhEBg==\n";
// The older minisign form, signed over the message itself. It parses like the other but must be
// refused, even for the right message.
const char KAT_LEGACY[] =
    "untrusted comment: signature from minisign secret key\n"
    "RWQf6LRCGA9i59SLOFxz6NxvASXDJeRtuZykwQepbDEGt87ig1BNpWaVWuNrm73YiIiJbq71Wi+dP9eKL8OC351vwIasSSbXxwA=\n"
    "trusted comment: timestamp:1555779966\tfile:test\n"
    "QtKMXWyYcwdpZAlPF7tE2ENJkRd1ujvKjlj1m9RtHTBnZPa5WKU5uWRs5GoP5M/VqE81QFuMKI5k/SfNQUaOAA==\n";

struct VectorCase {
    const char* message;
    const char* signature;
    VerifyResult expected;
};

// gtest finds this by its name and parameter type and prints it when a case fails; without it the
// output would be the raw bytes of the struct. The same holds for the other PrintTo functions.
void PrintTo(const VectorCase& c, std::ostream* out) { *out << c.message << " / " << c.signature; }

class KnownAnswer : public testing::TestWithParam<VectorCase> {};

// The path a downloaded module takes: parse the key and signature, hash the message, then compare.
// One key is passed and the minimum 0 sets no lower limit.
TEST_P(KnownAnswer, VerifiesOnlyThePrehashedSignatureOfTheRightMessage) {
    const VectorCase& c = GetParam();
    MinisignPublicKey key = parsedKey(KAT_KEY);
    MinisignSignature signature;
    // The legacy signature has to parse too, so its refusal must come from verifyHashedModule and
    // not from the parser.
    ASSERT_EQ(parseSignature(c.signature, strlen(c.signature), &signature), VERIFY_OK);
    ModuleHasher hasher;
    unsigned char hash[MINISIGN_HASH_BYTES];
    ASSERT_TRUE(hasher.update(c.message, strlen(c.message)));
    ASSERT_TRUE(hasher.finish(hash));
    long long timestamp = 0;
    EXPECT_EQ(verifyHashedModule(hash, &signature, "test", &key, 1, 0, &timestamp), c.expected);
    if (c.expected == VERIFY_OK) {
        EXPECT_EQ(timestamp, 1556193335);
    }
}

// "Test" differs from "test" in one letter and must fail as a mismatch. With the legacy signature
// both messages give the same result, so the algorithm is judged before the message.
INSTANTIATE_TEST_SUITE_P(MinisignVectors, KnownAnswer,
                         testing::Values(VectorCase{"test", KAT_PREHASHED, VERIFY_OK},
                                         VectorCase{"Test", KAT_PREHASHED, VERIFY_MODULE_MISMATCH},
                                         VectorCase{"test", KAT_LEGACY, VERIFY_UNSUPPORTED_ALGORITHM},
                                         VectorCase{"Test", KAT_LEGACY, VERIFY_UNSUPPORTED_ALGORITHM}));

// ---- Whole files: fixtures made by minisign, then damaged ----

using Edit = std::function<void(std::string&)>;

// The last set pairs key 1's id with key 2's bytes: the verifier finds a key for the signature by
// its id, and then the signature must fail on it.
enum KeySet { KEY1, KEY1_AND_KEY2, KEY1_ID_WITH_OTHER_KEY_BYTES };
// Named choices instead of numbers, since the good signature's timestamp is read from its fixture
// only when a test runs.
enum Minimum { NO_MINIMUM, GOOD_TIMESTAMP, AFTER_GOOD_TIMESTAMP };

// The edits change copies in memory, which the test writes out as temporary files; the fixtures
// themselves are never touched.
struct FileCase {
    // Also becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    const char* signatureFixture;
    Edit editModule;
    Edit editSignature;
    KeySet keys;
    Minimum minimum;
    VerifyResult expected;
};

// Stands for no change. An empty std::function in its place would throw when the test calls it.
void keep(std::string&) {}

// Wraps an edit of one line as an edit of the whole text: split, change, join. The index counts
// from 0, and at() throws if the text has no such line. The inner lambda holds copies because it
// is called long after this function has returned.
Edit onLine(size_t index, std::function<void(std::string&)> edit) {
    return [index, edit](std::string& text) {
        std::vector<std::string> lines = splitLines(text);
        edit(lines.at(index));
        text = joinLines(lines);
    };
}

// The byte index counts in the decoded line, not in its characters.
Edit flipBitOfLine(size_t index, size_t byteIndex) {
    return onLine(index, [byteIndex](std::string& line) { line = flipDecodedBit(line, byteIndex); });
}

Edit replaceInLine(size_t index, const std::string& from, const std::string& to) {
    return onLine(index, [from, to](std::string& line) {
        const size_t at = line.find(from);
        // A fixture made anew with other wording fails here; without this check the row would run
        // with an unchanged signature and test nothing. ASSERT leaves only this lambda, which it
        // may because the lambda returns nothing.
        ASSERT_NE(at, std::string::npos) << from;
        line.replace(at, from.size(), to);
    });
}

Edit replaceText(const std::string& with) {
    return [with](std::string& text) { text = with; };
}

std::vector<MinisignPublicKey> keysFor(KeySet set) {
    std::vector<MinisignPublicKey> keys{parsedKey(publicKeyLine("key1.pub"))};
    if (set == KEY1_AND_KEY2) keys.push_back(parsedKey(publicKeyLine("key2.pub")));
    if (set == KEY1_ID_WITH_OTHER_KEY_BYTES) {
        const MinisignPublicKey key2 = parsedKey(publicKeyLine("key2.pub"));
        // Only the key bytes change; the id stays key 1's, so the lookup still succeeds.
        memcpy(keys[0].key, key2.key, sizeof keys[0].key);
    }
    return keys;
}

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

// What the signature alone says where the whole check says `whole`: the module's own signature and
// the minimum are not its to judge, and the global signature is the one it sees fail.
VerifyResult withoutTheModule(VerifyResult whole) {
    // The signature alone can be right while the module is damaged or older than the minimum.
    if (whole == VERIFY_MODULE_MISMATCH || whole == VERIFY_OLDER) return VERIFY_OK;
    // The global signature covers the module signature's bytes as well as the trusted comment, so
    // a flipped bit there, or a wrong key, breaks it too. With the module at hand, the module's
    // signature is the one reported.
    return whole == VERIFY_BAD_SIGNATURE ? VERIFY_BAD_GLOBAL_SIGNATURE : whole;
}

// The row's files up the ladder's two other ways in: with the module's hash, and the signature alone.
void expectTheSameUpTheLadder(const FileCase& c, const std::string& modulePath, const std::string& signaturePath,
                              long long minimum, const std::vector<MinisignPublicKey>& keys) {
    MinisignSignature signature;
    const VerifyResult loaded = loadSignatureFile(signaturePath.c_str(), &signature);
    // A file that cannot be loaded leaves nothing to pass to the other two ways, so its own result
    // must already be the expected one.
    if (loaded != VERIFY_OK) {
        EXPECT_EQ(loaded, c.expected);
        return;
    }
    unsigned char hash[MINISIGN_HASH_BYTES];
    // Hashing succeeds for damaged, cut and empty modules alike; that the module is wrong shows
    // only against the signature.
    ASSERT_EQ(hashModuleFile(modulePath.c_str(), hash), VERIFY_OK);
    EXPECT_EQ(verifyHashedModule(hash, &signature, MODULE_NAME, keys.data(), keys.size(), minimum, nullptr),
              c.expected);
    // No parsed timestamp is negative, so a -1 left over shows that nothing was written. A refused
    // signature must not hand out a time that a caller could take as verified.
    long long timestamp = -1;
    const VerifyResult alone = verifySignatureAlone(&signature, MODULE_NAME, keys.data(), keys.size(), &timestamp);
    EXPECT_EQ(alone, withoutTheModule(c.expected));
    if (alone != VERIFY_OK) {
        EXPECT_EQ(timestamp, -1);
    }
    // Other fixtures carry times of their own, so only the good signature's time is compared.
    if (alone == VERIFY_OK && strcmp(c.signatureFixture, "module.bin.minisig") == 0) {
        EXPECT_EQ(timestamp, fixtureTimestamp("module.bin.minisig"));
    }
}

class FileVerification : public testing::TestWithParam<FileCase> {};

// Writes the row's edited pair to temporary files and checks them in one call, then through
// expectTheSameUpTheLadder, so all ways into the verifier have to agree on each row.
TEST_P(FileVerification, GivesTheExpectedResult) {
    const FileCase& c = GetParam();
    std::string module = readFile(minisignFixture(MODULE_NAME));
    std::string signature = readFile(minisignFixture(c.signatureFixture));
    // Some edits index into the module, such as m[12345], and need its bytes to be there.
    ASSERT_FALSE(module.empty());
    c.editModule(module);
    c.editSignature(signature);
    const std::string modulePath = tempPath("module.bin");
    const std::string signaturePath = modulePath + ".minisig";
    writeFile(modulePath, module);
    writeFile(signaturePath, signature);

    const long long good = fixtureTimestamp("module.bin.minisig");
    // The minimum is inclusive: a module signed at exactly that time passes, and one second more
    // makes it VERIFY_OLDER.
    const long long minimum = c.minimum == NO_MINIMUM ? 0 : c.minimum == GOOD_TIMESTAMP ? good : good + 1;
    const std::vector<MinisignPublicKey> keys = keysFor(c.keys);
    long long timestamp = -1;
    EXPECT_EQ(verifyModuleFile(modulePath.c_str(), signaturePath.c_str(), MODULE_NAME, keys.data(), keys.size(),
                               minimum, &timestamp),
              c.expected);
    if (c.expected == VERIFY_OK && strcmp(c.signatureFixture, "module.bin.minisig") == 0) {
        EXPECT_EQ(timestamp, good);
    }
    // Needs both files, so it has to run before they are removed.
    expectTheSameUpTheLadder(c, modulePath, signaturePath, minimum, keys);
    remove(modulePath.c_str());
    remove(signaturePath.c_str());
}

const FileCase FILE_CASES[] = {
    {"Good", "module.bin.minisig", keep, keep, KEY1, NO_MINIMUM, VERIFY_OK},
    {"GoodAtMinimum", "module.bin.minisig", keep, keep, KEY1, GOOD_TIMESTAMP, VERIFY_OK},
    {"OlderThanMinimum", "module.bin.minisig", keep, keep, KEY1, AFTER_GOOD_TIMESTAMP, VERIFY_OLDER},
    {"UntrustedCommentChanged", "module.bin.minisig", keep,
     onLine(0, [](std::string& l) { l = "untrusted comment: changed by anyone, covered by nothing"; }), KEY1,
     NO_MINIMUM, VERIFY_OK},
    {"UntrustedCommentEmpty", "module.bin.minisig", keep, onLine(0, [](std::string& l) { l = "untrusted comment: "; }),
     KEY1, NO_MINIMUM, VERIFY_OK},
    // minisign's 1024-byte buffer holds the line, its LF and a NUL (variants/ has the CR LF case).
    {"UntrustedCommentLongest", "module.bin.minisig", keep,
     onLine(0, [](std::string& l) { l = "untrusted comment: " + std::string(MINISIGN_UNTRUSTED_COMMENT_MAX, 'x'); }),
     KEY1, NO_MINIMUM, VERIFY_OK},
    {"UntrustedCommentTooLong", "module.bin.minisig", keep,
     onLine(0,
            [](std::string& l) { l = "untrusted comment: " + std::string(MINISIGN_UNTRUSTED_COMMENT_MAX + 1, 'x'); }),
     KEY1, NO_MINIMUM, VERIFY_MALFORMED},
    {"UntrustedPrefixMissing", "module.bin.minisig", keep,
     onLine(0, [](std::string& l) { l = "signature from minisign secret key"; }), KEY1, NO_MINIMUM, VERIFY_MALFORMED},
    {"CrLfLineEnds", "module.bin.minisig", keep,
     [](std::string& t) {
         std::string out;
         // Each LF becomes CR LF and all else is copied. Both branches are strings because the
         // conditional needs one type.
         for (char ch : t) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         t = out;
     },
     KEY1, NO_MINIMUM, VERIFY_OK},
    {"LastLineEndMissing", "module.bin.minisig", keep, [](std::string& t) { t.pop_back(); }, KEY1, NO_MINIMUM,
     VERIFY_OK},
    {"BareCarriageReturn", "module.bin.minisig", keep, replaceInLine(0, "signature", "sig\rnature"), KEY1, NO_MINIMUM,
     VERIFY_MALFORMED},
    {"NulByteInComment", "module.bin.minisig", keep, replaceInLine(0, "signature", std::string("sig\0n", 5)), KEY1,
     NO_MINIMUM, VERIFY_MALFORMED},
    {"FiveLines", "module.bin.minisig", keep, [](std::string& t) { t += "one more line\n"; }, KEY1, NO_MINIMUM,
     VERIFY_MALFORMED},
    // An editor's or an upload's extra line end, as minisign -V takes it.
    {"EmptyFifthLine", "module.bin.minisig", keep, [](std::string& t) { t += "\n"; }, KEY1, NO_MINIMUM, VERIFY_OK},
    {"EmptyLinesOfBothEnds", "module.bin.minisig", keep, [](std::string& t) { t += "\r\n\n"; }, KEY1, NO_MINIMUM,
     VERIFY_OK},
    {"TextAfterEmptyLines", "module.bin.minisig", keep, [](std::string& t) { t += "\n\r\n\nx"; }, KEY1, NO_MINIMUM,
     VERIFY_MALFORMED},
    {"ThreeLines", "module.bin.minisig", keep,
     [](std::string& t) {
         std::vector<std::string> lines = splitLines(t);
         // Takes the global signature away; a file without it must not pass on the module's
         // signature alone.
         lines.pop_back();
         t = joinLines(lines);
     },
     KEY1, NO_MINIMUM, VERIFY_MALFORMED},
    {"EmptyFile", "module.bin.minisig", keep, replaceText(""), KEY1, NO_MINIMUM, VERIFY_MALFORMED},
    {"Garbage", "module.bin.minisig", keep,
     replaceText(std::string("\x7f"
                             "ELF\x01\x01\x01\0\0\0\n\xff\xfe",
                             14)),
     KEY1, NO_MINIMUM, VERIFY_MALFORMED},
    {"HtmlErrorPage", "module.bin.minisig", keep,
     replaceText("<html><head><title>404 Not Found</title></head>\n<body>404 Not Found</body>\n</html>\n"), KEY1,
     NO_MINIMUM, VERIFY_MALFORMED},

    // Module bytes.
    {"ModuleBitFlipped", "module.bin.minisig", [](std::string& m) { m[12345] ^= 1; }, keep, KEY1, NO_MINIMUM,
     VERIFY_MODULE_MISMATCH},
    {"ModuleTruncated", "module.bin.minisig", [](std::string& m) { m.resize(m.size() - 1); }, keep, KEY1, NO_MINIMUM,
     VERIFY_MODULE_MISMATCH},
    {"ModuleEmpty", "module.bin.minisig", [](std::string& m) { m.clear(); }, keep, KEY1, NO_MINIMUM,
     VERIFY_MODULE_MISMATCH},
    {"ModuleExtended", "module.bin.minisig", [](std::string& m) { m += '\0'; }, keep, KEY1, NO_MINIMUM,
     VERIFY_MODULE_MISMATCH},

    // Line 2: algorithm (2 bytes), key id (8), signature (64).
    {"AlgorithmBitFlipped", "module.bin.minisig", keep, flipBitOfLine(1, 1), KEY1, NO_MINIMUM,
     VERIFY_UNSUPPORTED_ALGORITHM},
    {"KeyIdBitFlipped", "module.bin.minisig", keep, flipBitOfLine(1, 2), KEY1, NO_MINIMUM, VERIFY_UNKNOWN_KEY},
    {"SignatureFirstBitFlipped", "module.bin.minisig", keep, flipBitOfLine(1, 10), KEY1, NO_MINIMUM,
     VERIFY_BAD_SIGNATURE},
    {"SignatureLastBitFlipped", "module.bin.minisig", keep, flipBitOfLine(1, 73), KEY1, NO_MINIMUM,
     VERIFY_BAD_SIGNATURE},
    {"SignatureLineStrayCharacter", "module.bin.minisig", keep, onLine(1, [](std::string& l) { l[20] = '*'; }), KEY1,
     NO_MINIMUM, VERIFY_MALFORMED},
    {"SignatureLineTrailingSpace", "module.bin.minisig", keep, onLine(1, [](std::string& l) { l += " "; }), KEY1,
     NO_MINIMUM, VERIFY_MALFORMED},
    {"SignatureLinePaddingMissing", "module.bin.minisig", keep, onLine(1, [](std::string& l) { l.pop_back(); }), KEY1,
     NO_MINIMUM, VERIFY_MALFORMED},
    {"SignatureLinePaddingDoubled", "module.bin.minisig", keep, onLine(1, [](std::string& l) { l += "===="; }), KEY1,
     NO_MINIMUM, VERIFY_MALFORMED},
    {"SignatureLineOneByteShort", "module.bin.minisig", keep,
     onLine(1,
            [](std::string& l) {
                std::vector<unsigned char> bytes = decodeBase64(l);
                // The line is still valid base64 but decodes to 73 bytes instead of 74, so it is
                // the length that must be checked.
                bytes.pop_back();
                l = encodeBase64(bytes);
            }),
     KEY1, NO_MINIMUM, VERIFY_MALFORMED},

    // Line 3: the trusted comment.
    {"TrustedCommentBitFlipped", "module.bin.minisig", keep, replaceInLine(2, "file:", "fild:"), KEY1, NO_MINIMUM,
     VERIFY_BAD_GLOBAL_SIGNATURE},
    {"TrustedCommentExtended", "module.bin.minisig", keep, onLine(2, [](std::string& l) { l += "\tfile:x"; }), KEY1,
     NO_MINIMUM, VERIFY_BAD_GLOBAL_SIGNATURE},
    {"TrustedPrefixWithoutSpace", "module.bin.minisig", keep, replaceInLine(2, "trusted comment: ", "trusted comment:"),
     KEY1, NO_MINIMUM, VERIFY_MALFORMED},

    // Line 4: the global signature.
    {"GlobalSignatureFirstBitFlipped", "module.bin.minisig", keep, flipBitOfLine(3, 0), KEY1, NO_MINIMUM,
     VERIFY_BAD_GLOBAL_SIGNATURE},
    {"GlobalSignatureLastBitFlipped", "module.bin.minisig", keep, flipBitOfLine(3, 63), KEY1, NO_MINIMUM,
     VERIFY_BAD_GLOBAL_SIGNATURE},
    {"GlobalSignaturePaddingMissing", "module.bin.minisig", keep,
     onLine(3, [](std::string& l) { l.resize(l.size() - 2); }), KEY1, NO_MINIMUM, VERIFY_MALFORMED},
    {"GlobalSignaturePaddingShort", "module.bin.minisig", keep,
     onLine(3, [](std::string& l) { l[l.size() - 2] = 'A'; }), KEY1, NO_MINIMUM, VERIFY_MALFORMED},
    // The last data character carries 4 unused bits; they must be zero (one encoding per value).
    {"GlobalSignatureUnusedBitsSet", "module.bin.minisig", keep,
     onLine(3, [](std::string& l) { l[l.size() - 3] = withLowBitSet(l[l.size() - 3]); }), KEY1, NO_MINIMUM,
     VERIFY_MALFORMED},

    // Keys.
    {"SignedByKey2KnownKeys1", "key2.minisig", keep, keep, KEY1, NO_MINIMUM, VERIFY_UNKNOWN_KEY},
    {"SignedByKey2KnownKeys1And2", "key2.minisig", keep, keep, KEY1_AND_KEY2, NO_MINIMUM, VERIFY_OK},
    {"RightKeyIdWrongKey", "module.bin.minisig", keep, keep, KEY1_ID_WITH_OTHER_KEY_BYTES, NO_MINIMUM,
     VERIFY_BAD_SIGNATURE},
    {"Legacy", "legacy.minisig", keep, keep, KEY1, NO_MINIMUM, VERIFY_UNSUPPORTED_ALGORITHM},

    // Trusted fields.
    {"WrongFile", "wrong-file.minisig", keep, keep, KEY1, NO_MINIMUM, VERIFY_WRONG_FILE},
    {"NoFile", "no-file.minisig", keep, keep, KEY1, NO_MINIMUM, VERIFY_WRONG_FILE},
    {"OlderTimestamp", "old.minisig", keep, keep, KEY1, GOOD_TIMESTAMP, VERIFY_OLDER},
    {"NewerTimestamp", "new.minisig", keep, keep, KEY1, GOOD_TIMESTAMP, VERIFY_OK},
    {"NoTimestamp", "no-timestamp.minisig", keep, keep, KEY1, NO_MINIMUM, VERIFY_BAD_TIMESTAMP},
    {"GarbledTimestamp", "bad-timestamp.minisig", keep, keep, KEY1, NO_MINIMUM, VERIFY_BAD_TIMESTAMP},

    // Size of the signature file.
    {"SignatureFileAtCap", "module.bin.minisig", keep, replaceText(std::string(MINISIGN_SIGNATURE_FILE_MAX, 'x')), KEY1,
     NO_MINIMUM, VERIFY_MALFORMED},
    {"SignatureFileOverCap", "module.bin.minisig", keep, replaceText(std::string(MINISIGN_SIGNATURE_FILE_MAX + 1, 'x')),
     KEY1, NO_MINIMUM, VERIFY_SIGNATURE_TOO_LARGE},
    {"SignatureFileOneMebibyte", "module.bin.minisig", keep, [](std::string& t) { t += std::string(1 << 20, '\n'); },
     KEY1, NO_MINIMUM, VERIFY_SIGNATURE_TOO_LARGE},
};

// The last argument turns a row into its test name, so a failing row can be found and run by name
// instead of by number.
INSTANTIATE_TEST_SUITE_P(Fixtures, FileVerification, testing::ValuesIn(FILE_CASES),
                         [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// module.bin.minisig as tools and editors leave it (variants/, made by make-fixtures with
// minisign -V's verdict on each): what minisign refuses is refused. What it accepts passes, except
// text after the fourth line (minisign stops reading there; the parser takes empty lines only) and a
// CR without its LF.
TEST(FileVerification, NothingThatMinisignRefusesPasses) {
    // Variants that minisign accepts and this parser refuses; one added here without need would
    // hide a parser that became too strict.
    const std::set<std::string> stricter = {"extra-line-of-text", "extra-line-of-space", "last-line-bare-cr"};
    const std::vector<std::string> verdicts = splitLines(readFile(minisignFixture("variants/verdicts")));
    // A verdict list that is missing or nearly empty would let the loop pass without having
    // checked anything.
    ASSERT_GE(verdicts.size(), 10u);
    const std::vector<MinisignPublicKey> keys = keysFor(KEY1);
    for (const std::string& verdict : verdicts) {
        // A line is the variant's name, a space and the verdict. The comparison below includes
        // that space, so anything other than exactly " accept" counts as refused.
        const std::string name = verdict.substr(0, verdict.find(' '));
        const bool minisignAccepts = verdict.substr(name.size()) == " accept";
        // A refusal must be VERIFY_MALFORMED: these variants differ in form, so they have to be
        // caught by the parser and not by a signature check.
        const VerifyResult expected = minisignAccepts && stricter.count(name) == 0 ? VERIFY_OK : VERIFY_MALFORMED;
        EXPECT_EQ(verifyModuleFile(minisignFixture(MODULE_NAME).c_str(),
                                   minisignFixture("variants/" + name + ".minisig").c_str(), MODULE_NAME, keys.data(),
                                   keys.size(), 0, nullptr),
                  expected)
            << verdict;
    }
}

// The digest that tells releases apart: empty lines after the fourth line change nothing, any
// other byte does.
TEST(SignatureDigest, EmptyLinesAfterTheSignatureLeaveTheReleaseTheSame) {
    // Starts with an empty digest and checks the length as well as the result, so two failed calls
    // cannot pass as two equal digests unnoticed.
    auto digestOf = [](const std::string& fixture) {
        char digest[SIGNATURE_DIGEST_HEX_CHARS + 1] = "";
        EXPECT_EQ(signatureFileDigest(minisignFixture(fixture).c_str(), digest), VERIFY_OK) << fixture;
        EXPECT_EQ(strlen(digest), SIGNATURE_DIGEST_HEX_CHARS);
        return std::string(digest);
    };
    const std::string plain = digestOf("module.bin.minisig");
    EXPECT_EQ(digestOf("variants/extra-lf.minisig"), plain);
    EXPECT_EQ(digestOf("variants/extra-lf-twice.minisig"), plain);
    // An extra empty line is ignored, but CR LF ends within the four lines are other bytes and
    // give another digest, even though a signature with such line ends still verifies.
    EXPECT_NE(digestOf("variants/crlf-extra-crlf.minisig"), plain);
    EXPECT_NE(digestOf("variants/untrusted-1003.minisig"), plain);
    EXPECT_NE(digestOf("new.minisig"), plain);
}

// Fixes the order of the checks: keys first, then the module, then the signature file, then what
// it says. With several things wrong, the first in this order is reported.
TEST(FileVerification, ReportsMissingFilesAndKeysBeforeAnythingElse) {
    const std::vector<MinisignPublicKey> keys = keysFor(KEY1);
    const std::string module = minisignFixture(MODULE_NAME);
    const std::string signature = minisignFixture("module.bin.minisig");
    const std::string missing = tempPath("does-not-exist");
    // No keys comes in two forms, a count of 0 and a null list with a count of 1; both must be
    // refused before anything is read through the pointer.
    EXPECT_EQ(verifyModuleFile(module.c_str(), signature.c_str(), MODULE_NAME, keys.data(), 0, 0, nullptr),
              VERIFY_NO_KEYS);
    EXPECT_EQ(verifyModuleFile(module.c_str(), signature.c_str(), MODULE_NAME, nullptr, 1, 0, nullptr), VERIFY_NO_KEYS);
    EXPECT_EQ(verifyModuleFile(missing.c_str(), signature.c_str(), MODULE_NAME, keys.data(), 1, 0, nullptr),
              VERIFY_NO_MODULE);
    // Both files are missing here, and the module is the one reported.
    EXPECT_EQ(verifyModuleFile(missing.c_str(), missing.c_str(), MODULE_NAME, keys.data(), 1, 0, nullptr),
              VERIFY_NO_MODULE);
    EXPECT_EQ(verifyModuleFile(module.c_str(), missing.c_str(), MODULE_NAME, keys.data(), 1, 0, nullptr),
              VERIFY_NO_SIGNATURE);
    // The signature is genuine but was made for module.bin, so it must not pass for a module
    // expected under another name.
    EXPECT_EQ(verifyModuleFile(module.c_str(), signature.c_str(), "zubplugin_i486.so", keys.data(), 1, 0, nullptr),
              VERIFY_WRONG_FILE);
    // The same arguments with nothing wrong pass, which shows that each refusal above comes from
    // the one thing changed.
    EXPECT_EQ(verifyModuleFile(module.c_str(), signature.c_str(), MODULE_NAME, keys.data(), 1, 0, nullptr), VERIFY_OK);
}

// ---- Hashing in pieces, as bytes arrive ----

TEST(ModuleHasher, PiecesGiveTheHashOfTheWholeFile) {
    const std::string module = readFile(minisignFixture(MODULE_NAME));
    unsigned char whole[MINISIGN_HASH_BYTES];
    // libsodium's one-call hash of the whole module, without a key, is the reference for both
    // other ways of hashing.
    ASSERT_EQ(crypto_generichash(whole, sizeof whole, reinterpret_cast<const unsigned char*>(module.data()),
                                 module.size(), nullptr, 0),
              0);

    unsigned char fromFile[MINISIGN_HASH_BYTES];
    ASSERT_EQ(hashModuleFile(minisignFixture(MODULE_NAME).c_str(), fromFile), VERIFY_OK);
    EXPECT_EQ(memcmp(fromFile, whole, sizeof whole), 0);

    ModuleHasher hasher;
    ASSERT_TRUE(hasher.ready());
    size_t offset = 0;
    // The pieces are 0, 1, 4, 13, 40, 121, 364 bytes and so on, so the first update is empty and
    // the ends do not line up with BLAKE2b's 128-byte blocks. The last piece is cut to what is
    // left.
    for (size_t piece = 0; offset < module.size(); piece = piece * 3 + 1) {
        const size_t length = std::min(piece, module.size() - offset);
        ASSERT_TRUE(hasher.update(module.data() + offset, length));
        offset += length;
    }
    unsigned char pieces[MINISIGN_HASH_BYTES];
    ASSERT_TRUE(hasher.finish(pieces));
    EXPECT_EQ(memcmp(pieces, whole, sizeof whole), 0);
    // A hasher is good for one hash: after finish, both another finish and another update must be
    // refused. The refused finish must also leave the buffer alone, since the hash in it is
    // verified below.
    EXPECT_FALSE(hasher.finish(pieces));
    EXPECT_FALSE(hasher.update("x", 1));

    MinisignSignature signature;
    ASSERT_EQ(loadSignatureFile(minisignFixture("module.bin.minisig").c_str(), &signature), VERIFY_OK);
    const std::vector<MinisignPublicKey> keys = keysFor(KEY1);
    EXPECT_EQ(verifyHashedModule(pieces, &signature, MODULE_NAME, keys.data(), keys.size(), 0, nullptr), VERIFY_OK);
}

// A signature not as the parser leaves it is refused by both ways in before a field is read: the
// fields would come from bytes the global signature does not cover.
TEST(Ladder, RefusesATrustedCommentNotEndedWhereItsLengthSays) {
    // Each damage makes the trusted comment's text and its length disagree: characters follow
    // where the ending NUL should be, a NUL at index 3 ends the text early, or the length is
    // larger than any comment the parser accepts.
    const std::vector<std::function<void(MinisignSignature&)>> damages = {
        // Unsigned bytes behind the signed text: read as part of its last field, they passed.
        [](MinisignSignature& s) { memcpy(s.trustedComment + s.trustedCommentLength, "9.old", 6); },
        [](MinisignSignature& s) { s.trustedComment[3] = '\0'; },
        [](MinisignSignature& s) { s.trustedCommentLength = MINISIGN_TRUSTED_COMMENT_MAX + 1; },
    };
    const std::vector<MinisignPublicKey> keys = keysFor(KEY1);
    unsigned char hash[MINISIGN_HASH_BYTES];
    // The hash is that of the undamaged module, so nothing but the damaged comment can cause the
    // refusal.
    ASSERT_EQ(hashModuleFile(minisignFixture(MODULE_NAME).c_str(), hash), VERIFY_OK);
    for (size_t i = 0; i < damages.size(); i++) {
        // Loaded anew for each damage, so that one does not carry over into the next.
        MinisignSignature signature;
        ASSERT_EQ(loadSignatureFile(minisignFixture("module.bin.minisig").c_str(), &signature), VERIFY_OK);
        damages[i](signature);
        long long timestamp = -1;
        EXPECT_EQ(verifyHashedModule(hash, &signature, MODULE_NAME, keys.data(), keys.size(), 0, &timestamp),
                  VERIFY_MALFORMED)
            << "damage " << i;
        EXPECT_EQ(verifySignatureAlone(&signature, MODULE_NAME, keys.data(), keys.size(), &timestamp), VERIFY_MALFORMED)
            << "damage " << i;
        // Neither way in may hand out a time from a comment it refused.
        EXPECT_EQ(timestamp, -1) << "damage " << i;
    }
}

// ---- Public keys ----

// Two more valid keys; any will do here.
const char OTHER_KEY_1[] = "RWS8WCI+hYhJwBAHvgDS+J1aPQS2RX1H1Jw0utQdnI0qMlu09MGrR/G4";
const char OTHER_KEY_2[] = "RWQde6LuQupxrakr6uynUxwYgisIByOcgtcThbkUr12GDWSApV+V0q99";

struct KeyCase {
    const char* name;
    std::string line;
    bool valid;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class PublicKeyParsing : public testing::TestWithParam<KeyCase> {};

// The text must be the key and nothing else; spaces and line ends around it are not trimmed here,
// unlike around the entries of a key list.
TEST_P(PublicKeyParsing, AcceptsExactlyOneBase64Line) {
    MinisignPublicKey key;
    EXPECT_EQ(parsePublicKey(GetParam().line.c_str(), &key), GetParam().valid) << GetParam().line;
}

// The rows "Space" and "UrlAlphabet" have the right length and one wrong character, so checking
// the length alone would let them pass. The url-safe alphabet's '_' is not accepted for '/'.
INSTANTIATE_TEST_SUITE_P(
    Lines, PublicKeyParsing,
    testing::Values(KeyCase{"Minisign", KAT_KEY, true}, KeyCase{"Other", OTHER_KEY_1, true},
                    KeyCase{"Empty", "", false}, KeyCase{"OneShort", std::string(KAT_KEY).substr(1), false},
                    KeyCase{"OneLong", std::string(KAT_KEY) + "A", false},
                    KeyCase{"Padded", std::string(KAT_KEY) + "====", false},
                    KeyCase{"LineEnd", std::string(KAT_KEY) + "\n", false},
                    KeyCase{"Space", " " + std::string(KAT_KEY).substr(1), false},
                    KeyCase{"UrlAlphabet", "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO_", false},
                    // The minisign vector's key with algorithm id "ED" instead of "Ed".
                    KeyCase{"PrehashedAlgorithmId", "RUQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3", false},
                    KeyCase{"KeyFileCommentLine", "untrusted comment: minisign public key E7620F1842B4E81F", false}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

struct KeyListCase {
    const char* name;
    std::string text;
    // The limit given to the parser, which may be smaller than the test's array of 4 but must not
    // be larger.
    size_t capacity;
    VerifyResult expected;
    size_t count;
};

void PrintTo(const KeyListCase& c, std::ostream* out) { *out << c.name; }

class PublicKeyListParsing : public testing::TestWithParam<KeyListCase> {};

// The first key of an accepted list is compared with what parsePublicKey makes of the same text,
// so both parsers must agree.
TEST_P(PublicKeyListParsing, ParsesCommaSeparatedKeys) {
    const KeyListCase& c = GetParam();
    MinisignPublicKey keys[4];
    // Starts at 99, so a 0 after a refusal must have been written by the parser.
    size_t count = 99;
    EXPECT_EQ(parsePublicKeyList(c.text.c_str(), keys, c.capacity, &count), c.expected);
    EXPECT_EQ(count, c.count);
    if (c.expected == VERIFY_OK) {
        const MinisignPublicKey first = parsedKey(KAT_KEY);
        EXPECT_EQ(memcmp(&keys[0], &first, sizeof first), 0);
    }
}

const std::string K1 = KAT_KEY;
const std::string K2 = OTHER_KEY_1;
const std::string K3 = OTHER_KEY_2;

// A list is taken whole or not at all: three keys for two places give a count of 0, not the first
// two. Blank text means no keys, but an empty entry beside a comma is an error, so a slip in the
// configuration does not go unnoticed. Two entries with the same key id are refused, since the id
// is what picks the key for a signature.
INSTANTIATE_TEST_SUITE_P(
    Lists, PublicKeyListParsing,
    testing::Values(KeyListCase{"Empty", "", 4, VERIFY_NO_KEYS, 0}, KeyListCase{"Blank", " \t ", 4, VERIFY_NO_KEYS, 0},
                    KeyListCase{"One", K1, 4, VERIFY_OK, 1},
                    KeyListCase{"Three", K1 + "," + K2 + "," + K3, 4, VERIFY_OK, 3},
                    KeyListCase{"Spaced", " " + K1 + " ,\t" + K2 + " ", 4, VERIFY_OK, 2},
                    KeyListCase{"AtCapacity", K1 + "," + K2, 2, VERIFY_OK, 2},
                    KeyListCase{"OverCapacity", K1 + "," + K2 + "," + K3, 2, VERIFY_BAD_KEY_CONFIG, 0},
                    KeyListCase{"EmptyEntry", K1 + ",," + K2, 4, VERIFY_BAD_KEY_CONFIG, 0},
                    KeyListCase{"TrailingComma", K1 + ",", 4, VERIFY_BAD_KEY_CONFIG, 0},
                    KeyListCase{"SameKeyIdTwice", K1 + "," + K1, 4, VERIFY_BAD_KEY_CONFIG, 0},
                    KeyListCase{"SecondMalformed", K1 + "," + K2.substr(2), 4, VERIFY_BAD_KEY_CONFIG, 0},
                    KeyListCase{"SemicolonSeparated", K1 + ";" + K2, 4, VERIFY_BAD_KEY_CONFIG, 0}),
    [](const testing::TestParamInfo<KeyListCase>& info) { return std::string(info.param.name); });

// A missing text is treated like an empty one, and the count is still set to 0.
TEST(PublicKeyListParsing, NullTextMeansNoKeys) {
    MinisignPublicKey keys[1];
    size_t count = 99;
    EXPECT_EQ(parsePublicKeyList(nullptr, keys, 1, &count), VERIFY_NO_KEYS);
    EXPECT_EQ(count, 0u);
}

// ---- Trusted comment fields ----

struct FieldCase {
    const char* trusted;
    const char* key;
    // Room for the value with its NUL, as told to the function. It must stay below 64, because the
    // test looks at the byte right after it.
    size_t valueSize;
    bool found;
    // The empty string when nothing is found: the function has to clear the value then too.
    const char* value;
};

void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.key << " in " << c.trusted; }

class TrustedField : public testing::TestWithParam<FieldCase> {};

TEST_P(TrustedField, FindsOneTabSeparatedField) {
    const FieldCase& c = GetParam();
    char value[64];
    // The filler shows how far the function wrote: the byte at valueSize must still be '#'.
    memset(value, '#', sizeof value);
    EXPECT_EQ(trustedCommentField(c.trusted, c.key, value, c.valueSize), c.found) << c.trusted;
    EXPECT_STREQ(value, c.value);
    EXPECT_EQ(value[c.valueSize], '#') << "wrote past valueSize";
}

// A key must match a field's whole name from its first character, so "filename:x", "xfile:x" and "
// file:y" do not count as "file". The value runs from the first colon to the tab, so "file:a:b"
// gives "a:b". A field given twice is not found at all, as nothing says which one to believe.
// "zubplugin_i486.so" is 17 characters and just fits 18 bytes with its NUL.
INSTANTIATE_TEST_SUITE_P(
    Fields, TrustedField,
    testing::Values(FieldCase{"timestamp:1556193335\tfile:test", "file", 32, true, "test"},
                    FieldCase{"timestamp:1556193335\tfile:test", "timestamp", 32, true, "1556193335"},
                    FieldCase{"timestamp:1\tfile:zubplugin_i486.so\thashed", "file", 32, true, "zubplugin_i486.so"},
                    FieldCase{"file:\thashed", "file", 32, true, ""}, FieldCase{"file:a:b", "file", 32, true, "a:b"},
                    FieldCase{"timestamp:1\thashed", "file", 32, false, ""},
                    FieldCase{"filename:x\tfile", "file", 32, false, ""},
                    FieldCase{"xfile:x\t file:y", "file", 32, false, ""},
                    FieldCase{"file:a\tfile:b", "file", 32, false, ""}, FieldCase{"", "file", 32, false, ""},
                    // Never truncated: a cut name could equal the expected one.
                    FieldCase{"file:zubplugin_i486.so.old", "file", 18, false, ""},
                    FieldCase{"file:zubplugin_i486.so", "file", 18, true, "zubplugin_i486.so"}));

struct TimestampCase {
    const char* text;
    bool valid;
    // Compared only for valid rows; in the others it is just a filler.
    long long value;
};

void PrintTo(const TimestampCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class TimestampParsing : public testing::TestWithParam<TimestampCase> {};

TEST_P(TimestampParsing, TakesPlainDecimalNumbersOnly) {
    long long value = -1;
    EXPECT_EQ(parseTimestamp(GetParam().text, &value), GetParam().valid) << GetParam().text;
    if (GetParam().valid) {
        EXPECT_EQ(value, GetParam().value);
    }
}

// Eighteen nines are the largest value taken. The next number, 1000000000000000000, would still
// fit in a long long but is refused, so parsing cannot overflow. Leading zeros are allowed; signs,
// spaces and hexadecimal are not.
INSTANTIATE_TEST_SUITE_P(Numbers, TimestampParsing,
                         testing::Values(TimestampCase{"1556193335", true, 1556193335LL}, TimestampCase{"0", true, 0},
                                         TimestampCase{"000123", true, 123},
                                         TimestampCase{"999999999999999999", true, 999999999999999999LL},
                                         TimestampCase{"1000000000000000000", false, 0}, TimestampCase{"", false, 0},
                                         TimestampCase{"-1", false, 0}, TimestampCase{"+1", false, 0},
                                         TimestampCase{" 1", false, 0}, TimestampCase{"1 ", false, 0},
                                         TimestampCase{"17x0", false, 0}, TimestampCase{"0x10", false, 0}));

// ---- Parsing alone ----

TEST(SignatureParsing, SplitsTheFourLines) {
    MinisignSignature signature;
    ASSERT_EQ(parseSignature(KAT_PREHASHED, strlen(KAT_PREHASHED), &signature), VERIFY_OK);
    EXPECT_EQ(memcmp(signature.algorithm, "ED", 2), 0);
    const MinisignPublicKey key = parsedKey(KAT_KEY);
    EXPECT_EQ(memcmp(signature.keyId, key.keyId, sizeof key.keyId), 0);
    EXPECT_STREQ(signature.trustedComment, "timestamp:1556193335\tfile:test");
    // The length counts the signed text alone, without the prefix, the line end or the NUL.
    EXPECT_EQ(signature.trustedCommentLength, strlen("timestamp:1556193335\tfile:test"));
}

// Tries the limit from both sides: MINISIGN_TRUSTED_COMMENT_MAX characters pass and one more
// fails. With a CR before the LF the limit is one lower, so MAX - 1 passes and MAX fails.
TEST(SignatureParsing, TakesTheLongestTrustedCommentAndNoMore) {
    std::vector<std::string> lines = splitLines(KAT_PREHASHED);
    MinisignSignature signature;
    lines[2] = "trusted comment: " + std::string(MINISIGN_TRUSTED_COMMENT_MAX, 't');
    std::string text = joinLines(lines);
    EXPECT_EQ(parseSignature(text.data(), text.size(), &signature), VERIFY_OK);
    EXPECT_EQ(signature.trustedCommentLength, MINISIGN_TRUSTED_COMMENT_MAX);
    // Adds the one character too many; joinLines then builds the file's text anew from the changed
    // lines.
    lines[2] += "t";
    text = joinLines(lines);
    EXPECT_EQ(parseSignature(text.data(), text.size(), &signature), VERIFY_MALFORMED);
    // With CR LF the line end takes one byte more of minisign's buffer.
    lines[2] = "trusted comment: " + std::string(MINISIGN_TRUSTED_COMMENT_MAX - 1, 't') + "\r";
    text = joinLines(lines);
    EXPECT_EQ(parseSignature(text.data(), text.size(), &signature), VERIFY_OK);
    lines[2] = "trusted comment: " + std::string(MINISIGN_TRUSTED_COMMENT_MAX, 't') + "\r";
    text = joinLines(lines);
    EXPECT_EQ(parseSignature(text.data(), text.size(), &signature), VERIFY_MALFORMED);
}

TEST(VerifyResultText, EveryResultHasItsOwnText) {
    std::set<std::string> texts;
    // Relies on the results being numbered without gaps from VERIFY_OK to VERIFY_AHEAD_OF_CLOCK; a
    // result added after the last one is not checked until this bound is moved.
    for (int result = VERIFY_OK; result <= VERIFY_AHEAD_OF_CLOCK; result++) {
        const char* text = verifyResultText(static_cast<VerifyResult>(result));
        ASSERT_NE(text, nullptr);
        // insert reports false when the text is already in the set, so two results sharing a text
        // fail here.
        EXPECT_TRUE(texts.insert(text).second) << text;
    }
    EXPECT_STREQ(verifyResultText(VERIFY_UNKNOWN_KEY), "signed with an unknown key");
    // A module that is not the one signed is told apart from a signature that fails.
    EXPECT_STREQ(verifyResultText(VERIFY_MODULE_MISMATCH), "does not match its signature");
    EXPECT_STREQ(verifyResultText(VERIFY_BAD_SIGNATURE), "bad signature");
}

}  // namespace

#if defined(__i386__)
// The 32-bit builds answer libsodium's AVX2 question themselves (libsodium asks the system only on
// x86_64), so that BLAKE2b takes its AVX2 code where the processor has it.
TEST(VerifierCpu, ThirtyTwoBitBuildsSeeAvx2WhereTheProcessorHasIt) {
    // libsodium finds out the processor's features when it is initialised, so this must come
    // before it is asked about AVX2.
    ASSERT_TRUE(verifierCryptoReady());
    // Fills the data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    // Both answers are only zero or not zero, so they are turned into truth values before they are
    // compared. The test holds on processors without AVX2 as well, where both must say no.
    EXPECT_EQ(sodium_runtime_has_avx2() != 0, __builtin_cpu_supports("avx2") != 0);
}
#endif
