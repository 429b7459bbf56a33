// exec against scripted loopback servers on 127.0.0.1, 127.0.0.2 and 127.0.0.3 (ports 80, 443
// and 8080). Runs inside the test run's private network namespace, whose hosts file maps
// updates.zub.test to 127.0.0.1 and other.zub.test to 127.0.0.2.
#include "CCookieManager.h"
#include "CWebSocket.h"
#include "Download.h"
#include "Platform.h"
#include "helpers.h"
#include "support/loopback_server.h"
#include "support/temp_file.h"
#include "support/test_files.h"
#include "support/test_socket.h"
#include "tier0/standin_console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs CWebSocket transfers against scripted loopback servers and compares the transfer status,
// the body in memory or on disk, the URL reached and often the exact request bytes a server
// received. The fixture gives a test one transfer record, ws, and one output path that does not
// exist yet. A test starts its servers and queues their scripts, fills in the record, calls exec
// and then reads the results back from the same record. Because exec changes that record, further
// transfers call renew() first and set their options after it. The last tests go below exec, to
// the host lookup, the socket read and the platform's send and receive calls.
const char kHostsHint[] =
    "run inside the test network namespace: its hosts file maps updates.zub.test to 127.0.0.1 and "
    "other.zub.test to 127.0.0.2, and nonexistent.invalid does not resolve";

// A failed ASSERT leaves only this helper, but it counts as a fatal failure during SetUp, so
// GoogleTest skips the test body. The third check matters as much as the first two: a resolver
// that answers for unknown names would turn the lookup failures expected below into connections.
void requireTestNetwork() {
    ASSERT_EQ(testnet::resolve("updates.zub.test"), "127.0.0.1") << kHostsHint;
    ASSERT_EQ(testnet::resolve("other.zub.test"), "127.0.0.2") << kHostsHint;
    ASSERT_EQ(testnet::resolve("nonexistent.invalid"), "") << kHostsHint;
}

// The announced length matches the three body bytes, so a close after them is a complete transfer
// and not a truncated one.
const std::string kOk = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc";

// Measured on the steady clock, so setting the system time during a test cannot disturb the
// bounds. The cast drops fractions: 449.9 ms counts as 449.
long long millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Owns the transfer record and the output path. exec writes to a file only after toFile() has
// copied the path into the record; otherwise the body is kept in memory.
class WebSocketExec : public ::testing::Test {
protected:
    // The output file is removed up front so that finding it after exec proves that exec created
    // it. The error_code overload keeps a failed removal from throwing.
    void SetUp() override {
        requireTestNetwork();
        ws.reset(new CWebSocket());
        output = uniqueTempPath("zub_ws_exec");
        std::error_code ignored;
        std::filesystem::remove(output, ignored);
    }
    // The record is cleaned up before its file is removed, and a test that wrote no file ends
    // quietly because the removal reports through an ignored error code.
    void TearDown() override {
        if (ws) ws->cleanup();
        std::error_code ignored;
        std::filesystem::remove(output, ignored);
    }

    // A server that must be listening for the test to mean anything.
    std::unique_ptr<LoopbackServer> server(const char* ip, std::uint16_t port = 80) {
        std::unique_ptr<LoopbackServer> s(new LoopbackServer(ip, port));
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one. The test goes on after a failure here, with the hint in its
        // output.
        EXPECT_TRUE(s->listening()) << "cannot listen on " << ip << ":" << port << "; " << kHostsHint;
        return s;
    }

    // The size comes from the field itself, so the tests keep fitting if the record's arrays are
    // resized.
    void setUrl(const std::string& url) { set(ws->url, sizeof ws->url, url); }
    void toFile() { set(ws->outputPath, sizeof ws->outputPath, output.string()); }
    // The strict comparison keeps a place for the terminator, which the copy of size() + 1 bytes
    // includes: a text of 7 characters needs a field of at least 8. When the text does not fit,
    // the field is left as it was and only this helper returns.
    static void set(char* field, size_t size, const std::string& text) {
        ASSERT_LT(text.size(), size);
        std::memcpy(field, text.c_str(), text.size() + 1);
    }
    // A fresh record for a second transfer within one test.
    void renew() {
        // Everything set on the old record is lost, including url, outputPath, timeout and the
        // status, so a test has to set its options again afterwards. The output file on disk is
        // not touched.
        ws->cleanup();
        ws.reset(new CWebSocket());
    }

    // Replaced by renew(), so pointers obtained from an earlier exec must not be used after that
    // call.
    std::unique_ptr<CWebSocket> ws;
    std::filesystem::path output;
};

}  // namespace

// The two ways of receiving a body side by side: in memory exec returns the text and its length,
// while with an output file it returns null and leaves bodyLength at 0 although the transfer
// succeeded. Callers therefore have to judge success by transferStatus and not by the returned
// pointer.
TEST_F(WebSocketExec, OkResponseInMemoryAndInFile) {
    auto s = server("127.0.0.1");
    // Queued once but used for both transfers: a server goes on answering with its last script,
    // and many tests below depend on that.
    s->serve(Script::answer(kOk));
    setUrl("http://127.0.0.1/dir/file.so");
    char* result = ws->exec();
    EXPECT_EQ(ws->transferStatus, 0);
    ASSERT_NE(result, nullptr);
    // The returned text is the record's own buffer, which is why the test does not free it.
    EXPECT_EQ(result, ws->body);
    EXPECT_STREQ(result, "abc");
    EXPECT_EQ(ws->bodyLength, 3);
    EXPECT_EQ(ws->statusCode, 200);
    EXPECT_STREQ(ws->finalUrl, "http://127.0.0.1/dir/file.so");
    ASSERT_EQ(s->requests().size(), 1u);
    EXPECT_EQ(s->requests()[0].bytes, "GET /dir/file.so HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");

    renew();
    setUrl("http://updates.zub.test/dir/file.so");
    toFile();
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, 0);
    EXPECT_EQ(ws->bodyLength, 0);
    EXPECT_EQ(ws->statusCode, 200);
    EXPECT_EQ(readFile(output), "abc");
    EXPECT_EQ(s->requests()[1].bytes,
              "GET /dir/file.so HTTP/1.0\r\nHost: updates.zub.test\r\nConnection: close\r\n\r\n");
}

// A receive may end anywhere, even between the characters of the blank line that closes the head.
// Cutting the response at each of those places checks that parsing does not depend on how the
// bytes are grouped.
TEST_F(WebSocketExec, EveryCannedResponseSplitAtEveryBytePositionOfItsHead) {
    auto first = server("127.0.0.1");
    auto other = server("127.0.0.2");
    other->serve(Script::answer("HTTP/1.0 200 OK\r\n\r\nthere"));
    // statusCode and body describe the last response of the transfer. The 302 row therefore
    // expects 200 and "there", which come from the second server after the redirect.
    struct Canned {
        std::string bytes;
        int statusCode;
        std::string body;
    } canned[] = {
        {kOk, 200, "abc"},
        {"HTTP/1.0 200 OK\r\n\r\nno length", 200, "no length"},
        {"HTTP/1.0 204 No Content\r\n\r\n", 204, ""},
        {"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n<h1>404</h1>", 404, "<h1>404</h1>"},
        {"HTTP/1.0 500 Internal Server Error\r\n\r\noops", 500, "oops"},
        {"HTTP/1.0 302 Found\r\nLocation: http://127.0.0.2/there\r\n\r\nmoved", 200, "there"},
    };
    for (const Canned& response : canned) {
        // The head includes its blank line. In kOk the blank line's sequence is found at 34, so
        // headLength is 38 and the cuts run from 1 to 38; the last one puts the whole head in the
        // first piece and the body "abc" in the second.
        size_t headLength = response.bytes.find("\r\n\r\n") + 4;
        for (size_t cut = 1; cut <= headLength; ++cut) {
            for (bool fileMode : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "cut " << cut << (fileMode ? " file " : " memory ")
                                                  << ::testing::PrintToString(response.bytes));
                renew();
                first->serve(Script::split(response.bytes, cut, 1));
                setUrl("http://127.0.0.1/x");
                if (fileMode) toFile();
                char* result = ws->exec();
                // ASSERT stops at the first bad cut, which the trace names, instead of repeating
                // one failure for hundreds of combinations.
                ASSERT_EQ(ws->transferStatus, 0);
                EXPECT_EQ(ws->statusCode, response.statusCode);
                if (fileMode) {
                    EXPECT_EQ(result, nullptr);
                    EXPECT_EQ(readFile(output), response.body);
                } else {
                    ASSERT_NE(result, nullptr);
                    // Built from bodyLength and not from the terminator, so a wrong length fails
                    // here as well as wrong text.
                    EXPECT_EQ(std::string(result, static_cast<size_t>(ws->bodyLength)), response.body);
                }
            }
        }
    }
}

// A close before any byte is not a failed transfer: the status stays 0 and only statusCode 0 shows
// that no response came. The null body also tells this case from a 204, which gives an empty text.
TEST_F(WebSocketExec, ServerClosingWithoutAByte) {
    auto s = server("127.0.0.1");
    s->serve(Script().close());
    setUrl("http://127.0.0.1/");
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, 0);
    EXPECT_EQ(ws->statusCode, 0);
    EXPECT_EQ(ws->bodyLength, 0);
    EXPECT_EQ(ws->body, nullptr);

    renew();
    setUrl("http://127.0.0.1/");
    toFile();
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, 0);
    // The output file is created even when nothing arrives, so its existence alone says nothing
    // about the success of a download.
    EXPECT_TRUE(std::filesystem::exists(output));
    EXPECT_EQ(readFile(output), "");
}

// The first input has no blank line at all. The second starts with one, which would make a head of
// no length; the "HTTP/1.0 200 OK" after it is then plain body, and its 200 must not end up in
// statusCode.
TEST_F(WebSocketExec, WithoutAHeadOrWithOneAtOffsetZeroEverythingIsBody) {
    auto s = server("127.0.0.1");
    for (const std::string& bytes :
         {std::string("just bytes\r\nno blank line"), std::string("\r\n\r\nHTTP/1.0 200 OK\r\n\r\nabc")}) {
        for (bool fileMode : {false, true}) {
            renew();
            s->serve(Script::answer(bytes));
            setUrl("http://127.0.0.1/");
            if (fileMode) toFile();
            char* result = ws->exec();
            EXPECT_EQ(ws->transferStatus, 0);
            EXPECT_EQ(ws->statusCode, 0);
            // A null result is turned into "(null)" so that it shows up as a mismatch; building a
            // std::string from a null pointer would be undefined.
            EXPECT_EQ(fileMode ? readFile(output) : std::string(result ? result : "(null)"), bytes);
        }
    }
}

// transferStatus tells whether the bytes were carried over and statusCode what the server said, so
// a 404 or 500 has status 0 and its page is returned like any other body.
TEST_F(WebSocketExec, NoContentGivesAnEmptyTextAndErrorPagesAreBodies) {
    auto s = server("127.0.0.1");
    s->serve(Script::answer("HTTP/1.0 204 No Content\r\n\r\n"));
    setUrl("http://127.0.0.1/");
    char* result = ws->exec();
    // A head without a body yields a text of length 0 and not null, which here distinguishes it
    // from a failure.
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "");
    EXPECT_EQ(ws->statusCode, 204);
    EXPECT_EQ(ws->bodyLength, 0);

    for (int code : {404, 500}) {
        renew();
        s->serve(Script::answer("HTTP/1.1 " + std::to_string(code) + " Oops\r\n\r\npage " + std::to_string(code)));
        setUrl("http://127.0.0.1/missing");
        result = ws->exec();
        EXPECT_EQ(ws->transferStatus, 0);
        EXPECT_EQ(ws->statusCode, code);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(std::string(result), "page " + std::to_string(code));
    }
}

// Follows one redirect into a file and then two in memory. A redirect's own body is dropped:
// "first body" must not appear in the output file.
TEST_F(WebSocketExec, RedirectToAnotherHostNamesTheUrlLeft) {
    auto first = server("127.0.0.1");
    auto second = server("127.0.0.2");
    first->serve(Script::answer("HTTP/1.0 302 Found\r\nLocation: http://127.0.0.2/new\r\n\r\nfirst body"));
    second->serve(Script::answer("HTTP/1.0 200 OK\r\n\r\nsecond body"));
    setUrl("http://127.0.0.1/start");
    toFile();
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, 0);
    EXPECT_EQ(ws->statusCode, 200);
    EXPECT_STREQ(ws->finalUrl, "http://127.0.0.2/new");
    // url is overwritten with the target while following, so after exec it no longer holds what
    // the caller put there; the URL that was left is kept in referer.
    EXPECT_STREQ(ws->url, "http://127.0.0.2/new");
    EXPECT_STREQ(ws->referer, "http://127.0.0.1/start");
    EXPECT_EQ(readFile(output), "second body");
    // ASSERT, because the next check indexes the first request and would read past the end of an
    // empty list.
    ASSERT_EQ(second->requests().size(), 1u);
    EXPECT_EQ(second->requests()[0].bytes,
              "GET /new HTTP/1.0\r\nHost: 127.0.0.2\r\nReferer: http://127.0.0.1/start\r\nConnection: close\r\n\r\n");

    // By name, to a third host.
    auto third = server("127.0.0.3");
    renew();
    first->serve(Script::answer("HTTP/1.0 301 Moved\r\nLocation: http://other.zub.test/b\r\n\r\n"));
    second->serve(Script::answer("HTTP/1.0 307 Again\r\nLocation: http://127.0.0.3/c\r\n\r\n"));
    third->serve(Script::answer("HTTP/1.0 200 OK\r\n\r\nthird"));
    setUrl("http://updates.zub.test/a");
    char* result = ws->exec();
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "third");
    EXPECT_STREQ(ws->finalUrl, "http://127.0.0.3/c");
    EXPECT_EQ(
        second->requests().back().bytes,
        "GET /b HTTP/1.0\r\nHost: other.zub.test\r\nReferer: http://updates.zub.test/a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(third->requests().back().bytes,
              "GET /c HTTP/1.0\r\nHost: 127.0.0.3\r\nReferer: http://other.zub.test/b\r\nConnection: close\r\n\r\n");
}

// Covers a bare name, which replaces the last path segment (/dir/file becomes /dir/page.html), an
// absolute path, a host without a scheme, and a full URL. The port of the current URL carries over
// to the relative forms, and blanks after the colon of Location may be missing, a tab or several.
TEST_F(WebSocketExec, RedirectTargetsResolveAsReferencesAgainstTheUrl) {
    auto first = server("127.0.0.1");
    auto second = server("127.0.0.2");
    auto alternate = server("127.0.0.1", 8080);
    struct Row {
        const char* url;
        const char* locationLine;
        LoopbackServer* target;
        const char* request;  // what the redirect's target receives
        const char* finalUrl;
    } rows[] = {
        {"http://127.0.0.1/dir/file", "Location: page.html", first.get(),
         "GET /dir/page.html HTTP/1.0\r\nHost: 127.0.0.1\r\n", "http://127.0.0.1/dir/page.html"},
        {"http://127.0.0.1/dir/file", "Location: /b", first.get(), "GET /b HTTP/1.0\r\nHost: 127.0.0.1\r\n",
         "http://127.0.0.1/b"},
        {"http://127.0.0.1/dir/file", "Location:/b?q=1", first.get(), "GET /b?q=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n",
         "http://127.0.0.1/b?q=1"},
        {"http://127.0.0.1/dir/file", "Location:\t //127.0.0.2/c", second.get(),
         "GET /c HTTP/1.0\r\nHost: 127.0.0.2\r\n", "http://127.0.0.2/c"},
        {"http://127.0.0.1/dir/file", "Location: HTTP://127.0.0.1:8080/d", alternate.get(),
         "GET /d HTTP/1.0\r\nHost: 127.0.0.1:8080\r\n", "HTTP://127.0.0.1:8080/d"},
        {"http://127.0.0.1:8080/a/x", "Location: /b", alternate.get(), "GET /b HTTP/1.0\r\nHost: 127.0.0.1:8080\r\n",
         "http://127.0.0.1:8080/b"},
        {"http://127.0.0.1:8080/a/x", "Location: y", alternate.get(), "GET /a/y HTTP/1.0\r\nHost: 127.0.0.1:8080\r\n",
         "http://127.0.0.1:8080/a/y"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.url) + " " + row.locationLine);
        renew();
        // The server that the starting URL connects to has to send the redirect, so it is picked
        // by the port in that URL.
        LoopbackServer* origin =
            std::string(row.url).find(":8080") != std::string::npos ? alternate.get() : first.get();
        origin->serve(Script::answer(std::string("HTTP/1.0 302 Found\r\n") + row.locationLine + "\r\n\r\n"));
        // Queued after the redirect on purpose: where origin and target are the same server, the
        // 302 has to be answered first and this response second.
        row.target->serve(Script::answer(kOk));
        setUrl(row.url);
        char* result = ws->exec();
        ASSERT_NE(result, nullptr) << ws->transferStatus;
        EXPECT_STREQ(result, "abc");
        std::string request = row.target->requests().back().bytes;
        // Only the beginning is compared, since the row stops after the Host line and the Referer
        // line follows it.
        EXPECT_EQ(request.substr(0, std::strlen(row.request)), row.request);
        EXPECT_STREQ(ws->finalUrl, row.finalUrl);
    }
}

// Checks the limit from both sides: a target that just fits the url field is requested
// unshortened, and one character more is refused instead of cut off.
TEST_F(WebSocketExec, LongRedirectTargetsAreFollowedUpToTheFieldSize) {
    auto first = server("127.0.0.1");
    auto second = server("127.0.0.2");
    second->serve(Script::answer(kOk));
    // The longest text that still leaves a place for the terminator.
    const size_t most = sizeof ws->url - 1;
    const std::string other = "http://other.zub.test";
    // As a release host signs its download URLs: about 1000 characters of path and query.
    const std::string signedPath =
        "/releases/zubplugin_i486.so?X-Expires=1700000000&X-Signature=" + std::string(900, 's') +
        "&X-Credential=" + std::string(30, 'c');
    // The origin has 21 characters, the slash is one more and the filler takes the remaining most
    // - 22, which adds up to exactly most.
    const std::string longest = other + "/" + std::string(most - other.size() - 1, 'p');
    // 28 characters long. The row of most + 1 - 28 characters would fit the field by itself, but
    // resolved against this base it comes to most + 1, so the length has to be checked after
    // resolving.
    const std::string base = "http://updates.zub.test/dir/";
    const struct Row {
        std::string location;
        std::string followed;  // the target as requested, empty when it is refused
        int status;
    } rows[] = {
        {other + signedPath, other + signedPath, TRANSFER_OK},
        {longest, longest, TRANSFER_OK},
        {longest + "p", "", TRANSFER_TOO_LONG},
        {std::string(most + 1 - base.size(), 'r'), "", TRANSFER_TOO_LONG},  // resolved against base
#ifndef ZUB_TLS
        {"https://other.zub.test" + signedPath, "", TRANSFER_SCHEME_UNSUPPORTED},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.location.substr(0, 60) + " (" + std::to_string(row.location.size()) + ")");
        renew();
        first->serve(Script::answer("HTTP/1.0 302 Found\r\nLocation: " + row.location + "\r\n\r\n"));
        setUrl(base + "start");
        // The second server is shared by the rows, so the count is taken before the transfer to
        // show that a refused target is not connected to.
        size_t connections = second->connectionCount();
        char* result = ws->exec();
        EXPECT_EQ(ws->transferStatus, row.status);
        if (row.followed.empty()) {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(second->connectionCount(), connections);
            continue;
        }
        ASSERT_NE(result, nullptr);
        EXPECT_STREQ(result, "abc");
        EXPECT_EQ(ws->finalUrl, row.followed);
        // Cutting off the 21 characters of the origin leaves the path with its slash and query,
        // which must arrive in full.
        EXPECT_EQ(second->requests().back().bytes,
                  "GET " + row.followed.substr(other.size()) +
                      " HTTP/1.0\r\nHost: other.zub.test\r\nReferer: "
                      "http://updates.zub.test/dir/start\r\nConnection: close\r\n\r\n");
    }
}

// The same limit for the first URL, tested through downloadWithin because setUrl cannot put a text
// that is too long into the field.
TEST_F(WebSocketExec, UrlsUpToTheFieldSizeAreFetchedAndLongerOnesRefused) {
    auto s = server("127.0.0.1");
    s->serve(Script::answer(kOk));
    const size_t most = sizeof ws->url - 1;
    const std::string origin = "http://updates.zub.test/";
    const std::string longest = origin + std::string(most - origin.size(), 'p');
    // The third row fails on the host: it has as many characters as the host field has bytes,
    // which leaves no place for a terminator.
    const std::pair<std::string, int> rows[] = {
        {longest, TRANSFER_OK},
        {longest + "p", TRANSFER_TOO_LONG},
        {"http://" + std::string(sizeof ws->host, 'h') + "/x", TRANSFER_TOO_LONG},  // a host its field cannot hold
    };
    // Held in a named string because the settings are given its c_str(), which has to stay valid
    // until downloadWithin returns.
    const std::string path = output.string();
    for (const auto& row : rows) {
        // Through the update's one transfer, which copies the URL into the record.
        DownloadSettings settings = {row.first.c_str(), path.c_str(), platformMonotonicMs() + 5000, 0, 0, nullptr, "f",
                                     nullptr,           nullptr};
        // The third setting is the monotonic clock's reading plus 5000 ms, taken again in each
        // pass, so time spent on one row is not taken from the next.
        DownloadResult result = downloadWithin(settings, nullptr, nullptr);
        EXPECT_EQ(result.transferStatus, row.second) << row.first.size();
        if (row.second == TRANSFER_OK) {
            EXPECT_EQ(readFile(output), "abc");
        }
    }
    // Three rows but one request: the two refused URLs were stopped before anything was sent.
    ASSERT_EQ(s->requests().size(), 1u);
    // The origin ends in a slash, and starting one character earlier keeps that slash as the
    // beginning of the request path.
    EXPECT_EQ(s->requests()[0].bytes, "GET " + longest.substr(origin.size() - 1) +
                                          " HTTP/1.0\r\nHost: updates.zub.test\r\nConnection: close\r\n\r\n");
}

// With followRedirects off, a 302 is an ordinary response: its body is returned, finalUrl stays at
// the starting URL and the target is not connected to.
TEST_F(WebSocketExec, RedirectNotFollowedWhenTurnedOff) {
    auto first = server("127.0.0.1");
    auto second = server("127.0.0.2");
    first->serve(Script::answer("HTTP/1.0 302 Found\r\nLocation: http://127.0.0.2/new\r\n\r\nthe 302 body"));
    ws->followRedirects = false;
    setUrl("http://127.0.0.1/start");
    char* result = ws->exec();
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "the 302 body");
    EXPECT_EQ(ws->statusCode, 302);
    EXPECT_STREQ(ws->finalUrl, "http://127.0.0.1/start");
    EXPECT_EQ(second->connectionCount(), 0u);
}

// A cookie received with the redirect has to be in the jar before the next request is built. Only
// name=value is sent on, without the path attribute, and in this transfer it goes to a different
// host from the one that set it.
TEST_F(WebSocketExec, CookiesAreCarriedAcrossARedirect) {
    auto first = server("127.0.0.1");
    auto second = server("127.0.0.2");
    first->serve(
        Script::answer("HTTP/1.0 302 Found\r\nSet-Cookie: sid=abc; path=/\r\n"
                       "Location: http://127.0.0.2/next\r\n\r\n"));
    second->serve(Script::answer(kOk));
    ws->useCookies = true;
    setUrl("http://127.0.0.1/login");
    ASSERT_NE(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, 0);
    // The test only switches useCookies on and supplies no jar of its own.
    ASSERT_NE(ws->cookieJar, nullptr);
    EXPECT_EQ(ws->cookieJar->GetCookieCount(), 1u);
    ASSERT_EQ(second->requests().size(), 1u);
    EXPECT_EQ(second->requests()[0].bytes,
              "GET /next HTTP/1.0\r\nHost: 127.0.0.2\r\nReferer: http://127.0.0.1/login\r\n"
              "Cookie: sid=abc\r\nConnection: close\r\n\r\n");
}

// The scheme decides before any connection is made. "httpss" shows that a matching beginning is
// not enough, and "mailto:" and "a:b:c//" that a scheme counts even without "://" behind it.
TEST_F(WebSocketExec, OnlyHttpIsSpokenOtherSchemesSendNothing) {
    auto plain = server("127.0.0.1", 80);
    auto secure = server("127.0.0.1", 443);
    auto alternate = server("127.0.0.1", 8080);
    // An answer is ready although these URLs must not use it, so a request sent by mistake would
    // be completed and show in both the status and the count.
    plain->serve(Script::answer(kOk));
    for (const char* url : {
#ifndef ZUB_TLS  // with it, https is spoken
             "https://127.0.0.1/x", "HTTPS://127.0.0.1/x", "hTtPs://127.0.0.1:8080/x",
#endif
             "ftp://127.0.0.1/x", "httpss://127.0.0.1/x", "gopher://127.0.0.1:80/x", "file:///etc/hosts",
             "mailto:x@127.0.0.1", "a:b:c//127.0.0.1/x"}) {
        renew();
        setUrl(url);
        EXPECT_EQ(ws->exec(), nullptr) << url;
        EXPECT_EQ(ws->transferStatus, TRANSFER_SCHEME_UNSUPPORTED) << url;
    }
    EXPECT_EQ(secure->connectionCount() + alternate->connectionCount() + plain->connectionCount(), 0u);
    // http in any letter case, or no scheme at all: port 80, the same request.
    for (const char* url : {"http://127.0.0.1/x", "HTTP://127.0.0.1/x", "hTtP://127.0.0.1/x", "127.0.0.1/x"}) {
        renew();
        setUrl(url);
        ASSERT_NE(ws->exec(), nullptr) << url;
    }
    // Exactly the four accepted spellings; a request from the refused URLs above would raise this
    // number.
    ASSERT_EQ(plain->requests().size(), 4u);
    for (const RecordedRequest& request : plain->requests())
        EXPECT_EQ(request.bytes, "GET /x HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST_F(WebSocketExec, RedirectToAnotherSchemeSendsNothingMore) {
    auto first = server("127.0.0.1");
    auto secure = server("127.0.0.1", 443);
    auto second = server("127.0.0.2");
    // A list with a name, because its length depends on ZUB_TLS and is needed again for the
    // connection count at the end.
    const std::vector<const char*> targets = {
#ifndef ZUB_TLS  // with it, https is followed
        "https://127.0.0.1/y", "HTTPS://127.0.0.2/y",
#endif
        "ftp://127.0.0.2/y", "mailto:x@127.0.0.2"};
    for (const char* target : targets) {
        renew();
        first->serve(Script::answer(std::string("HTTP/1.0 302 Found\r\nLocation:\t") + target + "\r\n\r\nmoved"));
        setUrl("http://127.0.0.1/x");
        EXPECT_EQ(ws->exec(), nullptr) << target;
        EXPECT_EQ(ws->transferStatus, TRANSFER_SCHEME_UNSUPPORTED) << target;
        // For a refused scheme url already holds the target, so a caller can name it. A target too
        // long for the field leaves url unchanged instead.
        EXPECT_STREQ(ws->url, target) << "the target that was refused";
    }
    EXPECT_EQ(secure->connectionCount() + second->connectionCount(), 0u);
    // One connection for each target: the redirect itself was fetched and nothing came after it.
    EXPECT_EQ(first->connectionCount(), targets.size());
}

TEST_F(WebSocketExec, PortInTheUrlIsConnectedToAndCarriedInTheHostLine) {
    auto plain = server("127.0.0.1", 80);
    auto alternate = server("127.0.0.1", 8080);
    plain->serve(Script::answer(kOk));
    alternate->serve(Script::answer(kOk));
    struct Row {
        const char* url;
        LoopbackServer* reached;
        const char* hostLine;
    } rows[] = {
        {"http://127.0.0.1:8080/x", alternate.get(), "Host: 127.0.0.1:8080"},
        {"http://updates.zub.test:8080/x", alternate.get(), "Host: updates.zub.test:8080"},
        {"127.0.0.1:8080/x", alternate.get(), "Host: 127.0.0.1:8080"},
        {"http://127.0.0.1:08080/x", alternate.get(), "Host: 127.0.0.1:08080"},
        {"http://127.0.0.1:80/x", plain.get(), "Host: 127.0.0.1:80"},
        {"http://127.0.0.1:/x", plain.get(), "Host: 127.0.0.1:"},
        {"http://127.0.0.1/x", plain.get(), "Host: 127.0.0.1"},
    };
    // Counts from before the current row, since both servers are shared by all rows.
    size_t plainBefore = 0, alternateBefore = 0;
    for (const Row& row : rows) {
        renew();
        setUrl(row.url);
        ASSERT_NE(ws->exec(), nullptr) << row.url << " " << ws->transferStatus;
        // The comparison adds 1 for the server this row should reach and 0 for the other. For the
        // first row that means 0 for port 80 and 1 for port 8080.
        EXPECT_EQ(plain->connectionCount(), plainBefore + (row.reached == plain.get())) << row.url;
        EXPECT_EQ(alternate->connectionCount(), alternateBefore + (row.reached == alternate.get())) << row.url;
        plainBefore = plain->connectionCount();
        alternateBefore = alternate->connectionCount();
        EXPECT_EQ(row.reached->requests().back().bytes,
                  std::string("GET /x HTTP/1.0\r\n") + row.hostLine + "\r\nConnection: close\r\n\r\n");
    }
}

// A malformed port shares the status TRANSFER_TOO_LONG with oversized input, so that status does
// not always mean length.
TEST_F(WebSocketExec, PortThatIsNotANumberFrom1To65535SendsNothing) {
    auto plain = server("127.0.0.1", 80);
    auto alternate = server("127.0.0.1", 8080);
    // 65536 would become 0 if it were cut to 16 bits, and the number of twenty digits is beyond 64
    // bits, so the range has to hold while the digits are being read. Trailing text, a sign, a
    // blank and a second port are refused too.
    for (const char* url :
         {"http://127.0.0.1:0/", "http://127.0.0.1:65536/", "http://127.0.0.1:abc/", "http://127.0.0.1:80x/",
          "http://127.0.0.1:-80/", "http://127.0.0.1:8080:80/", "http://127.0.0.1:99999999999999999999/",
          "http://127.0.0.1: 80/", "http://x@127.0.0.1:80@/", "http:/127.0.0.1/x"}) {
        renew();
        setUrl(url);
        EXPECT_EQ(ws->exec(), nullptr) << url;
        EXPECT_EQ(ws->transferStatus, TRANSFER_TOO_LONG) << url;
    }
    EXPECT_EQ(plain->connectionCount() + alternate->connectionCount(), 0u);
    renew();
    setUrl("http://127.0.0.1:65535/");  // the largest port: nobody listens there
    ws->exec();
    // A failed connection is the proof wanted here: the port passed the check and was really
    // tried.
    EXPECT_EQ(ws->transferStatus, TRANSFER_CONNECT_FAILED);
}

// A timeout of 0 is raised to 1 in the record itself, but only after the lookup: when the lookup
// fails the field still reads 0.
TEST_F(WebSocketExec, ZeroTimeoutBecomesOnceLookupIsPast) {
    ws->timeout = 0;
    setUrl("http://nonexistent.invalid/");
    ws->exec();
    EXPECT_EQ(ws->transferStatus, TRANSFER_LOOKUP_FAILED);
    EXPECT_EQ(ws->timeout, 0);

    renew();
    ws->timeout = 0;
    setUrl("http://127.0.0.3/");  // nobody listens there
    ws->exec();
    EXPECT_EQ(ws->transferStatus, TRANSFER_CONNECT_FAILED);
    EXPECT_EQ(ws->timeout, 1);
}

// Each case sets up two faults at once, and the status reported shows which step comes first.
TEST_F(WebSocketExec, StatusOrderFileThenLookupThenSocket) {
    auto s = server("127.0.0.1");
    set(ws->outputPath, sizeof ws->outputPath, (uniqueTempPath("zub_missing_dir") / "f").string());
    // This name cannot be resolved either, so TRANSFER_OPEN_OUTPUT_FAILED means that the output
    // file is opened before the lookup.
    setUrl("http://nonexistent.invalid/");
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, TRANSFER_OPEN_OUTPUT_FAILED);

    // A lookup failure comes before any socket, so before the bind that would fail.
    renew();
    setUrl("http://nonexistent.invalid/");
    set(ws->bindAddress, sizeof ws->bindAddress, "no address");
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, TRANSFER_LOOKUP_FAILED);

    // The name is looked up without its port.
    renew();
    setUrl("http://nonexistent.invalid:8080/");
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, TRANSFER_LOOKUP_FAILED);
    // Holds for the three transfers together; none of them got as far as connecting.
    EXPECT_EQ(s->connectionCount(), 0u);
}

// A record that already carries a failure does no work: exec returns null, keeps the old status
// and creates no file. This is why tests call renew() after a failed transfer.
TEST_F(WebSocketExec, LatchedStatusOpensNothing) {
    auto s = server("127.0.0.1");
    s->serve(Script::answer(kOk));
    setUrl("http://127.0.0.1/");
    toFile();
    ws->transferStatus = TRANSFER_CONNECT_FAILED;
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, TRANSFER_CONNECT_FAILED);
    EXPECT_FALSE(std::filesystem::exists(output));
    EXPECT_EQ(s->connectionCount(), 0u);
}

// Text in postData turns the request into a POST. Its head has the two content lines and, unlike
// the GET requests, no "Connection: close".
TEST_F(WebSocketExec, FormPostOnTheWire) {
    auto s = server("127.0.0.1");
    s->serve(Script::answer(kOk));
    setUrl("http://127.0.0.1/dir/file.so");
    set(ws->postData, sizeof ws->postData, "a=1&b=2");
    ASSERT_NE(ws->exec(), nullptr);
    // "a=1&b=2" has 7 characters, the announced length, and it follows the blank line with no line
    // break after it.
    EXPECT_EQ(s->requests()[0].bytes,
              "POST /dir/file.so HTTP/1.0\r\nHost: 127.0.0.1\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-length: 7\r\n\r\na=1&b=2");

    renew();
    // A form far larger than the head, which must arrive whole and directly after it.
    const std::string form(8091, 'f');
    setUrl("http://127.0.0.1/big");
    set(ws->postData, sizeof ws->postData, form);
    ASSERT_NE(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, 0);
    const std::string sent = s->requests()[1].bytes;
    // The form is compared at the end of the request and its announced length separately, so lost
    // or added bytes show up.
    EXPECT_EQ(sent.substr(sent.size() - form.size()), form);
    EXPECT_NE(sent.find("Content-length: 8091\r\n\r\n"), std::string::npos);
}

// Null with status 0 is a success here: the body was received and counted but not stored.
TEST_F(WebSocketExec, KeepBodyFalseReturnsNothingButCountsTheBody) {
    auto s = server("127.0.0.1");
    s->serve(Script::answer(kOk));
    setUrl("http://127.0.0.1/");
    ws->keepBody = false;
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, 0);
    EXPECT_EQ(ws->body, nullptr);
    EXPECT_EQ(ws->bodyLength, 3);
}

TEST_F(WebSocketExec, LargeBodyToMemoryAndToFileIsByteIdentical) {
    // 8 MiB, or 8388608 bytes, so the body arrives over many receives.
    std::string body(8u << 20, '\0');
    // 131 is odd, so the pattern passes through all 256 byte values before it repeats: 0, 131, 6
    // and so on. Zero bytes are among them, and code that treated the body as text would stop
    // early.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 256);
    auto s = server("127.0.0.1");
    const std::string response =
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    s->serve(Script::answer(response));
    setUrl("http://127.0.0.1/big.bin");
    auto started = std::chrono::steady_clock::now();
    char* result = ws->exec();
    EXPECT_LT(millisecondsSince(started), 5000);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(ws->bodyLength, static_cast<int>(body.size()));
    EXPECT_TRUE(std::memcmp(result, body.data(), body.size()) == 0);
    // The terminator lies just past bodyLength, so the buffer has to hold at least one byte more
    // than the body.
    EXPECT_EQ(result[body.size()], '\0');

    renew();
    setUrl("http://127.0.0.1/big.bin");
    toFile();
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, 0);
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 8 MiB.
    EXPECT_TRUE(readFile(output) == body);
}

// --- Faults the client must turn into a status of their own ---

TEST_F(WebSocketExec, StalledOrResetConnectionIsAFailedReceive) {
    auto s = server("127.0.0.1");
    // The pause before the reset gives the bytes time to arrive, because a reset can discard data
    // the receiver has not read yet.
    const Script scripts[] = {
        Script().stall(3000),
        Script().send("HTTP/1.0 200 OK\r\n\r\npartial").stall(3000),
        Script().send("HTTP/1.0 200 OK\r\n\r\npartial").pause(20).reset(),
    };
    for (const Script& script : scripts) {
        for (bool fileMode : {false, true}) {
            renew();
            s->serve(script);
            setUrl("http://127.0.0.1/");
            ws->timeout = 200;
            if (fileMode) toFile();
            auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(ws->exec(), nullptr);
            EXPECT_EQ(ws->transferStatus, TRANSFER_RECEIVE_FAILED);
            // Shorter than the stall of 3000 ms, so returning in time is due to the 200 ms timeout
            // and not to the server.
            EXPECT_LT(millisecondsSince(started), 2000);
            EXPECT_EQ(ws->body, nullptr);
        }
    }
}

// The bodies have 5 of 10, 10 of 42 and 10 of 11 bytes, so even one missing byte counts. The
// second and third also need the length to be read with no blank or with a tab after the colon.
TEST_F(WebSocketExec, CloseBeforeTheAnnouncedLengthIsTruncation) {
    auto s = server("127.0.0.1");
    for (const char* response : {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabcde",
                                 "HTTP/1.0 200 OK\r\nContent-Length:42\r\n\r\n0123456789",
                                 "HTTP/1.0 200 OK\r\nContent-Length:\t11\r\n\r\n0123456789"}) {
        for (bool fileMode : {false, true}) {
            renew();
            s->serve(Script::answer(response));
            setUrl("http://127.0.0.1/");
            if (fileMode) toFile();
            EXPECT_EQ(ws->exec(), nullptr);
            EXPECT_EQ(ws->transferStatus, TRANSFER_TRUNCATED) << response;
        }
    }
}

TEST_F(WebSocketExec, EndlessHeadFailsAtTheHeadCap) {
    auto s = server("127.0.0.1");
    // Each filler line has 10 + 1012 + 2 = 1024 bytes, so the loop adds 1024 of them and ends at
    // 1048593 bytes, just over 1 MiB and still without a blank line.
    std::string head = "HTTP/1.0 200 OK\r\n";
    while (head.size() < (1u << 20)) head += "X-Filler: " + std::string(1012, 'f') + "\r\n";
    s->serve(Script().send(head).stall(3000));
    // The cap on the head must work whether maxBodySize is 0 or 64 MiB, since it is separate from
    // the limit on the body.
    for (long long maxBodySize : {0LL, 64LL << 20}) {
        renew();
        setUrl("http://127.0.0.1/");
        ws->maxBodySize = maxBodySize;
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(ws->exec(), nullptr);
        EXPECT_EQ(ws->transferStatus, TRANSFER_HEAD_TOO_LARGE);
        EXPECT_LT(millisecondsSince(started), 2000) << "stopped at the cap, not at the stall";
    }
}

TEST_F(WebSocketExec, RedirectLoopEndsAtTheEleventhRedirect) {
    auto s = server("127.0.0.1");
    s->serve(Script::answer("HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1/loop\r\n\r\n"));
    setUrl("http://127.0.0.1/loop");
    ws->timeBudget = 10000;  // without a limit the loop ends here instead of never
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, TRANSFER_TOO_MANY_REDIRECTS);
    // The first request and ten followed redirects make 11 connections; the redirect in the
    // eleventh response is the one refused.
    EXPECT_EQ(s->connectionCount(), 11u);

    // Ten redirects are still followed.
    auto t = server("127.0.0.2");
    // Ten redirects from /r0 to /r10 and then the answer, again 11 connections. One redirect more
    // would have failed as above.
    for (int i = 1; i <= 10; ++i)
        t->serve(Script::answer("HTTP/1.0 302 Found\r\nLocation: /r" + std::to_string(i) + "\r\n\r\n"));
    t->serve(Script::answer(kOk));
    renew();
    setUrl("http://127.0.0.2/r0");
    char* result = ws->exec();
    EXPECT_EQ(ws->transferStatus, 0);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "abc");
    EXPECT_EQ(t->connectionCount(), 11u);
}

TEST_F(WebSocketExec, InputsThatCannotBeHeldFailWithTooLong) {
    auto s = server("127.0.0.1");
    s->serve(Script::answer("HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1/" + std::string(sizeof ws->url, 'x') +
                            "\r\n\r\n"));

    // Copying or measuring this text has to stop at the size of the field and not search for a
    // terminator beyond it.
    std::memset(ws->url, 'x', sizeof ws->url);  // no terminator
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, TRANSFER_TOO_LONG);

    // A cookie line that the request text cannot hold.
    renew();
    setUrl("http://127.0.0.1/");
    // The record takes over the jar, so the test does not delete it.
    ws->cookieJar = new CCookieManager();
    // The loop runs size / 500 + 1 times, and the cookie values alone, at 500 characters each, are
    // then longer than the request text.
    for (size_t i = 0; i <= CWebSocket::kRequestTextSize / 500; ++i)
        ws->cookieJar->CookieAdd(("n" + std::to_string(i)).c_str(), std::string(500, 'v').c_str());
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, TRANSFER_TOO_LONG);
    // Both refusals so far came before connecting.
    EXPECT_EQ(s->connectionCount(), 0u);

    // A redirect target longer than url can hold.
    renew();
    setUrl("http://127.0.0.1/");
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, TRANSFER_TOO_LONG);
    EXPECT_EQ(s->connectionCount(), 1u);
    // The target that did not fit was not copied even in part: url still holds the address the
    // redirect came from.
    EXPECT_STREQ(ws->url, "http://127.0.0.1/");
}

namespace {
// Stands in for the text allocator and fails every request.
void* noMemory(size_t) { return nullptr; }
}  // namespace

TEST_F(WebSocketExec, JarOutOfMemoryBecomesAStatusInsideExec) {
    auto s = server("127.0.0.1");
    // Storing the Set-Cookie value is what makes the jar ask for memory; the response is otherwise
    // complete.
    s->serve(Script::answer("HTTP/1.0 200 OK\r\nSet-Cookie: sid=1; path=/\r\n\r\nbody"));
    setUrl("http://127.0.0.1/");
    ws->useCookies = true;
    TextHeapAllocFn saved = textHeapAlloc;
    textHeapAlloc = noMemory;
    char* result = ws->exec();
    // textHeapAlloc is shared by the whole program, so it is put back before the first check. An
    // assertion that ended the test earlier would leave later tests without memory.
    textHeapAlloc = saved;
    EXPECT_EQ(result, nullptr);
    // The failure in the jar has to become a status and not leave exec in another way, and the
    // body received with it is withheld.
    EXPECT_EQ(ws->transferStatus, TRANSFER_OUT_OF_MEMORY);
    EXPECT_EQ(ws->body, nullptr);
}

TEST_F(WebSocketExec, TimeBudgetBoundsTrickleAndRedirects) {
    auto s = server("127.0.0.1");
    // One byte every 100 ms never trips the 1 s receive time-out, but spends the budget.
    s->serve(Script().send("HTTP/1.0 200 OK\r\n\r\n").trickle(std::string(100, 'x'), 100));
    setUrl("http://127.0.0.1/");
    ws->timeout = 1000;
    ws->timeBudget = 500;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, TRANSFER_TIME_BUDGET_EXCEEDED);
    // The lower bound shows that the budget was really used and not refused at once. The whole
    // trickle would take 100 times 100 ms, about 10 seconds.
    EXPECT_GE(millisecondsSince(started), 450);
    EXPECT_LT(millisecondsSince(started), 1500);

    // Slow redirects: each one is quick enough, together they are not.
    renew();
    // Removes the trickle script so that the next connection gets the slow redirect.
    s->clearScripts();
    // At 150 ms a response, two fit into the budget of 400 ms and the third would end at 450. That
    // is well below the limit of ten redirects, so the status can only come from the budget.
    s->serve(Script().pause(150).send("HTTP/1.0 302 Found\r\nLocation: /again\r\n\r\n"));
    setUrl("http://127.0.0.1/");
    ws->timeout = 1000;
    ws->timeBudget = 400;
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, TRANSFER_TIME_BUDGET_EXCEEDED);
    EXPECT_LT(millisecondsSince(started), 1500);
    EXPECT_LE(s->connectionCount(), 4u);
}

TEST_F(WebSocketExec, StalledReceiveEndsWhenTheBudgetDoes) {
    // A wait this long lies on the coarse levels of Linux's timer wheel, where a receive
    // time-out (SO_RCVTIMEO) of the same span ends a tenth of a second or more too late.
    auto s = server("127.0.0.1");
    s->serve(Script().send("HTTP/1.0 200 OK\r\n\r\n").stall(10000));
    setUrl("http://127.0.0.1/");
    // Much longer than the budget, so the budget alone has to end the wait.
    ws->timeout = 10000;
    ws->timeBudget = 2200;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, TRANSFER_TIME_BUDGET_EXCEEDED);
    EXPECT_GE(millisecondsSince(started), 2190);
    // Only 30 ms of lateness is allowed, much less than the delay of a coarse timer described
    // above.
    EXPECT_LT(millisecondsSince(started), 2200 + 30);
}

// The same unanswered connection attempt gives two different statuses, depending on which limit
// runs out first: timeout gives a failed connection, the budget its own status.
TEST_F(WebSocketExec, ConnectingIsBoundedByTimeoutAndBudget) {
    std::unique_ptr<LoopbackServer> hole(LoopbackServer::blackHole("127.0.0.3", 80));
    ASSERT_TRUE(hole->listening());
    setUrl("http://127.0.0.3/");
    ws->timeout = 300;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, TRANSFER_CONNECT_FAILED);
    EXPECT_GE(millisecondsSince(started), 250);
    EXPECT_LT(millisecondsSince(started), 1500);

    renew();
    setUrl("http://127.0.0.3/");
    // Now the timeout is the longer of the two, so the budget of 300 ms ends the attempt.
    ws->timeout = 5000;
    ws->timeBudget = 300;
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(ws->exec(), nullptr);
    EXPECT_EQ(ws->transferStatus, TRANSFER_TIME_BUDGET_EXCEEDED);
    EXPECT_LT(millisecondsSince(started), 1500);
}

TEST_F(WebSocketExec, BodyBeyondMaxBodySize) {
    auto s = server("127.0.0.1");
    // The first response sends only 20 of its announced 100000 bytes, so it must be refused on the
    // announcement; otherwise it would be reported as truncated. The second announces nothing, and
    // its excess is noticed only while counting.
    const std::string responses[] = {
        "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(20, 'x'),  // announced
        "HTTP/1.0 200 OK\r\n\r\n" + std::string(20000, 'x'),                         // found out
    };
    for (const std::string& response : responses) {
        for (bool fileMode : {false, true}) {
            renew();
            s->serve(Script::answer(response));
            setUrl("http://127.0.0.1/");
            ws->maxBodySize = 10000;
            if (fileMode) toFile();
            EXPECT_EQ(ws->exec(), nullptr);
            EXPECT_EQ(ws->transferStatus, TRANSFER_BODY_TOO_LARGE);
        }
    }
    renew();
    // Exactly 10000 bytes still pass: the limit is the largest size allowed.
    s->serve(Script::answer("HTTP/1.0 200 OK\r\n\r\n" + std::string(10000, 'x')));
    setUrl("http://127.0.0.1/");
    ws->maxBodySize = 10000;
    ASSERT_NE(ws->exec(), nullptr);
    EXPECT_EQ(ws->bodyLength, 10000);
}

TEST_F(WebSocketExec, FailedWritesOfTheOutputFile) {
#ifdef _WIN32
    const char* full = "Z:\\dev\\full";  // Wine's view of the Linux device
#else
    // A device that can be opened but answers every write with "no space left".
    const char* full = "/dev/full";
#endif
    // Tried first so that systems without the device skip the test instead of failing it.
    std::FILE* probe = std::fopen(full, "wb+");
    if (probe == nullptr) GTEST_SKIP() << full << " cannot be opened here";
    std::fclose(probe);
    auto s = server("127.0.0.1");
    // Ten bytes may wait in an output buffer until the file is flushed or closed, while 100000 are
    // too many for a usual buffer and fail during the transfer. Both moments have to be reported
    // as a failed write.
    for (size_t size : {size_t(10), size_t(100000)}) {
        renew();
        s->serve(Script::answer("HTTP/1.0 200 OK\r\n\r\n" + std::string(size, 'x')));
        setUrl("http://127.0.0.1/");
        set(ws->outputPath, sizeof ws->outputPath, full);
        EXPECT_EQ(ws->exec(), nullptr);
        EXPECT_EQ(ws->transferStatus, TRANSFER_WRITE_FAILED) << size;
    }
}

TEST_F(WebSocketExec, BindAddressMustBeDottedIPv4) {
    auto s = server("127.0.0.1");
    s->serve(Script::answer(kOk));
    for (const char* bad : {"127.1", "localhost", "1.2.3.4.5", "127.0.0.01", "0x7f000001", " 127.0.0.1"}) {
        renew();
        setUrl("http://127.0.0.1/");
        set(ws->bindAddress, sizeof ws->bindAddress, bad);
        EXPECT_EQ(ws->exec(), nullptr);
        EXPECT_EQ(ws->transferStatus, TRANSFER_BIND_FAILED) << bad;
    }
    EXPECT_EQ(s->connectionCount(), 0u);

    renew();
    setUrl("http://127.0.0.1/");
    set(ws->bindAddress, sizeof ws->bindAddress, "127.0.0.5");
    ASSERT_NE(ws->exec(), nullptr);
    ASSERT_EQ(s->requests().size(), 1u);
    EXPECT_EQ(s->requests()[0].peerIp, "127.0.0.5");
}

// A lone carriage return or line feed inside a value could start a line of its own when the value
// is copied into the next request. Such a value is dropped and the rest of the response is still
// used.
TEST_F(WebSocketExec, LineBreakInsideLocationOrCookieIsNotUsed) {
    auto first = server("127.0.0.1");
    auto second = server("127.0.0.2");
    // With its Location ignored the 302 has no target, so it is returned as the final response
    // with its own body.
    first->serve(Script::answer("HTTP/1.0 302 Found\r\nLocation: http://127.0.0.2/x\rInjected: 1\r\n\r\nbody"));
    setUrl("http://127.0.0.1/");
    char* result = ws->exec();
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "body");
    EXPECT_EQ(ws->statusCode, 302);
    EXPECT_EQ(second->connectionCount(), 0u);

    renew();
    // Here the cookie is the damaged value: the redirect is followed, but the next request has no
    // Cookie line.
    first->serve(
        Script::answer("HTTP/1.0 302 Found\r\nSet-Cookie: a=1\nInjected: 2; path=/\r\n"
                       "Location: http://127.0.0.2/x\r\n\r\n"));
    second->serve(Script::answer(kOk));
    ws->useCookies = true;
    setUrl("http://127.0.0.1/");
    ASSERT_NE(ws->exec(), nullptr);
    ASSERT_EQ(second->requests().size(), 1u);
    EXPECT_EQ(second->requests()[0].bytes,
              "GET /x HTTP/1.0\r\nHost: 127.0.0.2\r\nReferer: http://127.0.0.1/\r\nConnection: close\r\n\r\n");
}

TEST_F(WebSocketExec, ResetBeforeTheRequestFailsWithoutKillingTheProcess) {
    auto s = server("127.0.0.1");
    s->serve(Script().withoutReading().reset());
    // Repeated because the reset can hit a different step in each attempt; the 8000 bytes of form
    // data give the send a real part in that.
    for (int i = 0; i < 5; ++i) {
        renew();
        setUrl("http://127.0.0.1/");
        set(ws->postData, sizeof ws->postData, std::string(8000, 'p'));
        ws->timeout = 500;
        EXPECT_EQ(ws->exec(), nullptr);
        // Where the reset lands depends on timing, and Wine reports a reset before any byte as
        // a plain close (status 0, nothing received); what matters is that the process lives.
        const int status = ws->transferStatus;
        EXPECT_TRUE(status == TRANSFER_CONNECT_FAILED || status == TRANSFER_SEND_FAILED ||
                    status == TRANSFER_RECEIVE_FAILED || (status == 0 && ws->statusCode == 0))
            << status;
    }
}

TEST_F(WebSocketExec, ExecPrintsNothingOnTheConsole) {
    auto s = server("127.0.0.1");
    s->serve(Script::answer(kOk));
    // Clears what earlier tests printed. Both a success and a failed lookup follow, so exec has to
    // be silent in either case.
    StandinConsole_Reset();
    setUrl("http://127.0.0.1/");
    ws->exec();
    renew();
    setUrl("http://nonexistent.invalid/");
    ws->exec();
    EXPECT_STREQ(StandinConsole_Text(), "");
}

TEST_F(WebSocketExec, HostLookupThroughTheHostsFile) {
    const std::pair<const char*, const char*> found[] = {
        {"updates.zub.test", "127.0.0.1"}, {"other.zub.test", "127.0.0.2"}, {"127.0.0.3", "127.0.0.3"}};
    for (const auto& row : found) {
        // The same record serves several lookups in a row because a successful one leaves the
        // status at 0. A numeric address comes back unchanged.
        const char* address = ws->GetHostIP(row.first);
        ASSERT_NE(address, nullptr) << row.first;
        EXPECT_STREQ(address, row.second);
        EXPECT_EQ(ws->transferStatus, 0);
    }
    // GetHostIP does not take a port off the name, so its caller has to do that first. An empty
    // name is a failed lookup as well.
    for (const char* name : {"nonexistent.invalid", "updates.zub.test:80", ""}) {
        renew();
        EXPECT_EQ(ws->GetHostIP(name), nullptr) << name;
        EXPECT_EQ(ws->transferStatus, TRANSFER_LOOKUP_FAILED);
    }
}

// The requested length is an upper bound the caller's buffer depends on, so the bytes behind it
// are filled with a marker and checked.
TEST_F(WebSocketExec, ReadFromSocketNeverFillsMoreThanAsked) {
    auto s = server("127.0.0.1");
    // The client below sends no request, so the server must not wait for one.
    s->serve(Script().withoutReading().send(std::string(3000, 'd')).stall(2000));
    testnet::Socket client = testnet::connectTo("127.0.0.1", 80);
    ASSERT_NE(client, testnet::kNoSocket);
    char buffer[16];
    std::memset(buffer, 'G', sizeof buffer);
    // Gives the bytes time to arrive, so that the first read can return the full 10.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ws->readfromsocket(static_cast<int>(client), buffer, 10), 10);
    EXPECT_EQ(std::string(buffer, 16), std::string(10, 'd') + std::string(6, 'G'));
    // Asking for nothing is an error even though 2990 bytes are still waiting.
    EXPECT_EQ(ws->readfromsocket(static_cast<int>(client), buffer, 0), -1);
    std::vector<char> large(4000);
    int received = ws->readfromsocket(static_cast<int>(client), large.data(), static_cast<int>(large.size()));
    EXPECT_GT(received, 0);
    // With 2990 bytes left and room for 4000, the limit of 1499 comes from the function itself and
    // not from the buffer.
    EXPECT_LE(received, 1499);
    testnet::closeSocket(client);
}

TEST_F(WebSocketExec, SendToAResetPeerFailsWithoutRaisingSigpipe) {
    auto s = server("127.0.0.1");
    s->serve(Script().withoutReading().reset());
    testnet::Socket client = testnet::connectTo("127.0.0.1", 80);
    ASSERT_NE(client, testnet::kNoSocket);
    // The server has to accept the connection before it can reset it, so the wait comes first and
    // the pause then covers the way of the reset.
    ASSERT_TRUE(s->waitForConnections(1, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reset has arrived
    // The first send reports the reset, later ones the broken pipe (SIGPIPE unless suppressed).
    for (int i = 0; i < 3; ++i) EXPECT_LT(platformSend(static_cast<PlatformSocket>(client), "x", 1), 0) << i;
    testnet::closeSocket(client);
}

// Nothing to read, data and a closed connection give three different answers: PLATFORM_TIMED_OUT,
// the number of bytes, and 0.
TEST_F(WebSocketExec, ReceiveIfReadyTakesWhatIsThereWithoutWaiting) {
    auto s = server("127.0.0.1");
    s->serve(Script().withoutReading().pause(300).send("abc"));
    testnet::Socket client = testnet::connectTo("127.0.0.1", 80);
    ASSERT_NE(client, testnet::kNoSocket);
    PlatformSocket socket = static_cast<PlatformSocket>(client);
    char buffer[16];
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(platformReceiveIfReady(socket, buffer, sizeof buffer), PLATFORM_TIMED_OUT);
    // The data comes after 300 ms, so a call that waited for it would exceed this bound.
    EXPECT_LT(millisecondsSince(started), 250) << "waited for the bytes";
#ifndef _WIN32  // Windows always answers "nothing yet"
    ASSERT_EQ(platformWaitReadable(socket, 3000), PLATFORM_OK);
    EXPECT_EQ(platformReceiveIfReady(socket, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    // A close also makes the socket readable, so this wait succeeds without new data and the read
    // that follows returns 0.
    ASSERT_EQ(platformWaitReadable(socket, 3000), PLATFORM_OK);
    EXPECT_EQ(platformReceiveIfReady(socket, buffer, sizeof buffer), 0) << "the server's close";
#endif
    testnet::closeSocket(client);
}
