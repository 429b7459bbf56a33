// The certificate blocks of a PEM bundle, found without the TLS library, so that one damaged block
// (a lost BEGIN or END line, broken base64) costs that block only, never the ones after it.
#ifndef ZUB_CA_BUNDLE_H
#define ZUB_CA_BUNDLE_H

#include <cstddef>

// text[offset, offset + length): a BEGIN CERTIFICATE line through the END CERTIFICATE marker.
struct PemBlock {
    std::size_t offset;
    std::size_t length;
};

// The first certificate block of text[0, length) that starts on a line at or after from (from
// itself when it starts a line, else the next line): a line "-----BEGIN CERTIFICATE-----", then
// lines, then a line "-----END CERTIFICATE-----" (either marker line may end in spaces, tabs or a
// CR). A line starting with "-----" of any other kind before the END line leaves the block out, and
// the search goes on at that line. False when no block is left; the next search starts at
// block->offset + block->length.
bool nextPemCertificate(const char* text, std::size_t length, std::size_t from, PemBlock* block);

// Whether the text holds a PEM marker at all (else it is read as DER).
bool looksLikePem(const char* text, std::size_t length);

#endif
