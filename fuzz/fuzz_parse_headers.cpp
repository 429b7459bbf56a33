// parse_headers over arbitrary heads with cookies and redirects on, the host and directory of the
// record taken from the input too. The HeaderInfo and the cookie jar are compared with a plain model
// of the head rules; the location must stay terminated within its field and hold no CR or LF.
#include "CWebSocket.h"
#include "cookie_model.h"
#include "fuzz_check.h"

#include <cctype>
#include <climits>

namespace {

bool startsWithCaseBlind(const std::string& line, const char* prefix) {
    size_t length = std::strlen(prefix);
    if (line.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
        char a = line[i], b = prefix[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
        if (a != b) return false;
    }
    return true;
}

// strtol's reading of base 10, saturated to the int range.
int decimal(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::strchr(" \t\n\v\f\r", text[i]) && text[i] != '\0') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value > 10000000000LL ? value : value * 10 + (text[i] - '0');
    if (negative) value = -value;
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// The value after the header name and its colon, without the optional white space before it.
std::string valueAfter(const std::string& line, size_t nameLength) {
    size_t start = line.find_first_not_of(" \t", nameLength);
    return start == std::string::npos ? "" : line.substr(start);
}

bool hasScheme(const std::string& text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    for (size_t i = 1; i < colon; ++i)
        if (!std::isalnum(static_cast<unsigned char>(text[i])) && !std::strchr("+-.", text[i])) return false;
    return true;
}

struct ModelHead {
    int statusCode = 0;
    std::string location;
    bool locationTooLong = false;
    int contentLength = 0;
};

ModelHead modelParse(const std::string& head, bool https, const char* host, const char* directory,
                     bool fieldsTerminated, CookieModel& jar, bool& jarCreated) {
    ModelHead info;
    size_t start = 0;
    for (size_t end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::string line = head.substr(start, end - start);
        if (line.empty()) continue;
        bool lineBreak = line.find_first_of("\r\n") != std::string::npos;
        if (line.compare(0, 5, "HTTP/") == 0) {
            info.statusCode = line.size() > 9 ? decimal(line.substr(9, 3)) : 0;
        } else if (startsWithCaseBlind(line, "set-cookie:")) {
            if (lineBreak) continue;
            jarCreated = true;
            jar.addHttp("Set-Cookie: " + valueAfter(line, 11));
        } else if (startsWithCaseBlind(line, "location:")) {
            info.location.clear();
            info.locationTooLong = false;
            if (lineBreak) continue;
            std::string value = valueAfter(line, 9);
            std::string scheme = https ? "https" : "http";
            std::string target = hasScheme(value)                 ? value
                                 : value.compare(0, 2, "//") == 0 ? scheme + ":" + value
                                 : value.compare(0, 1, "/") == 0  ? scheme + "://" + host + value
                                                                  : scheme + "://" + host + directory + value;
            if (target.size() >= sizeof HeaderInfo().location || !fieldsTerminated)
                info.locationTooLong = true;
            else
                info.location = target;
        } else if (startsWithCaseBlind(line, "content-length:")) {
            info.contentLength = decimal(valueAfter(line, 15));
        }
    }
    return info;
}

// Copies the text of the next input line (up to '\n') into a field; an over-long line fills the
// field without a terminator, which parse_headers must notice rather than read past.
void fillField(char* field, size_t size, const uint8_t*& data, size_t& left) {
    size_t length = 0;
    while (length < left && data[length] != '\n') ++length;
    std::memset(field, 0, size);
    std::memcpy(field, data, length < size ? length : size);
    for (size_t i = 0; i < size && i < length; ++i)
        if (field[i] == '\0') field[i] = 'x';
    size_t used = length < left ? length + 1 : length;
    data += used;
    left -= used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool https = data[0] & 1;
    const uint8_t* rest = data + 1;
    size_t left = size - 1;

    CWebSocket* ws = new CWebSocket();
    ws->useCookies = true;
    ws->followRedirects = true;
    fillField(ws->host, sizeof ws->host, rest, left);
    fillField(ws->directory, sizeof ws->directory, rest, left);
    bool fieldsTerminated =
        terminatedWithin(ws->host, sizeof ws->host) && terminatedWithin(ws->directory, sizeof ws->directory);

    ExactBuffer head = terminatedCopy(rest, left);
    HeaderInfo info = ws->parse_headers(head.data(), https);

    FUZZ_CHECK(terminatedWithin(info.location, sizeof info.location));
    size_t locationLength = std::strlen(info.location);
    for (size_t i = locationLength; i < sizeof info.location; ++i) FUZZ_CHECK(info.location[i] == '\0');
    FUZZ_CHECK(!info.locationTooLong || locationLength == 0);
    // No line break comes from the response: a relative target carries only those of host and
    // directory, which exec takes from the caller's URL.
    if (!fieldsTerminated || (!std::strpbrk(ws->host, "\r\n") && !std::strpbrk(ws->directory, "\r\n")))
        FUZZ_CHECK(std::strpbrk(info.location, "\r\n") == nullptr);
    if (locationLength > 0) FUZZ_CHECK(hasScheme(info.location));

    CookieModel jar;
    bool jarCreated = false;
    ModelHead expected = modelParse(head.data(), https, fieldsTerminated ? ws->host : "",
                                    fieldsTerminated ? ws->directory : "", fieldsTerminated, jar, jarCreated);
    FUZZ_CHECK(info.statusCode == expected.statusCode);
    FUZZ_CHECK(info.contentLength == expected.contentLength);
    FUZZ_CHECK(info.locationTooLong == expected.locationTooLong);
    FUZZ_CHECK(info.location == expected.location);
    FUZZ_CHECK((ws->cookieJar != nullptr) == jarCreated);
    if (ws->cookieJar) checkJarMatches(*ws->cookieJar, jar);

    ws->cleanup();
    delete ws;
    return 0;
}
