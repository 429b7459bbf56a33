#include "TlsStream.h"

#include "CWebSocket.h"
#include "CaBundle.h"
#include "PlatformFiles.h"
#include "WindowsChainCheck.h"
#include "tier0/tier0.h"

// Its declarations lack the C++ guard of the library's other headers.
extern "C" {
#include <mbedtls/psa_util.h>
}
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

struct TlsCaList {
    mbedtls_x509_crt chain;
    std::size_t count;
    bool systemCheck;  // no authorities of its own: the system checks each chain (Windows)

    TlsCaList() : count(0), systemCheck(false) { mbedtls_x509_crt_init(&chain); }
    ~TlsCaList() { mbedtls_x509_crt_free(&chain); }
};

namespace {

std::size_t countCertificates(const mbedtls_x509_crt& chain) {
    std::size_t count = 0;
    for (const mbedtls_x509_crt* crt = &chain; crt != nullptr; crt = crt->next)
        if (crt->version != 0) ++count;
    return count;
}

// Certificates parsed from data[0, length), which has room for a terminator at data[length]. Each
// PEM block is parsed on its own, terminated in place for the library (and restored): one the
// library cannot read is skipped, and the others still count.
void addCertificates(TlsCaList& list, char* data, std::size_t length) {
    if (!looksLikePem(data, length)) {
        mbedtls_x509_crt_parse(&list.chain, reinterpret_cast<const unsigned char*>(data), length);
    } else {
        PemBlock block;
        for (std::size_t from = 0; nextPemCertificate(data, length, from, &block); from = block.offset + block.length) {
            char* end = data + block.offset + block.length;
            const char kept = *end;
            *end = '\0';
            mbedtls_x509_crt_parse(&list.chain, reinterpret_cast<const unsigned char*>(data + block.offset),
                                   block.length + 1);
            *end = kept;
        }
    }
    list.count = countCertificates(list.chain);
}

#ifndef _WIN32
// A bundle is some hundred KiB; anything far larger is not one.
const long kMaxCaFileBytes = 16L << 20;
const long kMaxCaDirFileBytes = 1L << 20;
const std::size_t kMaxCaDirFiles = 4096;

enum CaFileResult { CA_FILE_READ, CA_FILE_MISSING, CA_FILE_UNREADABLE, CA_FILE_EMPTY, CA_FILE_TOO_LARGE };

// The whole file, with room for a terminator, when it is no larger than maxBytes.
CaFileResult readSmallFile(const char* path, long maxBytes, std::unique_ptr<char[]>& data, std::size_t& length) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return errno == ENOENT || errno == ENOTDIR ? CA_FILE_MISSING : CA_FILE_UNREADABLE;
    CaFileResult result = CA_FILE_UNREADABLE;
    long size = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
    if (size == 0) {
        result = CA_FILE_EMPTY;
    } else if (size > maxBytes) {
        result = CA_FILE_TOO_LARGE;
    } else if (size > 0 && std::fseek(file, 0, SEEK_SET) == 0) {
        data.reset(new (std::nothrow) char[static_cast<std::size_t>(size) + 1]);
        if (data != nullptr &&
            std::fread(data.get(), 1, static_cast<std::size_t>(size), file) == static_cast<std::size_t>(size))
            result = CA_FILE_READ;
    }
    std::fclose(file);
    if (result != CA_FILE_READ) return result;
    length = static_cast<std::size_t>(size);
    data[length] = '\0';
    return CA_FILE_READ;
}

// Whether the file gave a certificate; *result says why not.
bool addFile(TlsCaList& list, const char* path, long maxBytes, CaFileResult* result = nullptr) {
    std::unique_ptr<char[]> data;
    std::size_t length = 0;
    CaFileResult read = readSmallFile(path, maxBytes, data, length);
    if (result != nullptr) *result = read;
    if (read != CA_FILE_READ) return false;
    std::size_t before = list.count;
    addCertificates(list, data.get(), length);
    return list.count > before;
}

struct DirectoryNames {
    std::vector<std::string> names;
};

void collectName(const char* name, void* context) {
    DirectoryNames* names = static_cast<DirectoryNames*>(context);
    if (names->names.size() < kMaxCaDirFiles) names->names.push_back(name);
}

void addDirectory(TlsCaList& list, const char* directory) {
    DirectoryNames names;
    if (!platformListDirectory(directory, "", collectName, &names)) return;
    for (const std::string& name : names.names) {
        std::string path = std::string(directory) + "/" + name;
        addFile(list, path.c_str(), kMaxCaDirFileBytes);
    }
}

// The operator's file that gave no authority, in one line. The system's are read in its place, as
// OpenSSL still reads its directory then: an update server with a public CA stays reachable, and what
// is installed is checked by its signature either way.
void reportUnusableCaFile(const char* path, CaFileResult result) {
    const char* what = "no certificate in it";
    if (result == CA_FILE_MISSING) what = "no such file";
    if (result == CA_FILE_UNREADABLE) what = "cannot be read";
    if (result == CA_FILE_EMPTY) what = "empty";
    if (result == CA_FILE_TOO_LARGE) what = "larger than 16 MiB";
    Msg("[ZUB Updater] SSL_CERT_FILE %.1024s: %s; the system's certificate authorities are used instead\n", path, what);
}

// The first bundle that gives a certificate wins; only without one are the directory's files read.
void addSystemCertificates(TlsCaList& list) {
    const char* fromEnvironment = std::getenv("SSL_CERT_FILE");
    if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
        CaFileResult result = CA_FILE_READ;
        if (addFile(list, fromEnvironment, kMaxCaFileBytes, &result)) return;
        reportUnusableCaFile(fromEnvironment, result);
    }
    static const char* const kBundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                           "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem"};
    for (const char* bundle : kBundles)
        if (addFile(list, bundle, kMaxCaFileBytes)) return;
    const char* directories = std::getenv("SSL_CERT_DIR");
    if (directories == nullptr || directories[0] == '\0') directories = "/etc/ssl/certs";
    // A list of directories separated by ':', as OpenSSL reads it.
    std::string all(directories);
    for (std::size_t start = 0; start <= all.size();) {
        std::size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        if (end > start) addDirectory(list, all.substr(start, end - start).c_str());
        start = end + 1;
    }
}

// Linux lists hold their authorities: the system is never asked.
int systemChainStatus(const mbedtls_x509_crt*, const char*, long long) { return TRANSFER_TLS_UNKNOWN_CA; }
#else
// Windows checks each chain itself, with roots it may fetch on demand: copying its store would be
// slow and miss those.
void addSystemCertificates(TlsCaList& list) { list.systemCheck = true; }

int systemChainStatus(const mbedtls_x509_crt* chain, const char* hostName, long long deadlineMs) {
    return windowsCheckServerChain(chain, hostName, deadlineMs);
}
#endif

// Bytes taken from the socket ahead of the library's reads: one receive takes several records,
// and the library's small reads (a record's 5-byte header, then its body) need no system call.
const std::size_t kInboxSize = 65536;

// What the socket callbacks need, and what they saw.
struct Bio {
    unsigned char inbox[kInboxSize];
    std::size_t inboxStart = 0;  // bytes in inbox not yet handed on: [inboxStart, inboxEnd)
    std::size_t inboxEnd = 0;
    PlatformSocket socket = kInvalidPlatformSocket;
    int timeoutMs = 1;         // at most this long for each wait
    long long deadlineMs = 0;  // and never past this; 0: none
    int sendWait = 0;          // send time-out set on the socket, 0 before the first
    int receiveWait = 0;       // the same for receives
    bool timedOut = false;
    bool sendFailed = false;
    bool receiveFailed = false;
    void (*observer)(void*) = nullptr;  // told of each second of waiting in the handshake
    void* observerContext = nullptr;
};

// With an observer, waits end at least once a second to call it.
const int kObservedWaitMs = 1000;

// The wait for one call, or 0 when the deadline has passed.
int waitFor(const Bio& bio) {
    if (bio.deadlineMs == 0) return bio.timeoutMs;
    long long left = bio.deadlineMs - platformMonotonicMs();
    if (left < 1) return 0;
    return left < bio.timeoutMs ? static_cast<int>(left) : bio.timeoutMs;
}

int sendCallback(void* context, const unsigned char* data, std::size_t length) {
    Bio* bio = static_cast<Bio*>(context);
    int most = length < 65536 ? static_cast<int>(length) : 65536;
    for (;;) {
        int wait = waitFor(*bio);
        if (wait == 0) {
            bio->timedOut = true;
            return MBEDTLS_ERR_SSL_TIMEOUT;
        }
        if (wait != bio->sendWait && !platformSetSendTimeout(bio->socket, wait)) break;
        bio->sendWait = wait;
        int sent = platformSend(bio->socket, reinterpret_cast<const char*>(data), most);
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

// Fills the empty inbox with one receive: bytes already there first (no wait, no time-out to
// set), else one wait of at most the bio's limits, by platformWaitReadable, which ends on time.
// The bytes received, 0 for the peer's close, or an mbedTLS error.
int fillInbox(Bio* bio) {
    bio->inboxStart = bio->inboxEnd = 0;
    char* buffer = reinterpret_cast<char*>(bio->inbox);
    const int most = static_cast<int>(kInboxSize);
    const int allowed = waitFor(*bio);
    if (allowed > 0) {
        int ready = platformReceiveIfReady(bio->socket, buffer, most);
        if (ready > 0) bio->inboxEnd = static_cast<std::size_t>(ready);
        if (ready >= 0) return ready;
        if (ready == PLATFORM_FAILED) {
            bio->receiveFailed = true;
            return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
        }
    }
    // One wait in all, however many slices the observer cuts it into.
    const long long end = platformMonotonicMs() + allowed;
    for (;;) {
        long long left = end - platformMonotonicMs();
        if (left < 1) break;
        int wait = static_cast<int>(left);
        const bool sliced = bio->observer != nullptr && wait > kObservedWaitMs;
        if (sliced) wait = kObservedWaitMs;
        // On Windows the receive time-out is the wait (platformWaitReadable returns at once); a
        // backstop elsewhere.
        if (wait != bio->receiveWait) {
            if (!platformSetReceiveTimeout(bio->socket, wait)) {
                bio->receiveFailed = true;
                return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
            }
            bio->receiveWait = wait;
        }
        int ready = platformWaitReadable(bio->socket, wait);
        if (ready == PLATFORM_INTERRUPTED) continue;
        if (ready == PLATFORM_TIMED_OUT && sliced) {
            bio->observer(bio->observerContext);
            continue;
        }
        if (ready == PLATFORM_TIMED_OUT) break;
        if (ready != PLATFORM_OK) {
            bio->receiveFailed = true;
            return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
        }
        int received = platformReceive(bio->socket, buffer, most);
        if (received > 0) bio->inboxEnd = static_cast<std::size_t>(received);
        if (received >= 0) return received;
        if (received == PLATFORM_INTERRUPTED) continue;
        if (received == PLATFORM_TIMED_OUT && sliced) {
            bio->observer(bio->observerContext);
            continue;
        }
        if (received == PLATFORM_TIMED_OUT) break;
        bio->receiveFailed = true;
        return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    }
    bio->timedOut = true;
    return MBEDTLS_ERR_SSL_TIMEOUT;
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

// The suites of cmake/mbedtls-client-config.h, ChaCha20-Poly1305 first in each version: the
// library's AES-GCM takes every 16 bytes through several calls, AES-NI or not, and decrypts at about
// half the speed of its ChaCha20-Poly1305 (without AES-NI its table lookups also leak timing).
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
    return systemChainStatus(chain, hostName, deadlineMs);
}

}  // namespace

TlsCaList* tlsLoadSystemCaList() {
    TlsCaList* list = new (std::nothrow) TlsCaList();
    if (list == nullptr) return nullptr;
    try {
        addSystemCertificates(*list);
    } catch (...) {
        // The heap failed amid the directory's names: what was parsed stays.
    }
    return list;
}

TlsCaList* tlsCaListFromBytes(const char* data, std::size_t length) {
    std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
    std::unique_ptr<TlsCaList> list(new (std::nothrow) TlsCaList());
    if (copy == nullptr || list == nullptr) return nullptr;
    std::memcpy(copy.get(), data, length);
    copy[length] = '\0';
    addCertificates(*list, copy.get(), length);
    return list->count > 0 ? list.release() : nullptr;
}

std::size_t tlsCaListCount(const TlsCaList* list) { return list ? list->count : 0; }

void tlsFreeCaList(TlsCaList* list) { delete list; }

struct TlsStream::Session {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config config;
    Bio bio;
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
        if (bio.timedOut)
            return bio.deadlineMs != 0 && platformMonotonicMs() >= bio.deadlineMs ? TRANSFER_TIME_BUDGET_EXCEEDED
                                                                                  : TRANSFER_RECEIVE_FAILED;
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
    // The library reads the chain only; the list outlives the session.
    if (!cas->systemCheck) mbedtls_ssl_conf_ca_chain(&s.config, const_cast<mbedtls_x509_crt*>(&cas->chain), nullptr);
    if (cas->systemCheck) mbedtls_ssl_conf_verify(&s.config, spareSentRoot, nullptr);
    if (mbedtls_ssl_setup(&s.ssl, &s.config) != 0) return TRANSFER_TLS_SETUP_FAILED;
    if (mbedtls_ssl_set_hostname(&s.ssl, hostName) != 0) return TRANSFER_TOO_LONG;
    s.bio.socket = socket;
    s.bio.timeoutMs = timeoutMs < 1 ? 1 : timeoutMs;
    s.bio.deadlineMs = deadlineMs;
    s.bio.observer = observer;
    s.bio.observerContext = observerContext;
    mbedtls_ssl_set_bio(&s.ssl, &s.bio, sendCallback, receiveCallback, nullptr);
    int result = mbedtls_ssl_handshake(&s.ssl);
    // The body's reads tell the observer themselves (receiveFromTls).
    s.bio.observer = nullptr;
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
    s.bio.timeoutMs = timeoutMs < 1 ? 1 : timeoutMs;
    s.bio.deadlineMs = deadlineMs;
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
    s.bio.timeoutMs = waitMs < 1 ? 1 : waitMs;
    s.bio.deadlineMs = platformMonotonicMs() + s.bio.timeoutMs;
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
