// The URL's unit of the HTTP client: a URL split into scheme, host and path, the directory of a
// path, the scheme and port a request goes to, and which redirects may be followed. Pure text: no
// socket, no file, no clock; every part copied bounded into its field, refused when it does not fit.
#include "HttpInternal.h"

using namespace httptext;

namespace {

const std::uint16_t kHttpPort = 80;
const std::uint16_t kHttpsPort = 443;

// Digits up to a '/' or the end: "host:port" written without a scheme.
bool isPortThenPath(const char* text) {
    size_t digits = 0;
    while (isDigit(text[digits])) ++digits;
    return digits > 0 && (text[digits] == '/' || text[digits] == '\0');
}

// An https URL as exec fetches it over TLS: the scheme in any letter case, then "//" and the host.
// "https:443/x" is the scheme-less host:port form of a host named "https", plain http.
bool isHttpsUrl(const char* url) {
    return schemeLength(url, std::strlen(url)) == 5 && stricmpn(url, "https", 5) == 0 && url[6] == '/' && url[7] == '/';
}

// Plain http is spoken, and https when built with ZUB_TLS: a URL naming another scheme is refused
// before anything is sent.
int checkScheme(const char* url, bool* secure) {
    *secure = false;
    size_t length = std::strlen(url);
    size_t scheme = schemeLength(url, length);
    if (scheme == 0) return TRANSFER_OK;  // none: http
    bool http = scheme == 4 && stricmpn(url, "http", 4) == 0;
    const char* rest = url + scheme + 1;
#ifdef ZUB_TLS
    if (isHttpsUrl(url)) {
        *secure = true;
        return TRANSFER_OK;
    }
#endif
    if (rest[0] == '/' && rest[1] == '/') return http ? TRANSFER_OK : TRANSFER_SCHEME_UNSUPPORTED;
    if (isPortThenPath(rest)) return TRANSFER_OK;
    // "http:" without "//" names no host.
    return http ? TRANSFER_TOO_LONG : TRANSFER_SCHEME_UNSUPPORTED;
}

// host as "name[:port]": port a number 1..65535, the scheme's (80, 443) when there is none or it is empty.
bool splitPort(const char* host, HttpTarget* target) {
    const char* colon = std::strchr(host, ':');
    size_t nameLength = colon ? static_cast<size_t>(colon - host) : std::strlen(host);
    if (nameLength >= sizeof target->name) return false;
    std::memcpy(target->name, host, nameLength);
    target->name[nameLength] = '\0';
    target->port = target->secure ? kHttpsPort : kHttpPort;
    if (colon == nullptr || colon[1] == '\0') return true;
    long value = 0;
    for (const char* digit = colon + 1; *digit != '\0'; ++digit) {
        if (!isDigit(*digit)) return false;
        value = value * 10 + (*digit - '0');
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    target->port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

bool CWebSocket::SplitUrl(const char* url, char* scheme, size_t schemeSize, char* host, size_t hostSize, char* path,
                          size_t pathSize) {
    if (schemeSize < 1 || hostSize < 1 || pathSize < 2) return false;
    std::memcpy(path, "/", 2);
    scheme[0] = '\0';
    host[0] = '\0';
    size_t length = std::strlen(url);

    const void* colon = std::memchr(url, ':', length);
    size_t schemeLength = colon ? static_cast<size_t>(static_cast<const char*>(colon) - url) : length;
    int state = 0;
    const char* rest = nullptr;
    for (size_t i = 0; i < length && rest == nullptr; ++i) {
        if (url[i] == ':')
            state = 1;
        else if (url[i] == '/' && state == 1)
            state = 2;
        else if (url[i] == '/' && state == 2)
            rest = url + i + 1;
    }
    // No "//" after the colon (also 'server:81/x', 'http:/x'): the whole URL is the rest.
    if (rest == nullptr) rest = url;

    size_t restLength = length - static_cast<size_t>(rest - url);
    const char* slash = static_cast<const char*>(std::memchr(rest, '/', restLength));
    size_t hostLength = slash ? static_cast<size_t>(slash - rest) : restLength;
    size_t tail = slash ? restLength - hostLength - 1 : 0;  // behind the slash
    if (schemeLength >= schemeSize || hostLength >= hostSize || tail >= pathSize - 1) return false;
    std::memcpy(scheme, url, schemeLength);
    scheme[schemeLength] = '\0';
    std::memcpy(host, rest, hostLength);
    host[hostLength] = '\0';
    std::memcpy(path + 1, rest + restLength - tail, tail);
    path[1 + tail] = '\0';
    return true;
}

bool CWebSocket::SplitUrl(const char* url, char* scheme, char* host, char* path, size_t partSize) {
    if (partSize < 2) return false;
    std::memcpy(path, "/", 2);
    scheme[0] = '\0';
    host[0] = '\0';
    // Read no further than the parts hold; within that, no part is longer than the URL.
    if (boundedLength(url, partSize) >= partSize) return false;
    return SplitUrl(url, scheme, partSize, host, partSize, path, partSize);
}

void CWebSocket::SplitUrl(const char* url, char* scheme, char* host, char* path) {
    SplitUrl(url, scheme, host, path, kWorkFieldSize);
}

bool CWebSocket::GetPath(const char* path, char* directory, size_t directorySize) {
    if (directorySize < 2) return false;
    size_t length = boundedLength(path, directorySize);
    if (length >= directorySize) {
        std::memcpy(directory, "/", 2);
        return false;
    }
    std::memcpy(directory, path, length + 1);
    const char* lastSlash = std::strrchr(directory, '/');
    if (lastSlash == nullptr)
        directory[0] = '\0';
    else
        directory[lastSlash - directory + 1] = '\0';
    if (directory[0] == '\0') std::memcpy(directory, "/", 2);
    return true;
}

void CWebSocket::GetPath(const char* path, char* directory) { GetPath(path, directory, kWorkFieldSize); }

bool CWebSocket::IsDottedIPv4(const char* text) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *text++ != '.') return false;
        if (*text < '0' || *text > '9') return false;
        int value = 0;
        int digits = 0;
        while (*text >= '0' && *text <= '9') {
            if (digits == 3 || (digits == 1 && value == 0))
                return false;  // too long, or a leading zero (read as octal by some libraries)
            value = value * 10 + (*text++ - '0');
            ++digits;
        }
        if (value > 255) return false;
    }
    return *text == '\0';
}

int CWebSocket::RedirectStatus(const char* url, const char* target) {
    // Once on https, never off it: whatever else the target names (http in any case, a host:port
    // without a scheme, another scheme) would be read without TLS or not at all.
    return isHttpsUrl(url) && !isHttpsUrl(target) ? TRANSFER_TLS_DOWNGRADE_REFUSED : TRANSFER_OK;
}

int splitTarget(CWebSocket& ws, HttpTarget* target) {
    bool split =
        CWebSocket::SplitUrl(ws.url, ws.scheme, sizeof ws.scheme, ws.host, sizeof ws.host, ws.path, sizeof ws.path);
    static_assert(sizeof ws.directory >= sizeof ws.path, "every path has its directory");
    CWebSocket::GetPath(ws.path, ws.directory, sizeof ws.directory);
    int status = checkScheme(ws.url, &target->secure);
    if (status != TRANSFER_OK) return status;
    // A part its field cannot hold (a host of more than 255 characters, say) is refused, never cut.
    if (!split) return TRANSFER_TOO_LONG;
    return splitPort(ws.host, target) ? TRANSFER_OK : TRANSFER_TOO_LONG;
}
