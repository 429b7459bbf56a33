// The HTTP client's steps that need no socket: the record's defaults, URL splitting, the
// request text, finding and parsing the response head, and the receive loop fed by a reader.
#include "CCookieManager.h"
#include "CWebSocket.h"
#include "Platform.h"
#include "helpers.h"
#include "support/temp_file.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// A record on the heap: it is large (the form data alone is 8 KiB).
std::unique_ptr<CWebSocket> newRecord() { return std::unique_ptr<CWebSocket>(new CWebSocket()); }

// Copies the text together with its terminator, so a field of 2049 bytes takes at most 2048
// characters. A fatal assertion ends just this helper: on a text that is too long the field keeps
// its old content and the calling test goes on with a failure recorded.
void setText(char* field, size_t size, const std::string& text) {
    ASSERT_LT(text.size(), size);
    std::memcpy(field, text.c_str(), text.size() + 1);
}
// The size comes from sizeof, so the argument must be the array member itself. A pointer to it
// would yield the size of a pointer and refuse nearly every text.
#define SET_FIELD(field, text) setText(field, sizeof field, text)

}  // namespace

TEST(WebSocketRecord, ConstructionSetsTheDefaults) {
    // Built over dirty memory, so that a field the constructor leaves alone shows.
    alignas(CWebSocket) static unsigned char storage[sizeof(CWebSocket)];
    // A byte other than zero is needed here: over zeroed memory, a null pointer or an empty field
    // the constructor had forgotten would look initialised.
    std::memset(storage, 0xA5, sizeof storage);
    CWebSocket* ws = new (storage) CWebSocket();
    // Placement new has no matching delete, so the destructor has to be called by hand. Doing it
    // from a local object runs it on every way out of the test, while the static storage itself is
    // not freed.
    struct Destroy {
        CWebSocket* record;
        ~Destroy() { record->~CWebSocket(); }
    } destroy = {ws};
    EXPECT_TRUE(ws->keepBody);
    EXPECT_TRUE(ws->followRedirects);
    EXPECT_FALSE(ws->useCookies);
    EXPECT_EQ(ws->timeout, 10000);
    EXPECT_EQ(ws->body, nullptr);
    EXPECT_EQ(ws->cookieJar, nullptr);
    EXPECT_EQ(ws->transferStatus, 0);
    EXPECT_EQ(ws->timeBudget, 0);
    EXPECT_EQ(ws->maxBodySize, 0);
    // Each array is paired with its full size because the check covers every byte, not just the
    // first one. A string comparison would stop at the first zero and miss 0xA5 bytes left behind
    // it.
    const std::pair<const char*, size_t> cleared[] = {{ws->url, sizeof ws->url},
                                                      {ws->postData, sizeof ws->postData},
                                                      {ws->userAgent, sizeof ws->userAgent},
                                                      {ws->referer, sizeof ws->referer},
                                                      {ws->finalUrl, sizeof ws->finalUrl},
                                                      {ws->acceptLanguage, sizeof ws->acceptLanguage},
                                                      {ws->outputPath, sizeof ws->outputPath},
                                                      {ws->bindAddress, sizeof ws->bindAddress}};
    for (const auto& field : cleared)
        EXPECT_EQ(std::string(field.first, field.second), std::string(field.second, '\0'));
}

// Pins the sizes that other code relies on when it copies between fields. A redirect target moves
// between location, url, finalUrl and referer, so these share one size, 2049 bytes for 2048
// characters and the terminator; shrinking one of them would make a target that fits here too long
// there.
TEST(WebSocketRecord, FieldSizesHoldEveryPartOfAUrl) {
    auto ws = newRecord();
    EXPECT_EQ(sizeof ws->url, 2049u);
    for (size_t size : {sizeof ws->finalUrl, sizeof ws->referer, sizeof HeaderInfo().location})
        EXPECT_EQ(size, sizeof ws->url);
    EXPECT_EQ(sizeof ws->path, 2048u);
    EXPECT_EQ(sizeof ws->directory, 2048u);
    for (size_t size : {sizeof ws->scheme, sizeof ws->host, sizeof ws->address}) EXPECT_EQ(size, 256u);
    EXPECT_EQ(sizeof ws->outputPath, 1024u);  // an absolute path in a deep game folder
    EXPECT_EQ(sizeof ws->postData, 8092u);
    EXPECT_EQ(sizeof ws->userAgent, 128u);
    EXPECT_EQ(sizeof ws->acceptLanguage, 6u);
    EXPECT_EQ(sizeof ws->bindAddress, 16u);
}

// The record owns what is put into body and cookieJar: body comes from new[], the jar from new,
// and cleanup releases both and sets the pointers to null. Argument 1 spares the jar so that
// cookies survive from one transfer to the next; 0 and the default release it too.
TEST(WebSocketRecord, CleanupReleasesBodyAndJarAndModeOneKeepsTheJar) {
    auto ws = newRecord();
    ws->body = new char[8];
    ws->cookieJar = new CCookieManager();
    // A stored cookie lets the test tell the kept jar from a fresh, empty one: the count must
    // still be 1 after cleanup(1).
    ws->cookieJar->CookieAdd("sid", "1");
    ws->cleanup(1);
    EXPECT_EQ(ws->body, nullptr);
    ASSERT_NE(ws->cookieJar, nullptr);
    EXPECT_EQ(ws->cookieJar->GetCookieCount(), 1u);

    ws->body = new char[8];
    ws->cleanup(0);
    EXPECT_EQ(ws->body, nullptr);
    EXPECT_EQ(ws->cookieJar, nullptr);

    ws->body = new char[8];
    ws->cookieJar = new CCookieManager();
    ws->cleanup();
    EXPECT_EQ(ws->body, nullptr);
    EXPECT_EQ(ws->cookieJar, nullptr);
    ws->cleanup();  // nothing left to release
}

// Walks the status values as a range, so it relies on the enumerators from TRANSFER_RECEIVE_FAILED
// to TRANSFER_HEAD_TOO_LARGE being consecutive. A new status placed between them without a text of
// its own fails here with its number.
TEST(WebSocketStatus, NewStatusesHaveDistinctConsoleLines) {
    std::set<std::string> seen;
    for (int status = TRANSFER_RECEIVE_FAILED; status <= TRANSFER_HEAD_TOO_LARGE; ++status) {
        const char* text = transferStatusText(status);
        // Must be fatal: the next statement builds a std::string from the pointer, which is
        // undefined for null.
        ASSERT_NE(text, nullptr) << status;
        std::string line(text);
        EXPECT_GT(line.size(), 1u);
        EXPECT_EQ(line.back(), '\n') << status;
        EXPECT_EQ(line.find('%'), std::string::npos) << "printed as a format";
        seen.insert(line);
    }
    // A set drops duplicates, so its size equals the number of statuses in the inclusive range,
    // last minus first plus one, just when no two share a line.
    EXPECT_EQ(seen.size(), static_cast<size_t>(TRANSFER_HEAD_TOO_LARGE - TRANSFER_RECEIVE_FAILED + 1));
    EXPECT_STREQ(transferStatusText(TRANSFER_RECEIVE_FAILED), "Failed to receive\n");
#ifdef ZUB_TLS
    EXPECT_STREQ(transferStatusText(TRANSFER_SCHEME_UNSUPPORTED),
                 "Failed to build request: only http:// and https:// URLs are supported\n");
#else
    EXPECT_STREQ(transferStatusText(TRANSFER_SCHEME_UNSUPPORTED),
                 "Failed to build request: only http:// URLs are supported\n");
#endif
    EXPECT_STREQ(transferStatusText(TRANSFER_HEAD_TOO_LARGE), "Failed to receive: response head too large\n");
#ifdef ZUB_TLS
    // The https statuses have lines of their own, none shared with another status.
    for (int status = TRANSFER_TLS_HANDSHAKE_FAILED; status <= TRANSFER_TLS_SETUP_FAILED; ++status) {
        const char* text = transferStatusText(status);
        ASSERT_NE(text, nullptr) << status;
        EXPECT_EQ(std::string(text).back(), '\n') << status;
        // insert reports false in second if the text is already present. As seen still holds the
        // lines of the loop above, this catches a text shared with an earlier status as well as
        // one shared within this range.
        EXPECT_TRUE(seen.insert(text).second) << status;
    }
    // Values that have no line here yield null, not an empty or generic text, so whoever prints
    // the result has to test it first. The list takes values on both sides of the ranges checked
    // above.
    for (int status : {-1, 0, 1, 2, 3, 4, 5, 6, 25}) EXPECT_EQ(transferStatusText(status), nullptr) << status;
#else
    for (int status : {-1, 0, 1, 2, 3, 4, 5, 6, 17}) EXPECT_EQ(transferStatusText(status), nullptr) << status;
#endif
}

// --- SplitUrl and GetPath ---

struct UrlSplitCase {
    // The expected parts follow from where the scan stops. The scheme is the text before the first
    // colon, or the whole URL if there is none. The rest begins behind the second slash found
    // after that colon, or is the whole URL if there are not two. The host runs to the next slash
    // and the path from there on, "/" if nothing is left.
    const char* url;
    const char* scheme;
    const char* host;
    const char* path;
};

class WebSocketSplitUrlTable : public ::testing::TestWithParam<UrlSplitCase> {};

// Two rows show how literal the scan is. In "http:/a/b" the second slash after the colon stands
// before b, so the host is "b" and the path "/". In "a:b:c//d/e" the scheme ends at the first
// colon, the slashes count further on, and "d" becomes the host.
TEST_P(WebSocketSplitUrlTable, SplitsIntoSchemeHostAndPath) {
    const UrlSplitCase& row = GetParam();
    // 256 bytes is the size of the record's scheme and host fields; the path buffer is kept to the
    // same size here because the rows are short.
    char scheme[256], host[256], path[256];
    CWebSocket::SplitUrl(row.url, scheme, host, path);
    EXPECT_STREQ(scheme, row.scheme);
    EXPECT_STREQ(host, row.host);
    EXPECT_STREQ(path, row.path);
}

INSTANTIATE_TEST_SUITE_P(AsDescribed, WebSocketSplitUrlTable,
                         ::testing::Values(UrlSplitCase{"http://server/dir/file.so", "http", "server", "/dir/file.so"},
                                           UrlSplitCase{"http://server", "http", "server", "/"},
                                           UrlSplitCase{"http://server/", "http", "server", "/"},
                                           UrlSplitCase{"HTTPS://server/a?b=1&c=/d", "HTTPS", "server", "/a?b=1&c=/d"},
                                           UrlSplitCase{"http://server:81/x", "http", "server:81", "/x"},
                                           UrlSplitCase{"server/a/b", "server/a/b", "server", "/a/b"},
                                           UrlSplitCase{"http:/a/b", "http", "b", "/"},
                                           UrlSplitCase{"mailto:x", "mailto", "mailto:x", "/"},
                                           UrlSplitCase{"http://server//x//", "http", "server", "//x//"}));

// A scan that ends after a colon and one slash takes the whole URL as the rest.
INSTANTIATE_TEST_SUITE_P(OpenCases, WebSocketSplitUrlTable,
                         ::testing::Values(UrlSplitCase{"server:81/x", "server", "server:81", "/x"},
                                           UrlSplitCase{"http:/x", "http", "http:", "/x"},
                                           UrlSplitCase{"", "", "", "/"}, UrlSplitCase{"http://", "http", "", "/"},
                                           UrlSplitCase{"a:b:c//d/e", "a", "d", "/e"}));

TEST(WebSocketSplitUrl, UrlOfMaximalLengthSplitsWithLongParts) {
    const std::string host(200, 'h');
    const std::string path = "/" + std::string(255 - 7 - 200 - 1, 'p');
    const std::string url = "http://" + host + path;
    ASSERT_EQ(url.size(), 255u);
    auto ws = newRecord();
    SET_FIELD(ws->url, url);
    CWebSocket::SplitUrl(ws->url, ws->scheme, ws->host, ws->path);
    // Has to follow SplitUrl, since it derives the directory from the path that call has just
    // written. The path's sole slash is its first character, so the directory is "/".
    CWebSocket::GetPath(ws->path, ws->directory);
    EXPECT_STREQ(ws->scheme, "http");
    EXPECT_EQ(std::string(ws->host), host);
    EXPECT_EQ(std::string(ws->path), path);
    EXPECT_STREQ(ws->directory, "/");

    // The whole URL as scheme or host still fits.
    const std::string bare(255, 'x');
    // Without a colon the whole text counts as scheme and, without a slash, also as host. 255
    // characters and the terminator fill both 256-byte fields to the last byte.
    CWebSocket::SplitUrl(bare.c_str(), ws->scheme, ws->host, ws->path);
    EXPECT_EQ(std::string(ws->scheme), bare);
    EXPECT_EQ(std::string(ws->host), bare);
    EXPECT_STREQ(ws->path, "/");
}

TEST(WebSocketSplitUrl, UrlLongerThanThePartsIsRefusedWithoutWritingPastThem) {
    // Both members are char arrays, so the guard lies directly behind the part with no padding,
    // and a write of even one byte too many changes it.
    struct Guarded {
        char part[256];
        char guard[16];
    } scheme, host, path;
    for (Guarded* g : {&scheme, &host, &path}) std::memset(g->guard, 'G', sizeof g->guard);
    const std::string url = "http://" + std::string(300, 'h') + "/" + std::string(300, 'p');
    CWebSocket::SplitUrl(url.c_str(), scheme.part, host.part, path.part);
    // A refused URL still leaves usable strings: empty scheme and host and the path "/". Callers
    // that ignore the result therefore read terminated text and not the previous URL's parts.
    EXPECT_STREQ(scheme.part, "");
    EXPECT_STREQ(host.part, "");
    EXPECT_STREQ(path.part, "/");
    for (Guarded* g : {&scheme, &host, &path}) EXPECT_EQ(std::string(g->guard, sizeof g->guard), std::string(16, 'G'));

    char small[3][8];
    EXPECT_FALSE(CWebSocket::SplitUrl("http://server/x", small[0], small[1], small[2], sizeof small[0]));
    EXPECT_TRUE(CWebSocket::SplitUrl("a://b/c", small[0], small[1], small[2], sizeof small[0]));
    EXPECT_STREQ(small[1], "b");
    EXPECT_STREQ(small[2], "/c");
}

// Covers the form with a size for each part, where a part is measured against its own buffer and
// not against the length of the whole URL. The first row's URL is 2055 characters long and still
// splits, because its path of 2047 fits the path buffer with its terminator.
TEST(WebSocketSplitUrl, RecordFieldsTakeEveryPartThatFitsTheirOwnSize) {
    const std::string longPath = "/" + std::string(2046, 'p');  // the most path holds
    const std::string host255(255, 'h');
    // The accepted rows fill the path or the host to its last character. The next ones add a
    // single character to the path, the host or the scheme and must be refused with the same empty
    // parts as in the other form.
    const struct Row {
        std::string url;
        bool split;
        std::string scheme, host, path;
    } rows[] = {
        {"http://h" + longPath, true, "http", "h", longPath},
        {"http://" + host255 + "/x?q=/y", true, "http", host255, "/x?q=/y"},
        {"http://h" + longPath + "p", false, "", "", "/"},
        {"http://" + host255 + "h/x", false, "", "", "/"},
        {std::string(256, 's') + "://h/x", false, "", "", "/"},
        {"server/" + std::string(300, 'p'), false, "", "", "/"},  // without a scheme the whole URL is the scheme part
    };
    for (const Row& row : rows) {
        struct Guarded {
            char part[CWebSocket::kPathFieldSize];
            char guard[16];
        } parts[3];
        // Fills the whole struct, not just the guard. Scheme and host are told they have 256 bytes
        // of a larger array, so the bytes behind the 256th serve as their guard.
        for (Guarded& g : parts) std::memset(&g, 'G', sizeof g);
        bool split = CWebSocket::SplitUrl(row.url.c_str(), parts[0].part, 256, parts[1].part, 256, parts[2].part,
                                          sizeof parts[2].part);
        EXPECT_EQ(split, row.split) << row.url;
        EXPECT_EQ(parts[0].part, row.scheme) << row.url;
        EXPECT_EQ(parts[1].part, row.host) << row.url;
        EXPECT_EQ(parts[2].part, row.path) << row.url;
        // Looks at bytes 256 to 271 of the scheme and host buffers, the first ones past the size
        // passed in; they must still hold the fill. The path uses its whole array, so its guard is
        // the separate member checked next.
        for (int i : {0, 1}) EXPECT_EQ(std::string(parts[i].part + 256, 16), std::string(16, 'G')) << row.url;
        EXPECT_EQ(std::string(parts[2].guard, 16), std::string(16, 'G')) << row.url;
    }
}

struct DirectoryCase {
    const char* path;
    const char* directory;
};

class WebSocketGetPathTable : public ::testing::TestWithParam<DirectoryCase> {};

// The slash itself is kept, so that a relative name can be appended directly. A query gets no
// special treatment: "/a?b=c/d" gives "/a?b=c/" because the last slash lies inside it. Text
// without a slash gives "/".
TEST_P(WebSocketGetPathTable, KeepsThePathUpToItsLastSlash) {
    char directory[256];
    CWebSocket::GetPath(GetParam().path, directory);
    EXPECT_STREQ(directory, GetParam().directory);
}

INSTANTIATE_TEST_SUITE_P(AsDescribed, WebSocketGetPathTable,
                         ::testing::Values(DirectoryCase{"/dir/file.so", "/dir/"}, DirectoryCase{"/", "/"},
                                           DirectoryCase{"/file.so", "/"}, DirectoryCase{"/a?b=c/d", "/a?b=c/"},
                                           DirectoryCase{"/a/b/", "/a/b/"}, DirectoryCase{"noslash", "/"}));

// The directory of "/abcdefgh/i" would be "/abcdefgh/", 10 characters for an 8-byte buffer. The
// call reports false and writes "/" instead of a cut-off directory, which would name a different
// place on the server.
TEST(WebSocketGetPath, PathLongerThanTheDirectoryGivesRoot) {
    char directory[8];
    EXPECT_FALSE(CWebSocket::GetPath("/abcdefgh/i", directory, sizeof directory));
    EXPECT_STREQ(directory, "/");
    EXPECT_TRUE(CWebSocket::GetPath("/ab/c", directory, sizeof directory));
    EXPECT_STREQ(directory, "/ab/");
}

// --- Finding the head, dotted addresses ---

TEST(WebSocketFindHeadEnd, FindsTheFirstBlankLineInBytesAndLength) {
    // The number is the index of the first CR of the blank line, which is also the length of the
    // head without it; the body starts four bytes later. "HTTP/1.0 200 OK" has 15 characters,
    // hence 15. No match is -1, so 0 stays a real position.
    const std::pair<std::string, int> rows[] = {
        {"", -1},
        {"\r\n\r", -1},
        {"\r\n\r\n", 0},
        {"\r\n\r\n\r\n", 0},
        {"a\r\n\r\n", 1},
        {"a\r\n\r", -1},
        {"a\n\n\r\n", -1},
        {"HTTP/1.0 200 OK\r\n\r\nx\r\n\r\n", 15},
        {std::string("a\0b\r\n\r\n", 7), 3},  // a zero byte does not end the search
    };
    for (const auto& row : rows)
        EXPECT_EQ(CWebSocket::FindHeadEnd(row.first.data(), row.first.size()), row.second) << row.first;
    // Four of the five bytes are passed, which leaves CR LF CR without the final LF. The receive
    // buffer may hold old bytes behind the received ones, so a match reaching past the length must
    // not count.
    EXPECT_EQ(CWebSocket::FindHeadEnd("a\r\n\r\n", 4), -1) << "length bounds the search";
}

TEST(WebSocketDottedIPv4, AcceptsOnlyFourDecimalNumbers) {
    for (const char* good : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.20.30.40", "127.0.0.5"})
        EXPECT_TRUE(CWebSocket::IsDottedIPv4(good)) << good;
    for (const char* bad :
         {"", "127.1", "127", "127.0.0.1.", "127.0.0.256", "01.0.0.1", "127.0.0.01", " 1.2.3.4", "1.2.3.4 ", "a.b.c.d",
          "0x7f.0.0.1", "1..2.3", "1.2.3.4.5", "1234.0.0.1", "localhost", "-1.0.0.0"})
        EXPECT_FALSE(CWebSocket::IsDottedIPv4(bad)) << bad;
}

// --- The request text ---

class WebSocketRequestText : public ::testing::Test {
protected:
    // BuildRequestText works from the split parts, so the URL has to be split before a test builds
    // anything. Tests that want other parts either split again or overwrite the fields.
    void SetUp() override {
        ws = newRecord();
        SET_FIELD(ws->url, "http://server/dir/file.so");
        CWebSocket::SplitUrl(ws->url, ws->scheme, ws->host, ws->path);
    }
    // Several tests put a jar made with new into the record; cleanup releases it along with
    // whatever else the record holds.
    void TearDown() override { ws->cleanup(); }
    std::string build() {
        // Filled with a letter, so the buffer has no terminator of its own. Reading it as a string
        // is valid because the builder terminates its output, also when it refuses and leaves an
        // empty text.
        std::vector<char> request(CWebSocket::kRequestTextSize, 'R');
        built = ws->BuildRequestText(request.data(), request.size());
        return std::string(request.data());
    }
    std::unique_ptr<CWebSocket> ws;
    // Holds the result of the latest build() and is meaningless before the first one, so a test
    // has to call build() before it looks here.
    bool built = false;
};

TEST_F(WebSocketRequestText, GetAsDescribed) {
    EXPECT_EQ(build(), "GET /dir/file.so HTTP/1.0\r\nHost: server\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(built);
}

// Form data in postData is what turns the request into a POST. The length counts the data alone,
// "a=1&b=2" being 7 bytes, and nothing follows the data. The Connection line belongs to the GET
// form and is absent here.
TEST_F(WebSocketRequestText, FormPostAsDescribed) {
    SET_FIELD(ws->postData, "a=1&b=2");
    EXPECT_EQ(build(),
              "POST /dir/file.so HTTP/1.0\r\nHost: server\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-length: 7\r\n\r\na=1&b=2");
}

TEST_F(WebSocketRequestText, OptionalLinesInOrderWithTheJarsCookies) {
    SET_FIELD(ws->referer, "http://old/x");
    SET_FIELD(ws->userAgent, "ZUB/1.2");
    SET_FIELD(ws->acceptLanguage, "en-US");
    ws->cookieJar = new CCookieManager();
    ws->cookieJar->CookieAdd("a", "1");
    ws->cookieJar->CookieAdd("b", "2");
    ws->useCookies = false;  // the jar's cookies go out regardless
    EXPECT_EQ(build(),
              "GET /dir/file.so HTTP/1.0\r\nHost: server\r\nReferer: http://old/x\r\n"
              "User-Agent: ZUB/1.2\r\nAccept-Language: en-US\r\nCookie: a=1; b=2\r\n"
              "Connection: close\r\n\r\n");
    // The percent signs have to go out as they are: were the form data ever used as a format
    // string, %s and %d would read arguments that do not exist. The length is 6, one for each
    // character. The cookies appear again, so building a request leaves the jar unchanged.
    SET_FIELD(ws->postData, "q=%s%d");
    EXPECT_EQ(build(),
              "POST /dir/file.so HTTP/1.0\r\nHost: server\r\nReferer: http://old/x\r\n"
              "User-Agent: ZUB/1.2\r\nAccept-Language: en-US\r\nCookie: a=1; b=2\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-length: 6\r\n\r\nq=%s%d");
}

// Every text field is filled to its size less the terminator, and ten cookies with values of 500
// bytes are added. The result is 17772 bytes long, so kRequestTextSize has to stay above that;
// enlarging a field or this jar means checking the sum again.
TEST_F(WebSocketRequestText, LargestInputsFitByteForByte) {
    const std::string host(255, 'h'), path = "/" + std::string(2046, 'p'), referer(2048, 'r'), agent(127, 'u');
    const std::string form(8091, 'f');
    SET_FIELD(ws->host, host);
    SET_FIELD(ws->path, path);
    SET_FIELD(ws->referer, referer);
    SET_FIELD(ws->userAgent, agent);
    SET_FIELD(ws->acceptLanguage, "de-CH");
    SET_FIELD(ws->postData, form);
    ws->cookieJar = new CCookieManager();
    std::string cookies = "Cookie:";
    for (int i = 0; i < 10; ++i) {
        std::string name = "n" + std::to_string(i), value(500, 'v');
        ws->cookieJar->CookieAdd(name.c_str(), value.c_str());
        // Cookies are separated by "; ", with no semicolon behind the last one. The space is put
        // in front of each name, which also supplies the one after "Cookie:".
        cookies += " " + name + "=" + value + (i < 9 ? ";" : "");
    }
    std::string expected = "POST " + path + " HTTP/1.0\r\nHost: " + host + "\r\nReferer: " + referer +
                           "\r\nUser-Agent: " + agent + "\r\nAccept-Language: de-CH\r\n" + cookies +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-length: 8091\r\n\r\n" + form;
    EXPECT_EQ(build(), expected);
    EXPECT_TRUE(built);
}

TEST_F(WebSocketRequestText, TextThatDoesNotFitIsRefusedAndLeftEmpty) {
    ws->cookieJar = new CCookieManager();
    // One cookie more than the buffer size divided by 500, each with a 500-byte value: the values
    // alone exceed the buffer, whatever kRequestTextSize is set to.
    for (size_t i = 0; i <= CWebSocket::kRequestTextSize / 500; ++i)
        ws->cookieJar->CookieAdd(("n" + std::to_string(i)).c_str(), std::string(500, 'v').c_str());
    EXPECT_EQ(build(), "");
    EXPECT_FALSE(built);

    // Drops the oversized jar, so that the next refusal can be due to nothing but the small
    // buffer. The request line by itself takes 27 of its 32 bytes and the Host line no longer
    // fits.
    ws->cleanup();
    std::vector<char> small(32, 'R');
    // One byte behind the 32 that the builder is told about. It must keep its value, while the
    // first byte becomes a terminator so that the refused text reads as empty.
    small.push_back('G');
    EXPECT_FALSE(ws->BuildRequestText(small.data(), 32));
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small[32], 'G');
}

// Fills all 128 bytes and leaves no terminator. The builder has to look for the end within the
// field's size; an unbounded strlen would run on into the neighbouring members and send their
// content to the server.
TEST_F(WebSocketRequestText, UnterminatedInputIsRefused) {
    std::memset(ws->userAgent, 'u', sizeof ws->userAgent);
    EXPECT_EQ(build(), "");
    EXPECT_FALSE(built);
}

TEST_F(WebSocketRequestText, LineBreaksFromTheCallerAreRefused) {
    // Each would end its line early and start one of the caller's choosing.
    for (const char* url : {"http://h/a\r\nX-Injected: 1", "http://h/a\nb", "http://h\r/a", "http://h/a\rb"}) {
        // The bad bytes pass through SplitUrl into the host or the path, so the refusal has to
        // come from the builder. The third URL carries its CR in the host and the others have
        // theirs in the path, which covers both places a part is written.
        SET_FIELD(ws->url, url);
        CWebSocket::SplitUrl(ws->url, ws->scheme, ws->host, ws->path);
        EXPECT_EQ(build(), "") << url;
        EXPECT_FALSE(built) << url;
    }
    // Replaces the bad host and path, but ws->url still holds the last bad URL. The final build
    // succeeds all the same, which shows that the request is made from the parts and not from url.
    CWebSocket::SplitUrl("http://server/x", ws->scheme, ws->host, ws->path);
    for (char* field : {ws->referer, ws->userAgent, ws->acceptLanguage}) {
        // Four bytes with the terminator, small enough for acceptLanguage, the shortest of the
        // three fields at 6 bytes. Each field is emptied again after its turn, otherwise the next
        // round would be refused for the earlier field's sake.
        std::strcpy(field, "a\nb");
        EXPECT_EQ(build(), "");
        EXPECT_FALSE(built);
        field[0] = '\0';
    }
    // The order matters: && evaluates build() first, so built is the result of this call and not
    // of the refused one before it.
    EXPECT_TRUE(!build().empty() && built);
}

// --- parse_headers ---

struct ResponseHeadCase {
    // One response head and what parse_headers must make of it. The second flag says whether the
    // head came over https, which decides the scheme given to a relative target. A location that
    // was refused, absent or not wanted is expected as an empty string.
    const char* head;
    bool followRedirects;
    bool https;
    int statusCode;
    const char* location;
    int contentLength;
    bool locationTooLong;
};

// Google Test finds this overload by the argument's type. Without it a failing row would be shown
// as raw bytes of the struct, mostly pointer values; PrintToString also shows CR and LF as
// escapes, the very characters many rows differ in.
void PrintTo(const ResponseHeadCase& row, std::ostream* out) {
    *out << '"' << ::testing::PrintToString(std::string(row.head)) << '"';
}

class WebSocketParseHeadersTable : public ::testing::TestWithParam<ResponseHeadCase> {};

TEST_P(WebSocketParseHeadersTable, ReadsStatusLocationAndLength) {
    const ResponseHeadCase& row = GetParam();
    auto ws = newRecord();
    SET_FIELD(ws->host, "server");
    SET_FIELD(ws->directory, "/a/");
    ws->followRedirects = row.followRedirects;
    HeaderInfo info = ws->parse_headers(row.head, row.https);
    EXPECT_EQ(info.statusCode, row.statusCode);
    EXPECT_STREQ(info.location, row.location);
    EXPECT_EQ(info.contentLength, row.contentLength);
    EXPECT_EQ(info.locationTooLong, row.locationTooLong);
    // Checks that everything from the terminator to the end of the array is zero. A longer earlier
    // target that a later Location line replaced would otherwise leave its tail behind, unnoticed
    // by the string comparison above.
    EXPECT_EQ(
        std::string(info.location + std::strlen(info.location), sizeof info.location - std::strlen(info.location)),
        std::string(sizeof info.location - std::strlen(info.location), '\0'));
    // Cookies are off by default, and no jar may be created while they are.
    EXPECT_EQ(ws->cookieJar, nullptr);
}

// These rows fix how lenient the parser is. Header names match in any letter case, but "HTTP/"
// must be in capitals or the status stays 0. A later status or Location line replaces an earlier
// one, so 100 followed by 201 gives 201. Numbers are read up to the first other character, so
// "+12x" gives 12.
INSTANTIATE_TEST_SUITE_P(
    AsDescribed, WebSocketParseHeadersTable,
    ::testing::Values(
        ResponseHeadCase{"HTTP/1.0 200 OK\r\nContent-Length: 42\r\n\r\n", true, false, 200, "", 42, false},
        ResponseHeadCase{"HTTP/1.1 404 Not Found\r\n\r\n", true, false, 404, "", 0, false},
        ResponseHeadCase{"http/1.0 200 OK\r\n\r\n", true, false, 0, "", 0, false},
        ResponseHeadCase{"HTTP/1.0 2\r\n\r\n", true, false, 2, "", 0, false},
        ResponseHeadCase{"HTTP/1.0 20\r\n\r\n", true, false, 20, "", 0, false},
        ResponseHeadCase{"HTTP/1.0\r\n\r\n", true, false, 0, "", 0, false},
        ResponseHeadCase{"HTTP/1.0 abc\r\n\r\n", true, false, 0, "", 0, false},
        ResponseHeadCase{"HTTP/1.1 100 Continue\r\nHTTP/1.1 201 Created\r\n\r\n", true, false, 201, "", 0, false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation: http://other/x\r\n\r\n", true, false, 302, "http://other/x",
                         0, false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLOCATION: HTTPS://other/\r\n\r\n", true, false, 302, "HTTPS://other/",
                         0, false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation: page.html\r\n\r\n", true, false, 302,
                         "http://server/a/page.html", 0, false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation: page.html\r\n\r\n", true, true, 302,
                         "https://server/a/page.html", 0, false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n", true, false, 302, "http://server/b", 0, false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation: \r\n\r\n", true, false, 302, "http://server/a/", 0, false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation:x\r\n\r\n", true, false, 302, "http://server/a/x", 0, false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation:  two\r\n\r\n", true, false, 302, "http://server/a/two", 0,
                         false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation: http://other/x\r\n\r\n", false, false, 302, "", 0, false},
        ResponseHeadCase{"HTTP/1.0 302\r\nLocation: http://one/\r\nLocation: http://two/\r\n\r\n", true, false, 302,
                         "http://two/", 0, false},
        ResponseHeadCase{"HTTP/1.0 200 OK\r\nContent-Length:42\r\n\r\n", true, false, 200, "", 42, false},
        ResponseHeadCase{"HTTP/1.0 200 OK\r\ncontent-length: 7\r\n\r\n", true, false, 200, "", 7, false},
        ResponseHeadCase{"HTTP/1.0 200 OK\r\nContent-Length:\r\n\r\n", true, false, 200, "", 0, false},
        ResponseHeadCase{"HTTP/1.0 200 OK\r\nContent-Length:  +12x\r\n\r\n", true, false, 200, "", 12, false},
        ResponseHeadCase{"HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n", true, false, 200, "", -5, false},
        // Only CR LF ends a line; text behind the last one is not read.
        ResponseHeadCase{"HTTP/1.0 200 OK\nContent-Length: 5\n\r\n\r\n", true, false, 200, "", 0, false},
        ResponseHeadCase{"HTTP/1.0 200 OK\r\nContent-Length: 5", true, false, 200, "", 0, false},
        ResponseHeadCase{"HTTP/1.0 200 OK\r\r\nContent-Length: 3\r\n\r\n", true, false, 200, "", 3, false}));

// The first row has a length that does not fit an int. It has to end at INT_MAX; wrapping could
// produce a small or negative number, and a short body would then pass as complete.
INSTANTIATE_TEST_SUITE_P(
    SoundBehaviour, WebSocketParseHeadersTable,
    ::testing::Values(
        ResponseHeadCase{"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999\r\n\r\n", true, false, 200, "", INT_MAX,
                         false},
        // A target with a stray CR or LF would split the next request: not followed, and it
        // replaces an earlier target like any later Location line.
        ResponseHeadCase{"HTTP/1.0 302\r\nLocation: http://other/x\rX-Evil: 1\r\n\r\n", true, false, 302, "", 0, false},
        ResponseHeadCase{"HTTP/1.0 302\r\nLocation: http://other/x\nX-Evil: 1\r\n\r\n", true, false, 302, "", 0, false},
        ResponseHeadCase{"HTTP/1.0 302\r\nLocation: http://one/\r\nLocation: /x\ny\r\n\r\n", true, false, 302, "", 0,
                         false}));

// Optional white space before each value the client reads, and Location as a reference resolved
// against http://server/a/ (https://server/a/ with the https flag).
INSTANTIATE_TEST_SUITE_P(
    StandardForms, WebSocketParseHeadersTable,
    ::testing::Values(
        ResponseHeadCase{"HTTP/1.0 200 OK\r\nContent-Length:\t42\r\n\r\n", true, false, 200, "", 42, false},
        ResponseHeadCase{"HTTP/1.0 200 OK\r\nContent-Length: \t \t42\r\n\r\n", true, false, 200, "", 42, false},
        ResponseHeadCase{"HTTP/1.0 200 OK\r\nContent-Length:5\r\n\r\n", true, false, 200, "", 5, false},
        ResponseHeadCase{"HTTP/1.0 200 OK\r\ncOnTeNt-LeNgTh:\t\t7\r\n\r\n", true, false, 200, "", 7, false},
        ResponseHeadCase{"HTTP/1.0 200 OK\r\nContent-Length:\t\r\n\r\n", true, false, 200, "", 0, false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation:/b\r\n\r\n", true, false, 302, "http://server/b", 0, false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nlocation:\t \tpage.html\r\n\r\n", true, false, 302,
                         "http://server/a/page.html", 0, false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation:\t\r\n\r\n", true, false, 302, "http://server/a/", 0, false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation: /b?q=/c\r\n\r\n", true, false, 302, "http://server/b?q=/c", 0,
                         false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n", true, true, 302, "https://server/b", 0, false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation: //other:81/x\r\n\r\n", true, false, 302, "http://other:81/x",
                         0, false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation://other/x\r\n\r\n", true, true, 302, "https://other/x", 0,
                         false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation:\tftp://files/x\r\n\r\n", true, false, 302, "ftp://files/x", 0,
                         false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation: mailto:x\r\n\r\n", true, false, 302, "mailto:x", 0, false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation: a+b-c.9:rest\r\n\r\n", true, false, 302, "a+b-c.9:rest", 0,
                         false},
        // Not schemes: a digit first, or a '/' before the colon.
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation: 127.0.0.2:8080/x\r\n\r\n", true, false, 302,
                         "http://server/a/127.0.0.2:8080/x", 0, false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation: b/c:d\r\n\r\n", true, false, 302, "http://server/a/b/c:d", 0,
                         false},
        ResponseHeadCase{"HTTP/1.0 302 Found\r\nLocation: ../up\r\n\r\n", true, false, 302, "http://server/a/../up", 0,
                         false}));

// The port is part of the host field, so it is carried over for "/b" and for "b". A target
// starting with "//" names its own host and takes nothing but the scheme from the current URL, so
// 8080 must not be appended to it.
TEST(WebSocketParseHeaders, RootedTargetsKeepTheHostsPort) {
    auto ws = newRecord();
    SET_FIELD(ws->host, "127.0.0.1:8080");
    SET_FIELD(ws->directory, "/a/");
    const std::pair<const char*, const char*> rows[] = {
        {"/b", "http://127.0.0.1:8080/b"},
        {"b", "http://127.0.0.1:8080/a/b"},
        {"//127.0.0.2/c", "http://127.0.0.2/c"},
    };
    for (const auto& row : rows) {
        std::string head = std::string("HTTP/1.0 302 Found\r\nLocation: ") + row.first + "\r\n\r\n";
        // The location is an array inside the returned object, which lives until the end of this
        // statement. Code that needs the target for longer has to keep the HeaderInfo, not a
        // pointer into it.
        EXPECT_STREQ(ws->parse_headers(head.c_str(), false).location, row.second) << row.first;
    }
}

TEST(WebSocketParseHeaders, TargetsUpToTheFieldSizeFitAndLongerOnesAreFlagged) {
    auto ws = newRecord();
    SET_FIELD(ws->host, std::string(200, 'h'));
    SET_FIELD(ws->directory, "/a/");
    // 2048 characters, one less than the field so that the terminator fits.
    const size_t most = sizeof HeaderInfo().location - 1;
    // "http://" + host + "/a/" is 210 characters.
    std::string fits = "HTTP/1.0 302\r\nLocation: " + std::string(most - 210, 'v') + "\r\n\r\n";
    HeaderInfo info = ws->parse_headers(fits.c_str(), false);
    EXPECT_EQ(std::strlen(info.location), most);
    EXPECT_FALSE(info.locationTooLong);
    // One letter more than the case above, which makes 2049 characters with the 210 of the prefix.
    // A target that does not fit is dropped as a whole and flagged, because a shortened URL would
    // fetch something else.
    std::string tooLong = "HTTP/1.0 302\r\nLocation: " + std::string(most - 209, 'v') + "\r\n\r\n";
    info = ws->parse_headers(tooLong.c_str(), false);
    EXPECT_STREQ(info.location, "");
    EXPECT_TRUE(info.locationTooLong);
    std::string absolute = "HTTP/1.0 302\r\nLocation: http://" + std::string(most - 7, 'x') + "\r\n\r\n";
    info = ws->parse_headers(absolute.c_str(), false);
    EXPECT_EQ(std::strlen(info.location), most);
    std::string hugeLine = "HTTP/1.0 302\r\nLocation: http://" + std::string(100000, 'x') + "\r\n\r\n";
    info = ws->parse_headers(hugeLine.c_str(), false);
    EXPECT_TRUE(info.locationTooLong);
    EXPECT_STREQ(info.location, "");
    // A later Location line replaces the one that did not fit.
    std::string thenShort = "HTTP/1.0 302\r\nLocation: " + std::string(most, 'v') + "\r\nLocation: /ok\r\n\r\n";
    // The flag describes the Location line that counts in the end. The short second target is
    // stored and the flag raised by the first one must be cleared again, otherwise a valid
    // redirect would be reported as too long.
    info = ws->parse_headers(thenShort.c_str(), false);
    EXPECT_FALSE(info.locationTooLong);
    EXPECT_EQ(std::string(info.location), "http://" + std::string(200, 'h') + "/ok");
}

// Each Location spelling as parse_headers resolves it against the URL just fetched, then whether
// exec may follow it: from https only to https, whatever the letter case or the form.
struct RedirectCase {
    const char* url;       // fetched, at host "server", directory "/a/"
    const char* location;  // the Location line's value
    const char* target;    // as resolved
    int status;
};

// Names the failing row by its URL and its Location value in place of a dump of pointers.
void PrintTo(const RedirectCase& row, std::ostream* out) { *out << row.url << " -> " << row.location; }

class WebSocketRedirectTable : public ::testing::TestWithParam<RedirectCase> {};

// Runs the two steps in the order a transfer needs them: first parse_headers resolves the target,
// then RedirectStatus judges the result. Judging the raw value would go wrong for "x" or
// "//other/x", which have no scheme of their own and become https by resolution.
TEST_P(WebSocketRedirectTable, FromHttpsOnlyToHttps) {
    const RedirectCase& row = GetParam();
    auto ws = newRecord();
    SET_FIELD(ws->host, "server");
    SET_FIELD(ws->directory, "/a/");
    // Eight characters are compared without regard to case, slashes included. "https:443/a/f"
    // therefore does not count as https, which is why the last row of the table may move on to
    // plain http.
    const bool https = stricmpn(row.url, "https://", 8) == 0;
    const std::string head = std::string("HTTP/1.0 302 Found\r\nLocation: ") + row.location + "\r\n\r\n";
    HeaderInfo info = ws->parse_headers(head.c_str(), https);
    EXPECT_STREQ(info.location, row.target);
    EXPECT_EQ(CWebSocket::RedirectStatus(row.url, info.location), row.status);
}

// The two results a row can expect. TRANSFER_OK means that the target may be followed, the other
// status is the reason recorded for refusing it.
const int kFollow = TRANSFER_OK;
const int kRefuse = TRANSFER_TLS_DOWNGRADE_REFUSED;

INSTANTIATE_TEST_SUITE_P(
    Spellings, WebSocketRedirectTable,
    ::testing::Values(
        // https in any letter case is https.
        RedirectCase{"https://server/a/f", "https://other/x", "https://other/x", kFollow},
        RedirectCase{"https://server/a/f", "HTTPS://other/x", "HTTPS://other/x", kFollow},
        RedirectCase{"https://server/a/f", "hTTps://other:8443/x", "hTTps://other:8443/x", kFollow},
        RedirectCase{"HTTPS://server/a/f", "https://other/x", "https://other/x", kFollow},
        // References keep the scheme of the URL they came with: https.
        RedirectCase{"https://server/a/f", "x", "https://server/a/x", kFollow},
        RedirectCase{"https://server/a/f", "/x", "https://server/x", kFollow},
        RedirectCase{"https://server/a/f", "//other/x", "https://other/x", kFollow},
        RedirectCase{"https://server/a/f", "//other:80/x", "https://other:80/x", kFollow},
        RedirectCase{"https://server/a/f", "127.0.0.2:80/x", "https://server/a/127.0.0.2:80/x", kFollow},
        // Everything else from https is refused.
        RedirectCase{"https://server/a/f", "http://other/x", "http://other/x", kRefuse},
        RedirectCase{"https://server/a/f", "HTTP://other/x", "HTTP://other/x", kRefuse},
        RedirectCase{"https://server/a/f", "hTtP://other/x", "hTtP://other/x", kRefuse},
        RedirectCase{"HtTpS://server/a/f", "http://other/x", "http://other/x", kRefuse},
        RedirectCase{"https://server/a/f", "updates.example.org:80/file", "updates.example.org:80/file", kRefuse},
        RedirectCase{"https://server/a/f", "other:443/x", "other:443/x", kRefuse},
        RedirectCase{"https://server/a/f", "https:443/x", "https:443/x", kRefuse},
        RedirectCase{"https://server/a/f", "https:/x", "https:/x", kRefuse},
        RedirectCase{"https://server/a/f", "https:", "https:", kRefuse},
        RedirectCase{"https://server/a/f", "httpsx://other/x", "httpsx://other/x", kRefuse},
        RedirectCase{"https://server/a/f", "ftp://other/x", "ftp://other/x", kRefuse},
        RedirectCase{"https://server/a/f", "mailto:x", "mailto:x", kRefuse},
        // From plain http anything may follow; exec then refuses what it cannot fetch.
        RedirectCase{"http://server/a/f", "https://other/x", "https://other/x", kFollow},
        RedirectCase{"http://server/a/f", "HTTP://other/x", "HTTP://other/x", kFollow},
        RedirectCase{"http://server/a/f", "updates.example.org:80/file", "updates.example.org:80/file", kFollow},
        RedirectCase{"http://server/a/f", "//other/x", "http://other/x", kFollow},
        RedirectCase{"https:443/a/f", "http://other/x", "http://other/x", kFollow}));

TEST(WebSocketParseHeaders, CookiesReachTheJarOnlyWhileUseCookies) {
    // The same head is parsed twice, with cookies off and then on. Off, it must not even create a
    // jar. The third cookie repeats the first one's name in another letter case.
    const char* head = "HTTP/1.0 200 OK\r\nSet-Cookie: a=1; path=/\r\nset-cookie: b=2; x\r\nSET-COOKIE: A=3; y\r\n\r\n";
    auto ws = newRecord();
    ws->parse_headers(head, false);
    EXPECT_EQ(ws->cookieJar, nullptr);

    ws->useCookies = true;
    HeaderInfo info = ws->parse_headers(head, false);
    EXPECT_EQ(info.statusCode, 200);
    ASSERT_NE(ws->cookieJar, nullptr);
    EXPECT_EQ(ws->cookieJar->GetCookieCount(), 2u);
    char line[64] = "";
    ws->cookieJar->BuildRequest(line, sizeof line);
    // Cookie names match in any letter case, so A=3 updates the existing a. The cookie keeps its
    // first spelling and its place in front of b, which is why the line reads a=3 and the count is
    // 2.
    EXPECT_STREQ(line, "Cookie: a=3; b=2\r\n");
    ws->cleanup();
}

TEST(WebSocketParseHeaders, CookieValueAfterAnyWhiteSpaceReachesTheJar) {
    for (const char* line : {"Set-Cookie:sid=1; path=/", "Set-Cookie:\tsid=1; path=/", "set-cookie:   sid=1; path=/",
                             "SET-COOKIE: \t \tsid=1; path=/", "Set-Cookie: sid=1; path=/"}) {
        // A new record for each spelling, so that a cookie stored by an earlier one cannot make a
        // later one pass.
        auto ws = newRecord();
        ws->useCookies = true;
        ws->parse_headers((std::string("HTTP/1.0 200 OK\r\n") + line + "\r\n\r\n").c_str(), false);
        ASSERT_NE(ws->cookieJar, nullptr) << line;
        char request[64] = "";
        ws->cookieJar->BuildRequest(request, sizeof request);
        EXPECT_STREQ(request, "Cookie: sid=1\r\n") << line;
        ws->cleanup();
    }
}

// A stored value goes back out in the Cookie line of later requests. A bare CR or LF inside it
// would end that line early and turn the remainder into a header of the server's choosing, so the
// cookie is dropped as a whole.
TEST(WebSocketParseHeaders, CookieLineWithStrayLineBreakIsNotStored) {
    auto ws = newRecord();
    ws->useCookies = true;
    ws->parse_headers(
        "HTTP/1.0 200 OK\r\nSet-Cookie: a=1\nX-Evil: 2; path=/\r\n"
        "Set-Cookie: b=1\rX-Evil: 2; path=/\r\n\r\n",
        false);
    // Either outcome will do: no jar was created at all, or one was created and left empty.
    EXPECT_TRUE(ws->cookieJar == nullptr || ws->cookieJar->GetCookieCount() == 0u);
    ws->cleanup();
}

namespace {
// Has the signature of the allocation hook and stands in for a heap that is out of memory.
void* failingAlloc(size_t) { return nullptr; }
}  // namespace

// The failure arrives as a thrown const char*, not as an exception object, so it is that pointer
// type a caller has to catch.
TEST(WebSocketParseHeaders, JarOutOfMemoryIsThrownAsItsText) {
    auto ws = newRecord();
    ws->useCookies = true;
    // The hook is shared by the whole program. The saved function is put back before the check and
    // before cleanup, because nothing after this test may run with an allocator that fails.
    TextHeapAllocFn saved = textHeapAlloc;
    textHeapAlloc = failingAlloc;
    // Stays null if nothing is thrown, and the comparison below then fails instead of passing
    // unnoticed.
    const char* thrown = nullptr;
    try {
        ws->parse_headers("HTTP/1.0 200 OK\r\nSet-Cookie: a=1; x\r\n\r\n", false);
    } catch (const char* text) {
        thrown = text;
    }
    textHeapAlloc = saved;
    EXPECT_STREQ(thrown, "Memory allocation failed!");
    ws->cleanup();
}

// --- The receive loop, fed without a socket ---

namespace {

// Plays pieces as successive receives, then the end (0) or a failure (-1).
struct PieceReader {
    // Each piece is handed over whole by one receive, so it must fit the capacity the loop asks
    // for. An empty piece would return 0, which the loop takes for the end of the connection.
    std::vector<std::string> pieces;
    bool failAtEnd = false;
    size_t next = 0;
    // The wait that the loop allowed for each receive, in order, the final one included.
    std::vector<int> waits;

    // Follows the contract of the loop's reader: a positive number is the count of bytes written
    // to buffer, 0 means that the other side has closed, and a negative number means failure. The
    // context pointer carries the reader object, since the function is static.
    static int read(void* context, char* buffer, int capacity, int waitMs) {
        PieceReader* self = static_cast<PieceReader*>(context);
        self->waits.push_back(waitMs);
        if (self->next == self->pieces.size()) return self->failAtEnd ? -1 : 0;
        const std::string& piece = self->pieces[self->next++];
        EXPECT_LE(piece.size(), static_cast<size_t>(capacity));
        std::memcpy(buffer, piece.data(), piece.size());
        return static_cast<int>(piece.size());
    }
};

// Cuts the bytes at the given offsets, which must be in ascending order; the end is added as a
// last cut. "abc" cut at 1 gives "a" and "bc". The list is taken by value because it is extended
// here.
std::vector<std::string> splitAt(const std::string& bytes, std::vector<size_t> cuts) {
    std::vector<std::string> pieces;
    size_t from = 0;
    cuts.push_back(bytes.size());
    for (size_t cut : cuts) {
        // Skips empty pieces, which PieceReader would play as a close. Cuts at 0 or at the very
        // end therefore give the whole text in one piece, so loops over every offset can include
        // both ends.
        if (cut > from) pieces.push_back(bytes.substr(from, cut - from));
        from = cut;
    }
    return pieces;
}

struct Delivered {
    // A copy of everything the tests look at, taken before the record is cleaned up. Status and
    // length are -1 unless the response was completed, so a failed transfer cannot pass for one
    // with status 0.
    ResponseEnd end;
    int transferStatus;
    int statusCode;
    int bodyLength;
    bool bodyIsNull;
    std::string body;      // memory: the body; file: the file
    std::string observed;  // what the body observer was shown, in order
};

// A body observer that keeps every piece it is shown.
struct Observer {
    std::string bytes;
    // The address and length of each piece as it was shown. The addresses are kept for comparing
    // positions; the bytes themselves are copied, since a buffer may be reused once the call
    // returns.
    std::vector<std::pair<const char*, size_t>> pieces;
    static void see(void* context, const char* bytes, size_t length) {
        Observer* self = static_cast<Observer*>(context);
        // The loop must not report empty pieces; an observer is entitled to find at least one
        // byte.
        EXPECT_GT(length, 0u);
        self->bytes.append(bytes, length);
        self->pieces.emplace_back(bytes, length);
    }
    // The record stores a plain pointer to this object, so the observer has to stay alive and in
    // place until the read is over.
    void watch(CWebSocket& ws) {
        ws.bodyObserver = see;
        ws.bodyObserverContext = this;
    }
};

class WebSocketReceiveLoop : public ::testing::Test {
protected:
    void SetUp() override { outputFile = uniqueTempPath("zub_ws_loop"); }
    // The error_code overload is used because a test that stays in memory mode creates no file,
    // and a failed removal must not throw out of the teardown.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove(outputFile, ignored);
    }

    // Runs one whole response through readResponse and gathers the outcome. In memory mode the
    // body ends up in the record; in file mode it goes to outputFile and the record's body stays
    // null, so most tests run both ways and expect the same bytes.
    Delivered deliver(const std::vector<std::string>& pieces, bool fileMode, bool failAtEnd = false,
                      long long maxBodySize = 0) {
        auto ws = newRecord();
        SET_FIELD(ws->url, "http://server/a/b");
        CWebSocket::SplitUrl(ws->url, ws->scheme, ws->host, ws->path);
        // Needs the path from the split before it. Host and directory are what a relative Location
        // in the response would be resolved against.
        CWebSocket::GetPath(ws->path, ws->directory);
        ws->maxBodySize = maxBodySize;
        PieceReader reader;
        reader.pieces = pieces;
        reader.failAtEnd = failAtEnd;
        Observer observer;
        observer.watch(*ws);
        // The null pointer is what selects memory mode. Mode "wb+" empties the file, so repeated
        // calls within one test do not see each other's output.
        std::FILE* output = fileMode ? std::fopen(outputFile.string().c_str(), "wb+") : nullptr;
        Delivered result;
        result.end = ws->readResponse(PieceReader::read, &reader, output, false, 0, nullptr);
        // Must come before the file is read back, because closing writes out what stdio still
        // buffers.
        if (output) std::fclose(output);
        result.transferStatus = ws->transferStatus;
        result.statusCode = result.end == RESPONSE_DONE ? ws->statusCode : -1;
        result.bodyLength = result.end == RESPONSE_DONE ? ws->bodyLength : -1;
        result.bodyIsNull = ws->body == nullptr;
        if (fileMode) {
            result.body = readFile(outputFile);
        } else if (ws->body) {
            // Assigned with the length, so that zero bytes inside the body are kept. The byte at
            // bodyLength must be a terminator, meaning the buffer is at least one byte larger than
            // the body.
            result.body.assign(ws->body, static_cast<size_t>(ws->bodyLength));
            EXPECT_EQ(ws->body[ws->bodyLength], '\0') << "terminator behind the body";
        }
        if (result.end == RESPONSE_DONE) {
            EXPECT_STREQ(ws->finalUrl, ws->url);
        }
        result.observed = observer.bytes;
        // Everything has been copied by now; only after that may the body be released.
        ws->cleanup();
        return result;
    }

    std::filesystem::path outputFile;
};

// The smallest complete response with an announced length: the blank line starts at offset 34 and
// the body "abc" at 38.
const std::string kOk = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc";

}  // namespace

// A receive can end anywhere, also between the CR and LF that close the head. Every offset is
// tried, ends included, and status, body and observed bytes must not depend on it. Bytes of the
// body that arrive along with the head are the ones most easily lost or counted twice.
TEST_F(WebSocketReceiveLoop, EveryTwoPieceSplitGivesTheSameResult) {
    const std::pair<std::string, std::pair<int, std::string>> responses[] = {
        {kOk, {200, "abc"}},
        {"HTTP/1.0 200 OK\r\n\r\nabc", {200, "abc"}},
        {"HTTP/1.0 404 Not Found\r\nServer: t\r\n\r\n<html>missing</html>", {404, "<html>missing</html>"}},
        {"HTTP/1.0 204 No Content\r\n\r\n", {204, ""}},
    };
    for (const auto& response : responses) {
        const std::string& bytes = response.first;
        for (size_t cut = 0; cut <= bytes.size(); ++cut) {
            for (bool fileMode : {false, true}) {
                Delivered got = deliver(splitAt(bytes, {cut}), fileMode);
                SCOPED_TRACE(::testing::Message() << "cut " << cut << (fileMode ? " file" : " memory") << " of "
                                                  << ::testing::PrintToString(bytes));
                ASSERT_EQ(got.end, RESPONSE_DONE);
                EXPECT_EQ(got.transferStatus, 0);
                EXPECT_EQ(got.statusCode, response.second.first);
                EXPECT_EQ(got.body, response.second.second);
                EXPECT_EQ(got.observed, got.body);
                // The length is kept for a body in memory and stays 0 for one written to a file,
                // where the file itself tells the size.
                EXPECT_EQ(got.bodyLength, fileMode ? 0 : static_cast<int>(response.second.second.size()));
                EXPECT_EQ(got.bodyIsNull, fileMode);  // 204 gives an empty text, not null
            }
        }
    }
}

TEST_F(WebSocketReceiveLoop, ByteByByteAndThreeWaySplitsGiveTheSameResult) {
    std::vector<size_t> everyByte;
    // Cuts at every offset between the first and the last byte, so each receive delivers a single
    // byte.
    for (size_t i = 1; i < kOk.size(); ++i) everyByte.push_back(i);
    for (bool fileMode : {false, true}) {
        Delivered got = deliver(splitAt(kOk, everyByte), fileMode);
        EXPECT_EQ(got.statusCode, 200);
        EXPECT_EQ(got.body, "abc");
    }
    const size_t headEnd = kOk.find("\r\n\r\n");
    // Both cuts run over the four bytes of the blank line and its two edges, ten pairs in all.
    // Each pair leaves a middle piece that lies within CR LF CR LF, so the search for the head's
    // end has to work across three receives.
    for (size_t first = headEnd; first <= headEnd + 4; ++first) {
        for (size_t second = first + 1; second <= headEnd + 4; ++second) {
            Delivered got = deliver(splitAt(kOk, {first, second}), true);
            EXPECT_EQ(got.body, "abc") << first << "," << second;
        }
    }
}

// A connection closed without a byte is not an error of the loop: it finishes with status 0. The
// body is null here, unlike the empty text of a 204, so a reader of body has to handle both.
TEST_F(WebSocketReceiveLoop, NothingReceived) {
    Delivered memory = deliver({}, false);
    EXPECT_EQ(memory.end, RESPONSE_DONE);
    EXPECT_EQ(memory.statusCode, 0);
    EXPECT_EQ(memory.bodyLength, 0);
    EXPECT_TRUE(memory.bodyIsNull);
    Delivered file = deliver({}, true);
    EXPECT_EQ(file.end, RESPONSE_DONE);
    EXPECT_EQ(file.body, "");
}

// A status line alone does not make a head; the blank line does. If none arrives, or one stands at
// offset 0 with nothing before it, status stays 0 and all bytes are body. In the second text that
// includes the later "HTTP/1.0 200 OK", which must not be parsed.
TEST_F(WebSocketReceiveLoop, WithoutAHeadEveryByteIsBody) {
    const std::string noHead = "no head here\r\nat all";
    const std::string headAtZero = "\r\n\r\nHTTP/1.0 200 OK\r\n\r\nabc";
    for (const std::string& bytes : {noHead, headAtZero}) {
        for (size_t cut = 0; cut <= bytes.size(); ++cut) {
            for (bool fileMode : {false, true}) {
                Delivered got = deliver(splitAt(bytes, {cut}), fileMode);
                EXPECT_EQ(got.statusCode, 0);
                EXPECT_EQ(got.body, bytes) << cut;
                EXPECT_EQ(got.observed, bytes) << cut;
            }
        }
    }
}

TEST_F(WebSocketReceiveLoop, ZeroBytesInTheBodyAreKept) {
    // The length is given because the literal contains zeros; without it the string would end
    // after the letter a.
    const std::string body("a\0b\0", 4);
    Delivered got = deliver({"HTTP/1.0 200 OK\r\n\r\n" + body}, false);
    EXPECT_EQ(got.bodyLength, 4);
    EXPECT_EQ(got.body, body);
}

// The three inputs break off before any byte, inside the head and inside the body. Each must
// report TRANSFER_RECEIVE_FAILED, and the two body bytes already held must be released, so that a
// caller cannot take part of a body for the whole.
TEST_F(WebSocketReceiveLoop, FailedReceiveFailsTheTransfer) {
    for (const auto& pieces : {std::vector<std::string>{}, std::vector<std::string>{"HTTP/1.0 200 OK\r\n"},
                               std::vector<std::string>{"HTTP/1.0 200 OK\r\n\r\nab"}}) {
        for (bool fileMode : {false, true}) {
            Delivered got = deliver(pieces, fileMode, true);
            EXPECT_EQ(got.end, RESPONSE_FAILED);
            EXPECT_EQ(got.transferStatus, TRANSFER_RECEIVE_FAILED);
            EXPECT_TRUE(got.bodyIsNull);
        }
    }
}

// A close is the normal end of a response here, so the announced length is the only sign that
// bytes are missing: 5 of 10 is truncation, 5 of 5 is complete. For 204 and 304 no body follows
// even if a length is given, so nothing is missing there.
TEST_F(WebSocketReceiveLoop, CloseBeforeTheAnnouncedLengthIsTruncation) {
    struct Row {
        std::string bytes;
        int status;
    } rows[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabcde", TRANSFER_TRUNCATED},
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", TRANSFER_TRUNCATED},
        {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nabcde", 0},
        {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcde", 0},  // more than announced: read to the close
        {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
        {"HTTP/1.0 204 No Content\r\nContent-Length: 10\r\n\r\n", 0},
        {"HTTP/1.0 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 0},
    };
    for (const Row& row : rows) {
        for (bool fileMode : {false, true}) {
            Delivered got = deliver({row.bytes}, fileMode);
            EXPECT_EQ(got.transferStatus, row.status) << row.bytes;
            EXPECT_EQ(got.end, row.status ? RESPONSE_FAILED : RESPONSE_DONE);
        }
    }
}

// The cap is inclusive: 10 bytes pass under a cap of 10 and 11 do not. Both ways of noticing are
// covered, from the announced length and by counting what arrives, in the second row across two
// receives. A cap of 0 means no cap.
TEST_F(WebSocketReceiveLoop, BodyBeyondMaxBodySizeFails) {
    struct Row {
        std::vector<std::string> pieces;
        long long max;
        int status;
    } rows[] = {
        {{"HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\n", "0123456789a"}, 10, TRANSFER_BODY_TOO_LARGE},
        {{"HTTP/1.0 200 OK\r\n\r\n0123456789", "a"}, 10, TRANSFER_BODY_TOO_LARGE},
        {{"HTTP/1.0 200 OK\r\n\r\n0123456789"}, 10, 0},
        {{"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"}, 10, 0},
        {{"0123456789a"}, 10, TRANSFER_BODY_TOO_LARGE},  // no head: all of it is body
        {{"HTTP/1.0 200 OK\r\n\r\n0123456789a"}, 0, 0},
    };
    for (const Row& row : rows) {
        for (bool fileMode : {false, true}) {
            Delivered got = deliver(row.pieces, fileMode, false, row.max);
            EXPECT_EQ(got.transferStatus, row.status) << row.pieces[0];
        }
    }
}

TEST_F(WebSocketReceiveLoop, AnnouncedOversizeBodyStopsWithoutReadingIt) {
    auto ws = newRecord();
    ws->maxBodySize = 100;
    PieceReader reader;
    reader.pieces = {"HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n", std::string(1000, 'x')};
    EXPECT_EQ(ws->readResponse(PieceReader::read, &reader, nullptr, false, 0, nullptr), RESPONSE_FAILED);
    EXPECT_EQ(ws->transferStatus, TRANSFER_BODY_TOO_LARGE);
    // One receive, the head, was enough to refuse the transfer. The second piece must not be asked
    // for, otherwise an announced oversize body would still cost its download.
    EXPECT_EQ(reader.next, 1u);
}

// Until a blank line arrives the loop cannot tell head from body, so it must tolerate
// kHeadAllowance bytes beyond the body cap before it gives up. The two chunks of slack in the
// bound account for the receives around that limit.
TEST_F(WebSocketReceiveLoop, EndlessBytesWithoutAHeadStopAtTheCapPlusHeadAllowance) {
    auto ws = newRecord();
    ws->maxBodySize = 1000;
    PieceReader reader;
    // Pieces of exactly kChunkSize, the capacity of a receive while the head is still being looked
    // for.
    reader.pieces.assign(1000, std::string(CWebSocket::kChunkSize, 'x'));
    EXPECT_EQ(ws->readResponse(PieceReader::read, &reader, nullptr, false, 0, nullptr), RESPONSE_FAILED);
    EXPECT_EQ(ws->transferStatus, TRANSFER_BODY_TOO_LARGE);
    EXPECT_LT(reader.next * CWebSocket::kChunkSize, 1000 + CWebSocket::kHeadAllowance + 2 * CWebSocket::kChunkSize);
}

TEST_F(WebSocketReceiveLoop, RedirectIsHandedBackUnlessRedirectsAreOff) {
    const std::string redirect = "HTTP/1.0 302 Found\r\nLocation: next.html\r\n\r\nmoved";
    auto ws = newRecord();
    SET_FIELD(ws->host, "server");
    SET_FIELD(ws->directory, "/a/");
    PieceReader reader;
    reader.pieces = {redirect};
    Observer observer;
    observer.watch(*ws);
    HeaderInfo info;
    // A redirect is not finished here: the loop returns RESPONSE_REDIRECT with the resolved target
    // in info and leaves the next request to its caller. Body and observer stay empty, so the text
    // "moved" cannot be mixed with the final response.
    EXPECT_EQ(ws->readResponse(PieceReader::read, &reader, nullptr, false, 0, &info), RESPONSE_REDIRECT);
    EXPECT_STREQ(info.location, "http://server/a/next.html");
    EXPECT_EQ(ws->body, nullptr);
    EXPECT_EQ(observer.bytes, "") << "a followed redirect's body is not the body";

    // With redirects off, the same bytes are an ordinary response: status 302 and its body are
    // delivered to the caller. The record is used again without a cleanup, as the first read left
    // no body behind.
    ws->followRedirects = false;
    PieceReader again;
    again.pieces = {redirect};
    EXPECT_EQ(ws->readResponse(PieceReader::read, &again, nullptr, false, 0, &info), RESPONSE_DONE);
    EXPECT_EQ(ws->statusCode, 302);
    ASSERT_NE(ws->body, nullptr);
    EXPECT_STREQ(ws->body, "moved");
    ws->cleanup();
}

namespace {
struct StandardFormCase {
    // One response with its expected outcome. The empty strings mean that no target, no cookie or
    // no body is expected; the body is compared just for a response that was completed.
    std::string bytes;
    ResponseEnd end;
    int transferStatus;
    std::string location;  // the target handed back, on a redirect
    std::string cookies;   // the jar's request line afterwards
    std::string body;
};
}  // namespace

// Shows that the header forms of the parser tests keep their meaning when the head arrives in
// pieces. "Content-Length:42" with ten bytes of body must end as truncated, which it can do only
// if the length was read without a space before it.
TEST_F(WebSocketReceiveLoop, WhiteSpaceAndReferenceFormsAtEverySplit) {
    const StandardFormCase rows[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length:42\r\n\r\n0123456789", RESPONSE_FAILED, TRANSFER_TRUNCATED, "", "", ""},
        {"HTTP/1.0 200 OK\r\nContent-Length:9\r\n\r\nabc", RESPONSE_FAILED, TRANSFER_TRUNCATED, "", "", ""},
        {"HTTP/1.0 200 OK\r\nContent-Length: \t3\r\n\r\nabc", RESPONSE_DONE, 0, "", "", "abc"},
        {"HTTP/1.0 302 Found\r\nLocation:/b\r\n\r\nmoved", RESPONSE_REDIRECT, 0, "http://server/b", "", ""},
        {"HTTP/1.0 302 Found\r\nLocation:\t//other:8080/c\r\n\r\n", RESPONSE_REDIRECT, 0, "http://other:8080/c", "",
         ""},
        {"HTTP/1.0 302 Found\r\nLocation:  next\r\n\r\n", RESPONSE_REDIRECT, 0, "http://server/a/next", "", ""},
        {"HTTP/1.0 302 Found\r\nLocation:\tHTTPS://other/\r\n\r\n", RESPONSE_REDIRECT, 0, "HTTPS://other/", "", ""},
        {"HTTP/1.0 200 OK\r\nSet-Cookie:\t sid=1; path=/\r\nContent-Length:2\r\n\r\nok", RESPONSE_DONE, 0, "",
         "Cookie: sid=1\r\n", "ok"},
    };
    for (const StandardFormCase& row : rows) {
        std::vector<std::vector<std::string>> splits;
        // A split in two at each offset, and after the loop one more that delivers a byte at a
        // time.
        for (size_t cut = 0; cut <= row.bytes.size(); ++cut) splits.push_back(splitAt(row.bytes, {cut}));
        std::vector<size_t> everyByte;
        for (size_t i = 1; i < row.bytes.size(); ++i) everyByte.push_back(i);
        splits.push_back(splitAt(row.bytes, everyByte));
        for (const auto& pieces : splits) {
            for (bool fileMode : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << pieces.size() << " pieces, first " << pieces[0].size()
                             << (fileMode ? " file " : " memory ") << ::testing::PrintToString(row.bytes));
                // A new record for each split, so that a cookie or a body of the previous round
                // cannot satisfy the checks of this one.
                auto ws = newRecord();
                SET_FIELD(ws->url, "http://server/a/b");
                CWebSocket::SplitUrl(ws->url, ws->scheme, ws->host, ws->path);
                CWebSocket::GetPath(ws->path, ws->directory);
                ws->useCookies = true;
                PieceReader reader;
                reader.pieces = pieces;
                std::FILE* output = fileMode ? std::fopen(outputFile.string().c_str(), "wb+") : nullptr;
                HeaderInfo info;
                ResponseEnd end = ws->readResponse(PieceReader::read, &reader, output, false, 0, &info);
                if (output) std::fclose(output);
                EXPECT_EQ(end, row.end);
                EXPECT_EQ(ws->transferStatus, row.transferStatus);
                if (end == RESPONSE_REDIRECT) {
                    EXPECT_EQ(std::string(info.location), row.location);
                }
                char cookies[64] = "";
                // Without any cookie there may be no jar at all; the line then stays empty, which
                // is what the rows without cookies expect.
                if (ws->cookieJar) ws->cookieJar->BuildRequest(cookies, sizeof cookies);
                EXPECT_EQ(std::string(cookies), row.cookies);
                if (end == RESPONSE_DONE) {
                    EXPECT_EQ(fileMode ? readFile(outputFile) : std::string(ws->body), row.body);
                }
                ws->cleanup();
            }
        }
    }
}

namespace {
// A head that never ends: header lines for ever, given up (a failed read) after giveUpAfter bytes.
struct EndlessHeadReader {
    // Bounds the test itself: should the loop under test have no cap, the read fails after this
    // many bytes and the test ends with the wrong status instead of running on.
    size_t giveUpAfter;
    size_t sent = 0;
    static int read(void* context, char* buffer, int capacity, int) {
        EndlessHeadReader* self = static_cast<EndlessHeadReader*>(context);
        if (self->sent >= self->giveUpAfter) return READ_FAILED;
        static const std::string line = "X-Filler: " + std::string(50, 'f') + "\r\n";
        const std::string start = "HTTP/1.0 200 OK\r\n";
        for (int i = 0; i < capacity; ++i) {
            size_t at = self->sent + static_cast<size_t>(i);
            // Each byte is computed from its absolute position, so the stream is the same whatever
            // capacity is asked for. The status line takes offsets 0 to 16; the 62-byte filler
            // line starts at 17 and again at 79, and so on.
            buffer[i] = at < start.size() ? start[at] : line[(at - start.size()) % line.size()];
        }
        self->sent += static_cast<size_t>(capacity);
        return capacity;
    }
};
}  // namespace

// The cap on the head must not depend on the cap on the body, so it is tried without a body cap,
// with a small one and with one of 64 MiB. Otherwise a server could fill memory with header lines
// while no body byte has been counted.
TEST_F(WebSocketReceiveLoop, HeadWithoutEndStopsAtTheHeadCapWhateverTheBodyCap) {
    for (long long maxBodySize : {0LL, 100000LL, 64LL << 20}) {
        auto ws = newRecord();
        ws->maxBodySize = maxBodySize;
        EndlessHeadReader reader{64u << 20};
        EXPECT_EQ(ws->readResponse(EndlessHeadReader::read, &reader, nullptr, false, 0, nullptr), RESPONSE_FAILED);
        EXPECT_EQ(ws->transferStatus, TRANSFER_HEAD_TOO_LARGE) << maxBodySize;
        // The loop may overshoot its limit by less than one chunk, the receive in which the limit
        // is crossed.
        EXPECT_LT(reader.sent, static_cast<size_t>(CWebSocket::kMaxHeadSize + CWebSocket::kChunkSize)) << maxBodySize;
        EXPECT_EQ(ws->body, nullptr);
    }
}

TEST_F(WebSocketReceiveLoop, HeadUpToTheCapIsReadAndOneByteMoreIsNot) {
    const std::string start = "HTTP/1.0 200 OK\r\n";
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    const std::string end = "\r\n";
    // The limit counts the closing blank line: a head of exactly kMaxHeadSize bytes is read, and
    // one more byte is refused.
    for (size_t headLength : {size_t(CWebSocket::kMaxHeadSize), size_t(CWebSocket::kMaxHeadSize + 1)}) {
        std::string head = start;
        while (head.size() + line.size() + 100 < headLength) head += line;
        // The last line makes up the exact length: 10 bytes for "X-Last: " and its CR LF, 2 for
        // the blank line, the rest filler. The margin of 100 in the loop above ensures that this
        // remainder does not become negative.
        head += "X-Last: " + std::string(headLength - head.size() - 10 - end.size(), 'f') + "\r\n" + end;
        ASSERT_EQ(head.size(), headLength);
        std::vector<std::string> pieces;
        // Cut into chunks because PieceReader hands each piece over whole and the head is received
        // with a capacity of kChunkSize.
        for (size_t at = 0; at < head.size(); at += CWebSocket::kChunkSize)
            pieces.push_back(head.substr(at, CWebSocket::kChunkSize));
        pieces.push_back("body");
        for (bool fileMode : {false, true}) {
            Delivered got = deliver(pieces, fileMode);
            bool fits = headLength <= static_cast<size_t>(CWebSocket::kMaxHeadSize);
            EXPECT_EQ(got.transferStatus, fits ? 0 : TRANSFER_HEAD_TOO_LARGE) << headLength;
            EXPECT_EQ(got.body, fits ? "body" : "") << headLength;
        }
    }
}

TEST_F(WebSocketReceiveLoop, HeadLinesUpToTheLineCapAreReadAndLongerOnesAreNot) {
    const size_t cap = CWebSocket::kMaxHeadLineSize;
    // Each line's length with its CR LF; a Location line that long names a target location cannot hold.
    const struct Row {
        std::string name;
        size_t length;
        int status;
    } rows[] = {
        {"X-Filler: ", cap, TRANSFER_OK},        {"X-Filler: ", cap + 1, TRANSFER_HEAD_TOO_LARGE},
        {"HTTP/1.0 200 OK", cap, TRANSFER_OK},   {"Set-Cookie: a=", cap + 1, TRANSFER_HEAD_TOO_LARGE},
        {"Location: /", cap, TRANSFER_TOO_LONG},
    };
    for (const Row& row : rows) {
        // Pads the line to exactly row.length, where the 2 stands for its CR LF.
        std::string line = row.name + std::string(row.length - row.name.size() - 2, 'v') + "\r\n";
        // rfind with position 0 tests whether the name starts with "HTTP/". Such a row is itself
        // the status line; the others need one in front. The padded status line still yields its
        // code, since the letters are added behind "OK".
        std::string head = row.name.rfind("HTTP/", 0) == 0 ? line : "HTTP/1.0 200 OK\r\n" + line;
        // The Location row passes the limit for lines but then exceeds the location field, so it
        // ends with TRANSFER_TOO_LONG and not with the status for an oversized head.
        Delivered got = deliver({head + "\r\nbody"}, false);
        EXPECT_EQ(got.transferStatus, row.status) << row.name << row.length;
        EXPECT_EQ(got.body, row.status == TRANSFER_OK ? "body" : "") << row.name << row.length;
    }
}

// The body is received and counted but not handed over: body is null while bodyLength is 3. Code
// that sees a length above 0 must therefore not assume that there is a buffer.
TEST_F(WebSocketReceiveLoop, KeepBodyFalseReleasesTheBodyButCountsIt) {
    auto ws = newRecord();
    ws->keepBody = false;
    PieceReader reader;
    reader.pieces = {kOk};
    EXPECT_EQ(ws->readResponse(PieceReader::read, &reader, nullptr, false, 0, nullptr), RESPONSE_DONE);
    EXPECT_EQ(ws->body, nullptr);
    EXPECT_EQ(ws->bodyLength, 3);
}

namespace {
// A large body in full chunks, generated as it is read, its length announced or not; gives up after
// a time limit (0: never), so that a slow buffer fails the test instead of stalling it.
struct BigBodyReader {
    size_t bodyBytes;
    // A point on the platformMonotonicMs clock and not a duration, so the test adds its limit to
    // the current time.
    long long giveUpAt;
    bool announceLength = false;
    size_t sent = 0;
    bool headSent = false;
    std::vector<int> capacities = {};  // of every receive asked for
    static int read(void* context, char* buffer, int capacity, int) {
        BigBodyReader* self = static_cast<BigBodyReader*>(context);
        self->capacities.push_back(capacity);
        if (self->giveUpAt != 0 && platformMonotonicMs() > self->giveUpAt) return READ_FAILED;
        // The head goes out in a receive of its own, however large the buffer. The first entry in
        // capacities thus belongs to the head and the later ones to the body.
        if (!self->headSent) {
            self->headSent = true;
            std::string head = "HTTP/1.0 200 OK\r\n";
            if (self->announceLength) head += "Content-Length: " + std::to_string(self->bodyBytes) + "\r\n";
            head += "\r\n";
            std::memcpy(buffer, head.data(), head.size());
            return static_cast<int>(head.size());
        }
        // Once everything has been sent this is 0, which the loop reads as the close; no separate
        // end mark is needed.
        size_t count = std::min(static_cast<size_t>(capacity), self->bodyBytes - self->sent);
        // Each byte depends on its position in the body, not in the chunk. The pattern repeats
        // every 251 bytes, a prime, so it does not line up with power-of-two blocks, and a chunk
        // that was lost, doubled or stored at the wrong place shows.
        for (size_t i = 0; i < count; ++i) buffer[i] = static_cast<char>((self->sent + i) * 7 % 251);
        self->sent += count;
        return static_cast<int>(count);
    }
};
}  // namespace

TEST_F(WebSocketReceiveLoop, LargeBodyInMemoryCostsLinearTime) {
    // 32 MiB in 1500-byte receives: a buffer that grew by each chunk would copy ~375 GB.
    auto ws = newRecord();
    // Leaves the length unannounced, so the buffer cannot be reserved in advance and has to grow
    // while the body arrives; that growth is what the time limit measures.
    BigBodyReader reader{32u << 20, platformMonotonicMs() + 5000};
    ASSERT_EQ(ws->readResponse(BigBodyReader::read, &reader, nullptr, false, 0, nullptr), RESPONSE_DONE)
        << "not done within 5 s";
    ASSERT_EQ(ws->bodyLength, 32 << 20);
    bool same = true;
    // Gathers the result in one flag and stops at the first difference. An expectation for each of
    // the 33554432 bytes would itself take most of the time allowed.
    for (size_t i = 0; i < reader.bodyBytes && same; ++i) same = ws->body[i] == static_cast<char>(i * 7 % 251);
    EXPECT_TRUE(same);
    EXPECT_EQ(ws->body[ws->bodyLength], '\0');
    ws->cleanup();  // array delete of the one buffer
}

// A body held ahead in memory is received in pieces as large as its buffer has room for, up to
// kLargestReceive; the head, and every receive in file mode, in chunks.
TEST_F(WebSocketReceiveLoop, ABodyHeldAheadInMemoryComesInLargeReceivesAFileInChunks) {
    const size_t size = 3u << 20;
    for (bool fileMode : {false, true}) {
        auto ws = newRecord();
        BigBodyReader reader{size, 0, true};
        std::FILE* output = fileMode ? std::fopen(outputFile.string().c_str(), "wb+") : nullptr;
        ASSERT_EQ(ws->readResponse(BigBodyReader::read, &reader, output, false, 0, nullptr), RESPONSE_DONE);
        if (output) std::fclose(output);
        // Fatal, because capacities[1] is read below.
        ASSERT_GE(reader.capacities.size(), 2u);
        EXPECT_EQ(reader.capacities[0], CWebSocket::kChunkSize) << "the head's receive";
        for (size_t i = 1; i < reader.capacities.size(); ++i) {
            if (fileMode) {
                EXPECT_EQ(reader.capacities[i], CWebSocket::kChunkSize) << "receive " << i;
            } else {
                // The last receives may ask for less than the maximum, since just the remaining
                // room in the buffer is offered, but they do not fall below a chunk.
                EXPECT_GE(reader.capacities[i], CWebSocket::kChunkSize) << "receive " << i;
                EXPECT_LE(reader.capacities[i], CWebSocket::kLargestReceive) << "receive " << i;
            }
        }
        if (!fileMode) {
            EXPECT_EQ(reader.capacities[1], CWebSocket::kLargestReceive);
            // 3 MiB in 1 MiB pieces, the remainder of the reservation, the close.
            EXPECT_LE(reader.capacities.size(), 6u);
            ASSERT_EQ(ws->bodyLength, static_cast<int>(size));
            bool same = true;
            for (size_t i = 0; i < size && same; ++i) same = ws->body[i] == static_cast<char>(i * 7 % 251);
            EXPECT_TRUE(same);
            ws->cleanup();
        } else {
            EXPECT_EQ(readFile(outputFile).size(), size);
        }
    }
}

// A large body's buffer is advised before it is filled, and also when it grows with bytes already
// in it: the advice may change how its pages come, never what the block or the heap around it holds.
TEST(PlatformAdviseFilledBlock, KeepsTheBlockAndItsNeighboursAsTheyAre) {
    const size_t kMiB = 1u << 20;
    // The pairs cover an empty block, one that starts a byte off any alignment, and blocks of
    // several MiB with uneven starts and ends. Page advice works on whole pages, so blocks that
    // share their first and last page with other data are the ones that could go wrong.
    struct Case {
        size_t offset, length;
    } cases[] = {{0, 0}, {1, 4096}, {8, 4 * kMiB + 1}, {4095, 6 * kMiB}, {16, 17 * kMiB + 3}};
    for (const Case& c : cases) {
        // The bytes before the offset and the 64 behind the block play the neighbours on the heap.
        // They are filled and compared together with the block itself.
        std::vector<unsigned char> heap(c.offset + c.length + 64);
        for (size_t i = 0; i < heap.size(); ++i) heap[i] = static_cast<unsigned char>(i * 131 % 251);
        platformAdviseFilledBlock(heap.data() + c.offset, c.length);
        bool same = true;
        for (size_t i = 0; i < heap.size() && same; ++i) same = heap[i] == static_cast<unsigned char>(i * 131 % 251);
        EXPECT_TRUE(same) << "offset " << c.offset << ", length " << c.length;
        std::memset(heap.data() + c.offset, 0x5a, c.length);  // and it is still the caller's to write
        // The last of the 64 bytes behind the block still has its pattern after the block was
        // overwritten.
        EXPECT_EQ(heap[heap.size() - 1], static_cast<unsigned char>((heap.size() - 1) * 131 % 251));
    }
}

// The observer has to see each byte once, in order, in both modes. Size and pattern together prove
// that: a repeated piece makes the text too long, and swapped pieces break the pattern.
TEST_F(WebSocketReceiveLoop, ObserverSeesALargeBodyOnceAndInOrderInBothModes) {
    const size_t size = 3u << 20;
    for (bool fileMode : {false, true}) {
        auto ws = newRecord();
        BigBodyReader reader{size, 0, true};
        Observer observer;
        observer.watch(*ws);
        std::FILE* output = fileMode ? std::fopen(outputFile.string().c_str(), "wb+") : nullptr;
        ASSERT_EQ(ws->readResponse(BigBodyReader::read, &reader, output, false, 0, nullptr), RESPONSE_DONE);
        if (output) std::fclose(output);
        ASSERT_EQ(observer.bytes.size(), size);
        bool same = true;
        for (size_t i = 0; i < size && same; ++i) same = observer.bytes[i] == static_cast<char>(i * 7 % 251);
        EXPECT_TRUE(same);
        if (fileMode) {
            EXPECT_EQ(readFile(outputFile), observer.bytes);
        } else {
            // An announced length is held in one buffer from the start: each piece lies right
            // behind the one before, in the buffer handed over at the end.
            ASSERT_NE(ws->body, nullptr);
            // Walks through the recorded addresses: every piece must begin where the previous one
            // ended and the last must end at body + size. A buffer moved in the middle of the
            // transfer, or a separate copy shown to the observer, breaks the chain.
            const char* expected = ws->body;
            for (const auto& piece : observer.pieces) {
                EXPECT_EQ(piece.first, expected);
                expected = piece.first + piece.second;
            }
            EXPECT_EQ(expected, ws->body + size);
        }
        ws->cleanup();
    }
}

namespace {
// One byte at a time, slowly, for ever.
struct TrickleReader {
    // The time between two bytes. A wait shorter than this ends as a time-out, as with a real
    // socket on which nothing arrives in time.
    int pauseMs;
    std::vector<int> waits;
    static int read(void* context, char* buffer, int, int waitMs) {
        TrickleReader* self = static_cast<TrickleReader*>(context);
        self->waits.push_back(waitMs);
        // Sleeps for the shorter of the two times, so the reader does not hold the loop beyond the
        // wait it allowed.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(self->pauseMs, waitMs)));
        if (waitMs < self->pauseMs) return READ_TIMED_OUT;  // the receive time-out expired first
        buffer[0] = 'x';
        return 1;
    }
};
}  // namespace

// Each byte arrives well within the receive time-out of 10 s, so that time-out alone would let the
// transfer run without end. The budget has to stop it: with a byte every 40 ms and 300 ms in all,
// about seven arrive, and the wait for the next is cut to what is left.
TEST_F(WebSocketReceiveLoop, TrickleEndsWhenTheBudgetIsSpent) {
    auto ws = newRecord();
    ws->timeout = 10000;
    TrickleReader reader{40, {}};
    long long started = platformMonotonicMs();
    long long deadline = started + 300;
    EXPECT_EQ(ws->readResponse(TrickleReader::read, &reader, nullptr, false, deadline, nullptr), RESPONSE_FAILED);
    // The last receive returns a time-out, but the cause is the spent budget, and the status must
    // say so rather than report a failed receive.
    EXPECT_EQ(ws->transferStatus, TRANSFER_TIME_BUDGET_EXCEEDED);
    long long spent = platformMonotonicMs() - started;
    // Ten milliseconds of tolerance for timer rounding below, and a wide margin above for a busy
    // machine.
    EXPECT_GE(spent, 290);
    EXPECT_LT(spent, 1000);
    ASSERT_FALSE(reader.waits.empty());
    // Each wait has to be shortened to the remaining budget, so none may exceed 300. None may be
    // below 1 either: with nothing left, the loop has to stop instead of asking for a receive with
    // no time.
    for (int wait : reader.waits) {
        EXPECT_GE(wait, 1);
        EXPECT_LE(wait, 300);
    }
}

TEST(PlatformLayer, MonotonicClockAdvances) {
    long long before = platformMonotonicMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    long long after = platformMonotonicMs();
    // A little less than the 30 ms slept, to allow for a coarse clock; the upper bound is loose
    // because a busy machine may wake the thread late.
    EXPECT_GE(after - before, 25);
    EXPECT_LT(after - before, 2000);
}

TEST(PlatformLayer, ReplaceFilePutsTheNewFileOverTheOld) {
    auto from = uniqueTempPath("zub_platform_new"), to = uniqueTempPath("zub_platform_old");
    // The temporary stream is closed at the end of the statement, so the file is complete and no
    // longer open when it is moved.
    std::ofstream(from, std::ios::binary) << "new";
    // Longer than the new content on purpose: if the new bytes were written over the old ones
    // without replacing the file, the end of the old text would remain and the comparison would
    // fail.
    std::ofstream(to, std::ios::binary) << "old content";
    EXPECT_TRUE(platformReplaceFile(from.string().c_str(), to.string().c_str()));
    EXPECT_EQ(readFile(to), "new");
    EXPECT_FALSE(std::filesystem::exists(from));
    // The source has gone with the first call, so the second must report failure and leave the
    // target in place, which the removal below confirms by succeeding.
    EXPECT_FALSE(platformReplaceFile(from.string().c_str(), to.string().c_str()));
    EXPECT_TRUE(platformRemoveFile(to.string().c_str()));
    // Removing a file that does not exist is reported as false, so a caller can tell the two cases
    // apart.
    EXPECT_FALSE(platformRemoveFile(to.string().c_str()));
}
