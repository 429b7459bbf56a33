// The test side's own small socket layer (independent of the plugin's Platform unit, so that
// the tests do not check the client with the client's code): listening, accepting, sending,
// receiving with a wait, orderly closes and resets, on Linux and on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testnet {

#ifdef _WIN32
typedef std::uintptr_t Socket;
#else
typedef int Socket;
#endif
extern const Socket kNoSocket;

void startup();

// Listening TCP socket on ip:port (SO_REUSEADDR), or kNoSocket.
Socket listenOn(const char* ip, std::uint16_t port, int backlog = 16);
// A connection accepted within waitMs, or kNoSocket. peerIp receives the client's address.
Socket acceptWithin(Socket listener, int waitMs, std::string* peerIp);
// Starts a connection without waiting for it (fills a listen queue).
Socket connectWithoutWaiting(const char* ip, std::uint16_t port);
// A connection to ip:port, waiting for it, or kNoSocket.
Socket connectTo(const char* ip, std::uint16_t port);

bool sendAll(Socket socket, const char* data, std::size_t length);
inline bool sendAll(Socket socket, const std::string& data) { return sendAll(socket, data.data(), data.size()); }

enum { kClosed = 0, kFailed = -1, kTimedOut = -2 };
// Bytes received (> 0), kClosed, kFailed or kTimedOut after waitMs without data.
int receive(Socket socket, char* buffer, int length, int waitMs);

void closeSocket(Socket socket);
// Closes with SO_LINGER 0, so the peer sees a reset.
void resetSocket(Socket socket);

// IPv4 address of name by the system's resolver as dotted text, empty when it has none.
std::string resolve(const char* name);

}  // namespace testnet
