// The response head's unit of the HTTP client: bytes in, the head's results out (status code,
// Content-Length, redirect target, cookies to the jar). Pure: no socket and no clock; it reads only
// the bytes it is given and writes only HeaderInfo, the jar and its own copies.
#include "HttpInternal.h"

#include "CCookieManager.h"

#include <memory>
#include <new>

using namespace httptext;

namespace {

const char* const kAllocationFailed = "Memory allocation failed!";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Decimal number at text[0..length) read as strtol reads base 10, saturating at the int range.
int readDecimal(const char* text, size_t length) {
    size_t i = 0;
    while (i < length && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value <= INT_MAX) value = value * 10 + (text[i] - '0');
    }
    if (negative) return value > INT_MAX ? INT_MIN : static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Optional white space: any number of spaces and tabs, skipped.
void skipOws(const char*& text, size_t& length) {
    while (length > 0 && (*text == ' ' || *text == '\t')) {
        ++text;
        --length;
    }
}

bool startsWith(const char* line, size_t length, const char* prefix) {
    size_t prefixLength = std::strlen(prefix);
    return length >= prefixLength && std::memcmp(line, prefix, prefixLength) == 0;
}

bool startsWithCaseBlind(const char* line, size_t length, const char* prefix) {
    size_t prefixLength = std::strlen(prefix);
    return length >= prefixLength && stricmpn(line, prefix, static_cast<int>(prefixLength)) == 0;
}

// The status line: three digits at the fixed offset of "HTTP/x.y ", as every server writes it.
int readStatusCode(const char* line, size_t length) {
    return length > 9 ? readDecimal(line + 9, length - 9 < 3 ? length - 9 : 3) : 0;
}

// One Set-Cookie line to the jar, created on the first. Throws kAllocationFailed.
void takeCookieLine(CWebSocket& ws, const char* line, size_t length) {
    // A stray CR or LF would split the Cookie line of the next request.
    if (hasLineBreak(line, length)) return;
    if (ws.cookieJar == nullptr) {
        ws.cookieJar = new (std::nothrow) CCookieManager();
        if (ws.cookieJar == nullptr) throw kAllocationFailed;
    }
    const char* value = line + 11;
    size_t valueLength = length - 11;
    skipOws(value, valueLength);
    // The jar scans from the fixed position 12, one space past the colon (its tests pin that):
    // it gets the line rewritten in that form.
    const char prefix[] = "Set-Cookie: ";
    const size_t prefixLength = sizeof prefix - 1;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[prefixLength + valueLength + 1]);
    if (copy == nullptr) throw kAllocationFailed;
    std::memcpy(copy.get(), prefix, prefixLength);
    std::memcpy(copy.get() + prefixLength, value, valueLength);
    copy[prefixLength + valueLength] = '\0';
    ws.cookieJar->CookieAddHTTP(copy.get());
}

// reference[0..length) resolved against scheme://host + directory into target: a scheme makes it
// absolute, "//" takes the scheme, "/" the host (and port) too, anything else the directory as well.
// Dot segments stay for the server to remove. false when target cannot hold it.
bool resolveReference(const char* reference, size_t length, const char* scheme, const char* host, const char* directory,
                      char* target, size_t targetSize) {
    size_t used = 0;
    bool fits = true;
    if (schemeLength(reference, length) == 0) {
        fits = appendText(target, targetSize, used, scheme);
        if (length >= 2 && reference[0] == '/' && reference[1] == '/') {
            fits = fits && appendText(target, targetSize, used, ":");
        } else {
            fits = fits && appendText(target, targetSize, used, "://") && appendText(target, targetSize, used, host);
            if (length == 0 || reference[0] != '/') fits = fits && appendText(target, targetSize, used, directory);
        }
    }
    return fits && appendSpan(target, targetSize, used, reference, length);
}

// The target of one Location line, absolute as exec follows it; a later line replaces it.
void takeLocationLine(const CWebSocket& ws, const char* line, size_t length, bool https, HeaderInfo& info) {
    std::memset(info.location, 0, sizeof info.location);
    info.locationTooLong = false;
    // A stray CR or LF in the target would split the next request.
    if (hasLineBreak(line, length)) return;
    const char* value = line + 9;
    size_t valueLength = length - 9;
    skipOws(value, valueLength);
    // Resolved in place: the location field is as large as url, which the redirect is copied into.
    bool fits = terminatedWithin(ws.host, sizeof ws.host) && terminatedWithin(ws.directory, sizeof ws.directory) &&
                resolveReference(value, valueLength, https ? "https" : "http", ws.host, ws.directory, info.location,
                                 sizeof info.location);
    if (!fits) {
        std::memset(info.location, 0, sizeof info.location);
        info.locationTooLong = true;
    }
}

int readContentLength(const char* line, size_t length) {
    const char* value = line + 15;
    size_t valueLength = length - 15;
    skipOws(value, valueLength);
    return readDecimal(value, valueLength);
}

// One line of the head without its CR LF.
void takeHeadLine(CWebSocket& ws, const char* line, size_t length, bool https, HeaderInfo& info) {
    if (startsWith(line, length, "HTTP/"))
        info.statusCode = readStatusCode(line, length);
    else if (ws.useCookies && startsWithCaseBlind(line, length, "set-cookie:"))
        takeCookieLine(ws, line, length);
    else if (ws.followRedirects && startsWithCaseBlind(line, length, "location:"))
        takeLocationLine(ws, line, length, https, info);
    else if (startsWithCaseBlind(line, length, "content-length:"))
        info.contentLength = readContentLength(line, length);
}

// Longest line of head[0..length), its CR LF included; only CR LF ends a line, as parse_headers reads them.
size_t longestLine(const char* head, size_t length) {
    size_t longest = 0;
    size_t start = 0;
    for (size_t i = 1; i < length; ++i) {
        if (head[i] != '\n' || head[i - 1] != '\r') continue;
        if (i + 1 - start > longest) longest = i + 1 - start;
        start = i + 1;
    }
    return longest;
}

}  // namespace

int CWebSocket::FindHeadEnd(const char* data, size_t length) {
    for (size_t i = 0; i + 4 <= length; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n')
            return i <= static_cast<size_t>(INT_MAX) ? static_cast<int>(i) : -1;
    }
    return -1;
}

HeaderInfo CWebSocket::parse_headers(const char* head, bool https) {
    HeaderInfo info;
    std::memset(&info, 0, sizeof info);
    size_t lineStart = 0;
    bool afterCr = false;
    for (size_t i = 0; head[i] != '\0'; ++i) {
        // Only CR LF ends a line; a lone CR or LF stays inside it.
        bool lineEnd = head[i] == '\n' && afterCr;
        afterCr = head[i] == '\r';
        if (!lineEnd) continue;
        size_t length = i - 1 - lineStart;  // up to the CR before this LF
        if (length > 0) takeHeadLine(*this, head + lineStart, length, https, info);
        lineStart = i + 1;
    }
    return info;
}

int readResponseHead(CWebSocket& ws, const char* data, size_t headLength, bool https, HeaderInfo* info) {
    if (longestLine(data, headLength) > CWebSocket::kMaxHeadLineSize) return TRANSFER_HEAD_TOO_LARGE;
    // parse_headers reads a terminated copy.
    std::unique_ptr<char[]> text(new (std::nothrow) char[headLength + 1]);
    if (text == nullptr) return TRANSFER_OUT_OF_MEMORY;
    std::memcpy(text.get(), data, headLength);
    text[headLength] = '\0';
    *info = ws.parse_headers(text.get(), https);
    return TRANSFER_OK;
}
