// Names for scratch files that no other test run uses at the same time (runs may share the
// temporary directory, and addresses repeat from run to run).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>

inline std::filesystem::path uniqueTempPath(const std::string& stem) {
    static const unsigned long long run =
        std::random_device()() ^
        static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    static std::atomic<unsigned> serial{0};
    return std::filesystem::temp_directory_path() /
           (stem + "_" + std::to_string(run) + "_" + std::to_string(serial++) + ".bin");
}
