// Clients for scripts/bench, each run timed inside the process (start-up is not counted):
//   bench_getfile getfile URL RUNS
//       getFile(URL) into memory; per run "getfile BYTES MS" (BYTES by strlen: serve text).
//   bench_getfile download URL OUTPUT RUNS
//       the update's download step alone: one transfer record set as the update sets it (URL,
//       OUTPUT, a 30 s time budget, a 64 MiB size cap); per run "download MS".
//   bench_getfile hash FILE RUNS
//       hashModuleFile(FILE): the update's hashing step alone; per run "hash MS".
//   bench_getfile hashmem MIB RUNS
//       the module's hash (BLAKE2b-512) of MIB MiB already in memory, in the 64 KiB pieces the
//       update hands over: the floor under the update's wall time; per run "hashmem MS".
//   bench_getfile raw ADDRESS PATH CHUNK RUNS [OUTPUT]
//       the plain socket copy: one GET of PATH from ADDRESS:80, read CHUNK bytes at a time until
//       the server closes, into OUTPUT (write(2) per read) or dropped; per run "raw BYTES MS".
//       Linux only: the Windows build, run under Wine, has the other modes.
#include "CWebSocket.h"
#include "ModuleVerifier.h"
#include "OneCallHelpers.h"
#include "zubplugin.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int benchGetFile(const char* url, int runs) {
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        char* body = getFile(url);
        double took = millisecondsSince(start);
        if (body == nullptr || body == kFailedTransferText) {
            std::printf("getfile failed\n");
            return 1;
        }
        std::printf("getfile %zu %.3f\n", std::strlen(body), took);
        delete[] body;
    }
    return 0;
}

int benchDownload(const char* url, const char* output, int runs) {
    for (int run = 0; run < runs; ++run) {
        CWebSocket record;
        size_t urlLength = std::strlen(url), outputLength = std::strlen(output);
        if (urlLength >= sizeof record.url || outputLength >= sizeof record.outputPath) return 2;
        std::memcpy(record.url, url, urlLength + 1);
        std::memcpy(record.outputPath, output, outputLength + 1);
        record.timeBudget = 30000;
        record.maxBodySize = 64LL << 20;
        auto start = std::chrono::steady_clock::now();
        record.exec();
        double took = millisecondsSince(start);
        record.cleanup();
        if (record.transferStatus != TRANSFER_OK || record.statusCode != 200) {
            std::printf("download failed: status %d, HTTP %d\n", record.transferStatus, record.statusCode);
            return 1;
        }
        std::printf("download %.3f\n", took);
    }
    return 0;
}

int benchHash(const char* path, int runs) {
    for (int run = 0; run < runs; ++run) {
        unsigned char hash[MINISIGN_HASH_BYTES];
        auto start = std::chrono::steady_clock::now();
        VerifyResult result = hashModuleFile(path, hash);
        double took = millisecondsSince(start);
        if (result != VERIFY_OK) {
            std::printf("hash failed\n");
            return 1;
        }
        std::printf("hash %.3f\n", took);
    }
    return 0;
}

int benchHashMemory(int mib, int runs) {
    std::vector<unsigned char> bytes(static_cast<size_t>(mib) << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
    const size_t piece = 64 * 1024;
    for (int run = 0; run < runs; ++run) {
        unsigned char hash[MINISIGN_HASH_BYTES];
        auto start = std::chrono::steady_clock::now();
        ModuleHasher hasher;
        bool hashed = hasher.ready();
        for (size_t at = 0; hashed && at < bytes.size(); at += piece)
            hashed = hasher.update(bytes.data() + at, bytes.size() - at < piece ? bytes.size() - at : piece);
        hashed = hashed && hasher.finish(hash);
        double took = millisecondsSince(start);
        if (!hashed) {
            std::printf("hashmem failed\n");
            return 1;
        }
        std::printf("hashmem %.3f\n", took);
    }
    return 0;
}

#ifndef _WIN32
// Bytes received, or -1.
long long copyOnce(const char* address, const char* path, std::vector<char>& buffer, const char* output) {
    int out = -1;
    if (output && (out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644)) < 0) return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server;
    std::memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(80);
    long long total = -1;
    if (fd >= 0 && inet_aton(address, &server.sin_addr) &&
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
        char request[512];
        int length = std::snprintf(request, sizeof request, "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n", path, address);
        if (send(fd, request, static_cast<size_t>(length), 0) == length) {
            total = 0;
            for (;;) {
                ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
                if (got < 0) {
                    total = -1;
                    break;
                }
                if (got == 0) break;
                if (out >= 0 && write(out, buffer.data(), static_cast<size_t>(got)) != got) {
                    total = -1;
                    break;
                }
                total += got;
            }
        }
    }
    if (fd >= 0) close(fd);
    if (out >= 0) close(out);
    return total;
}

int benchRaw(const char* address, const char* path, int chunk, int runs, const char* output) {
    std::vector<char> buffer(static_cast<size_t>(chunk));
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        long long bytes = copyOnce(address, path, buffer, output);
        double took = millisecondsSince(start);
        if (bytes < 0) {
            std::printf("raw failed\n");
            return 1;
        }
        std::printf("raw %lld %.3f\n", bytes, took);
    }
    return 0;
}

#endif

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 4 && std::strcmp(argv[1], "getfile") == 0) return benchGetFile(argv[2], std::atoi(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "download") == 0) return benchDownload(argv[2], argv[3], std::atoi(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "hash") == 0) return benchHash(argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "hashmem") == 0 && std::atoi(argv[2]) > 0)
        return benchHashMemory(std::atoi(argv[2]), std::atoi(argv[3]));
#ifndef _WIN32
    if ((argc == 6 || argc == 7) && std::strcmp(argv[1], "raw") == 0 && std::atoi(argv[4]) > 0)
        return benchRaw(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argc == 7 ? argv[6] : nullptr);
#endif
    std::fprintf(stderr,
                 "usage: bench_getfile getfile URL RUNS\n"
                 "       bench_getfile download URL OUTPUT RUNS\n"
                 "       bench_getfile hash FILE RUNS\n"
                 "       bench_getfile hashmem MIB RUNS\n"
                 "       bench_getfile raw ADDRESS PATH CHUNK RUNS [OUTPUT]\n");
    return 2;
}
