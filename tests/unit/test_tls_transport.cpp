// The https transport (built with ZUB_TLS only). The exec cases run against nginx servers with a CA
// of the test run's own, when ZUB_TLS_SERVERS is set and ZUB_TLS_CA_FILE names that CA's PEM file:
// tls13.zub.test (TLS 1.3 only, ECDSA key) and tls12.zub.test (TLS 1.2 only, RSA key) on port 443, both
// serving /hello.txt; wrong.zub.test reaches the first under a name its certificate lacks;
// http://tls13.zub.test/up redirects to https://tls13.zub.test/hello.txt, https://tls13.zub.test/down
// to http://tls13.zub.test/hello.txt; expired.zub.test and future.zub.test serve certificates of that CA
// valid in 2020 and in 2040 only. With ZUB_TLS_ABRUPT set, a server on tls13.zub.test:8443 (same
// certificate) answers two connections with the file ZUB_TLS_BIG_FILE names, and closes each without
// close_notify: the first without Content-Length, the second announcing 10 bytes more than it sends.
#ifdef ZUB_TLS

#include "CWebSocket.h"
#include "TlsStream.h"
#include "Platform.h"
#include "support/loopback_server.h"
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

}  // namespace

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

#endif
