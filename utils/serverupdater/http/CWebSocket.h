// The updater's HTTP client: one HTTP/1.0 transfer (GET or form POST) over one TCP connection
// per request, redirects and cookies included, the body kept in memory or written to a file.
// A record describes one transfer: fill in url and the settings, call exec once, read
// transferStatus and the results. Its units, each in http/: Url.cpp (a URL split), RequestText.cpp
// (the request's text), ResponseHead.cpp (a response head read), ReceiveLoop.cpp (the response
// received and the body kept or written), Transfer.cpp (lookup, connect, TLS, redirects: exec),
// StatusText.cpp (the console lines of the statuses); HttpText.h their shared text helpers.
#ifndef ZUB_CWEBSOCKET_H
#define ZUB_CWEBSOCKET_H

#include <cstddef>
#include <cstdio>

#include "TransferStatus.h"

class CCookieManager;
struct TlsCaList;

// Console line for the statuses 7 to 16 (and 17 to 24 when built with ZUB_TLS), ending in "\n"; null
// for every other code (0 prints nothing, 1 to 6 keep the callers' own texts).
const char* transferStatusText(int status);

// Bytes of the record's URL fields (url, finalUrl, referer, HeaderInfo::location): 2048 characters.
const size_t kUrlFieldSize = 2049;

// What exec needs from one response head.
struct HeaderInfo {
    int statusCode;                // from the status line, 0 without one
    char location[kUrlFieldSize];  // absolute redirect target (any scheme), empty when there is none to follow
    int contentLength;             // from the Content-Length line, 0 without one (saturates at INT_MAX)
    bool locationTooLong;          // a Location line named a target that location cannot hold
};

// Shown each piece of a transfer's body as it is kept or written, every byte once and in order;
// only the final response's body (a followed redirect shows nothing). After a failed transfer the
// pieces shown so far mean nothing.
typedef void (*BodyObserver)(void* context, const char* bytes, std::size_t length);
// How readResponse ended.
enum ResponseEnd {
    RESPONSE_DONE,      // results stored (statusCode, bodyLength, finalUrl; body in memory mode)
    RESPONSE_REDIRECT,  // the head names a target to follow (in the HeaderInfo); nothing stored
    RESPONSE_FAILED,    // transferStatus set
};

class CWebSocket {
public:
    static constexpr size_t kWorkFieldSize = 256;         // scheme, host, address
    static constexpr size_t kPathFieldSize = 2048;        // path, directory
    static constexpr size_t kRequestTextSize = 20480;     // the largest inputs leave room for cookies
    static constexpr int kChunkSize = 131072;             // the most one receive takes...
    static constexpr int kLargestReceive = 1 << 20;       // ...but into a body's buffer held ahead in memory
    static constexpr int kReceiveBufferSize = 262144;     // the socket's receive buffer (SO_RCVBUF)
    static constexpr int kMaxRedirects = 10;              // per exec
    static constexpr long long kHeadAllowance = 65536;    // bytes without a head held beyond maxBodySize
    static constexpr long long kMaxHeadSize = 65536;      // response head, its blank line included
    static constexpr size_t kMaxHeadLineSize = 8192;      // one line of the head, its CR LF included
    static constexpr size_t kBodyBatchSize = 65536;       // body bytes held before they are written
    static constexpr int kLargestReservation = 64 << 20;  // memory mode: body bytes held ahead on a Content-Length

    // Working fields: exec refuses a URL with a part that does not fit its field (TRANSFER_TOO_LONG).
    char scheme[kWorkFieldSize];
    char host[kWorkFieldSize];       // a port written in the URL stays attached, for the Host line
    char directory[kPathFieldSize];  // path up to and including its last '/'
    char path[kPathFieldSize];       // begins with '/', query included
    char address[kWorkFieldSize];    // dotted IPv4 text of host
    char* body;                      // memory mode with keepBody: heap array (new[]), owned
    char url[kUrlFieldSize];         // http[s]://host[:port]/path (https with ZUB_TLS); without a scheme, http
    bool keepBody;
    char postData[8092];  // non-empty makes the request a form POST
    bool followRedirects;
    char userAgent[128];
    char referer[kUrlFieldSize];
    char acceptLanguage[6];
    int timeout;  // ms for connecting, sending and each receive; 0 becomes 1
    bool useCookies;
    CCookieManager* cookieJar;  // created on the first accepted Set-Cookie line, owned
    char outputPath[1024];      // non-empty: the body goes to this file ("wb+")
    char bindAddress[16];       // local dotted IPv4 address to bind, empty binds nothing
    char finalUrl[kUrlFieldSize];
    int statusCode;
    int bodyLength;                     // body bytes held in memory; 0 in file mode
    int transferStatus;                 // TransferStatus; the first failure latches
    int timeBudget;                     // ms for the whole exec, redirects included; 0 = none
    long long maxBodySize;              // byte cap on the body; 0 = unlimited
    BodyObserver bodyObserver;          // null: none
    void* bodyObserverContext;          // passed to bodyObserver
    int connectTimeout;                 // ms for the lookup and the connect, when shorter than theirs; 0: theirs
    ProgressObserver progressObserver;  // null: none
    void* progressObserverContext;      // passed to progressObserver
    long long receivedBytes;            // of the current response, head included
    long long expectedBodyBytes;        // the head's Content-Length once read; -1 before, or without one
    const TlsCaList* caList;            // ZUB_TLS: authorities for https, not owned; null: the system's, read by exec

    CWebSocket();

    // Splits url into scheme, host and path, each an output of kWorkFieldSize bytes. A URL of
    // kWorkFieldSize characters or more is refused: scheme and host empty, path "/".
    static void SplitUrl(const char* url, char* scheme, char* host, char* path);
    // The same for outputs of partSize bytes each; false (outputs as above) when url does not
    // fit, since no part is longer than the URL.
    static bool SplitUrl(const char* url, char* scheme, char* host, char* path, size_t partSize);
    // The same for a terminated url and outputs of their own sizes, as exec splits into the record's
    // fields; false (outputs as above) when a part does not fit its output. The scheme part is the
    // URL up to its first ':', all of it without one.
    static bool SplitUrl(const char* url, char* scheme, size_t schemeSize, char* host, size_t hostSize, char* path,
                         size_t pathSize);
    // directory = path up to and including its last '/', "/" when that leaves nothing;
    // directory holds kWorkFieldSize bytes. A longer path gives "/".
    static void GetPath(const char* path, char* directory);
    static bool GetPath(const char* path, char* directory, size_t directorySize);

    // Whether exec follows a redirect from url to target (as parse_headers resolved it): from an
    // https URL only to an https URL ("https://" in any letter case). TRANSFER_OK or
    // TRANSFER_TLS_DOWNGRADE_REFUSED; nothing is sent either way.
    static int RedirectStatus(const char* url, const char* target);

    // Dotted IPv4 text of hostName, written into address, or null with transferStatus 2 (12 when
    // timeBudget, above 0, ran out first). An empty name is not looked up.
    char* GetHostIP(const char* hostName);

    // One receive of at most kSocketReadSize - 1 bytes, and never more than length; the
    // receive's result, or -1 on failure (also for length < 1).
    static constexpr int kSocketReadSize = 1500;
    int readfromsocket(int socket, char* buffer, int length);

    // Releases body and the cookie jar; mode 1 keeps the jar.
    void cleanup();
    void cleanup(int mode);

    // The response head (NUL-terminated, up to and including its CR LF CR LF), lines of any length. Passes
    // Set-Cookie lines to the jar (creating it) while useCookies is true. A Location target is
    // resolved against host and directory as a reference against its base URL, in the scheme
    // https names. Throws the jar's const char* when the heap fails.
    HeaderInfo parse_headers(const char* head, bool https);

    // Runs the transfer. Memory mode with keepBody: the body (also in body; null when nothing
    // was received). Otherwise null. The outcome is in transferStatus; nothing is thrown.
    char* exec();

    // --- steps of exec that run without a socket ---

    // The request text for path, host, referer, userAgent, acceptLanguage, postData and the
    // cookie jar, written over request (requestSize bytes). false, request empty, when it does
    // not fit.
    bool BuildRequestText(char* request, size_t requestSize);

    // Offset of the first CR LF CR LF in data[0..length), or -1. Only an offset above 0 ends
    // a head.
    static int FindHeadEnd(const char* data, size_t length);

    // Four dotted decimal numbers 0..255, without leading zeros or anything else.
    static bool IsDottedIPv4(const char* text);

    // The receive loop and the finishing rules over one response read through reader, as exec
    // runs them after sending (host and directory already set). File mode when output is not
    // null; the caller closes it. deadlineMs is a platformMonotonicMs time, 0 for none.
    // head, when not null, receives the parsed head. May throw as parse_headers.
    ResponseEnd readResponse(ResponseReader reader, void* context, std::FILE* output, bool https, long long deadlineMs,
                             HeaderInfo* head);
};

#endif
