// The HTTPS client's TLS layer (built with ZUB_TLS only): a TLS 1.2 or 1.3 client session over a
// socket the caller has connected, and the list of certificate authorities it trusts. No mbedTLS
// header here, so that the HTTP client stays free of them.
#ifndef ZUB_TLS_STREAM_H
#define ZUB_TLS_STREAM_H

#include <cstddef>
#include <memory>

#include "Platform.h"

// Trusted certificate authorities. On Linux the system's bundle (SSL_CERT_FILE, then the usual
// bundle files, then the files of SSL_CERT_DIR or /etc/ssl/certs). On Windows the system's list
// holds none (count 0) and leaves each chain to Windows' own check (CryptoAPI); a list from bytes
// is checked by the TLS library on both.
struct TlsCaList;
// Null only when the heap fails; a Linux list may be empty, and then refuses every chain.
TlsCaList* tlsLoadSystemCaList();
// From PEM or DER text (several PEM certificates may follow each other); null when none parses.
TlsCaList* tlsCaListFromBytes(const char* data, std::size_t length);
std::size_t tlsCaListCount(const TlsCaList* list);
void tlsFreeCaList(TlsCaList* list);

struct TlsCaListDeleter {
    void operator()(TlsCaList* list) const { tlsFreeCaList(list); }
};
// A list and its end: null until one is made.
typedef std::unique_ptr<TlsCaList, TlsCaListDeleter> OwnedTlsCaList;

// One client session; a failed step leaves it unusable.
class TlsStream {
public:
    TlsStream();
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // The handshake over socket for hostName (SNI and the certificate's name; no port), the chain
    // checked against cas (or by the system, for Windows' list) before it returns. Each wait lasts
    // at most timeoutMs and ends by deadlineMs (a platformMonotonicMs time, 0 for none). observer,
    // when set, is called at least once a second while the server keeps it waiting, here and in
    // the session's receives.
    // TRANSFER_OK or a TransferStatus.
    int handshake(PlatformSocket socket, const char* hostName, const TlsCaList* cas, int timeoutMs,
                  long long deadlineMs, void (*observer)(void*) = nullptr, void* observerContext = nullptr);
    // The whole of data, within the same limits. TRANSFER_OK or a TransferStatus.
    int sendAll(const char* data, std::size_t length, int timeoutMs, long long deadlineMs);
    // As a ResponseReader: bytes, 0 at the end (close_notify or the peer's close without it),
    // READ_TIMED_OUT after waitMs, READ_FAILED.
    int receive(char* buffer, int capacity, int waitMs);
    // Whether the last failed step ran out of time rather than failed.
    bool timedOut() const;

private:
    struct Session;
    Session* session_;
};

#endif
