// What the files of tls/ share about a list of trusted authorities, and nothing outside includes:
// the list's form (mbedTLS's chain), its filling from bytes, and the two things each system does its
// own way (SystemCaList_posix.cpp, SystemCaList_win32.cpp): reading the system's authorities and
// judging a chain the list leaves to the system.
#ifndef ZUB_TLS_CA_LIST_H
#define ZUB_TLS_CA_LIST_H

#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

// A growing array of plain values on the C heap. Growth that fails says so instead of throwing, and
// no part of the C++ library's containers or strings is linked for it (the Windows build, which
// links that library statically, would carry all of its string code for one member).
template <typename T>
class PlainArray {
public:
    PlainArray() = default;
    PlainArray(const PlainArray&) = delete;
    PlainArray& operator=(const PlainArray&) = delete;
    ~PlainArray() { std::free(items_); }

    bool append(const T* values, std::size_t count) {
        if (!reserve(count_ + count)) return false;
        if (count > 0) std::memcpy(items_ + count_, values, count * sizeof(T));
        count_ += count;
        return true;
    }
    bool push_back(const T& value) { return append(&value, 1); }
    // count values, those past the old size left as the heap gave them.
    bool resize(std::size_t count) {
        if (!reserve(count)) return false;
        count_ = count;
        return true;
    }
    void pop_back() {
        if (count_ > 0) --count_;
    }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    T* data() { return items_; }
    const T* data() const { return items_; }
    T& operator[](std::size_t i) { return items_[i]; }
    const T& operator[](std::size_t i) const { return items_[i]; }
    T& back() { return items_[count_ - 1]; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + count_; }

private:
    bool reserve(std::size_t count) {
        if (count <= capacity_) return true;
        if (count > static_cast<std::size_t>(-1) / 2 / sizeof(T)) return false;
        std::size_t capacity = capacity_ < 16 ? 16 : capacity_;
        while (capacity < count) capacity *= 2;
        T* grown = static_cast<T*>(std::realloc(items_, capacity * sizeof(T)));
        if (grown == nullptr) return false;
        items_ = grown;
        capacity_ = capacity;
        return true;
    }

    T* items_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
};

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
    bool systemCheck;                    // no authorities of its own: the system checks each chain (Windows)
    PlainArray<TlsCaEntry> entries;      // kept unparsed (the system's list)
    PlainArray<char*> buffers;           // the files read, kept as they were read (owned, new[])
    PlainArray<unsigned char> subjects;  // the entries' subjects, one after another

    TlsCaList() : count(0), systemCheck(false) { mbedtls_x509_crt_init(&chain); }
    TlsCaList(const TlsCaList&) = delete;
    TlsCaList& operator=(const TlsCaList&) = delete;
    ~TlsCaList() {
        for (char* buffer : buffers) delete[] buffer;
        mbedtls_x509_crt_free(&chain);
    }
};

// Certificates parsed from data[0, length), which has room for a terminator at data[length]. Each
// PEM block is parsed on its own, terminated in place for the library (and restored): one the
// library cannot read is skipped, and the others still count.
void tlsAddCertificates(TlsCaList& list, char* data, std::size_t length);

// As tlsAddCertificates, each certificate whose subject can be found kept unparsed as an entry of
// the list, which keeps data (room for a terminator at data[length]) when one is found. Should the
// heap fail, the certificates indexed until then stay.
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
