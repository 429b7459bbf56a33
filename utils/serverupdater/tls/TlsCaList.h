// What the files of tls/ share about a list of trusted authorities, and nothing outside includes:
// the list's form (mbedTLS's chain), its filling from bytes, and the two things each system does its
// own way (SystemCaList_posix.cpp, SystemCaList_win32.cpp): reading the system's authorities and
// judging a chain the list leaves to the system.
#ifndef ZUB_TLS_CA_LIST_H
#define ZUB_TLS_CA_LIST_H

#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// A certificate kept unparsed until a chain names its subject as an issuer: the library parses the
// few that match (tlsFindAuthorities), not the system's whole bundle on every update.
struct TlsCaEntry {
    std::size_t buffer;  // of TlsCaList::buffers
    std::size_t text;    // in it: a PEM block (a terminator after it), or DER bytes
    std::size_t textLength;
    std::size_t subject;  // in TlsCaList::subjects: the DER Name
    std::size_t subjectLength;
    bool pem;
};

struct TlsCaList {
    mbedtls_x509_crt chain;  // parsed when the list was made (lists from bytes; a bundle's odd blocks)
    std::size_t count;
    bool systemCheck;                              // no authorities of its own: the system checks each chain (Windows)
    std::vector<TlsCaEntry> entries;               // kept unparsed (the system's list)
    std::vector<std::unique_ptr<char[]>> buffers;  // the files read, kept as they were read
    std::string subjects;

    TlsCaList() : count(0), systemCheck(false) { mbedtls_x509_crt_init(&chain); }
    ~TlsCaList() { mbedtls_x509_crt_free(&chain); }
};

// Certificates parsed from data[0, length), which has room for a terminator at data[length]. Each
// PEM block is parsed on its own, terminated in place for the library (and restored): one the
// library cannot read is skipped, and the others still count.
void tlsAddCertificates(TlsCaList& list, char* data, std::size_t length);

// As tlsAddCertificates, each certificate whose subject can be found kept unparsed as an entry of
// the list, which keeps data (room for a terminator at data[length]) when one is found; may throw
// std::bad_alloc.
void tlsIndexCertificates(TlsCaList& list, std::unique_ptr<char[]> data, std::size_t length);

// The library's CA callback (mbedtls_ssl_conf_ca_cb) over a list (context): the certificates whose
// subject is child's issuer, parsed into a new chain of the library's heap (null when none), as its
// static list would offer them.
int tlsFindAuthorities(void* context, const mbedtls_x509_crt* child, mbedtls_x509_crt** candidates);

// Whether crt is, byte for byte, a certificate of the list.
bool tlsListHolds(const TlsCaList& list, const mbedtls_x509_crt& crt);

// The system's authorities into list (or, on Windows, the mark that the system checks each chain).
void tlsAddSystemCertificates(TlsCaList& list);

// A TransferStatus for a chain of a list with systemCheck, within deadlineMs (0: none).
int tlsSystemChainStatus(const mbedtls_x509_crt* chain, const char* hostName, long long deadlineMs);

#endif
