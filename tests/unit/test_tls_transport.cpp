// The https transport (built with ZUB_TLS only). The exec cases run against nginx servers with a CA
// of the test run's own, when ZUB_TLS_SERVERS is set and ZUB_TLS_CA_FILE names that CA's PEM file:
// tls13.zub.test (TLS 1.3 only, ECDSA key) and tls12.zub.test (TLS 1.2 only, RSA key) on port 443, both
// serving /hello.txt; wrong.zub.test reaches the first under a name its certificate lacks;
// http://tls13.zub.test/up redirects to https://tls13.zub.test/hello.txt, https://tls13.zub.test/down
// to http://tls13.zub.test/hello.txt; expired.zub.test and future.zub.test serve certificates of that CA
// valid in 2020 and in 2040 only.
#ifdef ZUB_TLS

#include "CWebSocket.h"
#include "TlsStream.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct CaListDeleter {
    void operator()(TlsCaList* list) const { tlsFreeCaList(list); }
};
typedef std::unique_ptr<TlsCaList, CaListDeleter> CaList;

const char kCutShortCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfzCCASWgAwIBAgIUBBbYV1wmwq1Qw3ZlOaLWjq6h/K8wCgYIKoZIzj0EAwIw\n"
    "FTETMBEGA1UEAwwKb3RoZXIgcm9vdDAeFw0yNDAxMDEwMDAwMDBaFw0zNDAxMDEw\n"
    "-----END CERTIFICATE-----\n";

}  // namespace

TEST(TlsCaList, NothingParsableGivesNoList) {
    EXPECT_EQ(tlsCaListFromBytes("", 0), nullptr);
    EXPECT_EQ(tlsCaListFromBytes("not a certificate", 17), nullptr);
    EXPECT_EQ(tlsCaListFromBytes(kCutShortCertificate, sizeof kCutShortCertificate - 1), nullptr);
    EXPECT_EQ(tlsCaListCount(nullptr), 0u);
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

#endif
