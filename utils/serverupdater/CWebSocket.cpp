#include "CWebSocket.h"

#include "CCookieManager.h"
#include "Platform.h"
#include "PlatformFiles.h"
#include "helpers.h"
#ifdef ZUB_TLS
#include "TlsStream.h"
#endif

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

const char* const kAllocationFailed = "Memory allocation failed!";

const std::uint16_t kHttpPort = 80;
const std::uint16_t kHttpsPort = 443;

// Length of text when a terminator lies within size bytes, else size.
size_t boundedLength(const char* text, size_t size) {
    const void* end = std::memchr(text, '\0', size);
    return end ? static_cast<size_t>(static_cast<const char*>(end) - text) : size;
}

bool terminatedWithin(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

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
bool appendSpan(char* field, size_t size, size_t& used, const char* text, size_t length) {
    if (used >= size || length >= size - used) return false;
    std::memcpy(field + used, text, length);
    used += length;
    field[used] = '\0';
    return true;
}

bool appendText(char* field, size_t size, size_t& used, const char* text) {
    return appendSpan(field, size, used, text, std::strlen(text));
}

bool hasLineBreak(const char* text, size_t length) {
    return std::memchr(text, '\r', length) != nullptr || std::memchr(text, '\n', length) != nullptr;
}

// Terminated within its field and free of line breaks: fit to stand in a request line.
bool isHeaderValue(const char* field, size_t size) {
    const void* end = std::memchr(field, '\0', size);
    return end != nullptr && !hasLineBreak(field, static_cast<const char*>(end) - field);
}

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

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Optional white space: any number of spaces and tabs, skipped.
void skipOws(const char*& text, size_t& length) {
    while (length > 0 && (*text == ' ' || *text == '\t')) {
        ++text;
        --length;
    }
}

// Length of the scheme text begins with (a letter, then letters, digits, '+', '-' or '.', up to
// a ':'), 0 when it names none.
size_t schemeLength(const char* text, size_t length) {
    if (length == 0 || !isAlpha(text[0])) return 0;
    for (size_t i = 1; i < length; ++i) {
        if (text[i] == ':') return i;
        if (!isAlpha(text[i]) && !isDigit(text[i]) && text[i] != '+' && text[i] != '-' && text[i] != '.') return 0;
    }
    return 0;
}

bool startsWith(const char* line, size_t length, const char* prefix) {
    size_t prefixLength = std::strlen(prefix);
    return length >= prefixLength && std::memcmp(line, prefix, prefixLength) == 0;
}

bool startsWithCaseBlind(const char* line, size_t length, const char* prefix) {
    size_t prefixLength = std::strlen(prefix);
    return length >= prefixLength && stricmpn(line, prefix, static_cast<int>(prefixLength)) == 0;
}

// Responses that carry no body whatever their head announces.
bool hasNoBody(int statusCode) {
    return (statusCode >= 100 && statusCode < 200) || statusCode == 204 || statusCode == 304;
}

// One heap array of char holding the accumulated bytes, always with one spare byte behind
// them for the terminator; grows geometrically so that a large body costs linear time.
class ByteBuffer {
public:
    ByteBuffer() : data_(nullptr), length_(0), capacity_(0) {}
    ~ByteBuffer() { delete[] data_; }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    char* data() const { return data_; }
    size_t length() const { return length_; }

    // Room for count more bytes (and the spare byte) behind the held ones, or null when the heap
    // fails or the length would leave the int range; the bytes count once commit is called.
    char* spare(size_t count) {
        // The length must stay an int (bodyLength) and leave the spare byte.
        if (count > static_cast<size_t>(INT_MAX) - 1 - length_) return nullptr;
        size_t needed = length_ + count + 1;
        if (needed > capacity_) {
            size_t grown = capacity_ < static_cast<size_t>(INT_MAX) / 2 ? capacity_ * 2 : static_cast<size_t>(INT_MAX);
            if (grown < needed) grown = needed;
            if (!resize(grown)) return nullptr;
        }
        return data_ + length_;
    }
    void commit(size_t count) { length_ += count; }

    // Room for count bytes in all, made at once when the heap allows, so that bytes of a known
    // length are neither copied nor regrown while they arrive; a failure changes nothing.
    void reserve(size_t count) {
        if (count < static_cast<size_t>(INT_MAX) && count + 1 > capacity_) resize(count + 1);
    }

    void dropFront(size_t count) {
        std::memmove(data_, data_ + count, length_ - count);
        length_ -= count;
    }

    void forget() { length_ = 0; }

    // Hands the array over, terminated after the last byte.
    char* release() {
        char* result = data_;
        result[length_] = '\0';
        data_ = nullptr;
        length_ = capacity_ = 0;
        return result;
    }

private:
    bool resize(size_t capacity) {
        char* larger = new (std::nothrow) char[capacity];
        if (larger == nullptr) return false;
        if (length_ > 0) std::memcpy(larger, data_, length_);
        delete[] data_;
        data_ = larger;
        capacity_ = capacity;
        return true;
    }

    char* data_;
    size_t length_;
    size_t capacity_;
};

// What one run of exec has opened; closed on every way out, a thrown one included.
struct RunResources {
    PlatformSocket socket = kInvalidPlatformSocket;
    std::FILE* output = nullptr;
#ifdef ZUB_TLS
    std::unique_ptr<TlsStream> tls;  // over socket, for https
#endif

    ~RunResources() {
        closeSocket();
        if (output) std::fclose(output);
    }
    void closeSocket() {
#ifdef ZUB_TLS
        tls.reset();  // before the socket it runs over
#endif
        if (socket != kInvalidPlatformSocket) platformCloseSocket(socket);
        socket = kInvalidPlatformSocket;
    }
    // false when the stream could not be flushed or closed. Flushed first: some C libraries'
    // fclose does not report a failed flush.
    bool closeOutput() {
        std::FILE* file = output;
        output = nullptr;
        if (file == nullptr) return true;
        bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
        return std::fclose(file) == 0 && written;
    }
};

struct SocketReader {
    PlatformSocket socket;
    int currentWait;       // receive time-out set on the socket, 0 before the first
    bool filled;           // the last receive filled its buffer: more bytes are likely waiting
    CWebSocket* progress;  // its observer, when set, is told of each receive and each second of waiting
};

// With a progress observer, waits end at least once a second to call it.
const int kObservedWaitMs = 1000;

// Waits for bytes and takes them: the receive after the wait, that ends on time.
int waitAndReceive(SocketReader* reader, char* buffer, int capacity, int waitMs) {
    long long end = platformMonotonicMs() + waitMs;
    for (;;) {
        if (waitMs != reader->currentWait) {
            if (!platformSetReceiveTimeout(reader->socket, waitMs)) return READ_FAILED;
            reader->currentWait = waitMs;
        }
        // The receive time-out stays as a backstop; the wait before it is the one that ends on time.
        const bool observed = reader->progress->progressObserver != nullptr;
        int slice = observed && waitMs > kObservedWaitMs ? kObservedWaitMs : waitMs;
        int received = platformWaitReadable(reader->socket, slice);
        if (received == PLATFORM_OK) received = platformReceive(reader->socket, buffer, capacity);
        if (received >= 0) return received;
        if (received != PLATFORM_TIMED_OUT && received != PLATFORM_INTERRUPTED) return READ_FAILED;
        long long left = end - platformMonotonicMs();
        if (left <= 0) return READ_TIMED_OUT;
        if (received == PLATFORM_TIMED_OUT && observed)
            reader->progress->progressObserver(reader->progress->progressObserverContext);
        waitMs = static_cast<int>(left);
    }
}

#ifdef ZUB_TLS
struct TlsReader {
    TlsStream* stream;
    CWebSocket* progress;  // as SocketReader's
};

// As receiveFromSocket, through the session; its waits end on time by themselves.
int receiveFromTls(void* context, char* buffer, int capacity, int waitMs) {
    TlsReader* reader = static_cast<TlsReader*>(context);
    CWebSocket* ws = reader->progress;
    const bool observed = ws->progressObserver != nullptr;
    long long end = platformMonotonicMs() + waitMs;
    for (;;) {
        int slice = observed && waitMs > kObservedWaitMs ? kObservedWaitMs : waitMs;
        int received = reader->stream->receive(buffer, capacity, slice);
        if (received != READ_TIMED_OUT || slice == waitMs) {
            if (received > 0) ws->receivedBytes += received;
            if (observed) ws->progressObserver(ws->progressObserverContext);
            return received;
        }
        long long left = end - platformMonotonicMs();
        if (left <= 0) return READ_TIMED_OUT;
        ws->progressObserver(ws->progressObserverContext);
        waitMs = static_cast<int>(left);
    }
}
#endif

int receiveFromSocket(void* context, char* buffer, int capacity, int waitMs) {
    SocketReader* reader = static_cast<SocketReader*>(context);
    // Bytes already there need no wait and no reading of the clock, each a system call on Linux.
    // Tried only after a receive that filled its buffer: after a shorter one the socket is most
    // likely empty, and the try would be one more call that finds nothing.
    int received = PLATFORM_TIMED_OUT;
    if (reader->filled) {
        received = platformReceiveIfReady(reader->socket, buffer, capacity);
        if (received < 0 && received != PLATFORM_TIMED_OUT && received != PLATFORM_INTERRUPTED) return READ_FAILED;
    }
    if (received < 0) received = waitAndReceive(reader, buffer, capacity, waitMs);
    reader->filled = received == capacity;
    CWebSocket* ws = reader->progress;
    if (received > 0) ws->receivedBytes += received;
    if (ws->progressObserver != nullptr) ws->progressObserver(ws->progressObserverContext);
    return received;
}

// The time limits of one exec.
class Limits {
public:
    Limits(int timeout, long long deadline) : timeout_(timeout < 1 ? 1 : timeout), deadline_(deadline) {}
    bool expired() const { return deadline_ != 0 && platformMonotonicMs() >= deadline_; }
    // The wait for one step as wait() gives it, or 0 when the budget is spent: one reading of the
    // clock for both, which costs a system call on some systems.
    int waitOrSpent() const {
        if (deadline_ == 0) return timeout_;
        long long left = deadline_ - platformMonotonicMs();
        if (left < 1) return 0;
        return left < timeout_ ? static_cast<int>(left) : timeout_;
    }
    // The wait for one step: timeout, cut to what is left of the budget (at least 1).
    int wait() const {
        if (deadline_ == 0) return timeout_;
        long long left = deadline_ - platformMonotonicMs();
        if (left < 1) return 1;
        return left < timeout_ ? static_cast<int>(left) : timeout_;
    }
    // Status for a step that gave up: the budget's when it is spent or when the step's wait,
    // cut short by the budget, ran out; otherwise the step's own.
    int failure(bool timedOut, int waited, int stepStatus) const {
        if (expired() || (timedOut && deadline_ != 0 && waited < timeout_)) return TRANSFER_TIME_BUDGET_EXCEEDED;
        return stepStatus;
    }

private:
    int timeout_;
    long long deadline_;
};

// Dotted text of an address in network byte order.
void formatIPv4(std::uint32_t address, char* text, size_t size) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    std::snprintf(text, size, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// hostName's address as dotted text into text (size bytes, emptied first), waiting at most limitMs
// (0: the resolver's own limits). An empty name is not looked up: it would be this machine on Windows.
int lookUpInto(const char* hostName, int limitMs, char* text, size_t size) {
    std::memset(text, 0, size);
    std::uint32_t found = 0;
    int result = hostName[0] != '\0' ? platformLookupIPv4(hostName, limitMs, &found) : PLATFORM_FAILED;
    if (result == PLATFORM_TIMED_OUT) return TRANSFER_TIME_BUDGET_EXCEEDED;
    if (result != PLATFORM_OK) return TRANSFER_LOOKUP_FAILED;
    formatIPv4(found, text, size);
    return TRANSFER_OK;
}

}  // namespace

const char* transferStatusText(int status) {
    switch (status) {
    case TRANSFER_RECEIVE_FAILED: return "Failed to receive\n";
    case TRANSFER_TRUNCATED: return "Failed to receive the whole body\n";
    case TRANSFER_TOO_MANY_REDIRECTS: return "Failed to follow redirects: too many\n";
    case TRANSFER_TOO_LONG: return "Failed to build request: too long or malformed\n";
    case TRANSFER_OUT_OF_MEMORY: return "Failed to allocate memory\n";
    case TRANSFER_TIME_BUDGET_EXCEEDED: return "Failed to finish in time\n";
    case TRANSFER_BODY_TOO_LARGE: return "Failed to receive: body too large\n";
    case TRANSFER_WRITE_FAILED: return "Failed to write output file\n";
#ifdef ZUB_TLS
    case TRANSFER_SCHEME_UNSUPPORTED: return "Failed to build request: only http:// and https:// URLs are supported\n";
#else
    case TRANSFER_SCHEME_UNSUPPORTED: return "Failed to build request: only http:// URLs are supported\n";
#endif
    case TRANSFER_HEAD_TOO_LARGE: return "Failed to receive: response head too large\n";
#ifdef ZUB_TLS
    case TRANSFER_TLS_HANDSHAKE_FAILED: return "Failed to connect securely: TLS handshake failed\n";
    case TRANSFER_TLS_UNKNOWN_CA: return "Failed to connect securely: certificate from an unknown authority\n";
    case TRANSFER_TLS_WRONG_HOST: return "Failed to connect securely: certificate for another host\n";
    case TRANSFER_TLS_CERT_EXPIRED: return "Failed to connect securely: certificate expired\n";
    case TRANSFER_TLS_CERT_NOT_YET_VALID: return "Failed to connect securely: certificate not valid yet\n";
    case TRANSFER_TLS_CERT_REJECTED: return "Failed to connect securely: certificate refused\n";
    case TRANSFER_TLS_DOWNGRADE_REFUSED: return "Failed to follow redirects: https to plain http refused\n";
    case TRANSFER_TLS_SETUP_FAILED: return "Failed to connect securely: TLS library not ready\n";
#endif
    default: return nullptr;
    }
}

CWebSocket::CWebSocket() {
    transferStatus = TRANSFER_OK;
    if (!platformStartSockets()) transferStatus = TRANSFER_INIT_FAILED;
    std::memset(url, 0, sizeof url);
    std::memset(postData, 0, sizeof postData);
    std::memset(userAgent, 0, sizeof userAgent);
    std::memset(referer, 0, sizeof referer);
    std::memset(finalUrl, 0, sizeof finalUrl);  // empty until a response is read
    std::memset(acceptLanguage, 0, sizeof acceptLanguage);
    std::memset(outputPath, 0, sizeof outputPath);
    std::memset(bindAddress, 0, sizeof bindAddress);
    keepBody = true;
    followRedirects = true;
    useCookies = false;
    timeout = 10000;
    cookieJar = nullptr;
    body = nullptr;
    timeBudget = 0;
    maxBodySize = 0;
    bodyObserver = nullptr;
    bodyObserverContext = nullptr;
    connectTimeout = 0;
    progressObserver = nullptr;
    progressObserverContext = nullptr;
    receivedBytes = 0;
    expectedBodyBytes = -1;
    caList = nullptr;
}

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

char* CWebSocket::GetHostIP(const char* hostName) {
    int status = lookUpInto(hostName, timeBudget, address, sizeof address);
    if (status != TRANSFER_OK) {
        transferStatus = status;
        return nullptr;
    }
    return address;
}

int CWebSocket::readfromsocket(int socket, char* buffer, int length) {
    int most = length < kSocketReadSize - 1 ? length : kSocketReadSize - 1;
    if (most < 1) return -1;
    int received = platformReceive(static_cast<PlatformSocket>(socket), buffer, most);
    return received >= 0 ? received : -1;
}

void CWebSocket::cleanup() { cleanup(0); }

void CWebSocket::cleanup(int mode) {
    if (body != nullptr) {
        delete[] body;
        body = nullptr;
    }
    if (mode != 1 && cookieJar != nullptr) {
        delete cookieJar;
        cookieJar = nullptr;
    }
}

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

int CWebSocket::FindHeadEnd(const char* data, size_t length) {
    for (size_t i = 0; i + 4 <= length; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n')
            return i <= static_cast<size_t>(INT_MAX) ? static_cast<int>(i) : -1;
    }
    return -1;
}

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

namespace {

// A step's code beside the transfer statuses: the response names a target to follow.
const int kRedirectFound = -1;

// --- The response head ---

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

// --- The receive loop ---

// What the receive loop keeps between two receives.
struct ReceiveState {
    ByteBuffer held;
    HeaderInfo info;
    bool receivedAny = false;
    bool closed = false;  // the server's orderly end
    size_t observed = 0;  // held bytes already shown to bodyObserver
    bool headFound = false;
    bool headImpossible = false;  // the bytes begin with CR LF CR LF: no head will ever be found
    size_t searched = 0;          // bytes already searched for the end of the head
    long long written = 0;        // body bytes already in the output file

    ReceiveState() { std::memset(&info, 0, sizeof info); }
};

// One receive, straight behind the held bytes: no copy, and in file mode no allocation after the first.
int receivePiece(ResponseReader reader, void* context, const Limits& limits, ReceiveState& state) {
    int wait = limits.waitOrSpent();
    if (wait == 0) return TRANSFER_TIME_BUDGET_EXCEEDED;
    char* tail = state.held.spare(CWebSocket::kChunkSize);
    if (tail == nullptr) return TRANSFER_OUT_OF_MEMORY;
    int received = reader(context, tail, CWebSocket::kChunkSize, wait);
    if (received == 0) {
        state.closed = true;
        return TRANSFER_OK;
    }
    if (received < 0 || received > CWebSocket::kChunkSize)
        return limits.failure(received == READ_TIMED_OUT, wait, TRANSFER_RECEIVE_FAILED);
    state.held.commit(static_cast<size_t>(received));
    state.receivedAny = true;
    return TRANSFER_OK;
}

bool writeHeld(ReceiveState& state, std::FILE* output) {
    size_t length = state.held.length();
    if (length > 0 && std::fwrite(state.held.data(), 1, length, output) != length) return false;
    state.written += static_cast<long long>(length);
    state.held.forget();
    state.observed = 0;
    return true;
}

// Body bytes leave in batches, shown to the observer and written together: few large writes,
// and an observer (the update's hashing) that stays in the cache. all: whatever is held.
bool deliverBody(const CWebSocket& ws, ReceiveState& state, std::FILE* output, bool all) {
    if (!all && state.held.length() - state.observed < CWebSocket::kBodyBatchSize) return true;
    if (ws.bodyObserver != nullptr && state.held.length() > state.observed)
        ws.bodyObserver(ws.bodyObserverContext, state.held.data() + state.observed,
                        state.held.length() - state.observed);
    state.observed = state.held.length();
    return output == nullptr || writeHeld(state, output);
}

// Held in one piece from the start: a file's batch, or in memory a body of announced length (up
// to kLargestReservation; beyond, it grows as it arrives).
void reserveBody(ReceiveState& state, std::FILE* output) {
    const HeaderInfo& info = state.info;
    if (output != nullptr)
        state.held.reserve(CWebSocket::kBodyBatchSize + CWebSocket::kChunkSize);
    else if (info.contentLength > 0 && !hasNoBody(info.statusCode))
        state.held.reserve(static_cast<size_t>(info.contentLength < CWebSocket::kLargestReservation
                                                   ? info.contentLength
                                                   : CWebSocket::kLargestReservation) +
                           CWebSocket::kChunkSize);
}

// parse_headers over the first headLength held bytes, as a terminated copy. May throw as it does.
int parseHead(CWebSocket& ws, ReceiveState& state, size_t headLength, bool https) {
    std::unique_ptr<char[]> text(new (std::nothrow) char[headLength + 1]);
    if (text == nullptr) return TRANSFER_OUT_OF_MEMORY;
    std::memcpy(text.get(), state.held.data(), headLength);
    text[headLength] = '\0';
    state.info = ws.parse_headers(text.get(), https);
    return TRANSFER_OK;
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

// Looks for the end of the head in what arrived; a found head is parsed and leaves the held bytes.
int takeHead(CWebSocket& ws, ReceiveState& state, std::FILE* output, bool https, HeaderInfo* head) {
    // The head cannot end before the last 3 bytes searched already.
    size_t from = state.searched > 3 ? state.searched - 3 : 0;
    int found = CWebSocket::FindHeadEnd(state.held.data() + from, state.held.length() - from);
    state.searched = state.held.length();
    if (found < 0) return TRANSFER_OK;
    size_t headEnd = from + static_cast<size_t>(found);
    if (headEnd == 0) {
        state.headImpossible = true;
        return TRANSFER_OK;
    }
    // The cap holds to the byte, also for a head whose end came in the piece that passed it.
    if (headEnd + 4 > static_cast<size_t>(CWebSocket::kMaxHeadSize)) return TRANSFER_HEAD_TOO_LARGE;
    if (longestLine(state.held.data(), headEnd + 4) > CWebSocket::kMaxHeadLineSize) return TRANSFER_HEAD_TOO_LARGE;
    int status = parseHead(ws, state, headEnd + 4, https);
    if (status != TRANSFER_OK) return status;
    if (head) *head = state.info;
    if (ws.followRedirects && state.info.locationTooLong) return TRANSFER_TOO_LONG;
    // Followed whatever the status code, not only 3xx: the fuzz model of this loop relies on it.
    if (ws.followRedirects && state.info.location[0] != '\0') return kRedirectFound;
    state.held.dropFront(headEnd + 4);
    state.headFound = true;
    if (state.info.contentLength > 0 && !hasNoBody(state.info.statusCode))
        ws.expectedBodyBytes = state.info.contentLength;
    if (ws.maxBodySize > 0 && state.info.contentLength > ws.maxBodySize) return TRANSFER_BODY_TOO_LARGE;
    reserveBody(state, output);
    return TRANSFER_OK;
}

// The caps on what is held after a receive, and the batches of body that are due.
int checkHeld(const CWebSocket& ws, ReceiveState& state, std::FILE* output) {
    long long held = static_cast<long long>(state.held.length());
    if (state.headFound) {
        if (ws.maxBodySize > 0 && state.written + held > ws.maxBodySize) return TRANSFER_BODY_TOO_LARGE;
        return deliverBody(ws, state, output, false) ? TRANSFER_OK : TRANSFER_WRITE_FAILED;
    }
    // A head longer than the cap is refused whatever maxBodySize says, so that an endless one
    // holds no more than that. Read as a body without a head, the cap's worth of bytes may be too
    // large already: judged on those, so that the outcome does not hang on the size of the receives.
    if (!state.headImpossible && held >= CWebSocket::kMaxHeadSize)
        return ws.maxBodySize > 0 && CWebSocket::kMaxHeadSize > ws.maxBodySize ? TRANSFER_BODY_TOO_LARGE
                                                                               : TRANSFER_HEAD_TOO_LARGE;
    if (ws.maxBodySize > 0 && held - CWebSocket::kHeadAllowance > ws.maxBodySize) return TRANSFER_BODY_TOO_LARGE;
    return TRANSFER_OK;
}

// After the server's close: the last batch, the length check and the results.
int finishResponse(CWebSocket& ws, ReceiveState& state, std::FILE* output, HeaderInfo* head) {
    // Without a head every byte is body.
    if (!state.headFound && ws.maxBodySize > 0 && static_cast<long long>(state.held.length()) > ws.maxBodySize)
        return TRANSFER_BODY_TOO_LARGE;
    if (!deliverBody(ws, state, output, true)) return TRANSFER_WRITE_FAILED;
    const HeaderInfo& info = state.info;
    long long bodyBytes = state.written + static_cast<long long>(state.held.length());
    if (state.headFound && info.contentLength > 0 && !hasNoBody(info.statusCode) && bodyBytes < info.contentLength)
        return TRANSFER_TRUNCATED;

    if (head) *head = info;
    ws.statusCode = info.statusCode;
    ws.bodyLength = static_cast<int>(state.held.length());
    static_assert(sizeof ws.finalUrl == sizeof ws.url, "finalUrl holds every url");
    size_t urlLength = boundedLength(ws.url, sizeof ws.url - 1);
    std::memcpy(ws.finalUrl, ws.url, urlLength);
    ws.finalUrl[urlLength] = '\0';
    if (output == nullptr && ws.keepBody) ws.body = state.receivedAny ? state.held.release() : nullptr;
    return TRANSFER_OK;
}

// --- The steps of exec ---

bool inputsTerminated(const CWebSocket& ws) {
    return terminatedWithin(ws.url, sizeof ws.url) && terminatedWithin(ws.postData, sizeof ws.postData) &&
           terminatedWithin(ws.userAgent, sizeof ws.userAgent) && terminatedWithin(ws.referer, sizeof ws.referer) &&
           terminatedWithin(ws.acceptLanguage, sizeof ws.acceptLanguage) &&
           terminatedWithin(ws.outputPath, sizeof ws.outputPath) &&
           terminatedWithin(ws.bindAddress, sizeof ws.bindAddress);
}

int openOutput(const CWebSocket& ws, RunResources& run) {
    if (ws.outputPath[0] == '\0') return TRANSFER_OK;
    run.output = platformOpenFile(ws.outputPath, "wb+");
    if (run.output == nullptr) return TRANSFER_OPEN_OUTPUT_FAILED;
    // readResponse writes the body in batches of its own: no copy into a stdio buffer.
    std::setvbuf(run.output, nullptr, _IONBF, 0);
    return TRANSFER_OK;
}

// Where one request goes: the host's name without its port, the port, and whether over TLS.
struct Target {
    char name[CWebSocket::kWorkFieldSize];
    std::uint16_t port;
    bool secure;
};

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
bool splitPort(const char* host, Target* target) {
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

// url into the working fields and the target; refused schemes, parts and ports send nothing.
int splitTarget(CWebSocket& ws, Target* target) {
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

// Bounded by what is left of the budget, not by timeout: a lookup is the resolver's own series of
// tries, which the budget alone may cut short.
int lookUp(CWebSocket& ws, const Target& target, long long deadline) {
    int limit = 0;
    if (deadline != 0) {
        long long left = deadline - platformMonotonicMs();
        if (left < 1) {
            std::memset(ws.address, 0, sizeof ws.address);
            return TRANSFER_TIME_BUDGET_EXCEEDED;
        }
        limit = left < INT_MAX ? static_cast<int>(left) : INT_MAX;
    }
    // A mirror that is not the last gives way after connectTimeout, as when it takes no connection.
    const bool capped = ws.connectTimeout > 0 && (limit == 0 || ws.connectTimeout < limit);
    if (capped) limit = ws.connectTimeout;
    int status = lookUpInto(target.name, limit, ws.address, sizeof ws.address);
    if (status == TRANSFER_TIME_BUDGET_EXCEEDED && capped && (deadline == 0 || platformMonotonicMs() < deadline))
        return TRANSFER_LOOKUP_FAILED;
    return status;
}

int connectToServer(const CWebSocket& ws, RunResources& run, const Limits& limits, std::uint16_t port) {
    run.socket = platformOpenTcpSocket();
    if (run.socket == kInvalidPlatformSocket) return TRANSFER_INIT_FAILED;
    // Room for a few receives' worth, so that each receive finds a large piece waiting.
    platformSetReceiveBuffer(run.socket, CWebSocket::kReceiveBufferSize);
    // The TLS handshake's last writes would wait out the server's delayed ACK; a plain request is
    // one write, which Nagle's rule never holds, so all connections alike.
    platformSetNoDelay(run.socket);
    std::uint32_t server = 0;
    if (!platformTextToIPv4(ws.address, &server)) return TRANSFER_LOOKUP_FAILED;
    if (ws.bindAddress[0] != '\0') {
        std::uint32_t local = 0;
        if (!CWebSocket::IsDottedIPv4(ws.bindAddress) || !platformTextToIPv4(ws.bindAddress, &local) ||
            !platformBindIPv4(run.socket, local))
            return TRANSFER_BIND_FAILED;
    }
    if (limits.expired()) return TRANSFER_TIME_BUDGET_EXCEEDED;
    int wait = limits.wait();
    const bool capped = ws.connectTimeout > 0 && ws.connectTimeout < wait;
    if (capped) wait = ws.connectTimeout;
    int connected = platformConnectIPv4(run.socket, server, port, wait);
    if (connected != PLATFORM_OK && capped && !limits.expired()) return TRANSFER_CONNECT_FAILED;
    if (connected != PLATFORM_OK) return limits.failure(connected == PLATFORM_TIMED_OUT, wait, TRANSFER_CONNECT_FAILED);
    return TRANSFER_OK;
}

// The whole request, though the system may take it in more than one send.
int sendRequest(PlatformSocket socket, const char* request, const Limits& limits) {
    size_t requestLength = std::strlen(request);
    size_t sent = 0;
    int sendWait = 0;
    while (sent < requestLength) {
        if (limits.expired()) return TRANSFER_TIME_BUDGET_EXCEEDED;
        int wait = limits.wait();
        if (wait != sendWait && !platformSetSendTimeout(socket, wait)) return TRANSFER_SEND_FAILED;
        sendWait = wait;
        int result = platformSend(socket, request + sent, static_cast<int>(requestLength - sent));
        if (result == PLATFORM_INTERRUPTED) continue;
        if (result <= 0) return limits.failure(result == PLATFORM_TIMED_OUT, wait, TRANSFER_SEND_FAILED);
        sent += static_cast<size_t>(result);
    }
    return TRANSFER_OK;
}

int readFromServer(CWebSocket& ws, RunResources& run, long long deadline, HeaderInfo* info) {
    SocketReader reader = {run.socket, 0, false, &ws};
    ws.receivedBytes = 0;
    ws.expectedBodyBytes = -1;
    ResponseReader read = receiveFromSocket;
    void* context = &reader;
    bool https = false;
#ifdef ZUB_TLS
    TlsReader tlsReader = {run.tls.get(), &ws};
    if (run.tls) {
        read = receiveFromTls;
        context = &tlsReader;
        https = true;  // relative targets stay on https
    }
#endif
    ResponseEnd end = ws.readResponse(read, context, run.output, https, deadline, info);
    run.closeSocket();
    if (end == RESPONSE_FAILED) return ws.transferStatus;
    if (end == RESPONSE_REDIRECT) return kRedirectFound;
    return run.closeOutput() ? TRANSFER_OK : TRANSFER_WRITE_FAILED;
}

#ifdef ZUB_TLS
// The authorities of one exec: the caller's, or the system's read on the first https request (on
// Windows a list that leaves each chain to the system's check).
struct CaHolder {
    OwnedTlsCaList loaded;
    const TlsCaList* get(const CWebSocket& ws) {
        if (ws.caList != nullptr) return ws.caList;
        if (loaded == nullptr) loaded.reset(tlsLoadSystemCaList());
        return loaded.get();
    }
};

// The TLS session over the connected socket, then the request through it.
int sendOverTls(CWebSocket& ws, RunResources& run, const Target& target, const char* request, const Limits& limits,
                long long deadline, CaHolder& cas) {
    const TlsCaList* list = cas.get(ws);
    if (list == nullptr) return TRANSFER_OUT_OF_MEMORY;
    run.tls.reset(new (std::nothrow) TlsStream());
    if (run.tls == nullptr) return TRANSFER_OUT_OF_MEMORY;
    if (limits.expired()) return TRANSFER_TIME_BUDGET_EXCEEDED;
    // A server that stalls the handshake is reported as one that stalls the response.
    int status = run.tls->handshake(run.socket, target.name, list, ws.timeout, deadline, ws.progressObserver,
                                    ws.progressObserverContext);
    if (status == TRANSFER_OK) status = run.tls->sendAll(request, std::strlen(request), ws.timeout, deadline);
    return status;
}
#else
struct CaHolder {};
// No target is secure without TLS: checkScheme refuses https.
int sendOverTls(CWebSocket&, RunResources&, const Target&, const char*, const Limits&, long long, CaHolder&) {
    return TRANSFER_SCHEME_UNSUPPORTED;
}
#endif

// One request over one connection: TRANSFER_OK, kRedirectFound (target in info) or a failure.
int transferOnce(CWebSocket& ws, long long deadline, HeaderInfo* info, CaHolder& cas) {
    RunResources run;
    int status = openOutput(ws, run);
    Target target;
    if (status == TRANSFER_OK) status = splitTarget(ws, &target);
    if (status == TRANSFER_OK) status = lookUp(ws, target, deadline);
    // On the heap: with the record and the heads, the largest request would weigh on the caller's stack.
    std::unique_ptr<char[]> request;
    if (status == TRANSFER_OK) {
        request.reset(new (std::nothrow) char[CWebSocket::kRequestTextSize]);
        if (request == nullptr) status = TRANSFER_OUT_OF_MEMORY;
    }
    if (status == TRANSFER_OK && !ws.BuildRequestText(request.get(), CWebSocket::kRequestTextSize))
        status = TRANSFER_TOO_LONG;
    if (status != TRANSFER_OK) return status;
    // Settled only now: the lookup failures above leave a 0 the caller set untouched.
    if (ws.timeout == 0) ws.timeout = 1;
    Limits limits(ws.timeout, deadline);
    status = connectToServer(ws, run, limits, target.port);
    if (status == TRANSFER_OK)
        status = target.secure ? sendOverTls(ws, run, target, request.get(), limits, deadline, cas)
                               : sendRequest(run.socket, request.get(), limits);
    if (status == TRANSFER_OK) status = readFromServer(ws, run, deadline, info);
    return status;  // run closes the output file; a redirect's next run opens it afresh
}

int followRedirect(CWebSocket& ws, const HeaderInfo& info, int* followed) {
    if (*followed == CWebSocket::kMaxRedirects) return TRANSFER_TOO_MANY_REDIRECTS;
    int status = CWebSocket::RedirectStatus(ws.url, info.location);
    if (status != TRANSFER_OK) return status;
    ++*followed;
    static_assert(sizeof ws.referer == sizeof ws.url && sizeof info.location == sizeof ws.url, "whole copies");
    std::memcpy(ws.referer, ws.url, sizeof ws.referer);
    std::memcpy(ws.url, info.location, sizeof ws.url);
    return TRANSFER_OK;
}

}  // namespace

int CWebSocket::RedirectStatus(const char* url, const char* target) {
    // Once on https, never off it: whatever else the target names (http in any case, a host:port
    // without a scheme, another scheme) would be read without TLS or not at all.
    return isHttpsUrl(url) && !isHttpsUrl(target) ? TRANSFER_TLS_DOWNGRADE_REFUSED : TRANSFER_OK;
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

ResponseEnd CWebSocket::readResponse(ResponseReader reader, void* context, std::FILE* output, bool https,
                                     long long deadlineMs, HeaderInfo* head) {
    Limits limits(timeout, deadlineMs);
    ReceiveState state;
    int status = TRANSFER_OK;
    while (status == TRANSFER_OK && !state.closed) {
        status = receivePiece(reader, context, limits, state);
        if (status != TRANSFER_OK || state.closed) break;
        if (!state.headFound && !state.headImpossible) status = takeHead(*this, state, output, https, head);
        if (status == TRANSFER_OK) status = checkHeld(*this, state, output);
    }
    if (status == TRANSFER_OK) status = finishResponse(*this, state, output, head);
    if (status == kRedirectFound) return RESPONSE_REDIRECT;
    if (status == TRANSFER_OK) return RESPONSE_DONE;
    transferStatus = status;
    return RESPONSE_FAILED;
}

char* CWebSocket::exec() {
    try {
        if (transferStatus != TRANSFER_OK) return nullptr;
        int status = inputsTerminated(*this) ? TRANSFER_OK : TRANSFER_TOO_LONG;
        long long deadline = timeBudget > 0 ? platformMonotonicMs() + timeBudget : 0;
        int redirectsFollowed = 0;
        CaHolder cas;
        for (;;) {
            HeaderInfo info;
            if (status == TRANSFER_OK) status = transferOnce(*this, deadline, &info, cas);
            if (status != kRedirectFound) break;
            status = followRedirect(*this, info, &redirectsFollowed);
        }
        if (status != TRANSFER_OK) {
            transferStatus = status;
            return nullptr;
        }
        return outputPath[0] != '\0' || !keepBody ? nullptr : body;
    } catch (...) {
        // The jar's const char* and anything else: never out of exec.
        transferStatus = TRANSFER_OUT_OF_MEMORY;
        return nullptr;
    }
}
