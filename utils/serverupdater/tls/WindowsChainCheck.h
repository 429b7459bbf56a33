// Windows only (ZUB_TLS): the server's chain checked by the system (CryptoAPI), as Windows' own
// clients check it, against the roots Windows trusts or fetches on demand.
#ifndef ZUB_WINDOWS_CHAIN_CHECK_H
#define ZUB_WINDOWS_CHAIN_CHECK_H

struct mbedtls_x509_crt;

// The chain as the server sent it (leaf first) for hostName, any URL fetch ending by deadlineMs
// (a platformMonotonicMs time, 0 for none). TRANSFER_OK or a TransferStatus.
int windowsCheckServerChain(const mbedtls_x509_crt* chain, const char* hostName, long long deadlineMs);

// The status for the SSL policy's error (an HRESULT), the chain's trust error bits and whether a
// certificate the chain found out of its time is not valid yet (rather than expired).
int windowsChainStatus(long policyError, unsigned long trustErrors, bool notYetValid);

#endif
