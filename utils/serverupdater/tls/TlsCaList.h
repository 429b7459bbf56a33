// What the files of tls/ share about a list of trusted authorities, and nothing outside includes:
// the list's form (mbedTLS's chain), its filling from bytes, and the two things each system does its
// own way (SystemCaList_posix.cpp, SystemCaList_win32.cpp): reading the system's authorities and
// judging a chain the list leaves to the system.
#ifndef ZUB_TLS_CA_LIST_H
#define ZUB_TLS_CA_LIST_H

#include <mbedtls/x509_crt.h>

#include <cstddef>

struct TlsCaList {
    mbedtls_x509_crt chain;
    std::size_t count;
    bool systemCheck;  // no authorities of its own: the system checks each chain (Windows)

    TlsCaList() : count(0), systemCheck(false) { mbedtls_x509_crt_init(&chain); }
    ~TlsCaList() { mbedtls_x509_crt_free(&chain); }
};

// Certificates parsed from data[0, length), which has room for a terminator at data[length]. Each
// PEM block is parsed on its own, terminated in place for the library (and restored): one the
// library cannot read is skipped, and the others still count.
void tlsAddCertificates(TlsCaList& list, char* data, std::size_t length);

// The system's authorities into list (or, on Windows, the mark that the system checks each chain).
void tlsAddSystemCertificates(TlsCaList& list);

// A TransferStatus for a chain of a list with systemCheck, within deadlineMs (0: none).
int tlsSystemChainStatus(const mbedtls_x509_crt* chain, const char* hostName, long long deadlineMs);

#endif
