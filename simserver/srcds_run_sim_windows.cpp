// The restart loop of simserver/srcds_run_sim for Windows programs, as a Windows program itself: under
// Wine a process's exit code reaches a Linux shell cut to its last 8 bits (an access violation,
// 0xC0000005, as 5), so the loop that shows how each start ended runs on the Windows side.
//   srcds_run_sim.exe [--max-starts N] [--delay SECONDS] -- COMMAND [ARG...]
// Prints "[run] start K" before each start and "[run] exit status S" after it (an exception's code
// in hexadecimal, 0xC0000005); starts COMMAND again while it ends with a non-zero status, at most N
// starts in all; ends with the last status.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// One argument as the C runtime of the child parses it back: quoted when it holds a space, a tab or
// a quote, with the backslashes before a quote doubled.
void appendArgument(std::string& line, const char* argument) {
    if (!line.empty()) line += ' ';
    if (*argument && !std::strpbrk(argument, " \t\"")) {
        line += argument;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (const char* c = argument; *c; ++c) {
        if (*c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(*c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line += *c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

void printStatus(DWORD status) {
    // NTSTATUS errors (an exception that ended the process) read as the code Windows documents.
    if (status >= 0xC0000000u)
        std::printf("[run] exit status 0x%08lX\n", static_cast<unsigned long>(status));
    else
        std::printf("[run] exit status %lu\n", static_cast<unsigned long>(status));
    std::fflush(stdout);
}

int usage() {
    std::fprintf(stderr, "usage: srcds_run_sim.exe [--max-starts N] [--delay SECONDS] -- COMMAND [ARG...]\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    int max = 10, delaySeconds = 0, first = 1;
    while (first < argc) {
        if (std::strcmp(argv[first], "--max-starts") == 0 && first + 1 < argc) {
            max = std::atoi(argv[first + 1]);
            first += 2;
        } else if (std::strcmp(argv[first], "--delay") == 0 && first + 1 < argc) {
            delaySeconds = std::atoi(argv[first + 1]);
            first += 2;
        } else if (std::strcmp(argv[first], "--") == 0) {
            ++first;
            break;
        } else {
            break;
        }
    }
    if (first >= argc) return usage();
    std::string line;
    for (int i = first; i < argc; ++i) appendArgument(line, argv[i]);

    // The server writes where the loop writes.
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        if (handle && handle != INVALID_HANDLE_VALUE)
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    DWORD status = 0;
    for (int start = 1; start <= max; ++start) {
        std::printf("[run] start %d\n", start);
        std::fflush(stdout);
        PROCESS_INFORMATION process;
        std::string command = line;  // CreateProcess may write into it
        if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
            std::printf("[run] cannot start %s (error %lu)\n", argv[first], static_cast<unsigned long>(GetLastError()));
            status = 127;
        } else {
            WaitForSingleObject(process.hProcess, INFINITE);
            if (!GetExitCodeProcess(process.hProcess, &status)) status = 1;
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
        printStatus(status);
        if (status == 0) break;
        if (start < max && delaySeconds > 0) Sleep(static_cast<DWORD>(delaySeconds) * 1000);
    }
    return static_cast<int>(status);
}
