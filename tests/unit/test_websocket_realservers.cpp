// exec against HTTP servers that nobody here wrote: nginx (127.0.0.10, also on port 8080), lighttpd (127.0.0.11)
// and Python's http.server (127.0.0.12), started by tests/realservers/start in the test run's
// network namespace. Runs when ZUB_REAL_SERVERS is set; ZUB_REAL_DOCROOT names the servers'
// document root, which holds big.bin (several MiB).
#include "CCookieManager.h"
#include "CWebSocket.h"
#include "support/temp_file.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace {

// A Unix path as this build opens it: under Wine the Unix root is drive Z:.
std::string localPath(std::string path) {
#ifdef _WIN32
    // Only a rooted path gets the drive: "/srv/big.bin" becomes "Z:/srv/big.bin", while an empty
    // or relative path passes unchanged.
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
#endif
    return path;
}

}  // namespace

struct RealServerCase {
    const char* name;
    const char* address;
    const char* cookiePath;  // sets zub=<cookieValue>
    const char* cookieValue;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is shown by its server's
// name instead of a dump of the struct's bytes.
void PrintTo(const RealServerCase& server, std::ostream* out) { *out << server.name; }

// What the fixtures share: the record, the big file's bytes, a URL set whole, the body as text.
class RealServerRecord {
protected:
    // Presence alone counts: a variable set to "0" or to nothing still turns the tests on.
    static bool serversRunning() { return std::getenv("ZUB_REAL_SERVERS") != nullptr; }
    // A failed ASSERT returns from this method only, not from the SetUp that called it; expected
    // then stays empty and ws null.
    void openRecord() {
        const char* docroot = std::getenv("ZUB_REAL_DOCROOT");
        ASSERT_NE(docroot, nullptr) << "ZUB_REAL_DOCROOT names the servers' document root";
        expected = readFile(localPath(std::string(docroot) + "/big.bin"));
        ws.reset(new CWebSocket());
    }
    void closeRecord() {
        // TearDown runs after a skipped or failed SetUp too, when no record was made.
        if (ws) ws->cleanup();
    }
    void setWholeUrl(const std::string& url) {
        // Strictly less, because the copy below takes size() + 1 bytes; exec refuses a url field
        // without a terminator.
        ASSERT_LT(url.size(), sizeof ws->url);
        std::memcpy(ws->url, url.c_str(), url.size() + 1);
    }
    // Built from bodyLength rather than up to the first zero byte. A null body becomes "(null)",
    // so a failed transfer still gives a readable comparison.
    std::string bodyText() const {
        return ws->body ? std::string(ws->body, static_cast<size_t>(ws->bodyLength)) : std::string("(null)");
    }

    std::unique_ptr<CWebSocket> ws;
    std::string expected;
};

const char kNoRealServers[] = "ZUB_REAL_SERVERS is not set (tests/realservers/start runs the servers)";

class WebSocketRealServers : public ::testing::TestWithParam<RealServerCase>, protected RealServerRecord {
protected:
    void SetUp() override {
        if (!serversRunning()) GTEST_SKIP() << kNoRealServers;
        openRecord();
        // 2u << 20 is 2097152 bytes. If openRecord stopped early, the empty expected fails here as
        // well.
        ASSERT_GE(expected.size(), 2u << 20) << "big.bin should be several MiB";
        output = uniqueTempPath(std::string("zub_real_") + GetParam().name).string();
    }
    void TearDown() override {
        closeRecord();
        // With an error_code, remove does not throw when there is no file, as after the tests that
        // download to memory.
        std::error_code ignored;
        std::filesystem::remove(output, ignored);
    }
    void setUrl(const std::string& path) { setWholeUrl(std::string("http://") + GetParam().address + path); }

    std::string output;
};

// The servers whose configuration adds the 302 and the cookie.
class WebSocketConfiguredRealServers : public WebSocketRealServers {};

// nginx reached with the port written in the URL (":8080", ":80") and without one ("").
class WebSocketNginxPorts : public ::testing::TestWithParam<const char*>, protected RealServerRecord {
protected:
    void SetUp() override {
        if (!serversRunning()) GTEST_SKIP() << kNoRealServers;
        openRecord();
    }
    void TearDown() override { closeRecord(); }
    // Starts over with a fresh record: exec returns at once if an earlier run left a failure in
    // transferStatus, and a followed redirect has overwritten url and referer.
    void renew() {
        ws->cleanup();
        ws.reset(new CWebSocket());
    }
    void setOrigin(const std::string& url) { setWholeUrl(url); }
};

TEST_P(WebSocketRealServers, DownloadToFileIsByteIdentical) {
    setUrl("/big.bin");
    ASSERT_LT(output.size(), sizeof ws->outputPath);
    std::memcpy(ws->outputPath, output.c_str(), output.size() + 1);
    // With outputPath set, exec returns null on success too, so only transferStatus tells whether
    // the transfer worked.
    EXPECT_EQ(ws->exec(), nullptr);
    ASSERT_EQ(ws->transferStatus, 0) << transferStatusText(ws->transferStatus);
    EXPECT_EQ(ws->statusCode, 200);
    // exec closes the output file before it reports success, so the whole body can be read back
    // here.
    std::string got = readFile(output);
    EXPECT_EQ(got.size(), expected.size());
    // Compared as a bool, so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(got == expected);
}

TEST_P(WebSocketRealServers, DownloadToMemoryIsByteIdentical) {
    setUrl("/big.bin");
    char* body = ws->exec();
    ASSERT_EQ(ws->transferStatus, 0) << transferStatusText(ws->transferStatus);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(ws->statusCode, 200);
    // Must stop the test on a mismatch: the memcmp below reads expected.size() bytes from body.
    ASSERT_EQ(static_cast<size_t>(ws->bodyLength), expected.size());
    EXPECT_TRUE(std::memcmp(body, expected.data(), expected.size()) == 0);
    // The terminator sits in the spare byte behind the body and is not counted in bodyLength.
    EXPECT_EQ(body[ws->bodyLength], '\0');
}

TEST_P(WebSocketRealServers, MissingFileIsA404Body) {
    setUrl("/no-such-file.bin");
    char* body = ws->exec();
    // An HTTP error is still a completed transfer: the status stays 0 and the server's error page
    // arrives as the body.
    EXPECT_EQ(ws->transferStatus, 0);
    EXPECT_EQ(ws->statusCode, 404);
    EXPECT_NE(body, nullptr);
}

TEST_P(WebSocketConfiguredRealServers, MovedIsFollowedToTheFile) {
    setUrl("/moved");
    char* body = ws->exec();
    ASSERT_EQ(ws->transferStatus, 0) << transferStatusText(ws->transferStatus);
    EXPECT_EQ(ws->statusCode, 200);
    std::string finalUrl(ws->finalUrl);
    // 8 is the length of "/big.bin"; only the end of the URL is checked here.
    EXPECT_EQ(finalUrl.substr(finalUrl.size() - 8), "/big.bin") << finalUrl;
    // Each followed redirect copies the old url into referer, so the first URL is found here only
    // if there was exactly one hop.
    EXPECT_STREQ(ws->referer, (std::string("http://") + GetParam().address + "/moved").c_str());
    ASSERT_NE(body, nullptr);
    ASSERT_EQ(static_cast<size_t>(ws->bodyLength), expected.size());
    EXPECT_TRUE(std::memcmp(body, expected.data(), expected.size()) == 0);

    // Not followed: the 302 itself.
    ws->cleanup();
    ws.reset(new CWebSocket());
    // With this off, the Location line is ignored while the head is parsed, so the first response
    // is also the final one.
    ws->followRedirects = false;
    setUrl("/moved");
    ws->exec();
    EXPECT_EQ(ws->transferStatus, 0);
    EXPECT_EQ(ws->statusCode, 302);
}

TEST_P(WebSocketConfiguredRealServers, SetCookieReachesTheJar) {
    ws->useCookies = true;
    setUrl(GetParam().cookiePath);
    ws->exec();
    ASSERT_EQ(ws->transferStatus, 0) << transferStatusText(ws->transferStatus);
    ASSERT_NE(ws->cookieJar, nullptr);
    // Must start as an empty string, because BuildRequest appends behind the text already there.
    char line[128] = "";
    ASSERT_TRUE(ws->cookieJar->BuildRequest(line, sizeof line));
    EXPECT_EQ(std::string(line), std::string("Cookie: zub=") + GetParam().cookieValue + "\r\n");
    // Cookies are taken from a redirect's head before it is followed, so the second request
    // already carries this one.
    if (std::strcmp(GetParam().name, "nginx") == 0) {
        // Its cookie location redirects to an echo of the cookie that came back.
        EXPECT_EQ(bodyText(), "cookie=nginx");
    }
}

TEST_P(WebSocketNginxPorts, PortInTheUrlReachesThatPortWithItInTheHostLine) {
    const std::string origin = std::string("http://127.0.0.10") + GetParam();
    const std::string hostLine = std::string("127.0.0.10") + GetParam();
    // Skips the colon: ":8080" gives "8080", and an empty parameter means the default port 80.
    const std::string port = std::strlen(GetParam()) > 0 ? GetParam() + 1 : "80";
    setOrigin(origin + "/host");
    char* body = ws->exec();
    ASSERT_EQ(ws->transferStatus, 0) << transferStatusText(ws->transferStatus);
    EXPECT_EQ(ws->statusCode, 200);
    EXPECT_EQ(bodyText(), port + " " + hostLine);

    // nginx names the port in its absolute redirect (leaving out 80); the file arrives whole from there.
    renew();
    setOrigin(origin + "/moved");
    body = ws->exec();
    ASSERT_EQ(ws->transferStatus, 0) << transferStatusText(ws->transferStatus);
    EXPECT_EQ(std::string(ws->finalUrl),
              std::string("http://127.0.0.10") + (port == "80" ? "" : ":" + port) + "/big.bin");
    ASSERT_NE(body, nullptr);
    ASSERT_EQ(static_cast<size_t>(ws->bodyLength), expected.size());
    EXPECT_TRUE(std::memcmp(body, expected.data(), expected.size()) == 0);
}

TEST_P(WebSocketConfiguredRealServers, RootedRedirectResolvesFromTheRoot) {
    setUrl("/moved");
    ws->exec();
    ASSERT_EQ(ws->transferStatus, 0) << transferStatusText(ws->transferStatus);
    // Compares the whole URL, so a wrong host or a doubled slash fails here, though the suffix
    // check in MovedIsFollowedToTheFile would accept it.
    EXPECT_EQ(std::string(ws->finalUrl), std::string("http://") + GetParam().address + "/big.bin");
}

namespace {
const RealServerCase kNginx{"nginx", "127.0.0.10", "/cookie", "nginx"};
const RealServerCase kLighttpd{"lighttpd", "127.0.0.11", "/cookie.bin", "lighttpd"};
// The cookie fields are empty because this server is not in the configured suite, the only one
// that reads them.
const RealServerCase kPython{"python", "127.0.0.12", "", ""};
std::string serverName(const ::testing::TestParamInfo<RealServerCase>& info) { return info.param.name; }
}  // namespace

INSTANTIATE_TEST_SUITE_P(Debian, WebSocketRealServers, ::testing::Values(kNginx, kLighttpd, kPython), serverName);
// Deriving from WebSocketRealServers brings in its fixture but not its tests, so the downloads do
// not run twice for these servers.
INSTANTIATE_TEST_SUITE_P(Debian, WebSocketConfiguredRealServers, ::testing::Values(kNginx, kLighttpd), serverName);
INSTANTIATE_TEST_SUITE_P(Debian, WebSocketNginxPorts, ::testing::Values(":8080", ":80", ""));
