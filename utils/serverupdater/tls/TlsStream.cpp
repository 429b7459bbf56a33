// The TLS session of the https client (built with ZUB_TLS only): the handshake, the chain's
// verdict, and the session's reads and writes over the caller's socket, waiting through
// SocketWait.h. May not read HTTP, nor know which system it runs on: the system's authorities and
// chain check are SystemCaList_posix.cpp's or SystemCaList_win32.cpp's, chosen by the build.
#include "TlsStream.h"

#include "CaBundle.h"
#include "SocketWait.h"
#include "TlsCaList.h"
#include "TransferStatus.h"

// Its declarations lack the C++ guard of the library's other headers.
extern "C" {
#include <mbedtls/psa_util.h>
}
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include <cstring>
#include <new>

namespace {

// Bytes taken from the socket ahead of the library's reads: one receive takes several records,
// and the library's small reads (a record's 5-byte header, then its body) need no system call.
const std::size_t kInboxSize = 65536;

// What the socket callbacks need, and what they saw.
struct Bio {
    unsigned char inbox[kInboxSize];
    std::size_t inboxStart = 0;  // bytes in inbox not yet handed on: [inboxStart, inboxEnd)
    std::size_t inboxEnd = 0;
    WaitedSocket link;
    WaitLimits limits{1, 0};  // of the current step
    bool timedOut = false;
    bool sendFailed = false;
    bool receiveFailed = false;
    ProgressObserver observer = nullptr;  // told of each second of waiting
    void* observerContext = nullptr;
};

int sendCallback(void* context, const unsigned char* data, std::size_t length) {
    Bio* bio = static_cast<Bio*>(context);
    int most = length < 65536 ? static_cast<int>(length) : 65536;
    for (;;) {
        int wait = bio->limits.next();
        if (wait == 0) {
            bio->timedOut = true;
            return MBEDTLS_ERR_SSL_TIMEOUT;
        }
        int sent = sendWithin(bio->link, reinterpret_cast<const char*>(data), most, wait);
        if (sent > 0) return sent;
        if (sent == PLATFORM_INTERRUPTED) continue;
        if (sent == PLATFORM_TIMED_OUT) {
            bio->timedOut = true;
            return MBEDTLS_ERR_SSL_TIMEOUT;
        }
        break;
    }
    bio->sendFailed = true;
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

// Fills the empty inbox with one receive within the step's limits (SocketWait.h): the bytes
// received, 0 for the peer's close, or an mbedTLS error.
int fillInbox(Bio* bio) {
    bio->inboxStart = bio->inboxEnd = 0;
    int received = receiveWithin(bio->link, reinterpret_cast<char*>(bio->inbox), static_cast<int>(kInboxSize),
                                 bio->limits.next(), true, bio->observer, bio->observerContext);
    if (received > 0) bio->inboxEnd = static_cast<std::size_t>(received);
    if (received >= 0) return received;
    if (received == READ_TIMED_OUT) {
        bio->timedOut = true;
        return MBEDTLS_ERR_SSL_TIMEOUT;
    }
    bio->receiveFailed = true;
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

// From the inbox, filled when empty; 0 passes the peer's close on to the library.
int receiveCallback(void* context, unsigned char* buffer, std::size_t length) {
    Bio* bio = static_cast<Bio*>(context);
    if (bio->inboxStart == bio->inboxEnd) {
        int filled = fillInbox(bio);
        if (filled <= 0) return filled;
    }
    std::size_t held = bio->inboxEnd - bio->inboxStart;
    std::size_t taken = length < held ? length : held;
    std::memcpy(buffer, bio->inbox + bio->inboxStart, taken);
    bio->inboxStart += taken;
    return static_cast<int>(taken);
}

// The suites of cmake/mbedtls-client-config.h, ChaCha20-Poly1305 first in each version, on both
// widths: its AEAD is libsodium's (MbedtlsHooks.cpp), which decrypts 32 MiB in about 18 ms on
// x86-64 and 51 ms on i686, where the library's AES-GCM takes about 76 and 80 even with AES-NI (it
// takes every 16 bytes through several calls; without AES-NI its table lookups also leak timing).
const int kCipherSuites[] = {MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256,
                             MBEDTLS_TLS1_3_AES_128_GCM_SHA256,
                             MBEDTLS_TLS1_3_AES_256_GCM_SHA384,
                             MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
                             MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
                             MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
                             MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
                             MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
                             MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
                             0};

// Signatures that are checked need SHA-256 or better: SHA-1 is built in only for the roots self-signed
// with it, whose own signature is never checked (a trusted root ends the chain's walk before its
// signature would be). RSA keys of 2048 bits or more, the curves built in.
const mbedtls_x509_crt_profile kCertificateProfile = {
    MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA256) | MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA384) |
        MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA512),
    0xFFFFFFF,
    MBEDTLS_X509_ID_FLAG(MBEDTLS_ECP_DP_SECP256R1) | MBEDTLS_X509_ID_FLAG(MBEDTLS_ECP_DP_SECP384R1),
    2048,
};

// The handshake's signatures offered (the library's defaults without those of curves not built in):
// none with SHA-1.
const std::uint16_t kSignatureAlgorithms[] = {MBEDTLS_TLS1_3_SIG_ECDSA_SECP256R1_SHA256,
                                              MBEDTLS_TLS1_3_SIG_ECDSA_SECP384R1_SHA384,
                                              MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA512,
                                              MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA384,
                                              MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA256,
                                              MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA512,
                                              MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA384,
                                              MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA256,
                                              MBEDTLS_TLS1_3_SIG_NONE};

// The most telling reason a chain was refused.
int verifyStatus(std::uint32_t flags) {
    if (flags & (MBEDTLS_X509_BADCERT_NOT_TRUSTED | MBEDTLS_X509_BADCERT_MISSING)) return TRANSFER_TLS_UNKNOWN_CA;
    if (flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) return TRANSFER_TLS_WRONG_HOST;
    if (flags & (MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCRL_EXPIRED)) return TRANSFER_TLS_CERT_EXPIRED;
    if (flags & (MBEDTLS_X509_BADCERT_FUTURE | MBEDTLS_X509_BADCRL_FUTURE)) return TRANSFER_TLS_CERT_NOT_YET_VALID;
    return TRANSFER_TLS_CERT_REJECTED;
}

// A session without authorities of its own (Windows): the last certificate a server sends may be its
// root, self-signed with SHA-1 as many are. Whether it is trusted is the system's to say, and its
// signature over itself proves nothing, so the hash rule spares it, as it spares a list's roots.
int spareSentRoot(void*, mbedtls_x509_crt* crt, int depth, std::uint32_t* flags) {
    const bool selfIssued = crt->issuer_raw.len == crt->subject_raw.len &&
                            std::memcmp(crt->issuer_raw.p, crt->subject_raw.p, crt->subject_raw.len) == 0;
    if (depth > 0 && crt->next == nullptr && selfIssued)
        *flags &= ~static_cast<std::uint32_t>(MBEDTLS_X509_BADCERT_BAD_MD);
    return 0;
}

// A chain of a session without authorities of its own: the library's flags still refuse it for its
// names, times and key usages (the system's checks may be weaker, as Wine's are); whether it leads
// to a trusted root is the system's to say.
int systemCheckedStatus(const mbedtls_ssl_context& ssl, const char* hostName, long long deadlineMs) {
    std::uint32_t flags = mbedtls_ssl_get_verify_result(&ssl);
    flags &= ~static_cast<std::uint32_t>(MBEDTLS_X509_BADCERT_NOT_TRUSTED | MBEDTLS_X509_BADCERT_MISSING);
    if (flags != 0) return verifyStatus(flags);
    const mbedtls_x509_crt* chain = mbedtls_ssl_get_peer_cert(&ssl);
    if (chain == nullptr) return TRANSFER_TLS_CERT_REJECTED;
    return tlsSystemChainStatus(chain, hostName, deadlineMs);
}

// A list of unparsed entries gives the library no static list, so that it cannot trust a server's
// self-signed certificate found byte for byte in the list as it would in one: the chain of that
// certificate alone, refused for want of an issuer, is accepted here instead.
struct ListedLeaf {
    const TlsCaList* list = nullptr;
    bool issuerFound = false;  // of this verification: a call for a depth above 0 came first
};

int trustListedLeaf(void* context, mbedtls_x509_crt* crt, int depth, std::uint32_t* flags) {
    ListedLeaf& leaf = *static_cast<ListedLeaf*>(context);
    if (depth > 0) {
        leaf.issuerFound = true;
        return 0;
    }
    const bool alone = !leaf.issuerFound;
    leaf.issuerFound = false;
    if (alone && (*flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) &&
        sameX509Name(crt->issuer_raw.p, crt->issuer_raw.len, crt->subject_raw.p, crt->subject_raw.len) &&
        tlsListHolds(*leaf.list, *crt))
        *flags &= ~static_cast<std::uint32_t>(MBEDTLS_X509_BADCERT_NOT_TRUSTED);
    return 0;
}

}  // namespace

struct TlsStream::Session {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config config;
    Bio bio;
    ListedLeaf listedLeaf;
    bool ready = false;  // the handshake completed

    Session() {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&config);
    }
    ~Session() {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&config);
    }

    // A failure of the library on the socket: its own time-out or error, else refused.
    int socketStatus(int otherwise) const {
        if (bio.timedOut) return bio.limits.expired() ? TRANSFER_TIME_BUDGET_EXCEEDED : TRANSFER_RECEIVE_FAILED;
        if (bio.sendFailed) return TRANSFER_SEND_FAILED;
        if (bio.receiveFailed) return TRANSFER_RECEIVE_FAILED;
        return otherwise;
    }
};

TlsStream::TlsStream() : session_(new (std::nothrow) Session()) {}

TlsStream::~TlsStream() { delete session_; }

bool TlsStream::timedOut() const { return session_ != nullptr && session_->bio.timedOut; }

int TlsStream::handshake(PlatformSocket socket, const char* hostName, const TlsCaList* cas, int timeoutMs,
                         long long deadlineMs, void (*observer)(void*), void* observerContext) {
    if (session_ == nullptr) return TRANSFER_OUT_OF_MEMORY;
    // Nothing to check a chain against: refused before anything is sent.
    if (cas == nullptr || (cas->count == 0 && !cas->systemCheck)) return TRANSFER_TLS_UNKNOWN_CA;
    if (psa_crypto_init() != PSA_SUCCESS) return TRANSFER_TLS_SETUP_FAILED;
    Session& s = *session_;
    if (mbedtls_ssl_config_defaults(&s.config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0)
        return TRANSFER_TLS_SETUP_FAILED;
    // The random numbers of PSA, which come from the module's hook (MbedtlsHooks.cpp).
    mbedtls_ssl_conf_rng(&s.config, mbedtls_psa_get_random, MBEDTLS_PSA_RANDOM_STATE);
    // Without authorities of our own the handshake goes on past an untrusted chain, checked after it.
    mbedtls_ssl_conf_authmode(&s.config, cas->systemCheck ? MBEDTLS_SSL_VERIFY_OPTIONAL : MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_min_tls_version(&s.config, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(&s.config, MBEDTLS_SSL_VERSION_TLS1_3);
    mbedtls_ssl_conf_ciphersuites(&s.config, kCipherSuites);
    mbedtls_ssl_conf_sig_algs(&s.config, kSignatureAlgorithms);
    mbedtls_ssl_conf_cert_profile(&s.config, &kCertificateProfile);
    // The library reads the list only; it outlives the session. A list of unparsed entries is asked
    // for the issuers of each chain (the system's on Linux: a few of its certificates parsed, not all).
    if (!cas->systemCheck && !cas->entries.empty()) {
        s.listedLeaf.list = cas;
        mbedtls_ssl_conf_ca_cb(&s.config, tlsFindAuthorities, const_cast<TlsCaList*>(cas));
        mbedtls_ssl_conf_verify(&s.config, trustListedLeaf, &s.listedLeaf);
    } else if (!cas->systemCheck) {
        mbedtls_ssl_conf_ca_chain(&s.config, const_cast<mbedtls_x509_crt*>(&cas->chain), nullptr);
    }
    if (cas->systemCheck) mbedtls_ssl_conf_verify(&s.config, spareSentRoot, nullptr);
    if (mbedtls_ssl_setup(&s.ssl, &s.config) != 0) return TRANSFER_TLS_SETUP_FAILED;
    if (mbedtls_ssl_set_hostname(&s.ssl, hostName) != 0) return TRANSFER_TOO_LONG;
    s.bio.link.socket = socket;
    s.bio.limits = WaitLimits(timeoutMs, deadlineMs);
    s.bio.observer = observer;
    s.bio.observerContext = observerContext;
    mbedtls_ssl_set_bio(&s.ssl, &s.bio, sendCallback, receiveCallback, nullptr);
    // Kept for the body's reads: they wait in the same slices.
    int result = mbedtls_ssl_handshake(&s.ssl);
    if (result == 0 && cas->systemCheck) {
        // Before any byte of the request.
        int status = systemCheckedStatus(s.ssl, hostName, deadlineMs);
        if (status != TRANSFER_OK) return status;
    }
    if (result == 0) {
        s.ready = true;
        return TRANSFER_OK;
    }
    if (result == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) return verifyStatus(mbedtls_ssl_get_verify_result(&s.ssl));
    // A chain that passed its check but whose leaf is not for a server (its key usages), or whose
    // key the handshake cannot use: refused for the certificate, not for the handshake.
    if (result == MBEDTLS_ERR_SSL_BAD_CERTIFICATE) {
        std::uint32_t flags = mbedtls_ssl_get_verify_result(&s.ssl);
        if (flags != 0 && flags != 0xFFFFFFFFu) return verifyStatus(flags);
    }
    if (result == MBEDTLS_ERR_SSL_ALLOC_FAILED) return TRANSFER_OUT_OF_MEMORY;
    return s.socketStatus(TRANSFER_TLS_HANDSHAKE_FAILED);
}

int TlsStream::sendAll(const char* data, std::size_t length, int timeoutMs, long long deadlineMs) {
    if (session_ == nullptr || !session_->ready) return TRANSFER_SEND_FAILED;
    Session& s = *session_;
    s.bio.limits = WaitLimits(timeoutMs, deadlineMs);
    std::size_t sent = 0;
    while (sent < length) {
        int result = mbedtls_ssl_write(&s.ssl, reinterpret_cast<const unsigned char*>(data + sent), length - sent);
        if (result > 0) {
            sent += static_cast<std::size_t>(result);
            continue;
        }
        if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        s.ready = false;
        return s.socketStatus(TRANSFER_SEND_FAILED);
    }
    return TRANSFER_OK;
}

int TlsStream::receive(char* buffer, int capacity, int waitMs) {
    if (session_ == nullptr || !session_->ready || capacity < 1) return READ_FAILED;
    Session& s = *session_;
    // One call may read several records' pieces: all of them within waitMs.
    const int wait = waitMs < 1 ? 1 : waitMs;
    s.bio.limits = WaitLimits(wait, platformMonotonicMs() + wait);
    s.bio.timedOut = false;
    for (;;) {
        int result = mbedtls_ssl_read(&s.ssl, reinterpret_cast<unsigned char*>(buffer), static_cast<size_t>(capacity));
        if (result > 0) return result;
        // Without close_notify the peer's close ends the body as over plain TCP; the length check
        // behind catches a body cut short.
        if (result == 0 || result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || result == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
        // Tickets are not kept: a ticket message, like a wish to read or write more, asks for another call.
        if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE ||
            result == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
            continue;
        s.ready = false;
        return s.bio.timedOut ? READ_TIMED_OUT : READ_FAILED;
    }
}
