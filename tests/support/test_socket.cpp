/*
 * Wraps the system's TCP calls so that callers see the same functions on Windows and elsewhere.
 * The two platform blocks supply matching helpers for errors, blocking mode, start-up and closing;
 * the code below them is shared apart from the send call. Sockets handed out belong to the caller,
 * who ends them with closeSocket or resetSocket. Timed accepts and receives wait in select first,
 * so they need no non-blocking socket.
 */
#include "support/test_socket.h"

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testnet {

#ifdef _WIN32
const Socket kNoSocket = INVALID_SOCKET;
namespace {
int lastError() { return WSAGetLastError(); }
bool wouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }
void setNonBlocking(Socket s, bool on) {
    u_long value = on ? 1 : 0;
    ioctlsocket(s, FIONBIO, &value);
}
}  // namespace
// Winsock calls fail until WSAStartup has run, so the functions that create a socket or resolve a
// name come through here first; the flag makes repeats cheap.
void startup() {
    static bool started = false;
    if (!started) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        started = true;
    }
}
void closeSocket(Socket socket) { closesocket(socket); }
#else
const Socket kNoSocket = -1;
namespace {
int lastError() { return errno; }
bool wouldBlock(int error) { return error == EINPROGRESS || error == EAGAIN || error == EWOULDBLOCK; }
void setNonBlocking(Socket s, bool on) {
    int value = on ? 1 : 0;
    ioctl(s, FIONBIO, &value);
}
}  // namespace
void startup() {}
void closeSocket(Socket socket) { close(socket); }
#endif

namespace {
sockaddr_in addressOf(const char* ip, std::uint16_t port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr(ip);
    return address;
}

// Waits until the socket can be read (or has been closed or reset); false after waitMs.
bool waitReadable(Socket socket, int waitMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval limit;
    limit.tv_sec = waitMs / 1000;
    // The wait is split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    limit.tv_usec = (waitMs % 1000) * 1000;
    // A result of 0 means the time ran out and a negative one an error; both come back as false.
    return select(static_cast<int>(socket) + 1, &readable, nullptr, nullptr, &limit) > 0;
}
}  // namespace

Socket listenOn(const char* ip, std::uint16_t port, int backlog) {
    startup();
    Socket listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == kNoSocket) return kNoSocket;
    int on = 1;
    // On Linux this lets a port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in address = addressOf(ip, port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, backlog) != 0) {
        closeSocket(listener);
        return kNoSocket;
    }
    return listener;
}

Socket acceptWithin(Socket listener, int waitMs, std::string* peerIp) {
    if (!waitReadable(listener, waitMs)) return kNoSocket;
    sockaddr_in peer;
    socklen_t size = sizeof peer;
    Socket accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &size);
    if (accepted == kNoSocket) return kNoSocket;
    // Every scripted piece leaves at once, as its own segment.
    int on = 1;
    setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // inet_ntoa returns a static buffer that a later call overwrites, so the text is copied at
    // once.
    if (peerIp) *peerIp = inet_ntoa(peer.sin_addr);
    return accepted;
}

Socket connectWithoutWaiting(const char* ip, std::uint16_t port) {
    startup();
    Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket) return kNoSocket;
    // Must come before connect, which would otherwise block while the listen queue is full. The
    // result of connect is not looked at, since a connection still pending is reported as an error
    // too.
    setNonBlocking(s, true);
    sockaddr_in address = addressOf(ip, port);
    connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return s;
}

Socket connectTo(const char* ip, std::uint16_t port) {
    startup();
    Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket) return kNoSocket;
    sockaddr_in address = addressOf(ip, port);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closeSocket(s);
        return kNoSocket;
    }
    return s;
}

bool sendAll(Socket socket, const char* data, std::size_t length) {
    // At most 64 KiB a call: Wine, on a machine of two processors, can leave one blocking send of a
    // megabyte waiting for ever once the peer has closed.
    const std::size_t kMostPerSend = 64 * 1024;
    while (length > 0) {
        const std::size_t piece = length < kMostPerSend ? length : kMostPerSend;
#ifdef _WIN32
        int sent = send(socket, data, static_cast<int>(piece), 0);
#else
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed could raise SIGPIPE
        // and end the test process.
        int sent = static_cast<int>(send(socket, data, piece, MSG_NOSIGNAL));
#endif
        if (sent <= 0) return false;
        // send may take less than it was offered, so progress follows its result: 100000 bytes
        // need at least two calls, 65536 and then 34464.
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

int receive(Socket socket, char* buffer, int length, int waitMs) {
    if (!waitReadable(socket, waitMs)) return kTimedOut;
    int received = static_cast<int>(recv(socket, buffer, length, 0));
    // A 0 from recv is the peer's orderly close and equals kClosed. A socket reported readable can
    // still have nothing to give, which counts as a timeout and not as a failure.
    if (received < 0) return wouldBlock(lastError()) ? kTimedOut : kFailed;
    return received;
}

void resetSocket(Socket socket) {
    linger abort;
    abort.l_onoff = 1;
    // Lingering switched on with a time of zero makes the close drop unsent data instead of
    // delivering it first.
    abort.l_linger = 0;
    setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    closeSocket(socket);
}

std::string resolve(const char* name) {
    startup();
    hostent* entry = gethostbyname(name);
    // The AF_INET test ensures 4-byte addresses, which the copy into in_addr relies on; only the
    // first address is used.
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr) return std::string();
    in_addr first;
    std::memcpy(&first, entry->h_addr_list[0], sizeof first);
    return inet_ntoa(first);
}

}  // namespace testnet
