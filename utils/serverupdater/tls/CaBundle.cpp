#include "CaBundle.h"

#include <cstdint>
#include <cstring>

namespace {

const char kBegin[] = "-----BEGIN CERTIFICATE-----";
const char kEnd[] = "-----END CERTIFICATE-----";
const char kMarker[] = "-----";
const char kAnyBegin[] = "-----BEGIN ";

// The end of the line that starts at `at`: the offset of its '\n', or length.
std::size_t lineEnd(const char* text, std::size_t length, std::size_t at) {
    const void* newline = std::memchr(text + at, '\n', length - at);
    return newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - text) : length;
}

// Whether the line [at, end) is word followed by nothing but spaces, tabs and a CR.
bool lineIs(const char* text, std::size_t at, std::size_t end, const char* word, std::size_t wordLength) {
    if (end - at < wordLength || std::memcmp(text + at, word, wordLength) != 0) return false;
    for (std::size_t i = at + wordLength; i < end; ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r') return false;
    return true;
}

bool lineStarts(const char* text, std::size_t at, std::size_t end, const char* word, std::size_t wordLength) {
    return end - at >= wordLength && std::memcmp(text + at, word, wordLength) == 0;
}

}  // namespace

bool nextPemCertificate(const char* text, std::size_t length, std::size_t from, PemBlock* block) {
    if (text == nullptr || from >= length) return false;
    std::size_t at = from;
    if (at > 0 && text[at - 1] != '\n') {
        at = lineEnd(text, length, at);
        if (at == length) return false;
        ++at;
    }
    const std::size_t none = length;
    std::size_t begin = none;
    while (at < length) {
        const std::size_t end = lineEnd(text, length, at);
        if (begin == none) {
            if (lineIs(text, at, end, kBegin, sizeof kBegin - 1)) begin = at;
        } else if (lineIs(text, at, end, kEnd, sizeof kEnd - 1)) {
            block->offset = begin;
            block->length = at + sizeof kEnd - 1 - begin;
            return true;
        } else if (lineStarts(text, at, end, kMarker, sizeof kMarker - 1)) {
            // Another marker before this block's END line: the block is broken, and this line may
            // begin the next one.
            begin = none;
            continue;
        }
        at = end + 1;
    }
    return false;
}

bool looksLikePem(const char* text, std::size_t length) {
    const std::size_t marker = sizeof kAnyBegin - 1;
    for (std::size_t i = 0; i + marker <= length; ++i)
        if (text[i] == '-' && std::memcmp(text + i, kAnyBegin, marker) == 0) return true;
    return false;
}

namespace {

// Base64's values of bytes; the others are spaces and line ends (skipped), padding, the END line's
// first dash, or not base64.
enum : signed char { kSkip = -1, kPadding = -2, kDash = -3, kInvalid = -4 };
struct Base64Values {
    signed char of[256];
    Base64Values() {
        const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (signed char& value : of) value = kInvalid;
        for (int i = 0; i < 64; ++i) of[static_cast<unsigned char>(digits[i])] = static_cast<signed char>(i);
        of[' '] = of['\t'] = of['\r'] = of['\n'] = kSkip;
        of['='] = kPadding;
        of['-'] = kDash;
    }
};
const Base64Values kBase64;

// A DER element inside [at, end): its tag, and its contents [*contents, *contents + *length).
bool derElement(const unsigned char* at, const unsigned char* end, unsigned char* tag, const unsigned char** contents,
                std::size_t* length) {
    if (end - at < 2) return false;
    *tag = at[0];
    std::size_t size = at[1];
    at += 2;
    if (size & 0x80) {
        std::size_t bytes = size & 0x7F;
        if (bytes == 0 || bytes > 4 || static_cast<std::size_t>(end - at) < bytes) return false;
        size = 0;
        for (std::size_t i = 0; i < bytes; ++i) size = (size << 8) | *at++;
    }
    if (size > static_cast<std::size_t>(end - at)) return false;
    *contents = at;
    *length = size;
    return true;
}

// One attribute of a Name, walked in order: its type, its value, and whether another attribute of
// the same set follows.
struct NameCursor {
    const unsigned char* rdn;     // the next set
    const unsigned char* end;     // of the Name's contents
    const unsigned char* atv;     // the next attribute in the current set
    const unsigned char* setEnd;  // of the current set

    const unsigned char* oid;
    std::size_t oidLength;
    unsigned char valueTag;
    const unsigned char* value;
    std::size_t valueLength;
    bool merged;

    bool start(const unsigned char* name, std::size_t length) {
        unsigned char tag;
        const unsigned char* contents;
        std::size_t size;
        if (!derElement(name, name + length, &tag, &contents, &size) || tag != 0x30) return false;
        rdn = contents;
        end = contents + size;
        atv = setEnd = nullptr;
        return true;
    }
    // 1: an attribute read; 0: the Name's end; -1: malformed.
    int next() {
        unsigned char tag;
        const unsigned char* contents;
        std::size_t size;
        if (atv == setEnd) {
            if (rdn == end) return 0;
            if (!derElement(rdn, end, &tag, &contents, &size) || tag != 0x31 || size == 0) return -1;
            atv = contents;
            setEnd = rdn = contents + size;
        }
        if (!derElement(atv, setEnd, &tag, &contents, &size) || tag != 0x30) return -1;
        const unsigned char* fieldsEnd = contents + size;
        atv = fieldsEnd;
        merged = atv != setEnd;
        if (!derElement(contents, fieldsEnd, &tag, &oid, &oidLength) || tag != 0x06) return -1;
        return derElement(oid + oidLength, fieldsEnd, &valueTag, &value, &valueLength) ? 1 : -1;
    }
};

bool caseFoldedEqual(const unsigned char* a, const unsigned char* b, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char diff = a[i] ^ b[i];
        if (diff == 0) continue;
        if (diff == 32 && ((a[i] >= 'a' && a[i] <= 'z') || (a[i] >= 'A' && a[i] <= 'Z'))) continue;
        return false;
    }
    return true;
}

bool utf8OrPrintable(unsigned char tag) { return tag == 0x0C || tag == 0x13; }

}  // namespace

std::size_t pemBlockDer(const char* text, std::size_t length, unsigned char* der) {
    const void* firstNewline = std::memchr(text, '\n', length);
    if (firstNewline == nullptr) return 0;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(firstNewline) - text) + 1;
    std::size_t out = 0;
    std::uint32_t quad = 0;
    unsigned digits = 0;
    for (; at < length; ++at) {
        const int value = kBase64.of[static_cast<unsigned char>(text[at])];
        if (value >= 0) {
            quad = (quad << 6) | static_cast<std::uint32_t>(value);
            if (++digits == 4) {
                der[out] = static_cast<unsigned char>(quad >> 16);
                der[out + 1] = static_cast<unsigned char>(quad >> 8);
                der[out + 2] = static_cast<unsigned char>(quad);
                out += 3;
                digits = 0;
            }
            continue;
        }
        if (value == kSkip) continue;
        if (value != kPadding) break;  // the END line, or not base64
        // One or two '=' end the last group of two or three digits; only spaces may follow.
        if (digits < 2) return 0;
        const unsigned kept = digits - 1;
        for (; digits < 4 && at < length; ++at) {
            const int next = kBase64.of[static_cast<unsigned char>(text[at])];
            if (next == kPadding) {
                quad <<= 6;
                ++digits;
            } else if (next != kSkip) {
                return 0;
            }
        }
        if (digits < 4) return 0;
        der[out++] = static_cast<unsigned char>(quad >> 16);
        if (kept == 2) der[out++] = static_cast<unsigned char>(quad >> 8);
        digits = 0;
        while (at < length && kBase64.of[static_cast<unsigned char>(text[at])] == kSkip) ++at;
        break;
    }
    // Groups of four digits only, as the library reads them.
    if (digits != 0 || at >= length || text[at] != '-') return 0;
    return out;
}

bool certificateSubject(const unsigned char* der, std::size_t length, std::size_t* offset, std::size_t* subjectLength) {
    unsigned char tag;
    const unsigned char* contents;
    std::size_t size;
    if (!derElement(der, der + length, &tag, &contents, &size) || tag != 0x30) return false;
    const unsigned char* end = contents + size;
    if (!derElement(contents, end, &tag, &contents, &size) || tag != 0x30) return false;
    end = contents + size;  // the to-be-signed part
    const unsigned char* at = contents;
    // [0] version (optional), serial, signature algorithm, issuer, validity, then the subject.
    if (!derElement(at, end, &tag, &contents, &size)) return false;
    if (tag == 0xA0) {
        at = contents + size;
        if (!derElement(at, end, &tag, &contents, &size)) return false;
    }
    if (tag != 0x02 && tag != 0x82) return false;  // the serial, as the library takes it
    at = contents + size;
    for (int field = 0; field < 3; ++field) {
        if (!derElement(at, end, &tag, &contents, &size) || tag != 0x30) return false;
        at = contents + size;
    }
    if (!derElement(at, end, &tag, &contents, &size) || tag != 0x30) return false;
    *offset = static_cast<std::size_t>(at - der);
    *subjectLength = static_cast<std::size_t>(contents + size - at);
    return true;
}

bool sameX509Name(const unsigned char* a, std::size_t aLength, const unsigned char* b, std::size_t bLength) {
    if (aLength == bLength && std::memcmp(a, b, aLength) == 0) return true;
    NameCursor x, y;
    if (!x.start(a, aLength) || !y.start(b, bLength)) return false;
    for (;;) {
        const int xs = x.next(), ys = y.next();
        if (xs < 0 || ys < 0 || xs != ys) return false;
        if (xs == 0) return true;
        if (x.oidLength != y.oidLength || std::memcmp(x.oid, y.oid, x.oidLength) != 0) return false;
        if (x.valueLength != y.valueLength || x.merged != y.merged) return false;
        const bool exact = x.valueTag == y.valueTag && std::memcmp(x.value, y.value, x.valueLength) == 0;
        if (!exact && !(utf8OrPrintable(x.valueTag) && utf8OrPrintable(y.valueTag) &&
                        caseFoldedEqual(x.value, y.value, x.valueLength)))
            return false;
    }
}
