// Name lookups through c-ares on both systems: the hosts file first, then the name servers with the
// system's time-outs and attempts, waited for here so that the lookup can end when its limit does.
// Each system's wait is in PlatformLookup_posix.cpp or PlatformLookup_win32.cpp, chosen by the build.
#include <cstdlib>
#include <cstring>

#include "Platform.h"
#include "PlatformInternal.h"
#include "PlatformLookupInternal.h"

using namespace platform_internal;

namespace {

struct Answer {
    bool done;
    bool found;
    std::uint32_t address;
};

void takeAnswer(void* context, int status, int, hostent* host) {
    Answer* answer = static_cast<Answer*>(context);
    answer->done = true;
    if (status != ARES_SUCCESS || host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4 ||
        host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr)
        return;
    std::memcpy(&answer->address, host->h_addr_list[0], sizeof answer->address);
    answer->found = true;
}

// Milliseconds until the channel's next time-out, cut to limitMs when that is above 0; -1 when the
// channel waits for nothing.
int nextWait(ares_channel channel, long long limitMs) {
    timeval most, buffer;
    timeval* wait;
    if (limitMs > 0) {
        most.tv_sec = static_cast<long>(limitMs / 1000);
        most.tv_usec = static_cast<long>(limitMs % 1000 * 1000);
        wait = ares_timeout(channel, &most, &buffer);
    } else {
        wait = ares_timeout(channel, nullptr, &buffer);
    }
    if (wait == nullptr) return -1;
    long long milliseconds = static_cast<long long>(wait->tv_sec) * 1000 + (wait->tv_usec + 999) / 1000;
    return milliseconds < 1 ? 1 : milliseconds > 1000000 ? 1000000 : static_cast<int>(milliseconds);
}

int optionValue(const char* word, size_t length, const char* name, int most) {
    size_t nameLength = std::strlen(name);
    if (length <= nameLength || std::strncmp(word, name, nameLength) != 0) return 0;
    int value = 0;
    for (size_t i = nameLength; i < length; ++i) {
        if (word[i] < '0' || word[i] > '9') return 0;
        if (value < most) value = value * 10 + (word[i] - '0');
    }
    // The C library's own bounds: 30 s a try, 5 attempts.
    return value < 1 ? 1 : value > most ? most : value;
}

}  // namespace

void platform_internal::readOptions(const char* text, ResolverLimits* limits) {
    while (*text != '\0') {
        while (*text == ' ' || *text == '\t') ++text;
        size_t length = std::strcspn(text, " \t\r\n");
        if (length == 0) break;
        if (int seconds = optionValue(text, length, "timeout:", 30)) limits->timeoutSeconds = seconds;
        if (int attempts = optionValue(text, length, "attempts:", 5)) limits->attempts = attempts;
        text += length;
    }
}

int platform_internal::wantedSockets(ares_channel channel, ares_socket_t* sockets, int* wanted) {
    *wanted = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    int count = 0;
    while (count < ARES_GETSOCK_MAXNUM &&
           (ARES_GETSOCK_READABLE(*wanted, count) || ARES_GETSOCK_WRITABLE(*wanted, count)))
        ++count;
    return count;
}

namespace {

ResolverLimits resolverLimits() {
    ResolverLimits limits = {0, 0};
    readSystemResolverOptions(&limits);
    if (const char* environment = std::getenv("RES_OPTIONS")) readOptions(environment, &limits);
    return limits;
}

int openChannel(ares_channel* channel) {
    ResolverLimits limits = resolverLimits();
    ares_options options;
    std::memset(&options, 0, sizeof options);
    int mask = 0;
    if (limits.timeoutSeconds > 0) {
        options.timeout = limits.timeoutSeconds * 1000;
        mask |= ARES_OPT_TIMEOUTMS;
    }
    if (limits.attempts > 0) {
        options.tries = limits.attempts;
        mask |= ARES_OPT_TRIES;
    }
    return ares_init_options(channel, &options, mask);
}

}  // namespace

int platformLookupIPv4(const char* hostName, int limitMs, std::uint32_t* address) {
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return PLATFORM_FAILED;
    int result = PLATFORM_FAILED;
    ares_channel channel;
    if (openChannel(&channel) == ARES_SUCCESS) {
        long long deadline = limitMs > 0 ? platformMonotonicMs() + limitMs : 0;
        Answer answer = {false, false, 0};
        // The hosts file answers here and now; only a question to a name server leaves it pending.
        ares_gethostbyname(channel, hostName, AF_INET, takeAnswer, &answer);
        bool timedOut = false;
        while (!answer.done) {
            long long left = deadline != 0 ? deadline - platformMonotonicMs() : 0;
            if (deadline != 0 && left < 1) {
                timedOut = true;
                break;
            }
            int wait = nextWait(channel, left);
            if (wait < 0 || !waitAndProcess(channel, wait)) break;
        }
        // Ends what is pending; the callback runs once more, before answer goes out of scope.
        ares_destroy(channel);
        if (answer.found) {
            *address = answer.address;
            result = PLATFORM_OK;
        } else if (timedOut) {
            result = PLATFORM_TIMED_OUT;
        }
    }
    ares_library_cleanup();
    return result;
}
