// The one wait (SocketWait.h): receives and sends under a time-out and a deadline, the observer told
// each second. May not read HTTP or TLS bytes, nor know which system it runs on (Platform.h does).
#include "SocketWait.h"

namespace {

// With a progress observer, waits end at least once a second to call it.
const int kObservedWaitMs = 1000;

bool setReceiveTimeout(WaitedSocket& socket, int waitMs) {
    if (waitMs == socket.receiveTimeout) return true;
    if (!platformSetReceiveTimeout(socket.socket, waitMs)) return false;
    socket.receiveTimeout = waitMs;
    return true;
}

}  // namespace

int receiveWithin(WaitedSocket& socket, char* buffer, int capacity, int waitMs, bool tryReady,
                  ProgressObserver observer, void* observerContext) {
    if (tryReady && waitMs > 0) {
        int ready = platformReceiveIfReady(socket.socket, buffer, capacity);
        if (ready >= 0) return ready;
        if (ready != PLATFORM_TIMED_OUT && ready != PLATFORM_INTERRUPTED) return READ_FAILED;
    }
    // One wait in all, however many slices the observer cuts it into.
    const long long end = platformMonotonicMs() + waitMs;
    for (;;) {
        long long left = end - platformMonotonicMs();
        if (left < 1) return READ_TIMED_OUT;
        int wait = static_cast<int>(left);
        const bool sliced = observer != nullptr && wait > kObservedWaitMs;
        if (sliced) wait = kObservedWaitMs;
        // On Windows the receive time-out is the wait (platformWaitReadable returns at once); a
        // backstop elsewhere, behind the wait that ends on time.
        if (!setReceiveTimeout(socket, wait)) return READ_FAILED;
        int received = platformWaitReadable(socket.socket, wait);
        if (received == PLATFORM_OK) received = platformReceive(socket.socket, buffer, capacity);
        if (received >= 0) return received;
        if (received == PLATFORM_INTERRUPTED) continue;
        if (received != PLATFORM_TIMED_OUT) return READ_FAILED;
        if (observer != nullptr) observer(observerContext);
    }
}

int sendWithin(WaitedSocket& socket, const char* data, int length, int waitMs) {
    if (waitMs != socket.sendTimeout) {
        if (!platformSetSendTimeout(socket.socket, waitMs)) return PLATFORM_FAILED;
        socket.sendTimeout = waitMs;
    }
    return platformSend(socket.socket, data, length);
}
