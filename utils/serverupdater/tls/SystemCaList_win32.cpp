// The system's side of the https client's trust on Windows (built with ZUB_TLS only; the build
// chooses this file or SystemCaList_posix.cpp): the list holds no authority, and each chain goes to
// Windows' own check (WindowsChainCheck.cpp). May not speak TLS.
#include "TlsCaList.h"

#include "WindowsChainCheck.h"

// Windows checks each chain itself, with roots it may fetch on demand: copying its store would be
// slow and miss those.
void tlsAddSystemCertificates(TlsCaList& list) { list.systemCheck = true; }

int tlsSystemChainStatus(const mbedtls_x509_crt* chain, const char* hostName, long long deadlineMs) {
    return windowsCheckServerChain(chain, hostName, deadlineMs);
}
