// A scriptable HTTP test server on a loopback address: for each connection it reads the request
// (head and, after a Content-length line, the form data), records it, and then plays a script
// of exact byte pieces, pauses, an orderly close, a reset or a stall.
#pragma once

#include "support/test_socket.h"
#include "support/test_threads.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct ServerStep {
    enum Kind { kSend, kPause, kClose, kReset, kStall, kTrickle };
    Kind kind;
    std::string bytes;
    int ms;
};

// What the server does with one connection. Without a closing step it closes when done.
class Script {
public:
    Script& send(const std::string& bytes) { return add(ServerStep::kSend, bytes, 0); }
    Script& pause(int ms) { return add(ServerStep::kPause, "", ms); }
    // Sends bytes one at a time, pausing between them.
    Script& trickle(const std::string& bytes, int ms) { return add(ServerStep::kTrickle, bytes, ms); }
    Script& close() { return add(ServerStep::kClose, "", 0); }
    Script& reset() { return add(ServerStep::kReset, "", 0); }
    // Sends nothing for ms (or until the client closes or the server stops), then closes.
    Script& stall(int ms) { return add(ServerStep::kStall, "", ms); }
    // Acts at once on connecting, without reading the request first.
    Script& withoutReading() {
        readRequest_ = false;
        return *this;
    }
    // Reads one whole TLS record (a ClientHello) instead of an HTTP request before acting, so that
    // a close leaves nothing unread (which would make the system answer with a reset).
    Script& readingTlsRecord() {
        readRequest_ = true;
        readTlsRecord_ = true;
        return *this;
    }

    // The response in two pieces cut at offset, with a pause between them.
    static Script split(const std::string& response, std::size_t offset, int pauseMs = 3);
    static Script answer(const std::string& response) { return Script().send(response); }

    const std::vector<ServerStep>& steps() const { return steps_; }
    bool readsRequest() const { return readRequest_; }
    bool readsTlsRecord() const { return readTlsRecord_; }

private:
    Script& add(ServerStep::Kind kind, const std::string& bytes, int ms) {
        steps_.push_back(ServerStep{kind, bytes, ms});
        return *this;
    }
    std::vector<ServerStep> steps_;
    bool readRequest_ = true;
    bool readTlsRecord_ = false;
};

struct RecordedRequest {
    std::string bytes;   // exactly as received
    std::string peerIp;  // the client's address
};

class LoopbackServer {
public:
    // Listens on ip:port. listening() tells whether that worked.
    LoopbackServer(const char* ip, std::uint16_t port);
    // Does not accept at all and keeps its listen queue full: connects to it hang.
    static LoopbackServer* blackHole(const char* ip, std::uint16_t port);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool listening() const { return listener_ != testnet::kNoSocket; }

    // Scripts for the next connections, in order; once they are used up, the last one repeats.
    void serve(const Script& script);
    void clearScripts();

    std::vector<RecordedRequest> requests();
    std::size_t connectionCount();
    // Waits until count connections have been handled completely (or waitMs passed).
    bool waitForConnections(std::size_t count, int waitMs);

private:
    LoopbackServer(const char* ip, std::uint16_t port, bool accepting);
    void run();
    void handle(testnet::Socket connection, const std::string& peerIp);
    Script nextScript();

    testnet::Socket listener_;
    std::vector<testnet::Socket> fillers_;
    std::atomic<bool> stopping_{false};
    testsync::Mutex mutex_;
    testsync::Condition handled_;
    std::deque<Script> scripts_;
    Script lastScript_;
    std::vector<RecordedRequest> requests_;
    std::size_t finished_ = 0;
    testsync::Thread thread_;
};
