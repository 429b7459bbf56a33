#include "UserAgent.h"

#include <cstdio>

namespace {
// The newest withdrawn release above the installed one: the release this server was rolled back from.
long long newestWithdrawnAbove(const UpdateState& state, long long installed) {
    long long newest = 0;
    for (size_t i = 0; i < state.withdrawnCount && i < kMaxWithdrawn; ++i)
        if (state.withdrawn[i] > installed && state.withdrawn[i] > newest) newest = state.withdrawn[i];
    return newest;
}
}  // namespace

bool formatUpdaterUserAgent(const char* version, const char* target, const UpdateState& state, char* out, size_t size) {
    if (size == 0) return false;
    const long long installed = state.installed.timestamp;
    const long long withdrawn = newestWithdrawnAbove(state, installed);
    char release[32], verdict[48];
    if (installed > 0)
        std::snprintf(release, sizeof release, "%lld", installed);
    else
        std::snprintf(release, sizeof release, "none");
    if (withdrawn > 0)
        std::snprintf(verdict, sizeof verdict, "%s:%lld", installed > 0 ? "rolled-back" : "withdrawn", withdrawn);
    else if (installed > 0 && state.waitingRelease > installed && !isWithdrawn(state, state.waitingRelease))
        std::snprintf(verdict, sizeof verdict, "waiting:%lld", state.waitingRelease);
    else
        std::snprintf(verdict, sizeof verdict, "%s", installed > 0 && state.onTrial ? "trial" : "healthy");
    int length =
        std::snprintf(out, size, "zub-updater/%s (%s; release=%s; state=%s)", version, target, release, verdict);
    if (length > 0 && static_cast<size_t>(length) < size) return true;
    out[0] = '\0';
    return false;
}
