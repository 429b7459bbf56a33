#include "CWebSocket.h"

#include "CCookieManager.h"
#include "Platform.h"
#include "helpers.h"

#include <climits>
#include <cstdint>
#include <cstring>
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

// Copies text into a field of size bytes when it fits with its terminator.
bool copyInto(char* field, size_t size, const char* text) {
    size_t length = std::strlen(text);
    if (length >= size) return false;
    std::memcpy(field, text, length + 1);
    return true;
}

bool appendRaw(char* text, size_t size, const char* tail) {
    size_t used = boundedLength(text, size);
    size_t length = std::strlen(tail);
    if (used >= size || length >= size - used) return false;
    std::memcpy(text + used, tail, length + 1);
    return true;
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

    ~RunResources() {
        closeSocket();
        if (output) std::fclose(output);
    }
    void closeSocket() {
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
    int currentWait;  // receive time-out set on the socket, 0 before the first
};

int receiveFromSocket(void* context, char* buffer, int capacity, int waitMs) {
    SocketReader* reader = static_cast<SocketReader*>(context);
    // Bytes already there need no wait and no reading of the clock, each a system call on Linux:
    // in a fast transfer that is nearly every chunk.
    int ready = platformReceiveIfReady(reader->socket, buffer, capacity);
    if (ready >= 0) return ready;
    if (ready != PLATFORM_TIMED_OUT && ready != PLATFORM_INTERRUPTED) return READ_FAILED;
    long long end = platformMonotonicMs() + waitMs;
    for (;;) {
        if (waitMs != reader->currentWait) {
            if (!platformSetReceiveTimeout(reader->socket, waitMs)) return READ_FAILED;
            reader->currentWait = waitMs;
        }
        // The receive time-out stays as a backstop; the wait before it is the one that ends on time.
        int received = platformWaitReadable(reader->socket, waitMs);
        if (received == PLATFORM_OK) received = platformReceive(reader->socket, buffer, capacity);
        if (received >= 0) return received;
        if (received == PLATFORM_TIMED_OUT) return READ_TIMED_OUT;
        if (received != PLATFORM_INTERRUPTED) return READ_FAILED;
        long long left = end - platformMonotonicMs();
        if (left <= 0) return READ_TIMED_OUT;
        waitMs = static_cast<int>(left);
    }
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
}

bool CWebSocket::SplitUrl(const char* url, char* scheme, char* host, char* path, size_t partSize) {
    if (partSize < 2) return false;
    std::memcpy(path, "/", 2);
    scheme[0] = '\0';
    host[0] = '\0';
    size_t length = boundedLength(url, partSize);
    if (length >= partSize) return false;

    std::memcpy(scheme, url, length + 1);
    int state = 0;
    const char* rest = nullptr;
    for (size_t i = 0; i < length && rest == nullptr; ++i) {
        if (url[i] == ':') {
            scheme[i] = '\0';
            state = 1;
        } else if (url[i] == '/' && state == 1) {
            state = 2;
        } else if (url[i] == '/' && state == 2) {
            rest = url + i + 1;
        }
    }
    // No "//" after the colon (also 'server:81/x', 'http:/x'): the whole URL is the rest.
    if (rest == nullptr) rest = url;

    size_t restLength = length - static_cast<size_t>(rest - url);
    std::memcpy(host, rest, restLength + 1);
    char* slash = static_cast<char*>(std::memchr(host, '/', restLength));
    if (slash != nullptr) {
        size_t tail = restLength - static_cast<size_t>(slash - host) - 1;
        std::memcpy(path + 1, slash + 1, tail + 1);
        *slash = '\0';
    }
    return true;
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
    // An empty name would be this machine on Windows.
    const char* dotted = hostName[0] != '\0' ? platformLookupIPv4(hostName) : nullptr;
    if (dotted == nullptr) {
        transferStatus = TRANSFER_LOOKUP_FAILED;
        return nullptr;
    }
    return const_cast<char*>(dotted);
}

int CWebSocket::readfromsocket(int socket, char* buffer, int length) {
    int most = length < kChunkSize - 1 ? length : kChunkSize - 1;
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
    fits = fits && strcatfn(request, requestSize, post ? "POST %s HTTP/1.0\r\n" : "GET %s HTTP/1.0\r\n", path);
    fits = fits && strcatfn(request, requestSize, "Host: %s\r\n", host);
    if (referer[0] != '\0') fits = fits && strcatfn(request, requestSize, "Referer: %s\r\n", referer);
    if (userAgent[0] != '\0') fits = fits && strcatfn(request, requestSize, "User-Agent: %s\r\n", userAgent);
    if (acceptLanguage[0] != '\0')
        fits = fits && strcatfn(request, requestSize, "Accept-Language: %s\r\n", acceptLanguage);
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

HeaderInfo CWebSocket::parse_headers(const char* head, bool https) {
    HeaderInfo info;
    std::memset(&info, 0, sizeof info);

    size_t lineStart = 0;
    bool afterCr = false;
    for (size_t i = 0; head[i] != '\0'; ++i) {
        if (head[i] == '\r') {
            afterCr = true;
            continue;
        }
        if (head[i] != '\n' || !afterCr) {
            afterCr = false;
            continue;
        }
        afterCr = false;
        const char* line = head + lineStart;
        size_t length = i - 1 - lineStart;  // up to the CR before this LF
        lineStart = i + 1;
        if (length == 0) continue;

        if (startsWith(line, length, "HTTP/")) {
            info.statusCode = length > 9 ? readDecimal(line + 9, length - 9 < 3 ? length - 9 : 3) : 0;
        } else if (useCookies && startsWithCaseBlind(line, length, "set-cookie:")) {
            // A stray CR or LF would split the Cookie line of the next request.
            if (hasLineBreak(line, length)) continue;
            if (cookieJar == nullptr) {
                cookieJar = new (std::nothrow) CCookieManager();
                if (cookieJar == nullptr) throw kAllocationFailed;
            }
            char* copy = new (std::nothrow) char[length + 1];
            if (copy == nullptr) throw kAllocationFailed;
            std::memcpy(copy, line, length);
            copy[length] = '\0';
            try {
                cookieJar->CookieAddHTTP(copy);
            } catch (...) {
                delete[] copy;
                throw;
            }
            delete[] copy;
        } else if (followRedirects && startsWithCaseBlind(line, length, "location:")) {
            std::memset(info.location, 0, sizeof info.location);
            info.locationTooLong = false;
            // A stray CR or LF in the target would split the next request.
            if (hasLineBreak(line, length)) continue;
            const char* value = length > 10 ? line + 10 : "";
            size_t valueLength = length > 10 ? length - 10 : 0;
            bool absolute = startsWithCaseBlind(value, valueLength, "http://") ||
                            startsWithCaseBlind(value, valueLength, "https://");
            char target[sizeof info.location];
            target[0] = '\0';
            bool fits = valueLength < sizeof target && terminatedWithin(host, sizeof host) &&
                        terminatedWithin(directory, sizeof directory);
            if (fits) {
                char valueText[sizeof target];
                std::memcpy(valueText, value, valueLength);
                valueText[valueLength] = '\0';
                if (absolute)
                    std::memcpy(target, valueText, valueLength + 1);
                else
                    fits = strcatfn(target, sizeof target, https ? "https://%s%s%s" : "http://%s%s%s", host, directory,
                                    valueText);
            }
            if (fits)
                std::memcpy(info.location, target, std::strlen(target) + 1);
            else
                info.locationTooLong = true;
        } else if (startsWithCaseBlind(line, length, "content-length:")) {
            info.contentLength = length > 16 ? readDecimal(line + 16, length - 16) : 0;
        }
    }
    return info;
}

ResponseEnd CWebSocket::readResponse(ResponseReader reader, void* context, std::FILE* output, bool https,
                                     long long deadlineMs, HeaderInfo* head) {
    Limits limits(timeout, deadlineMs);
    HeaderInfo info;
    std::memset(&info, 0, sizeof info);
    ByteBuffer held;
    bool receivedAny = false;
    size_t observed = 0;  // held bytes already shown to bodyObserver
    bool headFound = false;
    bool headImpossible = false;  // the bytes begin with CR LF CR LF: no head will ever be found
    size_t searched = 0;          // bytes already searched for the end of the head
    long long written = 0;        // body bytes already in the output file

    auto fail = [this](int status) {
        transferStatus = status;
        return RESPONSE_FAILED;
    };
    auto writeHeld = [&]() {
        if (held.length() > 0 && std::fwrite(held.data(), 1, held.length(), output) != held.length()) return false;
        written += static_cast<long long>(held.length());
        held.forget();
        observed = 0;
        return true;
    };
    // Body bytes leave in batches, shown to the observer and written together: few large writes,
    // and an observer (the update's hashing) that stays in the cache. all: whatever is held.
    auto deliver = [&](bool all) {
        if (!all && held.length() - observed < kBodyBatchSize) return true;
        if (bodyObserver != nullptr && held.length() > observed)
            bodyObserver(bodyObserverContext, held.data() + observed, held.length() - observed);
        observed = held.length();
        return output == nullptr || writeHeld();
    };

    for (;;) {
        int wait = limits.waitOrSpent();
        if (wait == 0) return fail(TRANSFER_TIME_BUDGET_EXCEEDED);
        // Received straight behind the held bytes: no copy, and in file mode no allocation after
        // the first.
        char* tail = held.spare(kChunkSize);
        if (tail == nullptr) return fail(TRANSFER_OUT_OF_MEMORY);
        int received = reader(context, tail, kChunkSize, wait);
        if (received == 0) break;
        if (received < 0 || received > kChunkSize)
            return fail(limits.failure(received == READ_TIMED_OUT, wait, TRANSFER_RECEIVE_FAILED));
        held.commit(static_cast<size_t>(received));
        receivedAny = true;

        if (!headFound && !headImpossible) {
            // The head cannot end before the last 3 bytes searched already.
            size_t from = searched > 3 ? searched - 3 : 0;
            int found = FindHeadEnd(held.data() + from, held.length() - from);
            searched = held.length();
            if (found >= 0 && from + static_cast<size_t>(found) == 0) {
                headImpossible = true;
            } else if (found >= 0) {
                size_t headLength = from + static_cast<size_t>(found) + 4;
                char* headText = new (std::nothrow) char[headLength + 1];
                if (headText == nullptr) return fail(TRANSFER_OUT_OF_MEMORY);
                std::memcpy(headText, held.data(), headLength);
                headText[headLength] = '\0';
                try {
                    info = parse_headers(headText, https);
                } catch (...) {
                    delete[] headText;
                    throw;
                }
                delete[] headText;
                if (head) *head = info;
                if (followRedirects && info.locationTooLong) return fail(TRANSFER_TOO_LONG);
                if (followRedirects && info.location[0] != '\0') return RESPONSE_REDIRECT;
                held.dropFront(headLength);
                headFound = true;
                if (maxBodySize > 0 && info.contentLength > maxBodySize) return fail(TRANSFER_BODY_TOO_LARGE);
                // Held in one piece from the start: a file's batch, or in memory a body of
                // announced length (up to kLargestReservation; beyond, it grows as it arrives).
                if (output != nullptr)
                    held.reserve(kBodyBatchSize + kChunkSize);
                else if (info.contentLength > 0 && !hasNoBody(info.statusCode))
                    held.reserve(static_cast<size_t>(info.contentLength < kLargestReservation ? info.contentLength
                                                                                              : kLargestReservation) +
                                 kChunkSize);
            }
        }
        if (headFound) {
            if (maxBodySize > 0 && written + static_cast<long long>(held.length()) > maxBodySize)
                return fail(TRANSFER_BODY_TOO_LARGE);
            if (!deliver(false)) return fail(TRANSFER_WRITE_FAILED);
        } else if (maxBodySize > 0 && static_cast<long long>(held.length()) - kHeadAllowance > maxBodySize) {
            return fail(TRANSFER_BODY_TOO_LARGE);
        }
    }

    // Closed by the server. Without a head every byte is body.
    if (!headFound && maxBodySize > 0 && static_cast<long long>(held.length()) > maxBodySize)
        return fail(TRANSFER_BODY_TOO_LARGE);
    if (!deliver(true)) return fail(TRANSFER_WRITE_FAILED);
    long long bodyBytes = written + static_cast<long long>(held.length());
    if (headFound && info.contentLength > 0 && !hasNoBody(info.statusCode) && bodyBytes < info.contentLength)
        return fail(TRANSFER_TRUNCATED);

    if (head) *head = info;
    statusCode = info.statusCode;
    bodyLength = static_cast<int>(held.length());
    size_t urlLength = boundedLength(url, sizeof url - 1);
    std::memcpy(finalUrl, url, urlLength);
    finalUrl[urlLength] = '\0';
    if (output == nullptr && keepBody) body = receivedAny ? held.release() : nullptr;
    return RESPONSE_DONE;
}

char* CWebSocket::exec() {
    try {
        if (transferStatus != TRANSFER_OK) return nullptr;
        if (!terminatedWithin(url, sizeof url) || !terminatedWithin(postData, sizeof postData) ||
            !terminatedWithin(userAgent, sizeof userAgent) || !terminatedWithin(referer, sizeof referer) ||
            !terminatedWithin(acceptLanguage, sizeof acceptLanguage) ||
            !terminatedWithin(outputPath, sizeof outputPath) || !terminatedWithin(bindAddress, sizeof bindAddress)) {
            transferStatus = TRANSFER_TOO_LONG;
            return nullptr;
        }
        long long deadline = timeBudget > 0 ? platformMonotonicMs() + timeBudget : 0;
        static_assert(sizeof(CWebSocket::url) <= kWorkFieldSize, "every part of url fits a working field");
        char request[kRequestTextSize];
        int redirectsFollowed = 0;

        for (;;) {
            if (transferStatus != TRANSFER_OK) return nullptr;
            RunResources run;
            std::memset(request, 0, sizeof request);
            bool fileMode = outputPath[0] != '\0';
            if (fileMode) {
                run.output = std::fopen(outputPath, "wb+");
                if (run.output == nullptr) {
                    transferStatus = TRANSFER_OPEN_OUTPUT_FAILED;
                    return nullptr;
                }
                // readResponse writes the body in batches of its own: no copy into a stdio buffer.
                std::setvbuf(run.output, nullptr, _IONBF, 0);
            }

            SplitUrl(url, scheme, host, path);
            GetPath(path, directory);
            bool https = stricmpn(scheme, "https", -1) == 0;

            std::memset(address, 0, sizeof address);
            Limits limits(timeout, deadline);
            if (limits.expired()) {
                transferStatus = TRANSFER_TIME_BUDGET_EXCEEDED;
                return nullptr;
            }
            const char* dotted = GetHostIP(host);
            if (dotted == nullptr) return nullptr;
            if (!copyInto(address, sizeof address, dotted)) {
                transferStatus = TRANSFER_LOOKUP_FAILED;
                return nullptr;
            }

            if (!BuildRequestText(request, sizeof request)) {
                transferStatus = TRANSFER_TOO_LONG;
                return nullptr;
            }
            if (timeout == 0) timeout = 1;
            limits = Limits(timeout, deadline);

            run.socket = platformOpenTcpSocket();
            if (run.socket == kInvalidPlatformSocket) {
                transferStatus = TRANSFER_INIT_FAILED;
                return nullptr;
            }
            std::uint32_t server = 0;
            if (!platformTextToIPv4(address, &server)) {
                transferStatus = TRANSFER_LOOKUP_FAILED;
                return nullptr;
            }
            if (bindAddress[0] != '\0') {
                std::uint32_t local = 0;
                if (!IsDottedIPv4(bindAddress) || !platformTextToIPv4(bindAddress, &local) ||
                    !platformBindIPv4(run.socket, local)) {
                    transferStatus = TRANSFER_BIND_FAILED;
                    return nullptr;
                }
            }
            if (limits.expired()) {
                transferStatus = TRANSFER_TIME_BUDGET_EXCEEDED;
                return nullptr;
            }
            int connectWait = limits.wait();
            int connected = platformConnectIPv4(run.socket, server, https ? kHttpsPort : kHttpPort, connectWait);
            if (connected != PLATFORM_OK) {
                transferStatus = limits.failure(connected == PLATFORM_TIMED_OUT, connectWait, TRANSFER_CONNECT_FAILED);
                return nullptr;
            }

            // The whole request, though the system may take it in more than one send.
            size_t requestLength = std::strlen(request);
            size_t sent = 0;
            int sendWait = 0;
            while (sent < requestLength) {
                if (limits.expired()) {
                    transferStatus = TRANSFER_TIME_BUDGET_EXCEEDED;
                    return nullptr;
                }
                int wait = limits.wait();
                if (wait != sendWait && !platformSetSendTimeout(run.socket, wait)) {
                    transferStatus = TRANSFER_SEND_FAILED;
                    return nullptr;
                }
                sendWait = wait;
                int result = platformSend(run.socket, request + sent, static_cast<int>(requestLength - sent));
                if (result == PLATFORM_INTERRUPTED) continue;
                if (result <= 0) {
                    transferStatus = limits.failure(result == PLATFORM_TIMED_OUT, wait, TRANSFER_SEND_FAILED);
                    return nullptr;
                }
                sent += static_cast<size_t>(result);
            }

            SocketReader reader = {run.socket, 0};
            HeaderInfo info;
            ResponseEnd end = readResponse(receiveFromSocket, &reader, run.output, https, deadline, &info);
            run.closeSocket();
            if (end == RESPONSE_FAILED) return nullptr;
            if (end == RESPONSE_REDIRECT) {
                if (redirectsFollowed == kMaxRedirects) {
                    transferStatus = TRANSFER_TOO_MANY_REDIRECTS;
                    return nullptr;
                }
                ++redirectsFollowed;
                std::memcpy(referer, url, sizeof referer);
                std::memcpy(url, info.location, sizeof url);
                continue;  // run closes the output file; the next run opens it afresh
            }
            if (!run.closeOutput()) {
                transferStatus = TRANSFER_WRITE_FAILED;
                return nullptr;
            }
            return fileMode || !keepBody ? nullptr : body;
        }
    } catch (...) {
        // The jar's const char* and anything else: never out of exec.
        transferStatus = TRANSFER_OUT_OF_MEMORY;
        return nullptr;
    }
}
