// The trusted authorities' lists of the https client (built with ZUB_TLS only): certificates
// parsed from PEM or DER bytes, block by block, and the system's list (whose reading is the
// platform's file, SystemCaList_*.cpp). May not open a socket or speak TLS.
#include "TlsCaList.h"

#include "CaBundle.h"
#include "TlsStream.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

std::size_t countCertificates(const mbedtls_x509_crt& chain) {
    std::size_t count = 0;
    for (const mbedtls_x509_crt* crt = &chain; crt != nullptr; crt = crt->next)
        if (crt->version != 0) ++count;
    return count;
}

}  // namespace

void tlsAddCertificates(TlsCaList& list, char* data, std::size_t length) {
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

TlsCaList* tlsLoadSystemCaList() {
    TlsCaList* list = new (std::nothrow) TlsCaList();
    if (list == nullptr) return nullptr;
    try {
        tlsAddSystemCertificates(*list);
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
    tlsAddCertificates(*list, copy.get(), length);
    return list->count > 0 ? list.release() : nullptr;
}

std::size_t tlsCaListCount(const TlsCaList* list) { return list ? list->count : 0; }

void tlsFreeCaList(TlsCaList* list) { delete list; }
