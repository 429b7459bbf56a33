/*
 * Checks the C string helpers for appending, bounded appending, case-blind comparison, cutting and
 * searching. Much of the work is table-driven: a loop feeds each row to the helper under a trace
 * message that names the row when a check fails. Rows run on heap blocks of exact size or on
 * buffers with filler behind the text, so that a stray read or write shows. Strings that substr
 * allocates belong to the caller and are freed through takeHeapString. The allocator hook
 * textHeapAlloc is shared state, so the test that replaces it also puts it back.
 */
#include "helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The text in a heap block of exactly its size, so that any read past the terminator is an
// out-of-bounds access the sanitizers report.
std::vector<char> exactCopy(const std::string& text) {
    // The extra 1 takes in the terminator that c_str() guarantees, so "ab" gives a block of 3
    // bytes and an empty text a block of 1.
    return std::vector<char>(text.c_str(), text.c_str() + text.size() + 1);
}

// Takes ownership: the text is copied first and the block then freed, so the pointer is dead
// afterwards. It must not be null, since a std::string cannot be built from a null pointer.
std::string takeHeapString(char* text) {
    std::string result = text;
    std::free(text);
    return result;
}

// strcatf --------------------------------------------------------------------------------

TEST(Strcatf, AppendsFormattedLineAndReturnsDestination) {
    char request[128] = "GET / HTTP/1.0\r\n";
    EXPECT_EQ(request, strcatf(request, "Host: %s\r\n", "example"));
    EXPECT_STREQ("GET / HTTP/1.0\r\nHost: example\r\n", request);
}

TEST(Strcatf, NulFromPercentCEndsAppendedText) {
    char text[64] = "Cookie:";
    strcatf(text, " %s=%s%c", "a", "1", 0);
    EXPECT_STREQ("Cookie: a=1", text);
    // Appending resumes at the NUL that %c wrote. Had the new text been placed behind it, the
    // string would still read "Cookie: a=1".
    strcatf(text, " %s=%s%c", "b", "2", ';');
    EXPECT_STREQ("Cookie: a=1 b=2;", text);
}

TEST(Strcatf, AppendsBelow1024CharactersAndNothingFromThereOn) {
    struct Case {
        size_t length;
        // 1023 characters and their terminator make 1024 bytes, so 1023 is the longest piece
        // accepted and 1024 the shortest one refused.
        bool appended;
    } const cases[] = {{0, true}, {1023, true}, {1024, false}, {1025, false}, {5000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string piece(c.length, 'x');
        std::vector<char> dest(8192, '#');
        std::strcpy(dest.data(), "head:");
        std::vector<char> before = dest;
        strcatf(dest.data(), "%s", piece.c_str());
        if (c.appended) {
            EXPECT_EQ("head:" + piece, std::string(dest.data()));
        } else {
            // Compares all 8192 bytes, filler included, so a piece written behind the old
            // terminator would be noticed although the string still reads "head:".
            EXPECT_EQ(before, dest);
        }
    }
}

TEST(Strcatf, TooLongTextBehindAnEmbeddedNulStillAppendsNothing) {
    // The whole formatted text must fit the scratch buffer, not only its part before the NUL.
    std::string tail(2000, 'y');
    char dest[16] = "x";
    // The formatted text is 1 + 1 + 2000 = 2002 characters long. The part before the NUL would fit
    // dest and give "xa", so an unchanged "x" shows that the full length decides.
    strcatf(dest, "%s%c%s", "a", 0, tail.c_str());
    EXPECT_STREQ("x", dest);
}

TEST(Strcatf, NullDestinationIsReturnedUntouched) { EXPECT_EQ(nullptr, strcatf(nullptr, "%d", 1)); }

// strcatfn -------------------------------------------------------------------------------

TEST(Strcatfn, AppendsOnlyWhatFitsWholeAndOtherwiseLeavesBufferAlone) {
    struct Case {
        const char* existing;
        size_t destSize;
        std::string text;
        bool appended;
    } const cases[] = {
        {"abc", 8, "defg", true},   // 3 + 4 + NUL = 8: exactly fits
        {"abc", 7, "defg", false},  // one byte short
        {"abc", 4, "", true},       // empty text always fits
        {"", 1, "", true},
        {"", 1, "a", false},
        {"", 2048, std::string(1023, 'z'), true},  // strcatf's limit still applies
        {"", 2048, std::string(1024, 'z'), false},
        {"abc", 0, "", false},  // no room for anything, not even the terminator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.existing) + " + " + std::to_string(c.text.size()) + " in " +
                     std::to_string(c.destSize));
        // The 16 bytes beyond destSize catch writes past the size the helper was told. They also
        // leave room for "abc" itself in the row whose destSize is 0.
        std::vector<char> buffer(c.destSize + 16, '#');
        std::memcpy(buffer.data(), c.existing, std::strlen(c.existing) + 1);
        std::vector<char> before = buffer;
        EXPECT_EQ(c.appended, strcatfn(buffer.data(), c.destSize, "%s", c.text.c_str()));
        if (c.appended) {
            EXPECT_EQ(std::string(c.existing) + c.text, std::string(buffer.data()));
            // Nothing beyond the new terminator is touched.
            size_t end = std::strlen(c.existing) + c.text.size() + 1;
            // In the first row end is 3 + 4 + 1 = 8, so exactly the 16 guard bytes are compared
            // with their old content.
            EXPECT_TRUE(std::equal(buffer.begin() + end, buffer.end(), before.begin() + end));
        } else {
            EXPECT_EQ(before, buffer);
        }
    }
}

TEST(Strcatfn, RefusesDestinationWithoutTerminatorInsideItsSize) {
    char buffer[8];
    std::memset(buffer, 'q', sizeof buffer);
    // Even an empty text is refused here: with all 8 bytes set to 'q' there is no end to append
    // at, and the search for one must stop at the given size.
    EXPECT_FALSE(strcatfn(buffer, sizeof buffer, "%s", ""));
    EXPECT_FALSE(strcatfn(nullptr, 8, "%s", ""));
    for (char c : buffer) EXPECT_EQ('q', c);
}

TEST(Strcatfn, AppendsSameTextAsStrcatfForPercentCNul) {
    char bounded[32] = "Cookie:";
    char unbounded[32] = "Cookie:";
    EXPECT_TRUE(strcatfn(bounded, sizeof bounded, " %s=%s%c", "a", "1", 0));
    strcatf(unbounded, " %s=%s%c", "a", "1", 0);
    EXPECT_STREQ(unbounded, bounded);
}

// stricmpn -------------------------------------------------------------------------------

TEST(Stricmpn, ComparesCaseBlindSignedAndWithinLimit) {
    // A negative limit means no limit, and the result is exactly -1, 0 or 1. Null sorts below
    // every string and equals only null, whatever the limit: null against "x" gives -1 even at
    // limit 0, where two real strings count as equal.
    struct Case {
        const char* a;
        const char* b;
        int limit;
        int expected;
    } const cases[] = {
        {"Set-Cookie: x=1", "set-cookie:", 11, 0},
        {"Location: /", "content-length:", 15, 1},
        {"abc", "ABD", 2, 0},
        {"abc", "ABD", 3, -1},
        {"abc", "ABD", 0, 0},
        {"abc", "ABD", -1, -1},
        {"abc", "ABC", -1, 0},
        {"abc", "ABC", 100, 0},  // stops at the common terminator
        {"ab", "abc", 5, -1},    // terminator sorts below 'C'
        {"abc", "ab", 5, 1},
        {"a", "z", 1, -1},  // exactly -1, not a difference of characters
        {"z", "a", 1, 1},
        {"_", "a", 1, 1},      // 'a' folds to 'A', below '_'
        {"\xE9", "A", 1, -1},  // 0xE9 is negative as a signed byte
        {"A", "\xE9", 1, 1},
        {"\xE9", "\xC9", 1, 1},  // no folding outside 'a'..'z'
        {"{", "[", 1, 1},
        {"`", "@", 1, 1},
        {nullptr, nullptr, 5, 0},
        {nullptr, nullptr, 0, 0},
        {nullptr, nullptr, -1, 0},
        {nullptr, "x", 5, -1},
        {nullptr, "x", 0, -1},
        {nullptr, "x", -1, -1},
        {"x", nullptr, 5, 1},
        {"x", nullptr, 0, 1},
        {"x", nullptr, -1, 1},
    };
    for (const Case& c : cases) {
        // Null rows get a printable name, because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)") + " limit " +
                     std::to_string(c.limit));
        EXPECT_EQ(c.expected, stricmpn(c.a, c.b, c.limit));
    }
}

// The order shows that letters fold to upper case: '[' is 0x5B, just above 'Z' at 0x5A, while 'z'
// at 0x7A would sort above it if left unfolded or if folding went to lower case.
TEST(Stricmpn, SixCharactersBetweenUpperZAndLowerASortAboveAllLetters) {
    const char between[] = "[\\]^_`";
    for (const char* p = between; *p != '\0'; ++p) {
        const char symbol[2] = {*p, '\0'};
        for (const char* letter : {"A", "Z", "a", "z"}) {
            SCOPED_TRACE(std::string(symbol) + " vs " + letter);
            EXPECT_EQ(1, stricmpn(symbol, letter, 1));
            EXPECT_EQ(-1, stricmpn(letter, symbol, 1));
        }
    }
}

// Neither -1 nor 1000 stops the comparison within the text, so only the terminators can. Each
// block has 3 bytes, and reading a fourth would be out of bounds.
TEST(Stricmpn, NeverReadsPastEitherTerminator) {
    std::vector<char> shortText = exactCopy("ab");
    std::vector<char> sameText = exactCopy("AB");
    EXPECT_EQ(0, stricmpn(shortText.data(), sameText.data(), -1));
    EXPECT_EQ(0, stricmpn(shortText.data(), sameText.data(), 1000));
}

// substr ---------------------------------------------------------------------------------

const int kTail = -1000;  // marks the two-argument form in the table

TEST(Substr, CutsTailsAndSlicesWithinTheSource) {
    struct Case {
        const char* source;
        int start;
        int length;
        const char* expected;
    } const cases[] = {
        {"HTTP/1.0 200 OK", 9, 3, "200"},
        {"Content-Length: 42", 16, kTail, "42"},
        {"abc", 1, 10, "bc"},
        {"abc", 3, kTail, ""},
        {"abc", 0, kTail, "abc"},
        {"abc", 3, 5, ""},
        {"abc", 0, 0, ""},
        // Out-of-range arguments are clamped into the source.
        {"abc", -3, kTail, "abc"},
        {"abc", -3, 2, "ab"},
        {"abc", 4, kTail, ""},
        {"abc", 99, 2, ""},
        {"abc", 1, -1, ""},
        {"", 0, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " from " + std::to_string(c.start) + " for " + std::to_string(c.length));
        std::vector<char> source = exactCopy(c.source);
        // The marker differs from the row with length -1, which is a real argument and must give
        // an empty string rather than the whole tail.
        char* result = c.length == kTail ? substr(source.data(), c.start) : substr(source.data(), c.start, c.length);
        // An empty result is still an allocated string, not null. The check has to end the test on
        // failure because takeHeapString cannot take null.
        ASSERT_NE(nullptr, result);
        EXPECT_EQ(c.expected, takeHeapString(result));
    }
}

TEST(Substr, NullSourceGivesNull) {
    EXPECT_EQ(nullptr, substr(nullptr, 0));
    EXPECT_EQ(nullptr, substr(nullptr, 0, 3));
}

// Has the signature of TextHeapAllocFn, so it can stand in for the allocator and make each request
// fail.
void* refuseAllocation(size_t) { return nullptr; }

TEST(Substr, ExhaustedHeapGivesNull) {
    TextHeapAllocFn saved = textHeapAlloc;
    textHeapAlloc = refuseAllocation;
    char* tail = substr("abc", 1);
    char* slice = substr("abc", 1, 1);
    // Restored before the results are checked, so that the tests that follow allocate normally
    // again whatever the outcome here.
    textHeapAlloc = saved;
    EXPECT_EQ(nullptr, tail);
    EXPECT_EQ(nullptr, slice);
}

// strpos ---------------------------------------------------------------------------------

const int kFromStart = -1000;  // marks the two-argument form in the table

// A start moves where the search begins, not where counting begins: "bc" in "abcabc" from 2 is
// found at 4, not at 2. A negative start acts like 0, and one beyond the terminator finds nothing,
// not even an empty pattern.
TEST(Strpos, FindsFirstOccurrenceCountedFromTheTextStart) {
    struct Case {
        const char* text;
        const char* pattern;
        int start;
        int expected;
    } const cases[] = {
        {"a;b;c", ";", kFromStart, 1},
        {"a;b;c", ";", 2, 3},
        {"a;b;c", ";", 0, 1},
        {"a;b;c", ";", -5, 1},
        {"a;b;c", ";", 9, -1},
        {"abc", "", kFromStart, 0},
        {"abc", "x", kFromStart, -1},
        {";abc", ";", kFromStart, 0},
        {"abc", "abcd", kFromStart, -1},
        {"abcabc", "bc", 2, 4},
        {"abc", "", 3, 3},  // the end itself is still inside the text
        {"abc", "", 4, -1},
        {"abc", "c", 4, -1},
        {"", ";", 12, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.pattern + " from " + std::to_string(c.start));
        // With exact blocks, a start of 12 in the empty text would read outside its single byte if
        // it were used before being checked against the length.
        std::vector<char> text = exactCopy(c.text);
        std::vector<char> pattern = exactCopy(c.pattern);
        int found =
            c.start == kFromStart ? strpos(text.data(), pattern.data()) : strpos(text.data(), pattern.data(), c.start);
        EXPECT_EQ(c.expected, found);
    }
}

// Null gives the same -1 as a failed search, so a caller cannot tell the two apart by the result.
TEST(Strpos, NullTextOrPatternFindsNothing) {
    const char* none = nullptr;
    EXPECT_EQ(-1, strpos(none, "a"));
    EXPECT_EQ(-1, strpos("a", none));
    EXPECT_EQ(-1, strpos(none, "a", 3));
}

}  // namespace
