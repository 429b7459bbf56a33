#include "CaBundle.h"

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
