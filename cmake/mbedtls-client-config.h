/* mbedTLS 3.6 configuration of the updater: a TLS 1.2 and 1.3 client, nothing else.
 *
 * scripts/build-mbedtls builds the library with it (MBEDTLS_CONFIG_FILE) and installs it as the
 * prefix's include/mbedtls/mbedtls_config.h, so that code using the prefix sees the same options
 * as the library was built with.
 *
 * The module supplies functions the library calls (utils/serverupdater/tls/MbedtlsHooks.cpp):
 * mbedtls_platform_zeroize (libsodium's sodium_memzero), mbedtls_psa_external_get_random
 * (libsodium's randombytes_buf) and the mbedtls_chachapoly_* AEAD (libsodium's ChaCha20-Poly1305). The library reads no
 * operating system source of randomness itself: no getrandom (newer than GLIBC_2.17), no bcrypt.dll on Windows.
 */
#ifndef ZUB_MBEDTLS_CLIENT_CONFIG_H
#define ZUB_MBEDTLS_CLIENT_CONFIG_H

/* ---- System ---- */
#define MBEDTLS_HAVE_ASM
/* Required on Windows (its snprintf); the same everywhere. */
#define MBEDTLS_PLATFORM_C
/* Certificate validity periods. */
#define MBEDTLS_HAVE_TIME
#define MBEDTLS_HAVE_TIME_DATE
#define MBEDTLS_PLATFORM_ZEROIZE_ALT
/* The library's own error codes only; the module names the outcomes itself. */
#define MBEDTLS_ERROR_STRERROR_DUMMY

/* ---- Randomness: the module's, through PSA ---- */
#define MBEDTLS_NO_PLATFORM_ENTROPY
#define MBEDTLS_PSA_CRYPTO_EXTERNAL_RNG
#define MBEDTLS_PSA_CRYPTO_C
#define MBEDTLS_PSA_KEY_STORE_DYNAMIC

/* ---- TLS: client, 1.2 and 1.3, certificates with ephemeral key exchange ---- */
#define MBEDTLS_SSL_TLS_C
#define MBEDTLS_SSL_CLI_C
#define MBEDTLS_SSL_PROTO_TLS1_2
#define MBEDTLS_SSL_PROTO_TLS1_3
#define MBEDTLS_SSL_TLS1_3_KEY_EXCHANGE_MODE_EPHEMERAL_ENABLED
/* Middlebox compatibility: some networks drop TLS 1.3 handshakes without it. */
#define MBEDTLS_SSL_TLS1_3_COMPATIBILITY_MODE
#define MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA_ENABLED
#define MBEDTLS_KEY_EXCHANGE_ECDHE_RSA_ENABLED
#define MBEDTLS_SSL_EXTENDED_MASTER_SECRET
#define MBEDTLS_SSL_SERVER_NAME_INDICATION
#define MBEDTLS_SSL_ALL_ALERT_MESSAGES
/* TLS 1.3 needs it (check_config.h). */
#define MBEDTLS_SSL_KEEP_PEER_CERTIFICATE
/* Certificate chains up to 32 KiB, as curl takes them: a handshake message longer than a record is
 * reassembled in the input buffer, which holds one record (16 KiB, the most a record may carry) and
 * this much more (cmake/mbedtls-input-buffer.patch). */
#define MBEDTLS_SSL_IN_HANDSHAKE_EXTRA_LEN 33792
/* The client sends a ClientHello and a request of a few KiB: records of 4 KiB are plenty
 * (mbedtls_ssl_write takes longer data in pieces), and the session's memory stays smaller. */
#define MBEDTLS_SSL_OUT_CONTENT_LEN 4096
/* The suites built in; the plugin offers them in an order of its own (TlsStream.cpp). */
#define MBEDTLS_SSL_CIPHERSUITES                                                                                   \
    MBEDTLS_TLS1_3_AES_128_GCM_SHA256, MBEDTLS_TLS1_3_AES_256_GCM_SHA384, MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256, \
        MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,          \
        MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,      \
        MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256

/* ---- Certificates: X.509 in PEM or DER ---- */
#define MBEDTLS_X509_USE_C
#define MBEDTLS_X509_CRT_PARSE_C
#define MBEDTLS_X509_RSASSA_PSS_SUPPORT
#define MBEDTLS_PEM_PARSE_C
#define MBEDTLS_BASE64_C
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C
#define MBEDTLS_OID_C
/* The system's bundle is asked for a chain's issuers (mbedtls_ssl_conf_ca_cb): only the roots a chain
 * names are parsed, not the ~145 of a bundle on every update. */
#define MBEDTLS_X509_TRUSTED_CERTIFICATE_CALLBACK

/* ---- Public keys and signatures ---- */
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_RSA_C
#define MBEDTLS_PKCS1_V15
#define MBEDTLS_PKCS1_V21
#define MBEDTLS_ECP_C
#define MBEDTLS_ECDH_C
#define MBEDTLS_ECDSA_C
#define MBEDTLS_ECP_NIST_OPTIM
#define MBEDTLS_ECP_DP_CURVE25519_ENABLED
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_DP_SECP384R1_ENABLED

/* ---- Ciphers and hashes ---- */
#define MBEDTLS_CIPHER_C
#define MBEDTLS_AES_C
#define MBEDTLS_AESNI_C
/* GCM only encrypts with AES, also to decrypt. */
#define MBEDTLS_BLOCK_CIPHER_NO_DECRYPT
#define MBEDTLS_GCM_C
#define MBEDTLS_CHACHA20_C
#define MBEDTLS_POLY1305_C
#define MBEDTLS_CHACHAPOLY_C
/* The AEAD of the suites offered first is libsodium's (MbedtlsHooks.cpp), already linked: about twice
 * as fast as the library's on x86-64, where its ChaCha20 and Poly1305 use SIMD and the library's do not. */
#define MBEDTLS_CHACHAPOLY_ALT
#define MBEDTLS_MD_C
/* SHA-1 only so that roots self-signed with it parse (a third of the usual bundles): the signature
 * of a trusted root over itself is never checked. Every signature that is checked (leaves,
 * intermediates, the handshake's) needs SHA-256 or better: the verification profile and the offered
 * signature algorithms of TlsStream.cpp leave SHA-1 out. */
#define MBEDTLS_SHA1_C
#define MBEDTLS_HKDF_C
#define MBEDTLS_SHA256_C
#define MBEDTLS_SHA384_C
#define MBEDTLS_SHA512_C

/* Left out on purpose: the server side (SSL_SRV_C, cache, cookies, tickets), DTLS, PSK and
 * RSA/DHE key exchanges, CBC and CCM, renegotiation, session tickets, ALPN, the self-tests, the
 * entropy and DRBG modules, NET_C and TIMING_C (the module has its own sockets and clock), FS_IO
 * (certificates come as buffers), threading, debug output and error strings. */

#endif /* ZUB_MBEDTLS_CLIENT_CONFIG_H */
