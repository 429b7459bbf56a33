// The two functions mbedTLS leaves to the module (cmake/mbedtls-client-config.h): wiping secrets and
// random numbers, both from libsodium, which the module has linked in already. Built with ZUB_TLS only.
#include <psa/crypto.h>
#include <sodium.h>

#include <mbedtls/platform_util.h>

extern "C" {

// The library wipes keys and buffers through this; a NULL buffer comes with length 0.
void mbedtls_platform_zeroize(void* buffer, size_t length) {
    if (length != 0) sodium_memzero(buffer, length);
}

// Every random byte of the library (key shares, nonces, blinding) comes from here, through PSA:
// the system's generator as libsodium reads it, no entropy module or DRBG of the library's own.
psa_status_t mbedtls_psa_external_get_random(mbedtls_psa_external_random_context_t* context, uint8_t* output,
                                             size_t outputSize, size_t* outputLength) {
    (void)context;
    *outputLength = 0;
    // sodium_init is idempotent and thread-safe; randombytes_buf needs it first.
    if (sodium_init() < 0) return PSA_ERROR_INSUFFICIENT_ENTROPY;
    randombytes_buf(output, outputSize);
    *outputLength = outputSize;
    return PSA_SUCCESS;
}

}  // extern "C"
