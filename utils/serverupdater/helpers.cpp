/*
 * Appends formatted text to C strings, compares them without regard to case, and cuts and searches
 * them. Both append functions format into a stack buffer first and touch dest only when the
 * complete text fitted there, so a refused append leaves dest unchanged. Cutting and searching
 * share one clamping step that walks from the start of the string, which keeps an index beyond the
 * terminator from being used.
 */
#include "helpers.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

TextHeapAllocFn textHeapAlloc = std::malloc;

namespace {

const size_t kScratchSize = 1024;

// Formats into scratch; returns the length of the text up to its first NUL, or -1 when the
// whole formatted text does not fit the scratch buffer (or the format fails).
int formatScratch(char (&scratch)[kScratchSize], const char* format, va_list args) ZUB_PRINTF_LIKE(2, 0);
int formatScratch(char (&scratch)[kScratchSize], const char* format, va_list args) {
    int produced = std::vsnprintf(scratch, kScratchSize, format, args);
    // vsnprintf returns the length the whole text needs without its terminator, so 1023 still fits
    // and 1024 already means a cut text.
    if (produced < 0 || static_cast<size_t>(produced) >= kScratchSize) return -1;
    // strlen, not produced: "ab%cd" with 0 produces 4 characters, but the text ends after 2.
    return static_cast<int>(std::strlen(scratch));
}

// Byte as the comparison sees it: signed, with 'a'..'z' folded to upper case.
int foldedSigned(char c) {
    int value = static_cast<unsigned char>(c);
    // Folding by hand gives the same order whether plain char is signed or not: byte 0xE9 is 233,
    // becomes -23 and sorts below all ASCII.
    if (value > 127) value -= 256;
    if (value >= 'a' && value <= 'z') value -= 32;
    return value;
}

// Index where copying starts: start clamped into 0..length of source, found without
// reading past the terminator.
size_t clampedStart(char const* source, int start) {
    size_t index = 0;
    if (start <= 0) return 0;
    while (index < static_cast<size_t>(start) && source[index] != '\0') ++index;
    // For "abc" and start 5 this is 3, the index of the terminator, from which callers read an
    // empty string.
    return index;
}

// from needs no terminator at count, so substr can cut from the middle.
char* copyOut(char const* from, size_t count) {
    char* result = static_cast<char*>(textHeapAlloc(count + 1));
    if (result == nullptr) return nullptr;
    std::memcpy(result, from, count);
    result[count] = '\0';
    return result;
}

}  // namespace

char* strcatf(char* dest, const char* format, ...) {
    if (dest == nullptr || format == nullptr) return dest;
    char scratch[kScratchSize];
    va_list args;
    va_start(args, format);
    int length = formatScratch(scratch, format, args);
    va_end(args);
    if (length >= 0) std::memcpy(dest + std::strlen(dest), scratch, static_cast<size_t>(length) + 1);
    return dest;
}

bool strcatfn(char* dest, size_t destSize, const char* format, ...) {
    if (dest == nullptr || format == nullptr || destSize == 0) return false;
    const void* terminator = std::memchr(dest, '\0', destSize);
    if (terminator == nullptr) return false;
    size_t used = static_cast<size_t>(static_cast<const char*>(terminator) - dest);

    char scratch[kScratchSize];
    va_list args;
    va_start(args, format);
    int length = formatScratch(scratch, format, args);
    va_end(args);
    // The remaining space includes the byte of the present terminator, hence >=: with destSize 8
    // and 5 used, 3 bytes are left, room for 2 characters.
    if (length < 0 || static_cast<size_t>(length) >= destSize - used) return false;
    std::memcpy(dest + used, scratch, static_cast<size_t>(length) + 1);
    return true;
}

int stricmpn(char const* a, char const* b, int limit) {
    if (a == nullptr) return b == nullptr ? 0 : -1;
    if (b == nullptr) return 1;
    for (size_t i = 0; limit < 0 || i < static_cast<size_t>(limit); ++i) {
        // No other byte folds to 0, so strings of different length return here at the shorter
        // one's end and neither is read past its terminator.
        if (a[i] != b[i]) {
            int left = foldedSigned(a[i]);
            int right = foldedSigned(b[i]);
            if (left != right) return left < right ? -1 : 1;
        } else if (a[i] == '\0') {
            return 0;
        }
    }
    return 0;
}

char* substr(char const* source, int start) {
    if (source == nullptr) return nullptr;
    char const* from = source + clampedStart(source, start);
    return copyOut(from, std::strlen(from));
}

char* substr(char const* source, int start, int length) {
    if (source == nullptr) return nullptr;
    char const* from = source + clampedStart(source, start);
    size_t count = 0;
    while (length > 0 && count < static_cast<size_t>(length) && from[count] != '\0') ++count;
    return copyOut(from, count);
}

int strpos(char const* text, char const* pattern) { return strpos(text, pattern, 0); }

int strpos(char const* text, char const* pattern, int start) {
    if (text == nullptr || pattern == nullptr) return -1;
    size_t from = clampedStart(text, start);
    // A start equal to the length passes, so an empty pattern is found there: "abc", "" and 3 give
    // 3.
    if (start > 0 && from < static_cast<size_t>(start)) return -1;  // the text ended before start
    char const* found = std::strstr(text + from, pattern);
    return found == nullptr ? -1 : static_cast<int>(found - text);
}
