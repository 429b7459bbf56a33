// The console lines of the transfer statuses, one per status the callers print as it stands. Text
// only: no status is decided here.
#include "CWebSocket.h"

const char* transferStatusText(int status) {
    switch (status) {
    case TRANSFER_RECEIVE_FAILED: return "Failed to receive\n";
    case TRANSFER_TRUNCATED: return "Failed to receive the whole body\n";
    case TRANSFER_TOO_MANY_REDIRECTS: return "Failed to follow redirects: too many\n";
    case TRANSFER_TOO_LONG: return "Failed to build request: too long or malformed\n";
    case TRANSFER_OUT_OF_MEMORY: return "Failed to allocate memory\n";
    case TRANSFER_TIME_BUDGET_EXCEEDED: return "Failed to finish in time\n";
    case TRANSFER_BODY_TOO_LARGE: return "Failed to receive: body too large\n";
    case TRANSFER_WRITE_FAILED: return "Failed to write output file\n";
#ifdef ZUB_TLS
    case TRANSFER_SCHEME_UNSUPPORTED: return "Failed to build request: only http:// and https:// URLs are supported\n";
#else
    case TRANSFER_SCHEME_UNSUPPORTED: return "Failed to build request: only http:// URLs are supported\n";
#endif
    case TRANSFER_HEAD_TOO_LARGE: return "Failed to receive: response head too large\n";
#ifdef ZUB_TLS
    case TRANSFER_TLS_HANDSHAKE_FAILED: return "Failed to connect securely: TLS handshake failed\n";
    case TRANSFER_TLS_UNKNOWN_CA: return "Failed to connect securely: certificate from an unknown authority\n";
    case TRANSFER_TLS_WRONG_HOST: return "Failed to connect securely: certificate for another host\n";
    case TRANSFER_TLS_CERT_EXPIRED: return "Failed to connect securely: certificate expired\n";
    case TRANSFER_TLS_CERT_NOT_YET_VALID: return "Failed to connect securely: certificate not valid yet\n";
    case TRANSFER_TLS_CERT_REJECTED: return "Failed to connect securely: certificate refused\n";
    case TRANSFER_TLS_DOWNGRADE_REFUSED: return "Failed to follow redirects: https to plain http refused\n";
    case TRANSFER_TLS_SETUP_FAILED: return "Failed to connect securely: TLS library not ready\n";
#endif
    default: return nullptr;
    }
}
