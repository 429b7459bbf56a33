// The reading of a CA bundle: nextPemCertificate against a plain model of its line rules, and
// tlsCaListFromBytes over the same text. Input: the bundle's bytes. What is checked beyond crashes:
// the blocks are the model's, each a BEGIN line through an END marker inside the input; the list
// counts what its blocks give one by one; nothing before or after a good certificate costs it
// (the fixture root, put after the text and before it, adds exactly one certificate); and the
// system's kind of list, kept unparsed, holds every certificate the parsed list holds.
#include "CaBundle.h"
#include "TlsCaList.h"
#include "TlsStream.h"
#include "fuzz_check.h"

namespace {

const std::string kBegin = "-----BEGIN CERTIFICATE-----";
const std::string kEnd = "-----END CERTIFICATE-----";
std::string g_root;  // a certificate that parses, in PEM

// The model: whole lines, a marker line being the marker and then only spaces, tabs and CRs.
bool markerLine(const std::string& line, const std::string& marker) {
    return line.compare(0, marker.size(), marker) == 0 &&
           line.find_first_not_of(" \t\r", marker.size()) == std::string::npos;
}

std::vector<PemBlock> modelBlocks(const std::string& text) {
    std::vector<PemBlock> blocks;
    bool open = false;
    size_t begin = 0;
    for (size_t start = 0; start < text.size();) {
        size_t newline = text.find('\n', start);
        size_t end = newline == std::string::npos ? text.size() : newline;
        std::string line = text.substr(start, end - start);
        if (open && markerLine(line, kEnd)) {
            blocks.push_back({begin, start + kEnd.size() - begin});
            open = false;
        } else if (open && line.compare(0, 5, "-----") == 0) {
            open = false;
            continue;  // this line again, as a possible BEGIN
        } else if (!open && markerLine(line, kBegin)) {
            open = true;
            begin = start;
        }
        start = end + 1;
    }
    return blocks;
}

std::vector<PemBlock> foundBlocks(const char* text, size_t length) {
    std::vector<PemBlock> blocks;
    PemBlock block;
    for (size_t from = 0; nextPemCertificate(text, length, from, &block); from = block.offset + block.length) {
        FUZZ_CHECK(block.offset >= from && block.length <= length - block.offset);
        blocks.push_back(block);
    }
    return blocks;
}

// The certificates tlsCaListFromBytes reads from text (0 when it gives no list).
size_t countOf(const std::string& text) {
    ExactBuffer exact(text.data(), text.size());
    TlsCaList* list = tlsCaListFromBytes(exact.data(), exact.size());
    size_t count = tlsCaListCount(list);
    FUZZ_CHECK(list == nullptr || count > 0);
    TlsCaList unparsed;
    std::unique_ptr<char[]> bytes(new char[text.size() + 1]);
    std::memcpy(bytes.get(), text.data(), text.size());
    tlsIndexCertificates(unparsed, std::move(bytes), text.size());
    FUZZ_CHECK(unparsed.count >= count);
    for (const mbedtls_x509_crt* crt = list ? &list->chain : nullptr; crt != nullptr; crt = crt->next)
        FUZZ_CHECK(crt->version == 0 || tlsListHolds(unparsed, *crt));
    tlsFreeCaList(list);
    FUZZ_CHECK(std::memcmp(exact.data(), text.data(), text.size()) == 0);  // the caller's bytes untouched
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::FILE* file = std::fopen(ZUB_FIXTURES_DIR "/tls/pinned-root.pem", "rb");
    FUZZ_CHECK(file != nullptr);
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) g_root.append(buffer, got);
    std::fclose(file);
    FUZZ_CHECK(countOf(g_root) == 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ExactBuffer exact(data, size);
    const std::vector<PemBlock> blocks = foundBlocks(exact.data(), size);
    const std::vector<PemBlock> model = modelBlocks(text);
    FUZZ_CHECK(blocks.size() == model.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        FUZZ_CHECK(blocks[i].offset == model[i].offset && blocks[i].length == model[i].length);
        FUZZ_CHECK(text.compare(blocks[i].offset, kBegin.size(), kBegin) == 0);
        FUZZ_CHECK(text.compare(blocks[i].offset + blocks[i].length - kEnd.size(), kEnd.size(), kEnd) == 0);
    }

    const size_t count = countOf(text);
    if (!looksLikePem(exact.data(), size)) {
        FUZZ_CHECK(blocks.empty() && count <= 1);  // DER: one certificate at most
        return 0;
    }
    // Each block on its own gives what it gives in the bundle.
    size_t alone = 0;
    for (const PemBlock& block : blocks) alone += countOf(text.substr(block.offset, block.length));
    FUZZ_CHECK(count == alone);
    // Nothing before or after a good certificate costs it.
    FUZZ_CHECK(countOf(text + "\n" + g_root) == count + 1);
    FUZZ_CHECK(countOf(g_root + text) == count + 1);
    return 0;
}
