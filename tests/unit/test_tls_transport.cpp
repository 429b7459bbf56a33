// The https transport (built with ZUB_TLS only). The exec cases run against nginx servers with a CA
// of the test run's own, when ZUB_TLS_SERVERS is set and ZUB_TLS_CA_FILE names that CA's PEM file:
// tls13.zub.test (TLS 1.3 only, ECDSA key) and tls12.zub.test (TLS 1.2 only, RSA key) on port 443, both
// serving /hello.txt; wrong.zub.test reaches the first under a name its certificate lacks;
// http://tls13.zub.test/up redirects to https://tls13.zub.test/hello.txt, https://tls13.zub.test/down
// to http://tls13.zub.test/hello.txt (/down/N to other spellings of targets; ZUB_TLS_DIR/plain-http.log
// lists the requests that port 80 took); expired.zub.test and future.zub.test serve certificates of that CA
// valid in 2020 and in 2040 only. With ZUB_TLS_ABRUPT set, a server on tls13.zub.test:8443 (same
// certificate) answers two connections with the file ZUB_TLS_BIG_FILE names, and closes each without
// close_notify: the first without Content-Length, the second announcing 10 bytes more than it sends.
// ZUB_TLS_SYSTEM_TRUST set means the test CA is also among the system's authorities (on Windows, the
// roots Wine takes from the host's bundle), with two more servers: chain.zub.test, whose certificate
// an intermediate CA of the test CA signed (sent along), and untrusted.zub.test, with a certificate
// of a CA the system does not know; the system also trusts a root self-signed with SHA-1, which
// sha1root.zub.test's certificate leads to. On 127.0.0.40: sha1leaf and sha1mid.zub.test (a leaf and
// an intermediate signed with SHA-1), eku.zub.test (a leaf without serverAuth), chain20k, chain32k
// and chain56k.zub.test (leaf and intermediate of that many KiB); chain20k-tls12.zub.test the same
// as chain20k over TLS 1.2 (tests/realservers/start).
#ifdef ZUB_TLS

#include "CWebSocket.h"
#include "CaBundle.h"
#include "TlsCaList.h"
#include "TlsStream.h"
#include "Platform.h"
#include "support/loopback_server.h"
#include "support/temp_file.h"
#include "support/test_files.h"
#include "tier0/standin_console.h"

#include <gtest/gtest.h>
#include <mbedtls/chachapoly.h>
#include <mbedtls/platform.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>

#include "WindowsChainCheck.h"
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

typedef OwnedTlsCaList CaList;

// A CA certificate of no server here: only parsed.
const char kSomeAuthority[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkTCCATegAwIBAgIUf4vJPNLiMkHftCvI0FUIdfYBf6gwCgYIKoZIzj0EAwIw\n"
    "FjEUMBIGA1UEAwwLWlVCIHRlc3QgQ0EwHhcNMjYxMjI1MDEzNjE4WhcNMjcwMTI0\n"
    "MDEzNjE4WjAWMRQwEgYDVQQDDAtaVUIgdGVzdCBDQTBZMBMGByqGSM49AgEGCCqG\n"
    "SM49AwEHA0IABO9/0wGeSgKvqNIKHyqjnlv4y1jRNpKZg/SVwR2tPtno3tBY9JjL\n"
    "ZiBTa0KVZ6J/cQN4B5geJZBwkiEv0KtQa4mjYzBhMB0GA1UdDgQWBBRrU4gtm4C0\n"
    "kJls4vyjL/y1DThADjAfBgNVHSMEGDAWgBRrU4gtm4C0kJls4vyjL/y1DThADjAP\n"
    "BgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIBBjAKBggqhkjOPQQDAgNIADBF\n"
    "AiEA8TyiiabRfi6qQNlA6i5QzxMZ3moX8JOkv+GV6l4cs84CIDfR7K0+/D+Wsh0I\n"
    "Uijc6xzopY72j5REWIm3tyKg51jX\n"
    "-----END CERTIFICATE-----\n";

const char kCutShortCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfzCCASWgAwIBAgIUBBbYV1wmwq1Qw3ZlOaLWjq6h/K8wCgYIKoZIzj0EAwIw\n"
    "FTETMBEGA1UEAwwKb3RoZXIgcm9vdDAeFw0yNDAxMDEwMDAwMDBaFw0zNDAxMDEw\n"
    "-----END CERTIFICATE-----\n";

// A root self-signed with SHA-1 (ecdsa-with-SHA1), as a third of a usual bundle's are.
const char kSha1SelfSignedRoot[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBjTCCATSgAwIBAgIUREAT69OL39T4bRQklCiPJmxZ0A4wCQYHKoZIzj0EATAV\n"
    "MRMwEQYDVQQDDApTSEEtMSByb290MB4XDTI3MDEwMzAwMzMyMloXDTM2MTIzMTAw\n"
    "MzMyMlowFTETMBEGA1UEAwwKU0hBLTEgcm9vdDBZMBMGByqGSM49AgEGCCqGSM49\n"
    "AwEHA0IABHcRWMPhkiJJGBvDmQYxCepLmLxT3IbLu/LZN43QqdJvrV8Rogq1odhM\n"
    "Nf2+CqoxczJZv+NHe8BwBqBSg/TxLg6jYzBhMB0GA1UdDgQWBBSj9xXgZJejVNzL\n"
    "udzKIvlZhxKkKTAfBgNVHSMEGDAWgBSj9xXgZJejVNzLudzKIvlZhxKkKTAPBgNV\n"
    "HRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwICBDAJBgcqhkjOPQQBA0gAMEUCICCn\n"
    "yZgWa4T5y9knGXKWJnwQ1wBd59B0BZHBkLpKXAJnAiEAsItenDi8UzZrrmtHJeSy\n"
    "1s13xDCKtbHHojn+Qt4kBUU=\n"
    "-----END CERTIFICATE-----\n";

// What damages a bundle in the wild: each before a good certificate must cost only itself.
const char* const kDamagedBlocks[] = {
    // A block whose BEGIN line was lost.
    "MIIBfzCCASWgAwIBAgIUBBbYV1wmwq1Qw3ZlOaLWjq6h/K8wCgYIKoZIzj0EAwIw\n-----END CERTIFICATE-----\n",
    // One whose END line was lost.
    "-----BEGIN CERTIFICATE-----\nMIIBfzCCASWgAwIBAgIUBBbYV1wmwq1Qw3ZlOaLWjq6h/K8wCgYIKoZIzj0EAwIw\n",
    // Garbage for base64, and base64 of no certificate.
    "-----BEGIN CERTIFICATE-----\n!!!! not base64 ****\n-----END CERTIFICATE-----\n",
    "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n",
    // Another kind of block inside one, and one cut short.
    "-----BEGIN CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
    kCutShortCertificate,
};

// The blocks nextPemCertificate finds in text, as text.
std::vector<std::string> pemBlocks(const std::string& text) {
    std::vector<std::string> blocks;
    PemBlock block;
    for (std::size_t from = 0; nextPemCertificate(text.data(), text.size(), from, &block);
         from = block.offset + block.length)
        blocks.push_back(text.substr(block.offset, block.length));
    return blocks;
}

}  // namespace

TEST(PemCertificates, EveryWholeBlockWhateverComesBefore) {
    const std::string good = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
    const std::string other = "-----BEGIN CERTIFICATE-----\r\nBBBB\r\n-----END CERTIFICATE-----";
    const struct {
        std::string text;
        std::vector<std::string> blocks;
    } cases[] = {
        {"", {}},
        {good, {good}},
        {good + "\n" + other + "\r\n", {good, other}},
        {"# a comment\n" + good + "\n\n" + other, {good, other}},
        // Marker lines may end in spaces, tabs and a CR.
        {"-----BEGIN CERTIFICATE----- \t\r\nAAAA\n-----END CERTIFICATE-----\t\n",
         {"-----BEGIN CERTIFICATE----- \t\r\nAAAA\n-----END CERTIFICATE-----"}},
        // A lone END line, a BEGIN without END, another kind of block: each costs itself only.
        {"-----END CERTIFICATE-----\n" + good, {good}},
        {"AAAA\n-----END CERTIFICATE-----\n" + good + "\n" + other, {good, other}},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n" + good, {good}},
        {good + "\n-----BEGIN CERTIFICATE-----\nAAAA\n", {good}},
        {"-----BEGIN CERTIFICATE-----\n-----END PRIVATE KEY-----\n" + good, {good}},
        {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + good, {good}},
        // Markers only count at the start of a line, and whole.
        {"x-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", {}},
        {"-----BEGIN CERTIFICATE-----x\nAAAA\n-----END CERTIFICATE-----\n", {}},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----x\n" + good, {good}},
        {"-----BEGIN CERTIFICATE-----\nAA-----END CERTIFICATE-----\n-----END CERTIFICATE-----",
         {"-----BEGIN CERTIFICATE-----\nAA-----END CERTIFICATE-----\n-----END CERTIFICATE-----"}},
        {"-----BEGIN CERTIFICATE-----", {}},
        {"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE", {}},
        {std::string("-----BEGIN CERTIFICATE-----\n\0\n-----END CERTIFICATE-----", 55),
         {std::string("-----BEGIN CERTIFICATE-----\n\0\n-----END CERTIFICATE-----", 55)}},
    };
    for (const auto& c : cases) EXPECT_EQ(pemBlocks(c.text), c.blocks) << c.text;
    // A search that starts inside a line starts at the next one.
    PemBlock block;
    const std::string two = good + "\n" + other;
    ASSERT_TRUE(nextPemCertificate(two.data(), two.size(), 1, &block));
    EXPECT_EQ(two.substr(block.offset, block.length), other);
}

TEST(TlsCaList, DamagedBlocksCostOnlyThemselves) {
    for (const char* damaged : kDamagedBlocks) {
        const std::string before = std::string(damaged) + kSomeAuthority + damaged + kSha1SelfSignedRoot;
        CaList list(tlsCaListFromBytes(before.data(), before.size()));
        EXPECT_EQ(tlsCaListCount(list.get()), 2u) << damaged;
        list.reset(tlsCaListFromBytes(damaged, std::strlen(damaged)));
        EXPECT_EQ(list, nullptr) << damaged;
    }
}

namespace {

// DER Names built by hand: attributes (type, value tag, value) in sets.
std::string derOf(unsigned char tag, const std::string& contents) {
    return std::string(1, static_cast<char>(tag)) + static_cast<char>(contents.size()) + contents;
}
std::string attribute(const char* oid, unsigned char tag, const std::string& value) {
    return derOf(0x30, derOf(0x06, oid) + derOf(tag, value));
}
const char kCommonName[] = "\x55\x04\x03", kOrganization[] = "\x55\x04\x0a";
const unsigned char kUtf8 = 0x0C, kPrintable = 0x13, kIa5 = 0x16;

// A copy of text with room for a terminator, as a file is read.
std::unique_ptr<char[]> bytesOf(const std::string& text) {
    std::unique_ptr<char[]> bytes(new char[text.size() + 1]);
    std::memcpy(bytes.get(), text.data(), text.size());
    bytes[text.size()] = '\0';
    return bytes;
}

// The certificate of a PEM text, parsed by the library.
struct Parsed {
    mbedtls_x509_crt crt;
    explicit Parsed(const char* pem) {
        mbedtls_x509_crt_init(&crt);
        mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(pem), std::strlen(pem) + 1);
    }
    ~Parsed() { mbedtls_x509_crt_free(&crt); }
};

}  // namespace

// An issuer is matched to a subject as the library matches them, without parsing the subject's certificate.
TEST(CaBundleNames, SameNameAsTheLibraryComparesThem) {
    const std::string cn = attribute(kCommonName, kPrintable, "ZUB CA"), org = attribute(kOrganization, kUtf8, "Zub");
    const std::string name = derOf(0x30, derOf(0x31, cn) + derOf(0x31, org));
    const struct {
        std::string other;
        bool same;
    } cases[] = {
        {name, true},
        {derOf(0x30, derOf(0x31, attribute(kCommonName, kUtf8, "zub ca")) + derOf(0x31, org)), true},
        {derOf(0x30, derOf(0x31, attribute(kCommonName, kPrintable, "ZUB CB")) + derOf(0x31, org)), false},
        {derOf(0x30, derOf(0x31, attribute(kCommonName, kIa5, "ZUB CA")) + derOf(0x31, org)), false},
        {derOf(0x30, derOf(0x31, cn) + derOf(0x31, attribute(kOrganization, kUtf8, "ZUB"))), true},
        {derOf(0x30, derOf(0x31, attribute(kOrganization, kPrintable, "ZUB CA")) + derOf(0x31, org)), false},
        {derOf(0x30, derOf(0x31, cn + org)), false},  // one set of both
        {derOf(0x30, derOf(0x31, cn)), false},
        {derOf(0x30, derOf(0x31, cn) + derOf(0x31, org) + derOf(0x31, org)), false},
        {name.substr(0, name.size() - 1), false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto* a = reinterpret_cast<const unsigned char*>(name.data());
        const auto* b = reinterpret_cast<const unsigned char*>(c.other.data());
        EXPECT_EQ(sameX509Name(a, name.size(), b, c.other.size()), c.same) << ::testing::PrintToString(c.other);
        EXPECT_EQ(sameX509Name(b, c.other.size(), a, name.size()), c.same) << ::testing::PrintToString(c.other);
    }
    // IA5String values are compared as bytes.
    const std::string ia5 = derOf(0x30, derOf(0x31, attribute(kCommonName, kIa5, "zub")));
    const std::string ia5Upper = derOf(0x30, derOf(0x31, attribute(kCommonName, kIa5, "ZUB")));
    EXPECT_FALSE(sameX509Name(reinterpret_cast<const unsigned char*>(ia5.data()), ia5.size(),
                              reinterpret_cast<const unsigned char*>(ia5Upper.data()), ia5Upper.size()));
}

// A block's subject is found where the library finds it; blocks that hold no certificate give none.
TEST(CaBundleNames, SubjectOfEachBlock) {
    for (const char* pem : {kSomeAuthority, kSha1SelfSignedRoot}) {
        Parsed parsed(pem);
        ASSERT_NE(parsed.crt.version, 0);
        std::vector<unsigned char> der(std::strlen(pem));
        const std::size_t length = pemBlockDer(pem, std::strlen(pem), der.data());
        ASSERT_EQ(length, parsed.crt.raw.len);
        EXPECT_EQ(std::memcmp(der.data(), parsed.crt.raw.p, length), 0);
        std::size_t offset = 0, subjectLength = 0;
        ASSERT_TRUE(certificateSubject(der.data(), length, &offset, &subjectLength));
        ASSERT_EQ(subjectLength, parsed.crt.subject_raw.len);
        EXPECT_EQ(std::memcmp(der.data() + offset, parsed.crt.subject_raw.p, subjectLength), 0);
        for (std::size_t cut : {length - 1, offset + subjectLength - 1, offset, std::size_t{10}})
            EXPECT_FALSE(certificateSubject(der.data(), cut, &offset, &subjectLength)) << cut;
    }
    for (const char* damaged : kDamagedBlocks) {
        const std::string text(damaged);
        PemBlock block;
        if (!nextPemCertificate(text.data(), text.size(), 0, &block)) continue;
        std::vector<unsigned char> der(block.length);
        const std::size_t length = pemBlockDer(text.data() + block.offset, block.length, der.data());
        std::size_t offset = 0, subjectLength = 0;
        EXPECT_FALSE(length > 0 && certificateSubject(der.data(), length, &offset, &subjectLength)) << damaged;
    }
    const struct {
        const char* block;
        std::string der;
    } cases[] = {
        {"-----BEGIN CERTIFICATE-----\naGVsbG8gd29y\r\nbGQ=\n-----END CERTIFICATE-----", "hello world"},
        {"-----BEGIN CERTIFICATE-----\n aGk=\t\n-----END CERTIFICATE-----", "hi"},
        {"-----BEGIN CERTIFICATE-----\naGk\n-----END CERTIFICATE-----", ""},  // unpadded: refused, as by the library
        {"-----BEGIN CERTIFICATE-----\naG\n=\n=\n-----END CERTIFICATE-----", "h"},
        {"-----BEGIN CERTIFICATE-----\naG==k\n-----END CERTIFICATE-----", ""},
        {"-----BEGIN CERTIFICATE-----\na===\n-----END CERTIFICATE-----", ""},
        {"-----BEGIN CERTIFICATE-----\naGk*\n-----END CERTIFICATE-----", ""},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> der(std::strlen(c.block));
        const std::size_t length = pemBlockDer(c.block, std::strlen(c.block), der.data());
        EXPECT_EQ(std::string(der.begin(), der.begin() + length), c.der) << c.block;
    }
}

// The system's list keeps its certificates unparsed, counts those with a subject, and gives the
// library the certificates of a chain's issuer only, parsed then.
TEST(TlsCaList, UnparsedListGivesTheIssuersOnly) {
    std::string bundle;
    for (const char* damaged : kDamagedBlocks) bundle += damaged;
    bundle += std::string(kSomeAuthority) + kSha1SelfSignedRoot;
    TlsCaList list;
    tlsIndexCertificates(list, bytesOf(bundle), bundle.size());
    EXPECT_EQ(list.count, 2u);
    EXPECT_EQ(list.chain.version, 0) << "nothing parsed yet";
    TlsCaList someOnly;
    tlsIndexCertificates(someOnly, bytesOf(kSomeAuthority), sizeof kSomeAuthority - 1);
    for (const char* pem : {kSomeAuthority, kSha1SelfSignedRoot}) {
        Parsed child(pem);  // a root issues itself
        mbedtls_x509_crt* found = nullptr;
        ASSERT_EQ(tlsFindAuthorities(&list, &child.crt, &found), 0);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->next, nullptr);
        EXPECT_TRUE(found->raw.len == child.crt.raw.len &&
                    std::memcmp(found->raw.p, child.crt.raw.p, child.crt.raw.len) == 0);
        mbedtls_x509_crt_free(found);
        mbedtls_free(found);
        EXPECT_TRUE(tlsListHolds(list, child.crt));
        const bool some = pem == kSomeAuthority;
        ASSERT_EQ(tlsFindAuthorities(&someOnly, &child.crt, &found), 0);
        EXPECT_EQ(found != nullptr, some);
        if (found != nullptr) {
            mbedtls_x509_crt_free(found);
            mbedtls_free(found);
        }
        EXPECT_EQ(tlsListHolds(someOnly, child.crt), some);
    }
    // Markers inside a line make one block of two certificates for the library: both are kept.
    const auto bodyOf = [](const std::string& pem) {
        const std::size_t from = pem.find('\n') + 1;
        return pem.substr(from, pem.rfind("-----END") - from - 1);
    };
    const std::string twoInOne = "-----BEGIN CERTIFICATE-----\n" + bodyOf(kSomeAuthority) +
                                 "-----END CERTIFICATE----------BEGIN CERTIFICATE-----\n" +
                                 bodyOf(kSha1SelfSignedRoot) + "\n-----END CERTIFICATE-----\n";
    ASSERT_EQ(pemBlocks(twoInOne).size(), 1u);
    CaList parsed(tlsCaListFromBytes(twoInOne.data(), twoInOne.size()));
    ASSERT_EQ(tlsCaListCount(parsed.get()), 2u);
    TlsCaList both;
    tlsIndexCertificates(both, bytesOf(twoInOne), twoInOne.size());
    EXPECT_EQ(both.count, 2u);
    for (const char* pem : {kSomeAuthority, kSha1SelfSignedRoot}) {
        Parsed child(pem);
        EXPECT_TRUE(tlsListHolds(both, child.crt));
        mbedtls_x509_crt* found = nullptr;
        ASSERT_EQ(tlsFindAuthorities(&both, &child.crt, &found), 0);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->next, nullptr);
        mbedtls_x509_crt_free(found);
        mbedtls_free(found);
    }
}

// The records' AEAD (libsodium's, supplied to the TLS library): RFC 8439's example in one call, and
// the same message in pieces of every kind of size giving the same bytes and tag.
TEST(TlsChachaPoly, OneCallAndPiecesAgree) {
    const std::string plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(0x80 + i);
    const unsigned char nonce[12] = {0x07, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
    const unsigned char aad[12] = {0x50, 0x51, 0x52, 0x53, 0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7};
    const unsigned char rfcTag[16] = {0x1a, 0xe1, 0x0b, 0x59, 0x4f, 0x09, 0xe2, 0x6a,
                                      0x7e, 0x90, 0x2e, 0xcb, 0xd0, 0x60, 0x06, 0x91};
    const auto* message = reinterpret_cast<const unsigned char*>(plain.data());
    const std::size_t length = plain.size();
    mbedtls_chachapoly_context context;
    mbedtls_chachapoly_init(&context);
    ASSERT_EQ(mbedtls_chachapoly_setkey(&context, key), 0);
    std::vector<unsigned char> sealed(length), opened(length);
    unsigned char tag[16];
    ASSERT_EQ(mbedtls_chachapoly_encrypt_and_tag(&context, length, nonce, aad, sizeof aad, message, sealed.data(), tag),
              0);
    EXPECT_EQ(std::memcmp(tag, rfcTag, sizeof tag), 0);
    ASSERT_EQ(
        mbedtls_chachapoly_auth_decrypt(&context, length, nonce, aad, sizeof aad, tag, sealed.data(), opened.data()),
        0);
    EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
    for (std::size_t piece : {1, 7, 16, 63, 64, 65, 100, 114}) {
        for (const auto mode : {MBEDTLS_CHACHAPOLY_ENCRYPT, MBEDTLS_CHACHAPOLY_DECRYPT}) {
            const bool encrypt = mode == MBEDTLS_CHACHAPOLY_ENCRYPT;
            std::vector<unsigned char> data = encrypt ? std::vector<unsigned char>(plain.begin(), plain.end()) : sealed;
            ASSERT_EQ(mbedtls_chachapoly_starts(&context, nonce, mode), 0);
            ASSERT_EQ(mbedtls_chachapoly_update_aad(&context, aad, 5), 0);
            ASSERT_EQ(mbedtls_chachapoly_update_aad(&context, aad + 5, sizeof aad - 5), 0);
            for (std::size_t at = 0; at < length; at += piece) {
                const std::size_t n = std::min(piece, length - at);
                ASSERT_EQ(mbedtls_chachapoly_update(&context, n, data.data() + at, data.data() + at), 0);  // in place
            }
            unsigned char pieceTag[16];
            ASSERT_EQ(mbedtls_chachapoly_finish(&context, pieceTag), 0);
            EXPECT_EQ(std::memcmp(pieceTag, rfcTag, sizeof pieceTag), 0)
                << piece << (encrypt ? " encrypt" : " decrypt");
            EXPECT_TRUE(data == (encrypt ? sealed : std::vector<unsigned char>(plain.begin(), plain.end()))) << piece;
            // Out of order: refused as the library refuses it.
            EXPECT_EQ(mbedtls_chachapoly_finish(&context, pieceTag), MBEDTLS_ERR_CHACHAPOLY_BAD_STATE);
            EXPECT_EQ(mbedtls_chachapoly_update(&context, 1, data.data(), data.data()),
                      MBEDTLS_ERR_CHACHAPOLY_BAD_STATE);
        }
    }
    ASSERT_EQ(mbedtls_chachapoly_starts(&context, nonce, MBEDTLS_CHACHAPOLY_ENCRYPT), 0);
    ASSERT_EQ(mbedtls_chachapoly_update(&context, 1, message, opened.data()), 0);
    EXPECT_EQ(mbedtls_chachapoly_update_aad(&context, aad, 1), MBEDTLS_ERR_CHACHAPOLY_BAD_STATE);
    // A changed byte of the record or of its tag: refused, and nothing of it given out.
    for (std::size_t flip : {std::size_t{0}, length - 1, length + 3}) {
        std::vector<unsigned char> bad = sealed;
        unsigned char badTag[16];
        std::memcpy(badTag, tag, sizeof badTag);
        if (flip < length)
            bad[flip] ^= 1;
        else
            badTag[flip - length] ^= 0x80;
        std::vector<unsigned char> out(length, 0xAA);
        EXPECT_EQ(
            mbedtls_chachapoly_auth_decrypt(&context, length, nonce, aad, sizeof aad, badTag, bad.data(), out.data()),
            MBEDTLS_ERR_CHACHAPOLY_AUTH_FAILED)
            << flip;
        EXPECT_TRUE(out == std::vector<unsigned char>(length, 0)) << flip;
    }
    mbedtls_chachapoly_free(&context);
}

// Its own signature is never checked: the root parses and may be a trust anchor.
TEST(TlsCaList, RootSelfSignedWithSha1Parses) {
    CaList list(tlsCaListFromBytes(kSha1SelfSignedRoot, sizeof kSha1SelfSignedRoot - 1));
    EXPECT_EQ(tlsCaListCount(list.get()), 1u);
}

TEST(TlsCaList, NothingParsableGivesNoList) {
    EXPECT_EQ(tlsCaListFromBytes("", 0), nullptr);
    EXPECT_EQ(tlsCaListFromBytes("not a certificate", 17), nullptr);
    EXPECT_EQ(tlsCaListFromBytes(kCutShortCertificate, sizeof kCutShortCertificate - 1), nullptr);
    EXPECT_EQ(tlsCaListCount(nullptr), 0u);
}

TEST(TlsCaList, PemCertificatesCount) {
    CaList list(tlsCaListFromBytes(kSomeAuthority, sizeof kSomeAuthority - 1));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(tlsCaListCount(list.get()), 1u);
    const std::string twice = std::string(kSomeAuthority) + kSomeAuthority;
    list.reset(tlsCaListFromBytes(twice.data(), twice.size()));
    EXPECT_EQ(tlsCaListCount(list.get()), 2u);
}

// Servers that speak no TLS on 127.0.0.1:443: every way ends in a status, on time.
class TlsAgainstLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        list.reset(tlsCaListFromBytes(kSomeAuthority, sizeof kSomeAuthority - 1));
        ASSERT_NE(list, nullptr);
        server.reset(new LoopbackServer("127.0.0.1", 443));
        ASSERT_TRUE(server->listening()) << "run inside the test namespace";
    }
    void TearDown() override {
        if (ws) ws->cleanup();
    }
    long long run(int timeoutMs, int budgetMs) {
        ws.reset(new CWebSocket());
        std::memcpy(ws->url, "https://127.0.0.1/x", 20);
        ws->timeout = timeoutMs;
        ws->timeBudget = budgetMs;
        ws->caList = list.get();
        long long start = platformMonotonicMs();
        EXPECT_EQ(ws->exec(), nullptr);
        return platformMonotonicMs() - start;
    }

    CaList list;
    std::unique_ptr<LoopbackServer> server;
    std::unique_ptr<CWebSocket> ws;
};

TEST_F(TlsAgainstLoopback, SilentServerEndsWithTheTimeoutOrTheBudget) {
    server->serve(Script().withoutReading().stall(3000));
    long long took = run(300, 0);
    EXPECT_EQ(ws->transferStatus, TRANSFER_RECEIVE_FAILED);
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 1500);
    took = run(10000, 400);
    EXPECT_EQ(ws->transferStatus, TRANSFER_TIME_BUDGET_EXCEEDED);
    EXPECT_LT(took, 1500);
}

// The ClientHello is read first: a close with it unread would be a reset, which fails the receive.
TEST_F(TlsAgainstLoopback, PlainHttpAnswerOrCloseFailsTheHandshake) {
    server->serve(Script().readingTlsRecord().send("HTTP/1.0 200 OK\r\n\r\nhello"));
    run(2000, 0);
    EXPECT_EQ(ws->transferStatus, TRANSFER_TLS_HANDSHAKE_FAILED);
    server->clearScripts();
    server->serve(Script().readingTlsRecord().close());
    run(2000, 0);
    EXPECT_EQ(ws->transferStatus, TRANSFER_TLS_HANDSHAKE_FAILED);
}

namespace {

// The ClientHello's signature_algorithms (extension 13) in record, as 16-bit codes; empty when absent.
std::vector<unsigned> offeredSignatureAlgorithms(const std::string& record) {
    std::vector<unsigned> codes;
    const auto byte = [&](std::size_t at) { return at < record.size() ? static_cast<unsigned char>(record[at]) : 0u; };
    const auto u16 = [&](std::size_t at) { return byte(at) << 8 | byte(at + 1); };
    // Record header 5, handshake header 4, version 2, random 32, then the session id.
    std::size_t at = 5 + 4 + 2 + 32;
    at += 1 + byte(at);
    at += 2 + u16(at);   // cipher suites
    at += 1 + byte(at);  // compression methods
    const std::size_t end = at + 2 + u16(at);
    for (at += 2; at + 4 <= end && at + 4 <= record.size(); at += 4 + u16(at + 2)) {
        if (u16(at) != 13) continue;
        for (std::size_t code = at + 6; code + 2 <= at + 4 + u16(at + 2); code += 2) codes.push_back(u16(code));
    }
    return codes;
}

}  // namespace

// SHA-1 verifies no signature of the handshake: the client offers none with it (nor MD5).
TEST_F(TlsAgainstLoopback, ClientHelloOffersNoSha1Signatures) {
    server->serve(Script().readingTlsRecord().close());
    run(2000, 0);
    const std::vector<RecordedRequest> requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::vector<unsigned> expected = {0x0403, 0x0503, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401};
    EXPECT_EQ(offeredSignatureAlgorithms(requests[0].bytes), expected);
}

class TlsExec : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("ZUB_TLS_SERVERS") == nullptr) GTEST_SKIP() << "ZUB_TLS_SERVERS not set";
        const char* file = std::getenv("ZUB_TLS_CA_FILE");
        ASSERT_NE(file, nullptr);
        std::string pem = readFile(file);
        trusted.reset(tlsCaListFromBytes(pem.data(), pem.size()));
        ASSERT_NE(trusted, nullptr);
        EXPECT_EQ(tlsCaListCount(trusted.get()), 1u);
    }
    void TearDown() override {
        if (ws) ws->cleanup();
    }
    // exec of url with the test CA (or list); the body as text.
    std::string fetch(const std::string& url, const TlsCaList* list) {
        if (ws) ws->cleanup();  // the record owns the body of the fetch before
        ws.reset(new CWebSocket());
        EXPECT_LT(url.size(), sizeof ws->url);
        std::memcpy(ws->url, url.c_str(), url.size() + 1);
        ws->timeBudget = 5000;
        ws->caList = list;
        char* body = ws->exec();
        return body ? std::string(body, static_cast<size_t>(ws->bodyLength)) : std::string("(null)");
    }

    CaList trusted;
    std::unique_ptr<CWebSocket> ws;
};

TEST_F(TlsExec, Tls13WithEcdsaKey) {
    EXPECT_EQ(fetch("https://tls13.zub.test/hello.txt", trusted.get()), "hello over tls\n");
    EXPECT_EQ(ws->transferStatus, TRANSFER_OK);
    EXPECT_EQ(ws->statusCode, 200);
}

TEST_F(TlsExec, Tls12WithRsaKey) {
    EXPECT_EQ(fetch("https://tls12.zub.test:443/hello.txt", trusted.get()), "hello over tls\n");
    EXPECT_EQ(ws->transferStatus, TRANSFER_OK);
}

TEST_F(TlsExec, CertificateForAnotherHost) {
    fetch("https://wrong.zub.test/hello.txt", trusted.get());
    EXPECT_EQ(ws->transferStatus, TRANSFER_TLS_WRONG_HOST);
}

TEST_F(TlsExec, UnknownAuthority) {
    if (std::getenv("ZUB_TLS_SYSTEM_TRUST") != nullptr) GTEST_SKIP() << "the system trusts the test CA";
    // The system's authorities know nothing of the test CA.
    fetch("https://tls13.zub.test/hello.txt", nullptr);
    EXPECT_EQ(ws->transferStatus, TRANSFER_TLS_UNKNOWN_CA);
    fetch("https://tls12.zub.test/hello.txt", nullptr);
    EXPECT_EQ(ws->transferStatus, TRANSFER_TLS_UNKNOWN_CA);
}

TEST_F(TlsExec, CertificateOutsideItsValidity) {
    fetch("https://expired.zub.test/hello.txt", trusted.get());
    EXPECT_EQ(ws->transferStatus, TRANSFER_TLS_CERT_EXPIRED);
    fetch("https://future.zub.test/hello.txt", trusted.get());
    EXPECT_EQ(ws->transferStatus, TRANSFER_TLS_CERT_NOT_YET_VALID);
}

// ZUB_TLS_SYSTEM_TRUST (tests/run-isolated sets it; tests/realservers/start lists the servers): the
// test CA is in the system's bundle, and so among the roots Wine takes from it. Each server through
// the system's authorities (on Windows its own check of the chain), as an update reaches it. ZUB_TLS_SIGNED_URL is
// where tls12's /signed redirects, ZUB_TLS_BIG_FILE the bytes of every /big.bin.
TEST_F(TlsExec, ServersThroughTheSystemsAuthorities) {
    if (std::getenv("ZUB_TLS_SYSTEM_TRUST") == nullptr) GTEST_SKIP() << "ZUB_TLS_SYSTEM_TRUST not set";
    const char* signedUrl = std::getenv("ZUB_TLS_SIGNED_URL");
    const char* bigFile = std::getenv("ZUB_TLS_BIG_FILE");
    ASSERT_NE(signedUrl, nullptr);
    ASSERT_NE(bigFile, nullptr);
    std::string bigPath(bigFile);
#ifdef _WIN32
    if (bigPath[0] == '/') bigPath = "Z:" + bigPath;  // the Unix root under Wine
#endif
    const std::string hello = "hello over tls\n", big = readFile(bigPath), none = "(null)";
    const struct {
        const char* url;
        int status;
        const std::string& body;
        const char* finalUrl;  // null: the URL itself
    } cases[] = {
        {"https://tls13.zub.test/hello.txt", TRANSFER_OK, hello, nullptr},
        {"https://tls12.zub.test/big.bin", TRANSFER_OK, big, nullptr},
        {"https://chain.zub.test/big.bin", TRANSFER_OK, big, nullptr},
        {"https://sni.zub.test/hello.txt", TRANSFER_OK, hello, nullptr},
        {"http://tls13.zub.test/up", TRANSFER_OK, hello, "https://tls13.zub.test/hello.txt"},
        {"https://tls12.zub.test/signed", TRANSFER_OK, big, signedUrl},
        {"https://untrusted.zub.test/hello.txt", TRANSFER_TLS_UNKNOWN_CA, none, nullptr},
        {"https://wrong.zub.test/hello.txt", TRANSFER_TLS_WRONG_HOST, none, nullptr},
        {"https://expired.zub.test/hello.txt", TRANSFER_TLS_CERT_EXPIRED, none, nullptr},
        {"https://future.zub.test/hello.txt", TRANSFER_TLS_CERT_NOT_YET_VALID, none, nullptr},
        // The same address as sni.zub.test, but the server refuses the name in the handshake.
        {"https://nosni.zub.test/hello.txt", TRANSFER_TLS_HANDSHAKE_FAILED, none, nullptr},
        {"https://tls13.zub.test/down", TRANSFER_TLS_DOWNGRADE_REFUSED, none, nullptr},
        // A chain to the root of the bundles self-signed with SHA-1; SHA-1 in a signature that is
        // checked, and a leaf not for servers, refused for the certificate.
        {"https://sha1root.zub.test/hello.txt", TRANSFER_OK, hello, nullptr},
        {"https://sha1leaf.zub.test/hello.txt", TRANSFER_TLS_CERT_REJECTED, none, nullptr},
        {"https://sha1mid.zub.test/hello.txt", TRANSFER_TLS_CERT_REJECTED, none, nullptr},
        {"https://eku.zub.test/hello.txt", TRANSFER_TLS_CERT_REJECTED, none, nullptr},
        // Chains longer than a TLS record, up to 32 KiB (more as the records fall); one far longer
        // fails the handshake.
        {"https://chain20k.zub.test/hello.txt", TRANSFER_OK, hello, nullptr},
        {"https://chain20k-tls12.zub.test/big.bin", TRANSFER_OK, big, nullptr},
        {"https://chain32k.zub.test/hello.txt", TRANSFER_OK, hello, nullptr},
        {"https://chain56k.zub.test/hello.txt", TRANSFER_TLS_HANDSHAKE_FAILED, none, nullptr},
    };
    for (const auto& c : cases) {
        const std::string body = fetch(c.url, nullptr);
        EXPECT_EQ(ws->transferStatus, c.status) << c.url;
        EXPECT_TRUE(body == c.body) << c.url << ": " << body.size() << " bytes, not " << c.body.size();
        if (ws->transferStatus == TRANSFER_OK) {
            EXPECT_STREQ(ws->finalUrl, c.finalUrl ? c.finalUrl : c.url);
        }
    }
    EXPECT_GT(std::strlen(signedUrl), 900u) << "as long as a signed download URL";
}

#ifndef _WIN32  // the Windows list reads no file
TEST_F(TlsExec, SystemListFromSslCertFile) {
    const char* file = std::getenv("ZUB_TLS_CA_FILE");
    CaList system;
    ASSERT_EQ(setenv("SSL_CERT_FILE", file, 1), 0);
    system.reset(tlsLoadSystemCaList());
    unsetenv("SSL_CERT_FILE");
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(tlsCaListCount(system.get()), 1u) << "the file alone, no bundle after it";
    EXPECT_EQ(fetch("https://tls13.zub.test/hello.txt", system.get()), "hello over tls\n");
    EXPECT_EQ(ws->transferStatus, TRANSFER_OK);
}

// A bundle with damaged blocks before the test CA: the CA is still read, and trusted.
TEST_F(TlsExec, SslCertFileWithDamagedBlocksBeforeTheRoot) {
    std::string bundle;
    for (const char* damaged : kDamagedBlocks) bundle += damaged;
    bundle += readFile(std::getenv("ZUB_TLS_CA_FILE"));
    const std::string path = uniqueTempPath("damaged-bundle").string();
    writeFile(path, bundle);
    ASSERT_EQ(setenv("SSL_CERT_FILE", path.c_str(), 1), 0);
    CaList system(tlsLoadSystemCaList());
    unsetenv("SSL_CERT_FILE");
    std::remove(path.c_str());
    EXPECT_EQ(tlsCaListCount(system.get()), 1u);
    EXPECT_EQ(fetch("https://tls13.zub.test/hello.txt", system.get()), "hello over tls\n");
    EXPECT_EQ(ws->transferStatus, TRANSFER_OK);
}

// An SSL_CERT_FILE that gives no authority: one line names it, and the system's bundle is read.
TEST_F(TlsExec, SslCertFileMissingOrEmptyFallsBackToTheSystem) {
    if (std::getenv("ZUB_TLS_SYSTEM_TRUST") == nullptr) GTEST_SKIP() << "ZUB_TLS_SYSTEM_TRUST not set";
    const std::string empty = uniqueTempPath("empty-bundle").string(),
                      garbage = uniqueTempPath("no-certificate").string();
    writeFile(empty, "");
    writeFile(garbage, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    const std::string missing = uniqueTempPath("missing-bundle").string();
    const struct {
        const std::string& path;
        const char* what;
    } cases[] = {{missing, "no such file"}, {empty, "empty"}, {garbage, "no certificate in it"}};
    for (const auto& c : cases) {
        ASSERT_EQ(setenv("SSL_CERT_FILE", c.path.c_str(), 1), 0);
        StandinConsole_Reset();
        CaList system(tlsLoadSystemCaList());
        unsetenv("SSL_CERT_FILE");
        EXPECT_EQ(std::string(StandinConsole_Text()), "[ZUB Updater] SSL_CERT_FILE " + c.path + ": " + c.what +
                                                          "; the system's certificate authorities are used instead\n");
        EXPECT_GT(tlsCaListCount(system.get()), 2u) << c.path;
        EXPECT_EQ(fetch("https://sha1root.zub.test/hello.txt", system.get()), "hello over tls\n") << c.path;
    }
    std::remove(empty.c_str());
    std::remove(garbage.c_str());
}
#endif

TEST_F(TlsExec, PlainServerOnTheHttpsPort) {
    fetch("https://tls13.zub.test:80/hello.txt", trusted.get());
    EXPECT_EQ(ws->transferStatus, TRANSFER_TLS_HANDSHAKE_FAILED);
}

TEST_F(TlsExec, RedirectUpToHttpsIsFollowed) {
    EXPECT_EQ(fetch("http://tls13.zub.test/up", trusted.get()), "hello over tls\n");
    EXPECT_EQ(ws->transferStatus, TRANSFER_OK);
    EXPECT_STREQ(ws->finalUrl, "https://tls13.zub.test/hello.txt");
}

TEST_F(TlsExec, RedirectDownToHttpIsRefused) {
    EXPECT_EQ(fetch("https://tls13.zub.test/down", trusted.get()), "(null)");
    EXPECT_EQ(ws->transferStatus, TRANSFER_TLS_DOWNGRADE_REFUSED);
}

// tls13's /down/N (tests/realservers/start) redirect with each spelling of a target: every one that
// is not https is refused before anything is sent to it, and the plain server's log of requests
// stays as it was; https in any letter case, and the references that keep it, are followed.
TEST_F(TlsExec, RedirectFromHttpsFollowsOnlyHttpsWhateverTheSpelling) {
    const char* dir = std::getenv("ZUB_TLS_DIR");
    ASSERT_NE(dir, nullptr);
    std::string plainLog = std::string(dir) + "/plain-http.log";
#ifdef _WIN32
    if (plainLog[0] == '/') plainLog = "Z:" + plainLog;  // the Unix root under Wine
#endif
    const std::string before = readFile(plainLog);
    const struct {
        const char* location;  // what /down/N names, for the message
        int status;
        const char* finalUrl;
    } cases[] = {
        {"http://tls13.zub.test/hello.txt", TRANSFER_TLS_DOWNGRADE_REFUSED, nullptr},
        {"HTTP://tls13.zub.test/hello.txt", TRANSFER_TLS_DOWNGRADE_REFUSED, nullptr},
        {"hTTp://tls13.zub.test/hello.txt", TRANSFER_TLS_DOWNGRADE_REFUSED, nullptr},
        {"tls13.zub.test:80/hello.txt", TRANSFER_TLS_DOWNGRADE_REFUSED, nullptr},
        {"https:80/hello.txt", TRANSFER_TLS_DOWNGRADE_REFUSED, nullptr},
        {"hTTpS://tls13.zub.test/hello.txt", TRANSFER_OK, "hTTpS://tls13.zub.test/hello.txt"},
        {"//tls13.zub.test/hello.txt", TRANSFER_OK, "https://tls13.zub.test/hello.txt"},
        {"/hello.txt", TRANSFER_OK, "https://tls13.zub.test/hello.txt"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string body = fetch("https://tls13.zub.test/down/" + std::to_string(++n), trusted.get());
        EXPECT_EQ(ws->transferStatus, c.status) << c.location;
        if (c.status == TRANSFER_OK) {
            EXPECT_EQ(body, "hello over tls\n") << c.location;
            EXPECT_STREQ(ws->finalUrl, c.finalUrl) << c.location;
        } else {
            EXPECT_EQ(body, "(null)") << c.location;
        }
    }
    EXPECT_EQ(readFile(plainLog), before) << "a request reached the plain http server";
}

TEST_F(TlsExec, CloseWithoutCloseNotifyEndsTheBody) {
    const char* big = std::getenv("ZUB_TLS_BIG_FILE");
    if (std::getenv("ZUB_TLS_ABRUPT") == nullptr || big == nullptr) GTEST_SKIP() << "ZUB_TLS_ABRUPT not set";
    const std::string expected = readFile(big);
    std::string body = fetch("https://tls13.zub.test:8443/big.bin", trusted.get());
    EXPECT_EQ(ws->transferStatus, TRANSFER_OK);
    EXPECT_TRUE(body == expected) << body.size() << " bytes of " << expected.size();
    fetch("https://tls13.zub.test:8443/big.bin", trusted.get());
    EXPECT_EQ(ws->transferStatus, TRANSFER_TRUNCATED);
}

#ifdef _WIN32
// What Windows' chain check says, as a status: an untrusted root first, as the library's own check
// ranks it; revocation that could not be checked passes unless the policy still refuses for it.
TEST(WindowsChainStatus, PolicyErrorsAndTrustBits) {
    const struct {
        long policyError;
        unsigned long trustErrors;
        bool notYetValid;
        int status;
    } cases[] = {
        {0, 0, false, TRANSFER_OK},
        {0, CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION, false, TRANSFER_OK},
        {CERT_E_REVOCATION_FAILURE, CERT_TRUST_IS_OFFLINE_REVOCATION, false, TRANSFER_TLS_CERT_REJECTED},
        {CERT_E_UNTRUSTEDROOT, CERT_TRUST_IS_UNTRUSTED_ROOT, false, TRANSFER_TLS_UNKNOWN_CA},
        {CERT_E_CHAINING, CERT_TRUST_IS_PARTIAL_CHAIN, false, TRANSFER_TLS_UNKNOWN_CA},
        {0, CERT_TRUST_IS_PARTIAL_CHAIN, false, TRANSFER_TLS_UNKNOWN_CA},
        {CERT_E_UNTRUSTEDROOT, CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_NOT_TIME_VALID, false,
         TRANSFER_TLS_UNKNOWN_CA},
        {CERT_E_CN_NO_MATCH, 0, false, TRANSFER_TLS_WRONG_HOST},
        {CERT_E_EXPIRED, CERT_TRUST_IS_NOT_TIME_VALID, false, TRANSFER_TLS_CERT_EXPIRED},
        {CERT_E_EXPIRED, CERT_TRUST_IS_NOT_TIME_VALID, true, TRANSFER_TLS_CERT_NOT_YET_VALID},
        {0, CERT_TRUST_IS_NOT_TIME_VALID, true, TRANSFER_TLS_CERT_NOT_YET_VALID},
        {CERT_E_REVOKED, CERT_TRUST_IS_REVOKED, false, TRANSFER_TLS_CERT_REJECTED},
        {CERT_E_WRONG_USAGE, CERT_TRUST_IS_NOT_VALID_FOR_USAGE, false, TRANSFER_TLS_CERT_REJECTED},
        {0, CERT_TRUST_IS_NOT_SIGNATURE_VALID, false, TRANSFER_TLS_CERT_REJECTED},
        {TRUST_E_CERT_SIGNATURE, 0, false, TRANSFER_TLS_CERT_REJECTED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(windowsChainStatus(c.policyError, c.trustErrors, c.notYetValid), c.status)
            << std::hex << c.policyError << " " << c.trustErrors << " " << c.notYetValid;
}
#endif

#endif
