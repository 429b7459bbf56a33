// The one wait of a transfer: every receive (plain or under TLS, the handshake's included) and every
// send waits here, bounded by the step's time-out and the transfer's deadline, and a waiting receive
// tells its observer once a second. Owns the socket's time-outs as it sets them. Knows nothing of
// HTTP or TLS: bytes and the results of TransferStatus.h only; the system through Platform.h.
#ifndef ZUB_SOCKET_WAIT_H
#define ZUB_SOCKET_WAIT_H

#include "Platform.h"
#include "TransferStatus.h"

// The limits of the steps of one transfer: each wait at most timeoutMs, none past deadlineMs (a
// platformMonotonicMs time, 0 for none).
class WaitLimits {
public:
    WaitLimits(int timeoutMs, long long deadlineMs) : timeout_(timeoutMs < 1 ? 1 : timeoutMs), deadline_(deadlineMs) {}
    bool expired() const { return deadline_ != 0 && platformMonotonicMs() >= deadline_; }
    // The wait for the next step: the time-out, cut to what is left of the deadline; 0 when it has
    // passed. One reading of the clock, which costs a system call on some systems.
    int next() const {
        if (deadline_ == 0) return timeout_;
        long long left = deadline_ - platformMonotonicMs();
        if (left < 1) return 0;
        return left < timeout_ ? static_cast<int>(left) : timeout_;
    }
    // Status for a step that gave up: the budget's when it is spent or when the step's wait, cut
    // short by the deadline, ran out; otherwise the step's own.
    int failure(bool timedOut, int waited, int stepStatus) const {
        if (expired() || (timedOut && deadline_ != 0 && waited < timeout_)) return TRANSFER_TIME_BUDGET_EXCEEDED;
        return stepStatus;
    }
    int timeout() const { return timeout_; }
    long long deadline() const { return deadline_; }

private:
    int timeout_;
    long long deadline_;
};

// A connected socket and the time-outs last set on it (0 before the first), set again only when
// they change.
struct WaitedSocket {
    PlatformSocket socket = kInvalidPlatformSocket;
    int receiveTimeout = 0;
    int sendTimeout = 0;
};

// Waits at most waitMs for bytes and takes at most capacity of them: the count, 0 at the peer's
// orderly end, READ_TIMED_OUT or READ_FAILED. tryReady: bytes already there are taken first, with
// no wait and no reading of the clock (Linux; elsewhere the try finds nothing). observer, when set,
// is called at each second of waiting.
int receiveWithin(WaitedSocket& socket, char* buffer, int capacity, int waitMs, bool tryReady,
                  ProgressObserver observer, void* observerContext);

// One send of at most length bytes, waiting at most waitMs: the count sent (> 0), or PLATFORM_FAILED,
// PLATFORM_TIMED_OUT, PLATFORM_INTERRUPTED.
int sendWithin(WaitedSocket& socket, const char* data, int length, int waitMs);

#endif
