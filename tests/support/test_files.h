// Files in the unit tests: the whole content of a file, a file written in one go, and the path of a
// test fixture (tests/fixtures, ZUB_FIXTURES_DIR of the build).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#ifndef ZUB_FIXTURES_DIR
#define ZUB_FIXTURES_DIR "tests/fixtures"
#endif

// The bytes of the file at PATH; a file that cannot be opened fails the test and reads as empty.
inline std::string readFile(const std::filesystem::path& path) {
    std::string content;
    std::FILE* file = std::fopen(path.string().c_str(), "rb");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path.string();
        return content;
    }
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
    std::fclose(file);
    return content;
}

// Replaces the file at PATH with CONTENT; fails the test when it cannot.
inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(file, nullptr) << "cannot create " << path.string();
    const size_t written = std::fwrite(content.data(), 1, content.size(), file);
    const bool closed = std::fclose(file) == 0;
    ASSERT_EQ(written, content.size()) << path.string();
    ASSERT_TRUE(closed) << path.string();
}

// The path of a fixture, RELATIVE to tests/fixtures (e.g. "minisign/module.bin").
inline std::string fixturePath(const std::string& relative) { return std::string(ZUB_FIXTURES_DIR) + "/" + relative; }
