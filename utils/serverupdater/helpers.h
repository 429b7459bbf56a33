// String utilities of the updater: appending formatted text, a case-blind comparison,
// cutting and searching. Plain NUL-terminated byte strings, ASCII only, no locale, no state.
#ifndef ZUB_HELPERS_H
#define ZUB_HELPERS_H

#include <cstddef>

#if defined(__MINGW_PRINTF_FORMAT)
#define ZUB_PRINTF_LIKE(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#elif defined(__GNUC__)
#define ZUB_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZUB_PRINTF_LIKE(fmt, args)
#endif

// Appends the printf-style text to the end of the string in dest and returns dest.
// The text is formatted in a 1024-byte scratch buffer; a text of 1024 characters or more
// (counting everything the format produces) or a format error appends nothing. A NUL
// produced by the format (%c with 0) ends the appended text there. dest must have room:
// prefer strcatfn wherever the buffer size is known. A null dest or format does nothing.
char* strcatf(char* dest, const char* format, ...) ZUB_PRINTF_LIKE(2, 3);

// Bounded form: appends exactly what strcatf would append when the whole result (existing
// text, appended text and terminator) fits in destSize bytes; otherwise dest is left as it
// was and the result is false. Also false when dest is null or holds no terminator within
// destSize bytes, or when strcatf would append nothing because the text is too long.
// true means appended, including an empty text.
bool strcatfn(char* dest, size_t destSize, const char* format, ...) ZUB_PRINTF_LIKE(3, 4);

// Compares at most limit characters (no bound when limit is negative, nothing when 0).
// Bytes count as signed 8-bit values; only 'a'..'z' are folded, to upper case.
// Result is exactly -1, 0 or 1. A null string sorts below every string; two nulls are equal.
int stricmpn(char const* a, char const* b, int limit);

// substr results are heap blocks from textHeapAlloc (malloc) that the caller frees with free.
// Both return null when source is null or the heap cannot supply the block.
// Out-of-range arguments are clamped, never read outside the source: a negative start counts
// as 0, a start beyond the end as the end (empty result); a negative length as 0.

// Tail of source from index start.
char* substr(char const* source, int start);
// At most length characters of source from index start, fewer when the source ends first.
// The block holds exactly the result and its terminator.
char* substr(char const* source, int start, int length);

// Offset from the start of text of the first occurrence of pattern (byte compare), or -1.
// An empty pattern is found at once. A null text or pattern gives -1.
int strpos(char const* text, char const* pattern);
// The same, searching from text + start when start > 0 (from the beginning otherwise);
// the offset is still counted from the start of text. A start beyond the end gives -1;
// text is never read past its terminator.
int strpos(char const* text, char const* pattern, int start);
inline int strpos(char* text, char* pattern) {
    return strpos(static_cast<char const*>(text), static_cast<char const*>(pattern));
}
inline int strpos(char* text, char* pattern, int start) {
    return strpos(static_cast<char const*>(text), static_cast<char const*>(pattern), start);
}

// Allocation seam: substr and CCookieManager take every heap block through this pointer.
// It is malloc; only tests swap it, to make a chosen request fail. Blocks are released with free.
typedef void* (*TextHeapAllocFn)(size_t size);
extern TextHeapAllocFn textHeapAlloc;

#endif
