// The request's unit of the HTTP client: the text of one GET or form POST from the record's fields
// and the cookie jar, refused whole when it does not fit or a value would break its line. Pure text:
// nothing is sent from here.
#include "HttpInternal.h"

#include "CCookieManager.h"

using namespace httptext;

namespace {

bool appendRaw(char* text, size_t size, const char* tail) {
    size_t used = boundedLength(text, size);
    size_t length = std::strlen(tail);
    if (used >= size || length >= size - used) return false;
    std::memcpy(text + used, tail, length + 1);
    return true;
}

// One line of the request: start, value, end and CR LF behind the text already there.
bool appendLine(char* text, size_t size, const char* start, const char* value, const char* end = "") {
    return appendRaw(text, size, start) && appendRaw(text, size, value) && appendRaw(text, size, end) &&
           appendRaw(text, size, "\r\n");
}

// Appends text[0..length) behind the used bytes of field (size bytes), terminated; false when it
// would not fit with the terminator.
// Terminated within its field and free of line breaks: fit to stand in a request line.
bool isHeaderValue(const char* field, size_t size) {
    const void* end = std::memchr(field, '\0', size);
    return end != nullptr && !hasLineBreak(field, static_cast<const char*>(end) - field);
}

}  // namespace

bool CWebSocket::BuildRequestText(char* request, size_t requestSize) {
    if (request == nullptr || requestSize == 0) return false;
    std::memset(request, 0, requestSize);
    // A line break in a value would end its line and start one of the caller's choosing.
    bool fits = isHeaderValue(path, sizeof path) && isHeaderValue(host, sizeof host) &&
                isHeaderValue(referer, sizeof referer) && isHeaderValue(userAgent, sizeof userAgent) &&
                isHeaderValue(acceptLanguage, sizeof acceptLanguage) && terminatedWithin(postData, sizeof postData);
    bool post = fits && postData[0] != '\0';
    // Copied as they stand: a path or referer may be longer than one formatted piece (strcatfn).
    fits = fits && appendLine(request, requestSize, post ? "POST " : "GET ", path, " HTTP/1.0");
    fits = fits && appendLine(request, requestSize, "Host: ", host);
    if (referer[0] != '\0') fits = fits && appendLine(request, requestSize, "Referer: ", referer);
    if (userAgent[0] != '\0') fits = fits && appendLine(request, requestSize, "User-Agent: ", userAgent);
    if (acceptLanguage[0] != '\0') fits = fits && appendLine(request, requestSize, "Accept-Language: ", acceptLanguage);
    if (cookieJar != nullptr && cookieJar->GetCookieCount() > 0)
        fits = fits && cookieJar->BuildRequest(request, requestSize);
    if (post) {
        fits = fits && strcatfn(request, requestSize, "Content-Type: application/x-www-form-urlencoded\r\n");
        fits = fits &&
               strcatfn(request, requestSize, "Content-length: %d\r\n\r\n", static_cast<int>(std::strlen(postData)));
        // The form data may be far longer than one formatted piece: copied as it stands.
        fits = fits && appendRaw(request, requestSize, postData);
    } else {
        fits = fits && strcatfn(request, requestSize, "Connection: close\r\n\r\n");
    }
    if (!fits) std::memset(request, 0, requestSize);
    return fits;
}
