// The functions mbedTLS leaves to the module (cmake/mbedtls-client-config.h): wiping secrets, random
// numbers and the ChaCha20-Poly1305 AEAD, all from libsodium, which the module has linked in already.
// Built with ZUB_TLS only.
#include <psa/crypto.h>
#include <sodium.h>

#include <mbedtls/chachapoly.h>
#include <mbedtls/platform_util.h>

#include <cstdint>
#include <cstring>

namespace {

// The steps of a message in pieces, as the library's own AEAD names them.
enum ChachaPolyState { kStateInit = 0, kStateAad, kStateCiphertext, kStateFinished };

static_assert(sizeof(crypto_onetimeauth_poly1305_state) <= sizeof(mbedtls_chachapoly_context::poly1305),
              "libsodium's Poly1305 state fits the context (cmake/mbedtls-chachapoly-alt.h)");

// The context's Poly1305 state in an aligned copy for the span of one call.
struct Poly1305 {
    crypto_onetimeauth_poly1305_state state;
    mbedtls_chachapoly_context* context;
    explicit Poly1305(mbedtls_chachapoly_context* owner) : context(owner) {
        std::memcpy(&state, context->poly1305, sizeof state);
    }
    ~Poly1305() {
        std::memcpy(context->poly1305, &state, sizeof state);
        sodium_memzero(&state, sizeof state);
    }
    void update(const unsigned char* data, std::size_t length) {
        if (length != 0) crypto_onetimeauth_poly1305_update(&state, data, length);
    }
    void padTo16(std::uint64_t length) {
        static const unsigned char kZeros[16] = {0};
        const std::size_t rest = static_cast<std::size_t>(length % 16);
        if (rest != 0) update(kZeros, 16 - rest);
    }
};

// The ChaCha20 stream of the context's key and nonce from byte `at` of the message (the first
// block, 0, keyed Poly1305), XORed into output.
void chacha20At(const mbedtls_chachapoly_context* context, std::uint64_t at, const unsigned char* input,
                unsigned char* output, std::size_t length) {
    std::size_t done = 0;
    const std::size_t within = static_cast<std::size_t>(at % 64);
    if (within != 0) {
        unsigned char block[64] = {0};
        crypto_stream_chacha20_ietf_xor_ic(block, block, sizeof block, context->nonce,
                                           static_cast<std::uint32_t>(1 + at / 64), context->key);
        done = length < 64 - within ? length : 64 - within;
        for (std::size_t i = 0; i < done; ++i) output[i] = input[i] ^ block[within + i];
        sodium_memzero(block, sizeof block);
    }
    if (length > done)
        crypto_stream_chacha20_ietf_xor_ic(output + done, input + done, length - done, context->nonce,
                                           static_cast<std::uint32_t>(1 + (at + done) / 64), context->key);
}

}  // namespace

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

// The library's ChaCha20-Poly1305 (RFC 8439), libsodium's: TLS records go through the one-call
// encrypt_and_tag and auth_decrypt; the calls of a message in pieces keep the library's states.
void mbedtls_chachapoly_init(mbedtls_chachapoly_context* context) { sodium_memzero(context, sizeof *context); }

void mbedtls_chachapoly_free(mbedtls_chachapoly_context* context) {
    if (context != nullptr) sodium_memzero(context, sizeof *context);
}

int mbedtls_chachapoly_setkey(mbedtls_chachapoly_context* context, const unsigned char key[32]) {
    // Chooses libsodium's fastest code for this processor; before it, its plain C runs.
    if (sodium_init() < 0) return MBEDTLS_ERR_CHACHAPOLY_BAD_STATE;
    std::memcpy(context->key, key, sizeof context->key);
    return 0;
}

int mbedtls_chachapoly_starts(mbedtls_chachapoly_context* context, const unsigned char nonce[12],
                              mbedtls_chachapoly_mode_t mode) {
    std::memcpy(context->nonce, nonce, sizeof context->nonce);
    unsigned char polyKey[32];
    crypto_stream_chacha20_ietf(polyKey, sizeof polyKey, context->nonce, context->key);
    {
        Poly1305 poly(context);
        crypto_onetimeauth_poly1305_init(&poly.state, polyKey);
    }
    sodium_memzero(polyKey, sizeof polyKey);
    context->aad_len = 0;
    context->ciphertext_len = 0;
    context->state = kStateAad;
    context->mode = mode;
    return 0;
}

int mbedtls_chachapoly_update_aad(mbedtls_chachapoly_context* context, const unsigned char* aad, size_t aad_len) {
    if (context->state != kStateAad) return MBEDTLS_ERR_CHACHAPOLY_BAD_STATE;
    context->aad_len += aad_len;
    Poly1305(context).update(aad, aad_len);
    return 0;
}

int mbedtls_chachapoly_update(mbedtls_chachapoly_context* context, size_t len, const unsigned char* input,
                              unsigned char* output) {
    if (context->state != kStateAad && context->state != kStateCiphertext) return MBEDTLS_ERR_CHACHAPOLY_BAD_STATE;
    Poly1305 poly(context);
    if (context->state == kStateAad) {
        context->state = kStateCiphertext;
        poly.padTo16(context->aad_len);
    }
    // The tag covers the ciphertext: read before decrypting over it, written after encrypting.
    if (context->mode == MBEDTLS_CHACHAPOLY_DECRYPT) poly.update(input, len);
    if (len != 0) chacha20At(context, context->ciphertext_len, input, output, len);
    if (context->mode == MBEDTLS_CHACHAPOLY_ENCRYPT) poly.update(output, len);
    context->ciphertext_len += len;
    return 0;
}

int mbedtls_chachapoly_finish(mbedtls_chachapoly_context* context, unsigned char mac[16]) {
    if (context->state == kStateInit || context->state == kStateFinished) return MBEDTLS_ERR_CHACHAPOLY_BAD_STATE;
    Poly1305 poly(context);
    poly.padTo16(context->state == kStateAad ? context->aad_len : context->ciphertext_len);
    context->state = kStateFinished;
    unsigned char lengths[16];
    for (int i = 0; i < 8; ++i) {
        lengths[i] = static_cast<unsigned char>(context->aad_len >> (8 * i));
        lengths[8 + i] = static_cast<unsigned char>(context->ciphertext_len >> (8 * i));
    }
    poly.update(lengths, sizeof lengths);
    crypto_onetimeauth_poly1305_final(&poly.state, mac);
    return 0;
}

int mbedtls_chachapoly_encrypt_and_tag(mbedtls_chachapoly_context* context, size_t length,
                                       const unsigned char nonce[12], const unsigned char* aad, size_t aad_len,
                                       const unsigned char* input, unsigned char* output, unsigned char tag[16]) {
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(output, tag, nullptr, input, length, aad, aad_len, nullptr,
                                                       nonce, context->key);
    return 0;
}

int mbedtls_chachapoly_auth_decrypt(mbedtls_chachapoly_context* context, size_t length, const unsigned char nonce[12],
                                    const unsigned char* aad, size_t aad_len, const unsigned char tag[16],
                                    const unsigned char* input, unsigned char* output) {
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(output, nullptr, input, length, tag, aad, aad_len, nonce,
                                                           context->key) == 0)
        return 0;
    if (length != 0) sodium_memzero(output, length);
    return MBEDTLS_ERR_CHACHAPOLY_AUTH_FAILED;
}

}  // extern "C"
