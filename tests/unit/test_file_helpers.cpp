// The one-call transfer and file helpers, and the console lines of failed transfers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CWebSocket.h"
#include "Download.h"
#include "OneCallHelpers.h"
#include "support/loopback_server.h"
#include "support/test_files.h"
#include "tier0/standin_console.h"
#include "zubplugin.h"

namespace {

std::string tempFile(const std::string& name) { return testing::TempDir() + "zub_helpers_" + name; }

// Takes ownership of the block from readLocal, which is released with free. A null becomes
// "(null)", so the comparison fails readably instead of building a string from null.
std::string takeLocal(char* text) {
    std::string copy = text ? text : "(null)";
    std::free(text);
    return copy;
}

struct FailureLine {
    int status;
    const char* path;
    const char* line;
};

TEST(TransferFailureLines, EachStatusPrintsItsLine) {
    // Only status 5 shows the path, and "100%s" must come out unchanged, so the path may not be
    // used as a format string. With a null path the line loses its ": path" part.
    const FailureLine rows[] = {
        {0, "out.bin", ""},
        {1, "out.bin", "Failed to init\n"},
        {2, "out.bin", "Failed to lookup host\n"},
        {3, "out.bin", "Failed to connect\n"},
        {4, "out.bin", "Failed to send\n"},
        {5, "cstrike/addons/x.so", "Failed to open output file: cstrike/addons/x.so\n"},
        {5, "100%s", "Failed to open output file: 100%s\n"},
        {5, nullptr, "Failed to open output file\n"},
        {6, "out.bin", "Unknown error 6\n"},
        {99, "out.bin", "Unknown error 99\n"},
        {-1, nullptr, "Unknown error -1\n"},
    };
    for (const FailureLine& row : rows) {
        // Console text accumulates across calls, so it is cleared before each row.
        StandinConsole_Reset();
        printTransferFailure(row.status, row.path);
        EXPECT_STREQ(StandinConsole_Text(), row.line) << row.status;
    }
    // Walks the codes by number, so a status added between these two bounds is checked as well.
    for (int status = TRANSFER_RECEIVE_FAILED; status <= TRANSFER_HEAD_TOO_LARGE; ++status) {
        StandinConsole_Reset();
        printTransferFailure(status, "out.bin");
        EXPECT_STREQ(StandinConsole_Text(), transferStatusText(status)) << status;
    }
}

TEST(SaveFile, WritesTheBodyAndReportsFailuresInOneLine) {
    // The URLs below name no port, so the server has to listen on port 80, and the test stops at
    // once if it cannot.
    LoopbackServer server("127.0.0.1", 80);
    ASSERT_TRUE(server.listening());
    server.serve(Script::answer("HTTP/1.0 200 OK\r\n\r\nmodule bytes"));
    const std::string path = tempFile("saved.bin");

    StandinConsole_Reset();
    EXPECT_TRUE(saveFile("http://127.0.0.1/zubplugin_i486.so", path.c_str()));
    EXPECT_STREQ(StandinConsole_Text(), "");
    EXPECT_EQ(readFile(path), "module bytes");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].bytes,
              "GET /zubplugin_i486.so HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");

    StandinConsole_Reset();
    // The .invalid domain is reserved and does not resolve, which makes the lookup fail without a
    // server.
    EXPECT_FALSE(saveFile("http://nonexistent.invalid/x", path.c_str()));
    EXPECT_STREQ(StandinConsole_Text(), "Failed to lookup host\n");

    // The directory is not created, so opening the output file must fail and the line must name
    // the full path.
    const std::string missingDir = tempFile("no-such-dir") + "/out.bin";
    StandinConsole_Reset();
    EXPECT_FALSE(saveFile("http://127.0.0.1/x", missingDir.c_str()));
    EXPECT_EQ(std::string(StandinConsole_Text()), "Failed to open output file: " + missingDir + "\n");
}

TEST(SaveFile, RefusesAUrlOrPathThatDoesNotFitTheRecord) {
    const std::string longUrl = "http://127.0.0.1/" + std::string(sizeof(CWebSocket::url), 'u');
    const std::string longPath = tempFile(std::string(sizeof(CWebSocket::outputPath), 'p'));
    StandinConsole_Reset();
    EXPECT_FALSE(saveFile(longUrl.c_str(), tempFile("x").c_str()));
    EXPECT_FALSE(saveFile("http://127.0.0.1/x", longPath.c_str()));
    EXPECT_EQ(std::string(StandinConsole_Text()),
              std::string(transferStatusText(TRANSFER_TOO_LONG)) + transferStatusText(TRANSFER_TOO_LONG));
}

TEST(GetFile, SendsGetOrFormPostAndHandsTheBodyOver) {
    LoopbackServer server("127.0.0.1", 80);
    ASSERT_TRUE(server.listening());
    server.serve(Script::answer("HTTP/1.0 200 OK\r\n\r\nhello"));

    char* body = getFile("http://127.0.0.1/get");
    ASSERT_NE(body, nullptr);
    EXPECT_STREQ(body, "hello");
    delete[] body;
    body = getFile("http://127.0.0.1/post", "a=1&b=2");
    ASSERT_NE(body, nullptr);
    EXPECT_STREQ(body, "hello");
    delete[] body;

    std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes.rfind("GET /get HTTP/1.0\r\n", 0), 0u);
    // The update's User-Agent is the update's own: a helper's caller sends none unless it sets one.
    EXPECT_EQ(requests[0].bytes.find("User-Agent"), std::string::npos);
    EXPECT_EQ(requests[1].bytes,
              "POST /post HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Content-length: 7\r\n\r\na=1&b=2");
}

TEST(GetFile, FailuresGiveTheConstantAndOneLine) {
    StandinConsole_Reset();
    char* body = getFile("http://nonexistent.invalid/x", "");
    // This compares pointers: a failure hands back the constant itself, not a copy, so a caller
    // must tell it from a body before using delete[].
    EXPECT_EQ(body, kFailedTransferText);
    EXPECT_STREQ(body, "0;0");
    EXPECT_STREQ(StandinConsole_Text(), "Failed to lookup host\n");

    // The prefix has 17 characters, so the URL is exactly as long as the field and leaves no room
    // for a terminator.
    const std::string longUrl = "http://127.0.0.1/" + std::string(sizeof(CWebSocket::url) - 17, 'u');
    const std::string longPost(8092, 'p');
    for (const std::pair<std::string, std::string>& input :
         {std::make_pair(longUrl, std::string()), std::make_pair(std::string("http://127.0.0.1/"), longPost)}) {
        StandinConsole_Reset();
        EXPECT_EQ(getFile(input.first.c_str(), input.second.c_str()), kFailedTransferText);
        EXPECT_STREQ(StandinConsole_Text(), transferStatusText(TRANSFER_TOO_LONG));
    }
}

TEST(GetFile, NothingReceivedGivesNull) {
    LoopbackServer server("127.0.0.1", 80);
    ASSERT_TRUE(server.listening());
    // The connection closes without an answer. That gives null and a silent console, unlike the
    // constant and message of a failed transfer.
    server.serve(Script().close());
    StandinConsole_Reset();
    EXPECT_EQ(getFile("http://127.0.0.1/empty"), nullptr);
    EXPECT_STREQ(StandinConsole_Text(), "");
}

TEST(ReadExtern, ReturnsSlashSeparatedFieldsOfTheBody) {
    LoopbackServer server("127.0.0.1", 80);
    ASSERT_TRUE(server.listening());
    server.serve(Script::answer("HTTP/1.0 200 OK\r\n\r\nred/green//blue"));
    // Fields count from 1 and empty ones are skipped, so the double slash leaves "blue" as field
    // 3. Field 0 and those past the end are "".
    const char* expected[] = {"", "red", "green", "blue", ""};
    for (int field = 0; field <= 4; ++field)
        EXPECT_STREQ(readExtern("http://127.0.0.1/colours", field), expected[field]) << field;

    server.serve(Script().close());
    EXPECT_STREQ(readExtern("http://127.0.0.1/nothing", 1), "");

    StandinConsole_Reset();
    // The failure text holds no slash, so it is field 1 as a whole and field 2 is empty.
    EXPECT_STREQ(readExtern("http://nonexistent.invalid/x", 1), "0;0");
    EXPECT_STREQ(readExtern("http://nonexistent.invalid/x", 2), "");
    EXPECT_STREQ(StandinConsole_Text(), "Failed to lookup host\nFailed to lookup host\n");
    // Splitting cuts text in place, so this makes sure the shared failure text was not altered.
    EXPECT_STREQ(kFailedTransferText, "0;0");
}

TEST(Split, CutsInPlaceAtAnyDelimiter) {
    // Runs of delimiters count as one, leading ones included: ",,a,,b" has "b" as field 2. Without
    // delimiters the whole text is field 1.
    struct Row {
        const char* text;
        const char* delimiters;
        int field;
        const char* result;
    } rows[] = {
        {"a,b;c", ",;", 1, "a"}, {"a,b;c", ",;", 2, "b"}, {"a,b;c", ",;", 3, "c"},
        {"a,b;c", ",;", 4, ""},  {"a,b;c", ",;", 0, ""},  {"a,b;c", ",;", -1, ""},
        {",,a,,b", ",", 2, "b"}, {"", ",", 1, ""},        {"abc", "", 1, "abc"},
    };
    for (const Row& row : rows) {
        char text[32];
        // split writes terminators into its text, so each row gets a writable copy instead of the
        // literal.
        std::strcpy(text, row.text);
        EXPECT_STREQ(split(text, row.delimiters, row.field), row.result) << row.text << " " << row.field;
    }
    char text[] = "a,b;c";
    char* field = split(text, ",;", 2);
    // The result points into the caller's buffer and lives as long as it does. The ',' at 1 and
    // the ';' at 3 have become terminators, which leaves "a" and "b" as separate strings.
    EXPECT_EQ(field, text + 2);
    EXPECT_STREQ(text, "a");
    EXPECT_STREQ(text + 2, "b");
}

TEST(ReadLocal, TakesTheLineFromItsThirdCharacter) {
    const std::string path = tempFile("lines.txt");
    // Two characters are dropped from each line and the newline stays, so "x=42\n" gives "42\n". A
    // line number past the end gives the last line, and zero or a negative one gives "".
    writeFile(path, "first line\nx=42\n");
    struct Row {
        int line;
        const char* result;
    } rows[] = {{1, "rst line\n"}, {2, "42\n"}, {5, "42\n"}, {0, ""}, {-3, ""}};
    for (const Row& row : rows) EXPECT_EQ(takeLocal(readLocal(path.c_str(), row.line)), row.result) << row.line;

    // A missing file gives nineteen zeros, whichever line is asked for.
    EXPECT_EQ(takeLocal(readLocal(tempFile("missing.txt").c_str(), 1)), std::string(19, '0'));
    EXPECT_EQ(takeLocal(readLocal(tempFile("missing.txt").c_str(), 7)), std::string(19, '0'));

    // Lines with nothing from the third character on must give "", not a read beyond their end.
    // "abc" is the shortest that leaves something.
    const struct {
        const char* content;
        int line;
        const char* result;
    } shortCases[] = {{"", 1, ""}, {"a", 1, ""}, {"a\n", 1, ""}, {"ab", 1, ""}, {"abc", 1, "c"}, {"\n\n", 2, ""}};
    for (const auto& c : shortCases) {
        writeFile(path, c.content);
        EXPECT_EQ(takeLocal(readLocal(path.c_str(), c.line)), c.result) << '"' << c.content << '"';
    }

    // A line longer than 999 characters counts as several.
    writeFile(path, std::string(999, 'a') + std::string(10, 'b') + "\n");
    EXPECT_EQ(takeLocal(readLocal(path.c_str(), 1)), std::string(997, 'a'));
    EXPECT_EQ(takeLocal(readLocal(path.c_str(), 2)), std::string(8, 'b') + "\n");
}

TEST(WriteLocal, WritesTextThatReadLocalReadsBack) {
    const std::string path = tempFile("written.txt");
    EXPECT_TRUE(writeLocal(path.c_str(), "v=7"));
    EXPECT_EQ(readFile(path), "v=7");
    // readLocal drops "v=", and no newline follows because writeLocal adds none.
    EXPECT_EQ(takeLocal(readLocal(path.c_str(), 1)), "7");
    // Writing an empty text must replace the old content, not keep or extend it.
    EXPECT_TRUE(writeLocal(path.c_str(), ""));
    EXPECT_EQ(readFile(path), "");
    EXPECT_FALSE(writeLocal((tempFile("no-such-dir") + "/x.txt").c_str(), "v"));
}

TEST(FileExists, TellsReadableFilesFromNothing) {
    const std::string path = tempFile("exists.txt");
    // An empty file counts as existing, so the answer does not depend on content.
    writeFile(path, "");
    EXPECT_TRUE(FileExists(path.c_str()));
    writeFile(path, "content");
    EXPECT_TRUE(FileExists(path.c_str()));
    EXPECT_FALSE(FileExists(tempFile("absent.txt").c_str()));
}

}  // namespace
