// The transfer of the HTTP client: exec and the record's own steps. Looks the host up, connects,
// speaks TLS for https (tls/), sends the request, hands the response to the receive loop, opens the
// output file and follows redirects. May not parse a URL, a request or a head itself (Url.cpp,
// RequestText.cpp, ResponseHead.cpp do) nor wait on a socket but through SocketWait.h.
#include "HttpInternal.h"

#include "CCookieManager.h"
#include "Platform.h"
#include "PlatformFiles.h"
#include "SocketWait.h"
#ifdef ZUB_TLS
#include "TlsStream.h"
#endif

#include <cstdio>
#include <memory>
#include <new>

using namespace httptext;

namespace {

// What one run of exec has opened; closed on every way out, a thrown one included.
struct RunResources {
    WaitedSocket link;  // the connection and the time-outs set on it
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
        if (link.socket != kInvalidPlatformSocket) platformCloseSocket(link.socket);
        link = WaitedSocket();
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

// The response's bytes over the plain connection, as a ResponseReader.
struct SocketReader {
    WaitedSocket* link;
    bool filled;           // the last receive filled its buffer: more bytes are likely waiting
    CWebSocket* progress;  // its observer, when set, is told of each receive and each second of waiting
};

int receiveFromSocket(void* context, char* buffer, int capacity, int waitMs) {
    SocketReader* reader = static_cast<SocketReader*>(context);
    CWebSocket* ws = reader->progress;
    // Bytes already there are tried only after a receive that filled its buffer: after a shorter
    // one the socket is most likely empty, and the try would be one more call that finds nothing.
    int received = receiveWithin(*reader->link, buffer, capacity, waitMs, reader->filled, ws->progressObserver,
                                 ws->progressObserverContext);
    reader->filled = received == capacity;
    if (received > 0) ws->receivedBytes += received;
    if (ws->progressObserver != nullptr) ws->progressObserver(ws->progressObserverContext);
    return received;
}

#ifdef ZUB_TLS
struct TlsReader {
    TlsStream* stream;
    CWebSocket* progress;  // as SocketReader's
};

// As receiveFromSocket, through the session, which waits in the same way.
int receiveFromTls(void* context, char* buffer, int capacity, int waitMs) {
    TlsReader* reader = static_cast<TlsReader*>(context);
    CWebSocket* ws = reader->progress;
    int received = reader->stream->receive(buffer, capacity, waitMs);
    if (received > 0) ws->receivedBytes += received;
    if (ws->progressObserver != nullptr) ws->progressObserver(ws->progressObserverContext);
    return received;
}
#endif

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

// Bounded by what is left of the budget, not by timeout: a lookup is the resolver's own series of
// tries, which the budget alone may cut short.
int lookUp(CWebSocket& ws, const HttpTarget& target, long long deadline) {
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

int connectToServer(const CWebSocket& ws, RunResources& run, const WaitLimits& limits, std::uint16_t port) {
    run.link.socket = platformOpenTcpSocket();
    if (run.link.socket == kInvalidPlatformSocket) return TRANSFER_INIT_FAILED;
    // Room for a few receives' worth, so that each receive finds a large piece waiting.
    platformSetReceiveBuffer(run.link.socket, CWebSocket::kReceiveBufferSize);
    // The TLS handshake's last writes would wait out the server's delayed ACK; a plain request is
    // one write, which Nagle's rule never holds, so all connections alike.
    platformSetNoDelay(run.link.socket);
    std::uint32_t server = 0;
    if (!platformTextToIPv4(ws.address, &server)) return TRANSFER_LOOKUP_FAILED;
    if (ws.bindAddress[0] != '\0') {
        std::uint32_t local = 0;
        if (!CWebSocket::IsDottedIPv4(ws.bindAddress) || !platformTextToIPv4(ws.bindAddress, &local) ||
            !platformBindIPv4(run.link.socket, local))
            return TRANSFER_BIND_FAILED;
    }
    int wait = limits.next();
    if (wait == 0) return TRANSFER_TIME_BUDGET_EXCEEDED;
    const bool capped = ws.connectTimeout > 0 && ws.connectTimeout < wait;
    if (capped) wait = ws.connectTimeout;
    int connected = platformConnectIPv4(run.link.socket, server, port, wait);
    if (connected != PLATFORM_OK && capped && !limits.expired()) return TRANSFER_CONNECT_FAILED;
    if (connected != PLATFORM_OK) return limits.failure(connected == PLATFORM_TIMED_OUT, wait, TRANSFER_CONNECT_FAILED);
    return TRANSFER_OK;
}

// The whole request, though the system may take it in more than one send.
int sendRequest(WaitedSocket& link, const char* request, const WaitLimits& limits) {
    size_t requestLength = std::strlen(request);
    size_t sent = 0;
    while (sent < requestLength) {
        int wait = limits.next();
        if (wait == 0) return TRANSFER_TIME_BUDGET_EXCEEDED;
        int result = sendWithin(link, request + sent, static_cast<int>(requestLength - sent), wait);
        if (result == PLATFORM_INTERRUPTED) continue;
        if (result <= 0) return limits.failure(result == PLATFORM_TIMED_OUT, wait, TRANSFER_SEND_FAILED);
        sent += static_cast<size_t>(result);
    }
    return TRANSFER_OK;
}

int readFromServer(CWebSocket& ws, RunResources& run, long long deadline, HeaderInfo* info) {
    SocketReader reader = {&run.link, false, &ws};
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
int sendOverTls(CWebSocket& ws, RunResources& run, const HttpTarget& target, const char* request,
                const WaitLimits& limits, long long deadline, CaHolder& cas) {
    const TlsCaList* list = cas.get(ws);
    if (list == nullptr) return TRANSFER_OUT_OF_MEMORY;
    run.tls.reset(new (std::nothrow) TlsStream());
    if (run.tls == nullptr) return TRANSFER_OUT_OF_MEMORY;
    if (limits.expired()) return TRANSFER_TIME_BUDGET_EXCEEDED;
    // A server that stalls the handshake is reported as one that stalls the response.
    int status = run.tls->handshake(run.link.socket, target.name, list, ws.timeout, deadline, ws.progressObserver,
                                    ws.progressObserverContext);
    if (status == TRANSFER_OK) status = run.tls->sendAll(request, std::strlen(request), ws.timeout, deadline);
    return status;
}
#else
struct CaHolder {};
// No target is secure without TLS: checkScheme refuses https.
int sendOverTls(CWebSocket&, RunResources&, const HttpTarget&, const char*, const WaitLimits&, long long, CaHolder&) {
    return TRANSFER_SCHEME_UNSUPPORTED;
}
#endif

// One request over one connection: TRANSFER_OK, kRedirectFound (target in info) or a failure.
int transferOnce(CWebSocket& ws, long long deadline, HeaderInfo* info, CaHolder& cas) {
    RunResources run;
    int status = openOutput(ws, run);
    HttpTarget target;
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
    WaitLimits limits(ws.timeout, deadline);
    status = connectToServer(ws, run, limits, target.port);
    if (status == TRANSFER_OK)
        status = target.secure ? sendOverTls(ws, run, target, request.get(), limits, deadline, cas)
                               : sendRequest(run.link, request.get(), limits);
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
