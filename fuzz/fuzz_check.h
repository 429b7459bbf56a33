// What the fuzz targets share: a check that turns a broken invariant into a finding, and exact-size
// heap copies, so that AddressSanitizer sees every byte read or written past an input or a field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// A heap block of exactly size bytes (new char[0] too is a block of its own); ASan flags any access
// outside it.
class ExactBuffer {
public:
    explicit ExactBuffer(size_t size) : bytes_(new char[size]), size_(size) {}
    ExactBuffer(const void* data, size_t size) : ExactBuffer(size) {
        if (size > 0) std::memcpy(bytes_.get(), data, size);
    }
    char* data() { return bytes_.get(); }
    const char* data() const { return bytes_.get(); }
    size_t size() const { return size_; }

private:
    std::unique_ptr<char[]> bytes_;
    size_t size_;
};

// The bytes as a NUL-terminated string in a block of exactly that many bytes (the string ends at
// the first NUL of the input, if any).
inline ExactBuffer terminatedCopy(const uint8_t* data, size_t size) {
    size_t length = 0;
    while (length < size && data[length] != 0) ++length;
    ExactBuffer copy(length + 1);
    std::memcpy(copy.data(), data, length);
    copy.data()[length] = '\0';
    return copy;
}

inline bool terminatedWithin(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }
