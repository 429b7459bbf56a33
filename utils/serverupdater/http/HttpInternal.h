// What the units of http/ share among themselves and nothing outside includes: the small text
// tests every unit reads with (bounded, never past a field), the split of a URL into where a request
// goes, and the codes the steps of exec pass between them. No socket, file or system call here.
#ifndef ZUB_HTTP_INTERNAL_H
#define ZUB_HTTP_INTERNAL_H

#include "CWebSocket.h"
#include "helpers.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace httptext {

// Length of text when a terminator lies within size bytes, else size.
inline size_t boundedLength(const char* text, size_t size) {
    const void* end = std::memchr(text, '\0', size);
    return end ? static_cast<size_t>(static_cast<const char*>(end) - text) : size;
}

inline bool terminatedWithin(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

// Appends text[0..length) behind the used bytes of field (size bytes), terminated; false when it
// would not fit with the terminator.
inline bool appendSpan(char* field, size_t size, size_t& used, const char* text, size_t length) {
    if (used >= size || length >= size - used) return false;
    std::memcpy(field + used, text, length);
    used += length;
    field[used] = '\0';
    return true;
}

inline bool appendText(char* field, size_t size, size_t& used, const char* text) {
    return appendSpan(field, size, used, text, std::strlen(text));
}

inline bool hasLineBreak(const char* text, size_t length) {
    return std::memchr(text, '\r', length) != nullptr || std::memchr(text, '\n', length) != nullptr;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the scheme text begins with (a letter, then letters, digits, '+', '-' or '.', up to
// a ':'), 0 when it names none.
inline size_t schemeLength(const char* text, size_t length) {
    if (length == 0 || !isAlpha(text[0])) return 0;
    for (size_t i = 1; i < length; ++i) {
        if (text[i] == ':') return i;
        if (!isAlpha(text[i]) && !isDigit(text[i]) && text[i] != '+' && text[i] != '-' && text[i] != '.') return 0;
    }
    return 0;
}

// Responses that carry no body whatever their head announces.
inline bool hasNoBody(int statusCode) {
    return (statusCode >= 100 && statusCode < 200) || statusCode == 204 || statusCode == 304;
}

// A step's code beside the transfer statuses: the response names a target to follow.
const int kRedirectFound = -1;

}  // namespace httptext

// Where one request goes: the host's name without its port, the port, and whether over TLS.
struct HttpTarget {
    char name[CWebSocket::kWorkFieldSize];
    std::uint16_t port;
    bool secure;
};

// ws.url into the working fields (scheme, host, path, directory) and target; refused schemes,
// parts and ports send nothing. TRANSFER_OK or the status (Url.cpp).
int splitTarget(CWebSocket& ws, HttpTarget* target);

// The response head, data[0..headLength) up to and including its CR LF CR LF, checked for its line
// cap and read by parse_headers into *info: TRANSFER_OK, TRANSFER_HEAD_TOO_LARGE or
// TRANSFER_OUT_OF_MEMORY. May throw as parse_headers (ResponseHead.cpp).
int readResponseHead(CWebSocket& ws, const char* data, size_t headLength, bool https, HeaderInfo* info);

#endif
