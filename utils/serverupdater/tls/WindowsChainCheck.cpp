#include "WindowsChainCheck.h"

#include "TransferStatus.h"
#include "Platform.h"

#include <mbedtls/x509_crt.h>

#include <cstring>
#include <new>

// For the chain parameters' URL time-out.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
#include <wincrypt.h>
#include <wininet.h>

namespace {

// Revocation lists, OCSP answers and missing intermediates fetched by URL: at most this long for one
// chain, as far as the system keeps its own time-out (the worker below bounds it where it does not).
const long long kMaxUrlWaitMs = 4000;

const DWORD kChainFlags = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;

// Revocation that could not be checked is no verdict, as for Windows' own clients; the validity
// nesting of the chain is no longer required by anyone.
const unsigned long kIgnoredTrustErrors =
    CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION | CERT_TRUST_IS_NOT_TIME_NESTED;

// The chain is built on a worker with a stack for the system's URL retrieval, not the hasher's small
// one.
const unsigned kChainThreadStackBytes = 1024 * 1024;

// One chain to build, shared by the update and the worker that builds it: the last of the two to let
// go frees it, so that a worker the update stopped waiting for at its deadline finishes on its own.
struct ChainJob {
    HCERTSTORE intermediates = nullptr;
    PCCERT_CONTEXT leaf = nullptr;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    char serverAuth[sizeof szOID_PKIX_KP_SERVER_AUTH] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[1] = {serverAuth};
    CERT_CHAIN_PARA para;
    DWORD flags = 0;
    LONG holders = 1;
    ~ChainJob() {
        if (chain != nullptr) CertFreeCertificateChain(chain);
        if (leaf != nullptr) CertFreeCertificateContext(leaf);
        if (intermediates != nullptr) CertCloseStore(intermediates, 0);
    }
};

void releaseJob(ChainJob* job) {
    if (InterlockedDecrement(&job->holders) == 0) delete job;
}

void buildChain(ChainJob* job) {
    if (!CertGetCertificateChain(nullptr, job->leaf, nullptr, job->intermediates, &job->para, job->flags, nullptr,
                                 &job->chain))
        job->chain = nullptr;
}

void buildChainOnWorker(void* argument) {
    ChainJob* job = static_cast<ChainJob*>(argument);
    buildChain(job);
    releaseJob(job);
}

// True when the certificate names a place the system may fetch from while it builds the chain: a
// revocation list, an OCSP responder or its issuer's copy.
bool namesFetchUrls(PCCERT_CONTEXT certificate) {
    const CERT_INFO* info = certificate->pCertInfo;
    return CertFindExtension(szOID_CRL_DIST_POINTS, info->cExtension, info->rgExtension) != nullptr ||
           CertFindExtension(szOID_AUTHORITY_INFO_ACCESS, info->cExtension, info->rgExtension) != nullptr;
}

bool chainNamesFetchUrls(const ChainJob* job) {
    if (namesFetchUrls(job->leaf)) return true;
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(job->intermediates, certificate)) != nullptr) {
        if (namesFetchUrls(certificate)) {
            CertFreeCertificateContext(certificate);
            return true;
        }
    }
    return false;
}

// Builds the job's chain within the deadline (0: none); false when the deadline came first. The
// system's own retrieval time-out is not always kept (Wine held a stalling host's fetch for minutes),
// so a chain that names a place to fetch from is built on a worker that the update stops waiting for.
// One that names none cannot wait on the network and is built here, as the system's own clients do.
bool buildChainBy(ChainJob* job, long long deadlineMs) {
    PlatformThread* worker = nullptr;
    if (deadlineMs != 0 && chainNamesFetchUrls(job)) {
        InterlockedIncrement(&job->holders);  // the worker's
        worker = platformStartThread(buildChainOnWorker, job, kChainThreadStackBytes);
        if (worker == nullptr) InterlockedDecrement(&job->holders);
    }
    if (worker == nullptr) {
        buildChain(job);  // no deadline, or no thread to be had: here, as before
        return true;
    }
    long long left = deadlineMs - platformMonotonicMs();
    return platformJoinThreadFor(worker, left < 1 ? 1 : static_cast<int>(left));
}

struct JobHold {
    ChainJob* job;
    ~JobHold() {
        if (job != nullptr) releaseJob(job);
    }
};

// The SSL policy's error for the chain and host name; false when the call itself fails.
bool sslPolicyError(PCCERT_CHAIN_CONTEXT chain, wchar_t* hostName, DWORD checks, long& error) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra;
    std::memset(&extra, 0, sizeof extra);
    extra.cbSize = sizeof extra;
    extra.dwAuthType = AUTHTYPE_SERVER;
    extra.fdwChecks = checks;
    extra.pwszServerName = hostName;
    CERT_CHAIN_POLICY_PARA policy;
    std::memset(&policy, 0, sizeof policy);
    policy.cbSize = sizeof policy;
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policy.pvExtraPolicyPara = &extra;
    CERT_CHAIN_POLICY_STATUS status;
    std::memset(&status, 0, sizeof status);
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) return false;
    error = static_cast<long>(status.dwError);
    return true;
}

bool revocationUnchecked(long policyError) {
    return policyError == CRYPT_E_NO_REVOCATION_CHECK || policyError == CRYPT_E_REVOCATION_OFFLINE ||
           policyError == CERT_E_REVOCATION_FAILURE;
}

// Windows gives expired and not yet valid one code: told apart by the certificate's own dates.
bool notYetValid(PCCERT_CHAIN_CONTEXT chain) {
    for (DWORD c = 0; c < chain->cChain; ++c) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[c];
        for (DWORD e = 0; e < simple->cElement; ++e) {
            const CERT_CHAIN_ELEMENT* element = simple->rgpElement[e];
            if ((element->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) != 0 &&
                CertVerifyTimeValidity(nullptr, element->pCertContext->pCertInfo) < 0)
                return true;
        }
    }
    return false;
}

}  // namespace

int windowsChainStatus(long policyError, unsigned long trustErrors, bool notYetValid) {
    trustErrors &= ~kIgnoredTrustErrors;
    if (policyError == CERT_E_UNTRUSTEDROOT || policyError == CERT_E_CHAINING ||
        (trustErrors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0)
        return TRANSFER_TLS_UNKNOWN_CA;
    if (policyError == CERT_E_CN_NO_MATCH) return TRANSFER_TLS_WRONG_HOST;
    if (policyError == CERT_E_EXPIRED || (trustErrors & CERT_TRUST_IS_NOT_TIME_VALID) != 0)
        return notYetValid ? TRANSFER_TLS_CERT_NOT_YET_VALID : TRANSFER_TLS_CERT_EXPIRED;
    return policyError == 0 && trustErrors == 0 ? TRANSFER_OK : TRANSFER_TLS_CERT_REJECTED;
}

int windowsCheckServerChain(const mbedtls_x509_crt* chain, const char* hostName, long long deadlineMs) {
    long long wait = kMaxUrlWaitMs;
    if (deadlineMs != 0) {
        long long left = deadlineMs - platformMonotonicMs();
        if (left < 1) return TRANSFER_TIME_BUDGET_EXCEEDED;
        if (left < wait) wait = left;
    }
    // The library keeps host names to 255 bytes; each gives at most one UTF-16 unit.
    wchar_t wideHost[256];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, hostName, -1, wideHost,
                            static_cast<int>(sizeof wideHost / sizeof wideHost[0])) == 0)
        return TRANSFER_TOO_LONG;

    ChainJob* job = new (std::nothrow) ChainJob;
    if (job == nullptr) return TRANSFER_TLS_CERT_REJECTED;
    JobHold hold{job};
    job->leaf = CertCreateCertificateContext(X509_ASN_ENCODING, chain->raw.p, static_cast<DWORD>(chain->raw.len));
    job->intermediates = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (job->leaf == nullptr || job->intermediates == nullptr) return TRANSFER_TLS_CERT_REJECTED;
    for (const mbedtls_x509_crt* crt = chain->next; crt != nullptr; crt = crt->next)
        if (!CertAddEncodedCertificateToStore(job->intermediates, X509_ASN_ENCODING, crt->raw.p,
                                              static_cast<DWORD>(crt->raw.len), CERT_STORE_ADD_ALWAYS, nullptr))
            return TRANSFER_TLS_CERT_REJECTED;

    CERT_CHAIN_PARA& para = job->para;
    std::memset(&para, 0, sizeof para);
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = job->usages;
    para.dwUrlRetrievalTimeout = static_cast<DWORD>(wait);
    job->flags = kChainFlags;
    if (!buildChainBy(job, deadlineMs)) return TRANSFER_TIME_BUDGET_EXCEEDED;
    if (job->chain == nullptr) return TRANSFER_TLS_CERT_REJECTED;
    PCCERT_CHAIN_CONTEXT built = job->chain;

    long error = 0;
    if (!sslPolicyError(built, wideHost, 0, error)) return TRANSFER_TLS_CERT_REJECTED;
    // Wine's policy ends at revocation it could not check, whatever the flags say, before it looks
    // at the host name: asked again without revocation when the chain shows no other fault.
    const DWORD trust = built->TrustStatus.dwErrorStatus;
    if (revocationUnchecked(error) && (trust & ~kIgnoredTrustErrors) == 0 &&
        !sslPolicyError(built, wideHost, SECURITY_FLAG_IGNORE_REVOCATION, error))
        return TRANSFER_TLS_CERT_REJECTED;
    return windowsChainStatus(error, trust, notYetValid(built));
}
