// Misbehaving update servers for scripts/bench, on a loopback address, port 80. Each stops by
// itself after LIFETIME seconds.
//   bench_servers blackhole ADDRESS LIFETIME
//       connects are never answered: the accept queue is kept full, so the kernel drops every
//       further SYN and the client's connect waits.
//   bench_servers trickle ADDRESS LIFETIME
//       accepts every connection and sends a 200 response one byte a second.
// Prints "ready PID" once listening.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

sockaddr_in addressOf(const char* text) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    if (!inet_aton(text, &address.sin_addr)) {
        std::fprintf(stderr, "bench_servers: bad address %s\n", text);
        std::exit(2);
    }
    return address;
}

int listenOn(const sockaddr_in& address, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0) {
        std::perror("bench_servers: listen");
        std::exit(1);
    }
    return fd;
}

void blackhole(const sockaddr_in& address, int lifetime) {
    int listener = listenOn(address, 0);
    // A backlog of 0 holds one finished handshake; these fill it, and the kernel then drops SYNs.
    for (int i = 0; i < 2; ++i) {
        int filler = socket(AF_INET, SOCK_STREAM, 0);
        fcntl(filler, F_SETFL, O_NONBLOCK);
        connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    sleep(static_cast<unsigned>(lifetime));
    close(listener);
}

void trickleTo(int client, long long endMs) {
    const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x');
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < response.size(); ++i) {
        if (send(client, &response[i], 1, MSG_NOSIGNAL) != 1) break;
        // Waits a second, or less when the client hangs up meanwhile.
        pollfd watched = {client, POLLIN, 0};
        if (poll(&watched, 1, 1000) > 0) {
            char drain[512];
            if (recv(client, drain, sizeof drain, MSG_DONTWAIT) == 0) break;
        }
        long long elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (elapsed >= endMs) break;
    }
    close(client);
}

void trickle(const sockaddr_in& address, int lifetime) {
    int listener = listenOn(address, 64);
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    long long endMs = lifetime * 1000LL;
    for (;;) {
        long long elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (elapsed >= endMs) break;
        pollfd watched = {listener, POLLIN, 0};
        if (poll(&watched, 1, static_cast<int>(endMs - elapsed)) <= 0) continue;
        int client = accept(listener, nullptr, nullptr);
        if (client >= 0) std::thread(trickleTo, client, endMs - elapsed).detach();
    }
    close(listener);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4) {
        sockaddr_in address = addressOf(argv[2]);
        int lifetime = std::atoi(argv[3]);
        if (std::strcmp(argv[1], "blackhole") == 0) {
            blackhole(address, lifetime);
            return 0;
        }
        if (std::strcmp(argv[1], "trickle") == 0) {
            trickle(address, lifetime);
            return 0;
        }
    }
    std::fprintf(stderr, "usage: bench_servers blackhole|trickle ADDRESS LIFETIME\n");
    return 2;
}
