// The string utilities against plain models: strcatf and strcatfn (fixed formats, arbitrary
// arguments, exact-size destinations), stricmpn, both substr forms and both strpos forms with
// arbitrary strings, nulls and out-of-range numbers, and substr when the heap fails.
#include "fuzz_check.h"
#include "helpers.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>

namespace {

// checkSubstr points textHeapAlloc here for the length of its two calls, so that both see an
// exhausted heap.
void* failingAlloc(size_t) { return nullptr; }

// The round trip through c_str() cuts the string at its first NUL. Its size() then equals the
// length a C function sees, which the models rely on. The result may be empty.
std::string text(FuzzedDataProvider& input, size_t most) {
    std::string raw = input.ConsumeRandomLengthString(most);
    return std::string(raw.c_str());
}

// Mixes numbers close to the string lengths, wider ones, the two extremes and unrestricted values,
// so that negative, past-the-end and overflow-prone arguments all come up often.
int anyInt(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0: return input.ConsumeIntegralInRange(-3, 40);
    case 1: return input.ConsumeIntegralInRange(-2000, 2000);
    case 2: return input.ConsumeBool() ? INT_MAX : INT_MIN;
    default: return input.ConsumeIntegral<int>();
    }
}

// A formatted text as the utilities see it: the full count vsnprintf reports, and the text up to
// its first NUL.
struct Formatted {
    // Can exceed text.size(): "%d%c%s" with 5, a NUL character and "ab" counts 4 here, while the
    // text is just "5".
    int produced;
    std::string text;
};

// One set of values goes to the model and to both utilities. The number serves as the %d value in
// one format and as the %.*s precision in another.
struct Arguments {
    std::string a, b;
    int number;
    char c;
};

// The case numbers and formats here must stay identical to those in callStrcatfn and callStrcatf,
// or the model describes a different call.
Formatted formatModel(int which, const Arguments& x) {
    // Larger than the longest possible output, so the model never truncates: " %s=%s%c" with two
    // strings of 1100 makes 2203 characters.
    std::vector<char> out(8192);
    int n = 0;
    switch (which) {
    case 0: n = std::snprintf(out.data(), out.size(), "%s", x.a.c_str()); break;
    case 1: n = std::snprintf(out.data(), out.size(), " %s=%s%c", x.a.c_str(), x.b.c_str(), x.c); break;
    case 2: n = std::snprintf(out.data(), out.size(), "Host: %s\r\n", x.a.c_str()); break;
    case 3: n = std::snprintf(out.data(), out.size(), "%d%c%s", x.number, x.c, x.a.c_str()); break;
    // A precision of 3 with "hello" and "x" gives "hel|x"; a negative precision counts as none and
    // prints the whole string.
    default: n = std::snprintf(out.data(), out.size(), "%.*s|%s", x.number, x.a.c_str(), x.b.c_str()); break;
    }
    return Formatted{n, std::string(out.data())};
}

bool callStrcatfn(int which, char* dest, size_t size, const Arguments& x) {
    switch (which) {
    case 0: return strcatfn(dest, size, "%s", x.a.c_str());
    case 1: return strcatfn(dest, size, " %s=%s%c", x.a.c_str(), x.b.c_str(), x.c);
    case 2: return strcatfn(dest, size, "Host: %s\r\n", x.a.c_str());
    case 3: return strcatfn(dest, size, "%d%c%s", x.number, x.c, x.a.c_str());
    default: return strcatfn(dest, size, "%.*s|%s", x.number, x.a.c_str(), x.b.c_str());
    }
}

char* callStrcatf(int which, char* dest, const Arguments& x) {
    switch (which) {
    case 0: return strcatf(dest, "%s", x.a.c_str());
    case 1: return strcatf(dest, " %s=%s%c", x.a.c_str(), x.b.c_str(), x.c);
    case 2: return strcatf(dest, "Host: %s\r\n", x.a.c_str());
    case 3: return strcatf(dest, "%d%c%s", x.number, x.c, x.a.c_str());
    default: return strcatf(dest, "%.*s|%s", x.number, x.a.c_str(), x.b.c_str());
    }
}

void checkFormatting(FuzzedDataProvider& input) {
    int which = input.ConsumeIntegralInRange(0, 4);
    Arguments x{text(input, 1100), text(input, 1100), input.ConsumeIntegralInRange(-5, 1100),
                input.ConsumeIntegral<char>()};
    std::string prefix = text(input, 1100);
    Formatted formatted = formatModel(which, x);
    // The limit applies to the full count, not to the text before a NUL. A count of 1023 is
    // appended, while 1024 is refused whole rather than cut short.
    bool appendable = formatted.produced >= 0 && formatted.produced < 1024;

    // Bounded: exact-size destination, maybe without a terminator at all.
    size_t size = input.ConsumeIntegralInRange<size_t>(0, 2400);
    // Without a terminator the block holds nothing but 'd', and strcatfn has to refuse it without
    // searching beyond size.
    bool terminated = input.ConsumeBool();
    ExactBuffer dest(size);
    std::memset(dest.data(), 'd', size);
    std::string before;
    if (terminated && size > 0) {
        before = prefix.substr(0, size - 1);
        std::memcpy(dest.data(), before.c_str(), before.size() + 1);
    }
    // Taken after the prefix is in place, so that a refused append can be shown to have changed no
    // byte, even behind the terminator.
    ExactBuffer original(dest.data(), size);
    // The strict comparison keeps one byte for the terminator: with size 10 and 4 characters
    // present, 5 more fit and 6 do not.
    bool fits = terminated && size > 0 && appendable && before.size() + formatted.text.size() < size;
    FUZZ_CHECK(callStrcatfn(which, dest.data(), size, x) == fits);
    if (fits)
        FUZZ_CHECK(dest.data() == before + formatted.text);
    else
        FUZZ_CHECK(std::memcmp(dest.data(), original.data(), size) == 0);

    // Unbounded: a destination of exactly the room the append needs.
    size_t room = prefix.size() + 1 + (appendable ? formatted.text.size() : 0);
    // A refused append gets room for the prefix and its terminator only, so even a partial write
    // would leave the block.
    ExactBuffer whole(room);
    std::memcpy(whole.data(), prefix.c_str(), prefix.size() + 1);
    FUZZ_CHECK(callStrcatf(which, whole.data(), x) == whole.data());
    FUZZ_CHECK(whole.data() == prefix + (appendable ? formatted.text : ""));
}

// Bytes above 127 count as negative and sort before ASCII: 0xE9 becomes -23. Only a to z are
// folded, so 'b' (98) becomes 66.
int foldedSigned(char c) {
    int value = static_cast<signed char>(c);
    return value >= 'a' && value <= 'z' ? value - 32 : value;
}

// Null sorts before any string, whatever the limit, and two nulls are equal. A negative limit
// means none. "abc" against "ABD" gives 0 with limit 2 and -1 with limit 3.
int compareModel(const char* a, const char* b, int limit) {
    if (!a || !b) return !a && !b ? 0 : !a ? -1 : 1;
    for (long long i = 0; limit < 0 || i < limit; ++i) {
        int x = foldedSigned(a[i]), y = foldedSigned(b[i]);
        if (x != y) return x < y ? -1 : 1;
        // Both characters are equal at this point, so one NUL means that both strings have ended;
        // going on would read past them.
        if (a[i] == '\0') return 0;
    }
    return 0;
}

void checkCompare(FuzzedDataProvider& input) {
    std::string a = text(input, 300), b = text(input, 300);
    bool nullA = input.ConsumeIntegralInRange(0, 15) == 0, nullB = input.ConsumeIntegralInRange(0, 15) == 0;
    int limit = anyInt(input);
    ExactBuffer ea(a.c_str(), a.size() + 1), eb(b.c_str(), b.size() + 1);
    const char* pa = nullA ? nullptr : ea.data();
    const char* pb = nullB ? nullptr : eb.data();
    int result = stricmpn(pa, pb, limit);
    FUZZ_CHECK(result == compareModel(pa, pb, limit));
    // Swapping the arguments must flip the sign exactly, which also holds the null cases to one
    // consistent order.
    FUZZ_CHECK(stricmpn(pb, pa, limit) == -result);
    FUZZ_CHECK(stricmpn(pa, pa, limit) == 0);
}

void checkSubstr(FuzzedDataProvider& input) {
    std::string source = text(input, 300);
    bool nullSource = input.ConsumeIntegralInRange(0, 15) == 0;
    int start = anyInt(input), length = anyInt(input);
    bool heapFails = input.ConsumeIntegralInRange(0, 15) == 0;
    ExactBuffer exact(source.c_str(), source.size() + 1);
    const char* from = nullSource ? nullptr : exact.data();

    // The start is clamped to the string: for "hello", -3 becomes 0 and 9 becomes 5, which leaves
    // an empty tail. Start 1 with length 3 gives the tail "ello" and the slice "ell".
    long long clamped = start < 0 ? 0 : start > static_cast<long long>(source.size()) ? source.size() : start;
    std::string tail = source.substr(static_cast<size_t>(clamped));
    std::string slice = tail.substr(0, length < 0 ? 0 : static_cast<size_t>(length));

    if (heapFails) textHeapAlloc = failingAlloc;
    char* gotTail = substr(from, start);
    char* gotSlice = substr(from, start, length);
    // Restored before any check or return, because the pointer is shared and later steps need a
    // working heap.
    textHeapAlloc = std::malloc;
    // Null is the answer only for a null source or a failed allocation; an empty slice of a real
    // string must still be an allocated empty string.
    if (nullSource || heapFails) {
        FUZZ_CHECK(gotTail == nullptr && gotSlice == nullptr);
        return;
    }
    FUZZ_CHECK(gotTail && gotTail == tail);
    FUZZ_CHECK(gotSlice && gotSlice == slice);
    // The caller owns both results, and they come from malloc, hence free.
    std::free(gotTail);
    std::free(gotSlice);
}

void checkFind(FuzzedDataProvider& input) {
    std::string haystack = text(input, 300), pattern = text(input, 20);
    bool nullText = input.ConsumeIntegralInRange(0, 15) == 0, nullPattern = input.ConsumeIntegralInRange(0, 15) == 0;
    int start = anyInt(input);
    ExactBuffer et(haystack.c_str(), haystack.size() + 1), ep(pattern.c_str(), pattern.size() + 1);
    const char* t = nullText ? nullptr : et.data();
    const char* p = nullPattern ? nullptr : ep.data();

    // A start equal to the length is still searched, so an empty pattern in "abc" from 3 is found
    // at 3, while from 4 the answer is -1.
    auto model = [&](long long from) -> int {
        if (!t || !p || from > static_cast<long long>(haystack.size())) return -1;
        size_t found = haystack.find(pattern, static_cast<size_t>(from));
        return found == std::string::npos ? -1 : static_cast<int>(found);
    };
    FUZZ_CHECK(strpos(t, p) == model(0));
    FUZZ_CHECK(strpos(t, p, start) == model(start > 0 ? start : 0));
}

}  // namespace

// One input drives up to 32 checks in a row and ends early once its bytes are used up; an empty
// input runs none.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    for (int step = 0; step < 32 && input.remaining_bytes() > 0; ++step) {
        switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0: checkFormatting(input); break;
        case 1: checkCompare(input); break;
        case 2: checkSubstr(input); break;
        default: checkFind(input); break;
        }
    }
    return 0;
}
