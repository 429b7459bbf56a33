// The trusted authorities' lists of the https client (built with ZUB_TLS only): certificates
// parsed from PEM or DER bytes, block by block, and the system's list (whose reading is the
// platform's file, SystemCaList_*.cpp). May not open a socket or speak TLS.
#include "TlsCaList.h"

#include "CaBundle.h"
#include "TlsStream.h"

#include <mbedtls/platform.h>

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

// One certificate whose subject was found: where it is in the list's last buffer, and its subject.
void addEntry(TlsCaList& list, std::size_t at, std::size_t length, bool pem, const unsigned char* der,
              std::size_t derLength) {
    std::size_t subject = 0, subjectLength = 0;
    if (!certificateSubject(der, derLength, &subject, &subjectLength)) return;
    TlsCaEntry entry = {list.buffers.size() - 1, at, length, list.subjects.size(), subjectLength, pem};
    // Should the heap fail part way, bytes no entry names are left behind, nothing worse.
    if (!list.subjects.append(der + subject, subjectLength) || !list.entries.push_back(entry)) return;
    ++list.count;
}

// The entry parsed onto chain; false when the library refuses it.
bool parseEntry(const TlsCaList& list, const TlsCaEntry& entry, mbedtls_x509_crt* chain) {
    const unsigned char* text = reinterpret_cast<const unsigned char*>(list.buffers[entry.buffer] + entry.text);
    // A PEM block's terminator counts for the library.
    return (entry.pem ? mbedtls_x509_crt_parse(chain, text, entry.textLength + 1)
                      : mbedtls_x509_crt_parse_der(chain, text, entry.textLength)) == 0;
}

// Whether a dash comes between a block's BEGIN line and its END line: the library may then read
// other markers inside the block (of several certificates), and reads it itself.
bool hasMarkerInside(const char* block, std::size_t length) {
    const std::size_t endMarker = sizeof "-----END CERTIFICATE-----" - 1;
    const char* body = static_cast<const char*>(std::memchr(block, '\n', length));
    if (body == nullptr || length < endMarker) return false;
    const std::size_t from = static_cast<std::size_t>(body - block);
    return from < length - endMarker && std::memchr(body, '-', length - endMarker - from) != nullptr;
}

// A block parsed now onto the list's chain, as tlsAddCertificates parses each.
void parseBlock(TlsCaList& list, char* block, std::size_t length) {
    char* end = block + length;
    const char kept = *end;
    *end = '\0';
    mbedtls_x509_crt_parse(&list.chain, reinterpret_cast<const unsigned char*>(block), length + 1);
    *end = kept;
    list.count = countCertificates(list.chain) + list.entries.size();
}

const unsigned char* subjectOf(const TlsCaList& list, const TlsCaEntry& entry) {
    return list.subjects.data() + entry.subject;
}

}  // namespace

void tlsIndexCertificates(TlsCaList& list, std::unique_ptr<char[]> data, std::size_t length) {
    // The list owns the bytes before any entry names them.
    if (!list.buffers.push_back(data.get())) return;
    char* text = data.release();
    const std::size_t first = list.entries.size();
    if (!looksLikePem(text, length)) {
        addEntry(list, 0, length, false, reinterpret_cast<const unsigned char*>(text), length);
    } else {
        PlainArray<unsigned char> der;
        PemBlock block;
        for (std::size_t from = 0; nextPemCertificate(text, length, from, &block); from = block.offset + block.length) {
            if (hasMarkerInside(text + block.offset, block.length)) {
                parseBlock(list, text + block.offset, block.length);
                continue;
            }
            if (!der.resize(block.length)) break;  // base64 gives 3 bytes per 4
            const std::size_t derLength = pemBlockDer(text + block.offset, block.length, der.data());
            if (derLength > 0) addEntry(list, block.offset, block.length, true, der.data(), derLength);
        }
        // Terminated once every block is found: the byte after a block may end the line the next
        // search starts from.
        for (std::size_t i = first; i < list.entries.size(); ++i)
            text[list.entries[i].text + list.entries[i].textLength] = '\0';
    }
    if (list.entries.size() == first) {
        delete[] list.buffers.back();
        list.buffers.pop_back();
    }
}

int tlsFindAuthorities(void* context, const mbedtls_x509_crt* child, mbedtls_x509_crt** candidates) {
    const TlsCaList& list = *static_cast<const TlsCaList*>(context);
    mbedtls_x509_crt* found = nullptr;
    const auto start = [&found]() {
        if (found != nullptr) return true;
        found = static_cast<mbedtls_x509_crt*>(mbedtls_calloc(1, sizeof *found));
        if (found != nullptr) mbedtls_x509_crt_init(found);
        return found != nullptr;
    };
    // The few parsed when the list was made (blocks the library had to read itself), then the others.
    for (const mbedtls_x509_crt* crt = &list.chain; crt != nullptr; crt = crt->next) {
        if (crt->version == 0 ||
            !sameX509Name(child->issuer_raw.p, child->issuer_raw.len, crt->subject_raw.p, crt->subject_raw.len))
            continue;
        if (!start()) return MBEDTLS_ERR_X509_ALLOC_FAILED;
        mbedtls_x509_crt_parse_der(found, crt->raw.p, crt->raw.len);
    }
    for (const TlsCaEntry& entry : list.entries) {
        if (!sameX509Name(child->issuer_raw.p, child->issuer_raw.len, subjectOf(list, entry), entry.subjectLength))
            continue;
        if (!start()) return MBEDTLS_ERR_X509_ALLOC_FAILED;
        // One the library cannot read is skipped, as when it read the whole list.
        parseEntry(list, entry, found);
    }
    if (found != nullptr && found->version == 0) {
        mbedtls_x509_crt_free(found);
        mbedtls_free(found);
        found = nullptr;
    }
    *candidates = found;
    return 0;
}

bool tlsListHolds(const TlsCaList& list, const mbedtls_x509_crt& crt) {
    for (const mbedtls_x509_crt* held = &list.chain; held != nullptr; held = held->next)
        if (held->raw.len == crt.raw.len && std::memcmp(held->raw.p, crt.raw.p, crt.raw.len) == 0) return true;
    for (const TlsCaEntry& entry : list.entries) {
        if (!sameX509Name(crt.subject_raw.p, crt.subject_raw.len, subjectOf(list, entry), entry.subjectLength))
            continue;
        mbedtls_x509_crt parsed;
        mbedtls_x509_crt_init(&parsed);
        const bool same = parseEntry(list, entry, &parsed) && parsed.raw.len == crt.raw.len &&
                          std::memcmp(parsed.raw.p, crt.raw.p, crt.raw.len) == 0;
        mbedtls_x509_crt_free(&parsed);
        if (same) return true;
    }
    return false;
}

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
