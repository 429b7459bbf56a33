/* mbedTLS's ChaCha20-Poly1305 context where the module supplies the AEAD (MBEDTLS_CHACHAPOLY_ALT of
 * cmake/mbedtls-client-config.h): libsodium's, in utils/serverupdater/tls/MbedtlsHooks.cpp.
 * scripts/build-mbedtls installs it as include/mbedtls/chachapoly_alt.h, beside the header that
 * includes it, for the library and for the module alike. */
#ifndef ZUB_MBEDTLS_CHACHAPOLY_ALT_H
#define ZUB_MBEDTLS_CHACHAPOLY_ALT_H

#include <stdint.h>

typedef struct mbedtls_chachapoly_context {
    unsigned char key[32];
    unsigned char nonce[12];
    /* libsodium's Poly1305 state of a message in pieces, kept as bytes: it wants an alignment of 16
     * that a heap block of Windows' 32-bit C library does not promise, so each call works on an
     * aligned copy. */
    unsigned char poly1305[256];
    uint64_t aad_len;
    uint64_t ciphertext_len;
    int state;
    int mode;
} mbedtls_chachapoly_context;

#endif /* ZUB_MBEDTLS_CHACHAPOLY_ALT_H */
