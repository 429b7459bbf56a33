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

// The DER bytes of a block nextPemCertificate found (text[0, length) its BEGIN line through its END
// marker) into der, which holds at least length * 3 / 4 bytes: their count, or 0 when the lines
// between the markers are not base64 (spaces, tabs and line ends aside). It reads whatever the TLS
// library's own reading takes, and more; only to find the block's subject: the library still reads
// the block itself before it is trusted.
std::size_t pemBlockDer(const char* text, std::size_t length, unsigned char* der);

// The subject of the X.509 certificate der[0, length), as der[*offset, *offset + *subjectLength)
// (the whole Name, its tag and length included). False when the certificate's outer fields up to
// the subject do not fit in the bytes.
bool certificateSubject(const unsigned char* der, std::size_t length, std::size_t* offset, std::size_t* subjectLength);

// Whether two DER Names are the same name as the TLS library compares an issuer to a subject: the
// same attributes in the same sets, each value the same bytes with the same tag, or UTF8String and
// PrintableString values that differ only in the case of ASCII letters.
bool sameX509Name(const unsigned char* a, std::size_t aLength, const unsigned char* b, std::size_t bLength);

#endif
