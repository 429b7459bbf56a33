// The outcomes every layer of a transfer speaks: the transfer statuses (CWebSocket::transferStatus,
// and what the TLS layer returns), the results of one read, and the observer a slow wait reports to.
// Owns only these names: no code, no system or library header, and nothing of the HTTP client, so
// that the TLS layer can include it without reaching up.
#ifndef ZUB_TRANSFER_STATUS_H
#define ZUB_TRANSFER_STATUS_H

// Transfer status, the value of CWebSocket::transferStatus. 0 also means "no failure yet".
enum TransferStatus {
    TRANSFER_OK = 0,
    TRANSFER_INIT_FAILED = 1,     // socket not created (Windows: socket library not started)
    TRANSFER_LOOKUP_FAILED = 2,   // host name not resolved to an IPv4 address
    TRANSFER_CONNECT_FAILED = 3,  // refused, unreachable, or not accepted within timeout
    TRANSFER_SEND_FAILED = 4,
    TRANSFER_OPEN_OUTPUT_FAILED = 5,
    TRANSFER_BIND_FAILED = 6,         // bindAddress not a dotted IPv4 address, or bind failed
    TRANSFER_RECEIVE_FAILED = 7,      // receive error or receive time-out
    TRANSFER_TRUNCATED = 8,           // closed before the announced Content-Length arrived
    TRANSFER_TOO_MANY_REDIRECTS = 9,  // an 11th redirect in one exec
    TRANSFER_TOO_LONG = 10,           // URL (or its port), request text or redirect target cannot be used
    TRANSFER_OUT_OF_MEMORY = 11,
    TRANSFER_TIME_BUDGET_EXCEEDED = 12,  // timeBudget spent
    TRANSFER_BODY_TOO_LARGE = 13,        // body beyond maxBodySize
    TRANSFER_WRITE_FAILED = 14,          // writing or closing the output file failed
    TRANSFER_SCHEME_UNSUPPORTED = 15,    // the URL or a redirect target names a scheme other than http
    TRANSFER_HEAD_TOO_LARGE = 16,        // no end of the response head within kMaxHeadSize bytes, or a line
                                         // of it longer than kMaxHeadLineSize
    // https (built with ZUB_TLS only):
    TRANSFER_TLS_HANDSHAKE_FAILED = 17,    // no TLS 1.2 or 1.3 session agreed (alert, protocol error, close)
    TRANSFER_TLS_UNKNOWN_CA = 18,          // the chain leads to no trusted authority (or none is known)
    TRANSFER_TLS_WRONG_HOST = 19,          // the certificate is not for the URL's host
    TRANSFER_TLS_CERT_EXPIRED = 20,        // a certificate of the chain has expired
    TRANSFER_TLS_CERT_NOT_YET_VALID = 21,  // a certificate of the chain is not valid yet
    TRANSFER_TLS_CERT_REJECTED = 22,       // the chain failed its check for another reason (key usage, ...)
    TRANSFER_TLS_DOWNGRADE_REFUSED = 23,   // an https response redirected to a target that is not https
    TRANSFER_TLS_SETUP_FAILED = 24,        // the TLS library could not be set up
};

// Source of response bytes for CWebSocket::readResponse: fills at most capacity bytes, waiting
// at most waitMs (>= 1) for them. Returns the count, 0 at the orderly end, READ_TIMED_OUT when
// the wait expired, another negative value on failure.
typedef int (*ResponseReader)(void* context, char* buffer, int capacity, int waitMs);
enum { READ_FAILED = -1, READ_TIMED_OUT = -2 };

// Called after each receive and at least once a second while a receive waits, so that a caller can
// tell how a slow transfer stands (receivedBytes, expectedBodyBytes).
typedef void (*ProgressObserver)(void* context);

#endif
