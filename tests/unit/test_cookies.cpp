/*
 * Checks a cookie jar: which pairs it takes from Set-Cookie lines or direct calls, how it updates
 * them, and what Cookie line it appends to a request. Tests mostly build a fresh jar, fill it, and
 * compare the text appended to an empty request, or the listing captured from standard output. The
 * last part swaps the global allocation hook textHeapAlloc for one that runs dry after a set
 * number of requests. That hook and its two counters are shared state, so the swap is confined to
 * a scope that puts the old hook back before the jar is inspected.
 */
#include "CCookieManager.h"
#include "helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

typedef std::vector<std::pair<std::string, std::string>> CookieList;

// The text in a heap block of exactly its size, so that any read past the terminator is an
// out-of-bounds access the sanitizers report.
std::vector<char> exactCopy(const std::string& text) {
    // The added 1 takes in the terminator, so "S;=;" becomes a block of 5 bytes.
    return std::vector<char>(text.c_str(), text.c_str() + text.size() + 1);
}

// A failed ASSERT returns from this helper alone. The calling test goes on with a partly filled
// jar, its failure already recorded.
void fill(CCookieManager& jar, const CookieList& cookies) {
    for (const auto& cookie : cookies) ASSERT_TRUE(jar.CookieAdd(cookie.first.c_str(), cookie.second.c_str()));
}

// What the jar appends to an empty request.
std::string cookieLine(CCookieManager& jar) {
    // The zeroed buffer is an empty request, so the line lands at its start. An empty jar writes
    // nothing and the result is "".
    std::vector<char> request(64 * 1024, '\0');
    EXPECT_EQ(request.data(), jar.BuildRequest(request.data()));
    return request.data();
}

std::string debugListing(CCookieManager& jar) {
    // The capture must be closed by GetCapturedStdout before another can start, so nothing between
    // the two may return early.
    testing::internal::CaptureStdout();
    jar.DebugOutput();
    return testing::internal::GetCapturedStdout();
}

// Set-Cookie lines -----------------------------------------------------------------------

TEST(CookieAddHTTP, TakesTheFirstNamedPairThatASemicolonFollows) {
    // Worked positions: in "Set-Cookie:sid=abc" the 's' sits at 11, so a scan from 12 reads the
    // name "id". In "Set-Cookie: flag;sid=1" the ';' is at 16 and the scan resumes at 18, again
    // past the 's'. In "Set-Cookie: ;;a=1;" it resumes from 12 at 14, right on the 'a'.
    struct Case {
        const char* line;
        bool stored;
        const char* cookieLine;
    } const cases[] = {
        {"Set-Cookie: sid=abc; path=/", true, "Cookie: sid=abc\r\n"},
        {"Set-Cookie: sid=abc", false, ""},  // the last segment is never stored
        {"Set-Cookie: a=1; b=2; path=/", true, "Cookie: a=1\r\n"},
        {"Set-Cookie: secure; sid=abc; path=/", true, "Cookie: sid=abc\r\n"},
        {"Set-Cookie: =x; sid=1; path=/", true, "Cookie: sid=1\r\n"},
        {"Set-Cookie: sid=; path=/", true, "Cookie: sid=\r\n"},
        {"Set-Cookie: a = b; path=/", true, "Cookie: a = b\r\n"},  // name "a ", value " b"
        {"set-cookie: q=\"x y\"; path=/", true, "Cookie: q=\"x y\"\r\n"},
        {"Set-Cookie: a=1;", true, "Cookie: a=1\r\n"},
        // The scan starts at the fixed position 12 and resumes two characters past a ';'.
        {"Set-Cookie:sid=abc; path=/", true, "Cookie: id=abc\r\n"},
        {"Set-Cookie: flag;sid=1; path=/", true, "Cookie: id=1\r\n"},
        {"Set-Cookie: ;;a=1;", true, "Cookie: a=1\r\n"},
        {"Set;Cookie: a=1", false, ""},  // a ';' before position 12 does not count
        {"Set-Cookie: a;", false, ""},
        {"Set-Cookie: =;", false, ""},
        {"Set-Cookie: ;", false, ""},
        // Lines of 12 characters or fewer hold no pair.
        {"Set-Cookie: ", false, ""},
        {"Set-Cookie:", false, ""},
        {"S;=;", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CCookieManager jar;
        std::vector<char> line = exactCopy(c.line);
        EXPECT_EQ(c.stored, jar.CookieAddHTTP(line.data()));
        // The jar starts empty and a line yields at most one cookie, so the expected count follows
        // from the stored flag.
        EXPECT_EQ(c.stored ? 1u : 0u, jar.GetCookieCount());
        EXPECT_EQ(c.cookieLine, cookieLine(jar));
    }
}

TEST(CookieAddHTTP, NullLineStoresNothing) {
    CCookieManager jar;
    EXPECT_FALSE(jar.CookieAddHTTP(static_cast<const char*>(nullptr)));
    EXPECT_EQ(0u, jar.GetCookieCount());
}

// The prefixes are checked for overreads, not for which pair they yield. Cut to 14 characters, the
// line ends in the ';' at 13 with its terminator at 14. Resuming two past that ';' would land at
// 15, outside the block exactCopy made.
TEST(CookieAddHTTP, EveryCutOfALineStaysInsideIt) {
    const std::string full = "Set-Cookie: a;b=;=c; d=e; f";
    for (size_t length = 0; length <= full.size(); ++length) {
        SCOPED_TRACE(length);
        CCookieManager jar;
        std::vector<char> line = exactCopy(full.substr(0, length));
        bool stored = jar.CookieAddHTTP(line.data());
        EXPECT_EQ(stored ? 1u : 0u, jar.GetCookieCount());
    }
}

TEST(CookieAddHTTP, LaterLineInOtherCaseUpdatesAndKeepsFirstSpelling) {
    CCookieManager jar;
    // The trailing "; x" is needed because a pair counts only when a ';' follows it.
    EXPECT_TRUE(jar.CookieAddHTTP("Set-Cookie: SID=1; x"));
    EXPECT_TRUE(jar.CookieAddHTTP("set-cookie: sid=2; x"));
    EXPECT_EQ(1u, jar.GetCookieCount());
    EXPECT_EQ("Cookie: SID=2\r\n", cookieLine(jar));
}

// Names and values -----------------------------------------------------------------------

TEST(CookieAdd, NamesCountOnlyInTheirFirst128CharactersCaseBlind) {
    // The name has 131 characters. A second name that differs from position 128 on, or stops
    // there, is the same cookie, while a 'j' at position 127, the last one compared, makes a new
    // one.
    const std::string first = std::string(128, 'k') + "one";
    struct Case {
        std::string second;
        unsigned int count;
    } const cases[] = {
        {std::string(128, 'K') + "two", 1},
        {std::string(128, 'k'), 1},
        {std::string(127, 'k') + "j" + "one", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        CCookieManager jar;
        ASSERT_TRUE(jar.CookieAdd(first.c_str(), "1"));
        EXPECT_TRUE(jar.CookieAdd(c.second.c_str(), "2"));
        EXPECT_EQ(c.count, jar.GetCookieCount());
        // The whole 131-character name is kept and sent, although only its first 128 characters
        // are compared. The update replaces the value alone.
        if (c.count == 1) {
            EXPECT_EQ("Cookie: " + first + "=2\r\n", cookieLine(jar));
        }
        // The first cookie keeps index 0 whether the second call updated it or added another
        // behind it.
        EXPECT_EQ(0, jar.CookieExists(first.c_str()));
    }
}

TEST(CookieAdd, KeepsInsertionOrderAndUpdatesInPlace) {
    CCookieManager jar;
    fill(jar, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
    EXPECT_TRUE(jar.CookieAdd("B", "9"));
    EXPECT_EQ(3u, jar.GetCookieCount());
    // CookieExists answers a zero-based index, or -1 for an unknown name. "C" is still at 2
    // because updating "B" moved nothing.
    EXPECT_EQ(2, jar.CookieExists("C"));
    EXPECT_EQ(-1, jar.CookieExists("d"));
    EXPECT_EQ("Cookie: a=1; b=9; c=3\r\n", cookieLine(jar));
}

TEST(CookieAdd, NullNameOrValueIsRefusedAndChangesNothing) {
    CCookieManager jar;
    EXPECT_FALSE(jar.CookieAdd(nullptr, "x"));
    EXPECT_EQ(0u, jar.GetCookieCount());
    fill(jar, {{"a", "1"}});
    EXPECT_FALSE(jar.CookieAdd(nullptr, "x"));
    EXPECT_FALSE(jar.CookieAdd("a", nullptr));
    // An unknown name with a null value must not leave a half-made entry behind, which the final
    // line would show.
    EXPECT_FALSE(jar.CookieAdd("b", nullptr));
    EXPECT_EQ(-1, jar.CookieExists(static_cast<const char*>(nullptr)));
    EXPECT_EQ("Cookie: a=1\r\n", cookieLine(jar));
}

TEST(CookieAdd, NamesAndValuesBeyond511CharactersAreRefusedNotCut) {
    struct Case {
        size_t nameLength;
        size_t valueLength;
        bool stored;
    } const cases[] = {
        {511, 511, true},
        {512, 1, false},
        {1, 512, false},
        {2000, 2000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nameLength) + "/" + std::to_string(c.valueLength));
        const std::string name(c.nameLength, 'n');
        const std::string value(c.valueLength, 'v');
        CCookieManager jar;
        EXPECT_EQ(c.stored, jar.CookieAdd(name.c_str(), value.c_str()));
        if (c.stored) {
            // The listing is compared here because the Cookie line would not show this pair: "
            // name=value;" comes to 1 + 511 + 1 + 511 + 1 = 1025 characters, and BuildRequest
            // leaves out pieces of 1024 or more.
            EXPECT_EQ("CCookieManager: Cookies (1):\nCCookieManager: 0 " + name + " = " + value + "\n",
                      debugListing(jar));
        } else {
            EXPECT_EQ(0u, jar.GetCookieCount());
        }
    }
}

TEST(CookieAdd, TooLongUpdateKeepsTheOldValue) {
    CCookieManager jar;
    fill(jar, {{"a", "1"}});
    EXPECT_FALSE(jar.CookieAdd("a", std::string(512, 'v').c_str()));
    // The same limit has to hold on the way through a header line, where the value is cut out of a
    // longer text.
    const std::string line = "Set-Cookie: a=" + std::string(600, 'v') + "; path=/";
    EXPECT_FALSE(jar.CookieAddHTTP(line.c_str()));
    EXPECT_EQ("Cookie: a=1\r\n", cookieLine(jar));
}

TEST(Cleanup, EmptiesTheJarForReuse) {
    CCookieManager jar;
    fill(jar, {{"a", "1"}, {"b", "2"}});
    jar.cleanup();
    EXPECT_EQ(0u, jar.GetCookieCount());
    EXPECT_EQ(-1, jar.CookieExists("a"));
    EXPECT_EQ(-1, jar.CookieExists("b"));
    EXPECT_EQ("", cookieLine(jar));
    // Cleaning an already empty jar must do no harm, and the next cookie must start at index 0
    // again.
    jar.cleanup();
    fill(jar, {{"c", "3"}});
    EXPECT_EQ(0, jar.CookieExists("c"));
    EXPECT_EQ("Cookie: c=3\r\n", cookieLine(jar));
}

// The Cookie line ------------------------------------------------------------------------

TEST(BuildRequest, EmptyJarLeavesRequestByteForByte) {
    CCookieManager jar;
    char request[64];
    // The filler makes a stray write behind the terminator visible. The request text takes 17
    // bytes with its NUL, and the comparison covers all 64.
    std::memset(request, '#', sizeof request);
    std::strcpy(request, "GET / HTTP/1.0\r\n");
    char before[sizeof request];
    std::memcpy(before, request, sizeof request);
    EXPECT_EQ(request, jar.BuildRequest(request));
    EXPECT_EQ(0, std::memcmp(before, request, sizeof request));
    EXPECT_TRUE(jar.BuildRequest(request, sizeof request));
    EXPECT_EQ(0, std::memcmp(before, request, sizeof request));
}

TEST(BuildRequest, AppendsOneLineBehindTheRequestText) {
    CCookieManager jar;
    fill(jar, {{"a", "1"}, {"b", "2"}});
    char request[128] = "GET / HTTP/1.0\r\nHost: example\r\n";
    EXPECT_EQ(request, jar.BuildRequest(request));
    EXPECT_STREQ("GET / HTTP/1.0\r\nHost: example\r\nCookie: a=1; b=2\r\n", request);
}

// Long pieces: " name=value;" counts the ';', and for the last cookie the NUL of %c.
const std::string kName511(511, 'n');

TEST(BuildRequest, LeavesOutPiecesThatReach1024Characters) {
    // The sum is 1 + name + 1 + value + 1. With a name of 511, a value of 510 gives 1024 and is
    // left out, while 509 gives 1023 and is sent. Leaving out a piece must not disturb the cookies
    // around it, so "a=1" still makes a well-formed line.
    struct Case {
        const char* what;
        CookieList cookies;
        std::string line;
    } const cases[] = {
        {"1025", {{kName511, std::string(511, 'v')}, {"a", "1"}}, "Cookie: a=1\r\n"},
        {"1024", {{kName511, std::string(510, 'v')}, {"a", "1"}}, "Cookie: a=1\r\n"},
        {"1023",
         {{kName511, std::string(509, 'v')}, {"a", "1"}},
         "Cookie: " + kName511 + "=" + std::string(509, 'v') + "; a=1\r\n"},
        {"last 1023",
         {{"a", "1"}, {kName511, std::string(509, 'v')}},
         "Cookie: a=1; " + kName511 + "=" + std::string(509, 'v') + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CCookieManager jar;
        fill(jar, c.cookies);
        EXPECT_EQ(c.line, cookieLine(jar));
    }
}

TEST(BuildRequest, BoundedFormWritesTheSameLineOrNothing) {
    struct Case {
        const char* request;
        CookieList cookies;
    } const cases[] = {
        {"", {{"sid", "x"}}},
        {"GET / HTTP/1.0\r\n", {{"a", "1"}, {"b", "2"}, {"c", ""}}},
        {"GET / HTTP/1.0\r\n", {{kName511, std::string(511, 'v')}, {"a", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request + std::to_string(c.cookies.size()));
        CCookieManager jar;
        fill(jar, c.cookies);
        std::string unbounded = std::string(c.request) + cookieLine(jar);
        // The smallest size that works is the finished text plus its NUL. For the empty request
        // with sid=x that is 8 + 5 + 2 + 1 = 16 bytes. In the last case the 1025-character piece
        // is left out, so it must not count towards the space needed.
        size_t fits = unbounded.size() + 1;

        // Eight filler bytes behind the stated size show whether the bounded form writes past it.
        std::vector<char> exact(fits + 8, '#');
        std::strcpy(exact.data(), c.request);
        EXPECT_TRUE(jar.BuildRequest(exact.data(), fits));
        EXPECT_EQ(unbounded, std::string(exact.data()));
        EXPECT_EQ(std::string(8, '#'), std::string(exact.data() + fits, 8));

        std::vector<char> tight(fits + 8, '#');
        std::strcpy(tight.data(), c.request);
        std::vector<char> before = tight;
        // With one byte too few the call must refuse before writing, since a cut Cookie line would
        // be a damaged request. The whole buffer is compared, not just its text.
        EXPECT_FALSE(jar.BuildRequest(tight.data(), fits - 1));
        EXPECT_EQ(before, tight);
    }
}

TEST(BuildRequest, BoundedFormRefusesRequestWithoutTerminator) {
    CCookieManager jar;
    fill(jar, {{"a", "1"}});
    char request[8];
    // No NUL lies within the stated 8 bytes, so there is no end of text to append to and the
    // search for one must stop at the size.
    std::memset(request, 'q', sizeof request);
    EXPECT_FALSE(jar.BuildRequest(request, sizeof request));
    EXPECT_FALSE(jar.BuildRequest(nullptr, 64));
    for (char c : request) EXPECT_EQ('q', c);
}

// Debug listing --------------------------------------------------------------------------

TEST(DebugOutput, ListsTheJarOnStandardOutput) {
    // The message for an empty jar ends without a newline, unlike the lines of a filled one.
    // Entries are numbered from 0.
    struct Case {
        CookieList cookies;
        const char* listing;
    } const cases[] = {
        {{}, "CCookieManager: No Cookies"},
        {{{"a", "1"}, {"b", "2"}}, "CCookieManager: Cookies (2):\nCCookieManager: 0 a = 1\nCCookieManager: 1 b = 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listing);
        CCookieManager jar;
        fill(jar, c.cookies);
        EXPECT_EQ(c.listing, debugListing(jar));
    }
}

// Exhausted heap -------------------------------------------------------------------------

int allocationsAllowed;
// Counts refused requests as well as granted ones. It is global, like the allowance, because the
// replacement allocator receives nothing but a size.
int allocationsRequested;

// The old count is compared before it grows: with 2 allowed, requests 0 and 1 succeed and the
// third gets null, leaving the count at 3.
void* allocateUntilExhausted(size_t size) {
    return allocationsRequested++ < allocationsAllowed ? std::malloc(size) : nullptr;
}

// Lets the next `allowed` heap requests of the jar succeed and fails every later one.
class ExhaustedHeap {
public:
    explicit ExhaustedHeap(int allowed) : saved_(textHeapAlloc) {
        allocationsAllowed = allowed;
        allocationsRequested = 0;
        textHeapAlloc = allocateUntilExhausted;
    }
    // Runs during unwinding too, so an exception cannot leave the failing allocator in place for
    // later tests.
    ~ExhaustedHeap() { textHeapAlloc = saved_; }
    ExhaustedHeap(const ExhaustedHeap&) = delete;
    ExhaustedHeap& operator=(const ExhaustedHeap&) = delete;

private:
    TextHeapAllocFn saved_;
};

// Count and line together, such as "2 Cookie: a=1; b=7\r\n". An empty jar gives "0 ".
std::string contents(CCookieManager& jar) { return std::to_string(jar.GetCookieCount()) + " " + cookieLine(jar); }

TEST(HeapFailure, EveryFailingRequestThrowsAndLeavesTheJarAsItWas) {
    // before fills the jar, after is its contents() once the operation succeeds, and allocates
    // tells whether the operation asks the hook for memory at all. A direct update does not, while
    // an update through a header line does.
    struct Case {
        const char* what;
        CookieList before;
        std::function<bool(CCookieManager&)> operation;
        bool stored;
        std::string after;
        bool allocates;
    } const cases[] = {
        {"first cookie",
         {},
         [](CCookieManager& jar) { return jar.CookieAdd("sid", "1"); },
         true,
         "1 Cookie: sid=1\r\n",
         true},
        {"third cookie",
         {{"a", "1"}, {"b", "2"}},
         [](CCookieManager& jar) { return jar.CookieAdd("c", "3"); },
         true,
         "3 Cookie: a=1; b=2; c=3\r\n",
         true},
        {"update",
         {{"a", "1"}, {"b", "2"}},
         [](CCookieManager& jar) { return jar.CookieAdd("B", "7"); },
         true,
         "2 Cookie: a=1; b=7\r\n",
         false},
        {"line with new cookie",
         {{"a", "1"}},
         [](CCookieManager& jar) { return jar.CookieAddHTTP("Set-Cookie: secure; sid=abc; path=/"); },
         true,
         "2 Cookie: a=1; sid=abc\r\n",
         true},
        {"line updating a cookie",
         {{"sid", "old"}},
         [](CCookieManager& jar) { return jar.CookieAddHTTP("Set-Cookie: SID=new; path=/"); },
         true,
         "1 Cookie: sid=new\r\n",
         true},
        {"line without pair",
         {{"a", "1"}},
         [](CCookieManager& jar) { return jar.CookieAddHTTP("Set-Cookie: sid=abc"); },
         false,
         "1 Cookie: a=1\r\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fail the 1st, 2nd, ... request until the operation gets all it asks for.
        for (int allowed = 0;; ++allowed) {
            // Stops a run in which the operation fails at every allowance, which would otherwise
            // loop forever.
            ASSERT_LT(allowed, 50) << "operation never completed";
            CCookieManager jar;
            // Each round needs a new jar, filled before the hook is swapped, so that these
            // requests are not counted.
            fill(jar, c.before);
            const std::string before = contents(jar);
            bool threw = false;
            bool stored = false;
            int requested = 0;
            {
                ExhaustedHeap heap(allowed);
                try {
                    stored = c.operation(jar);
                } catch (const char* message) {
                    // The jar throws a plain string, so another exception type would pass this
                    // handler and fail the test.
                    threw = true;
                    EXPECT_STREQ("Memory allocation failed!", message);
                }
                requested = allocationsRequested;
            }
            if (threw) {
                SCOPED_TRACE(allowed);
                // A failed request at whatever point must leave no trace, neither a changed count
                // nor a changed value.
                EXPECT_EQ(before, contents(jar));
                // Still fully usable: the same operation now succeeds.
                EXPECT_EQ(c.stored, c.operation(jar));
                EXPECT_EQ(c.after, contents(jar));
                continue;
            }
            // Completing with an allowance of 0 means nothing was requested, so a later round is
            // reached exactly when the operation allocates.
            EXPECT_EQ(c.allocates, allowed > 0);
            // An operation needing two requests fails with 0 and 1 allowed and completes with 2,
            // having made 2. A higher count would mean a refused request went unreported.
            EXPECT_EQ(allowed, requested);
            EXPECT_EQ(c.stored, stored);
            EXPECT_EQ(c.after, contents(jar));
            break;
        }
    }
}

}  // namespace
