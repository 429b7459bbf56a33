/*
 * Plays scripted replies to clients, one connection at a time, on a thread that the constructor
 * starts. For each accepted connection the thread takes the next script, reads and records a
 * request if the script wants one, and runs the steps. Tests and thread share the script queue,
 * the recorded requests and the finished count under one mutex; an atomic flag ends the thread.
 * The black-hole form starts no thread and only holds filler sockets against its listener.
 */
#include "support/loopback_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

const int kRequestWaitMs = 2000;

void sleepFor(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Value of the request's Content-length line (any letter case), 0 without one.
std::size_t announcedLength(const std::string& head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The leading line break makes the name match only at the start of a line, so X-Content-Length
    // is not taken for it. The 17 below skips the matched text, 2 + 15 characters.
    std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::strtoul(lower.c_str() + at + 17, nullptr, 10));
}

// The body length a TLS record's 5-byte header announces (bytes 3 and 4, big-endian).
std::size_t tlsRecordLength(const std::string& bytes) {
    // Needs at least 5 bytes. The unsigned casts keep bytes from 0x80 up from turning negative;
    // 0x02 0x05 gives 2 * 256 + 5 = 517.
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[3])) << 8 | static_cast<unsigned char>(bytes[4]);
}

}  // namespace

Script Script::split(const std::string& response, std::size_t offset, int pauseMs) {
    Script script;
    script.send(response.substr(0, offset)).pause(pauseMs).send(response.substr(offset));
    return script;
}

LoopbackServer::LoopbackServer(const char* ip, std::uint16_t port) : LoopbackServer(ip, port, true) {}

LoopbackServer::LoopbackServer(const char* ip, std::uint16_t port, bool accepting)
    : listener_(testnet::listenOn(ip, port, accepting ? 16 : 0)) {
    if (!listening()) return;
    if (accepting) {
        thread_.start([this] { run(); });
        return;
    }
    // A full listen queue drops further handshakes, as a black-holed server would.
    for (int i = 0; i < 4; ++i) fillers_.push_back(testnet::connectWithoutWaiting(ip, port));
    // The filler connects return before their handshakes are done, so they get time to occupy the
    // queue.
    sleepFor(50);
}

LoopbackServer* LoopbackServer::blackHole(const char* ip, std::uint16_t port) {
    return new LoopbackServer(ip, port, false);
}

LoopbackServer::~LoopbackServer() {
    stopping_ = true;
    // The thread uses the listener, so it has to end before that is closed; a black hole has no
    // thread to join.
    if (thread_.joinable()) thread_.join();
    for (testnet::Socket filler : fillers_) testnet::closeSocket(filler);
    if (listening()) testnet::closeSocket(listener_);
}

void LoopbackServer::serve(const Script& script) {
    testsync::Lock lock(mutex_);
    scripts_.push_back(script);
}

void LoopbackServer::clearScripts() {
    testsync::Lock lock(mutex_);
    scripts_.clear();
    // Otherwise the last script would go on repeating; an empty one reads the request and closes
    // without an answer.
    lastScript_ = Script();
}

std::vector<RecordedRequest> LoopbackServer::requests() {
    testsync::Lock lock(mutex_);
    return requests_;
}

std::size_t LoopbackServer::connectionCount() {
    testsync::Lock lock(mutex_);
    return requests_.size();
}

bool LoopbackServer::waitForConnections(std::size_t count, int waitMs) {
    testsync::Lock lock(mutex_);
    return handled_.waitFor(lock, waitMs, [&] { return finished_ >= count; });
}

Script LoopbackServer::nextScript() {
    testsync::Lock lock(mutex_);
    if (!scripts_.empty()) {
        lastScript_ = scripts_.front();
        scripts_.pop_front();
    }
    return lastScript_;
}

void LoopbackServer::run() {
    while (!stopping_) {
        std::string peer;
        testnet::Socket connection = testnet::acceptWithin(listener_, 20, &peer);
        if (connection != testnet::kNoSocket) handle(connection, peer);
    }
}

void LoopbackServer::handle(testnet::Socket connection, const std::string& peerIp) {
    Script script = nextScript();
    RecordedRequest request;
    request.peerIp = peerIp;
    if (script.readsRequest()) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
        char buffer[4096];
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0) break;
            int received = testnet::receive(connection, buffer, sizeof buffer, left);
            if (received <= 0) break;
            request.bytes.append(buffer, static_cast<std::size_t>(received));
            if (script.readsTlsRecord()) {
                // The size test comes first because tlsRecordLength reads bytes 3 and 4; a length
                // of 517 ends the read at 522 bytes.
                if (request.bytes.size() >= 5 && request.bytes.size() >= 5 + tlsRecordLength(request.bytes)) break;
                continue;
            }
            std::size_t headEnd = request.bytes.find("\r\n\r\n");
            // The head is passed with its last line break, and the 4 skips the blank line. With
            // headEnd 60 and a length of 5, reading stops at 69 bytes.
            if (headEnd != std::string::npos &&
                request.bytes.size() >= headEnd + 4 + announcedLength(request.bytes.substr(0, headEnd + 2)))
                break;
        }
    }
    {
        // Recorded before anything is sent, so a client that has its answer also finds its request
        // in requests().
        testsync::Lock lock(mutex_);
        requests_.push_back(request);
    }

    bool open = true;
    for (const ServerStep& step : script.steps()) {
        if (!open || stopping_) break;
        switch (step.kind) {
        case ServerStep::kSend: testnet::sendAll(connection, step.bytes); break;
        case ServerStep::kPause: sleepFor(step.ms); break;
        case ServerStep::kTrickle:
            for (char byte : step.bytes) {
                if (stopping_ || !testnet::sendAll(connection, &byte, 1)) break;
                sleepFor(step.ms);
            }
            break;
        case ServerStep::kClose:
            testnet::closeSocket(connection);
            // Ends the script and keeps the close after the loop from touching a handle already
            // given back.
            open = false;
            break;
        case ServerStep::kReset:
            testnet::resetSocket(connection);
            open = false;
            break;
        case ServerStep::kStall: {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.ms);
            char sink[512];
            while (!stopping_ && std::chrono::steady_clock::now() < until) {
                // Short waits keep stopping_ in view; data that arrives is thrown away, and a
                // timeout just goes round again.
                int received = testnet::receive(connection, sink, sizeof sink, 10);
                if (received == testnet::kClosed || received == testnet::kFailed) break;  // the client gave up
            }
            break;
        }
        }
    }
    if (open) testnet::closeSocket(connection);
    {
        // Counted after the socket is closed, so waitForConnections does not return while the
        // connection is still being played.
        testsync::Lock lock(mutex_);
        ++finished_;
    }
    handled_.notifyAll();
}
