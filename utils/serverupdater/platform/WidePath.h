// Windows only, inside platform/: the plugin's UTF-8 paths as the wide-character calls take them.
// Separators become '\', and every path is made full and given the \\?\ prefix (\\?\UNC\ for a
// share), so that a game folder of any characters and of any length is reached. utf8FromWide
// converts back (a folder listing, the module's own path); the read-only attribute is cleared here.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <new>

class WidePath {
public:
    explicit WidePath(const char* path) : text_(nullptr) {
        if (path == nullptr || path[0] == '\0') return;
        int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
        if (units <= 0) return;
        wchar_t* given = new (std::nothrow) wchar_t[static_cast<size_t>(units)];
        if (given == nullptr) return;
        if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, given, units) > 0) {
            for (wchar_t* c = given; *c != L'\0'; ++c)
                if (*c == L'/') *c = L'\\';
            text_ = longForm(given);
        }
        delete[] given;
    }
    ~WidePath() { delete[] text_; }
    WidePath(const WidePath&) = delete;
    WidePath& operator=(const WidePath&) = delete;

    // Null when the path was null, empty, not UTF-8, or memory ran out: every call then fails as
    // for a missing file.
    const wchar_t* get() const { return text_; }

private:
    // The full path (GetFullPathNameW: from the current folder, "." and ".." resolved, as the
    // prefix requires) behind \\?\ or \\?\UNC\; a path that has the prefix already stays as it is.
    static wchar_t* longForm(const wchar_t* path) {
        if (std::wcsncmp(path, L"\\\\?\\", 4) == 0 || std::wcsncmp(path, L"\\\\.\\", 4) == 0) return copy(path, L"");
        DWORD units = GetFullPathNameW(path, 0, nullptr, nullptr);
        if (units == 0) return nullptr;
        wchar_t* full = new (std::nothrow) wchar_t[units];
        if (full == nullptr) return nullptr;
        wchar_t* result = nullptr;
        DWORD written = GetFullPathNameW(path, units, full, nullptr);
        if (written > 0 && written < units) {
            const bool share = full[0] == L'\\' && full[1] == L'\\';
            result = share ? copy(full + 2, L"\\\\?\\UNC\\") : copy(full, L"\\\\?\\");
        }
        delete[] full;
        return result;
    }

    static wchar_t* copy(const wchar_t* text, const wchar_t* prefix) {
        const size_t prefixUnits = std::wcslen(prefix), textUnits = std::wcslen(text);
        wchar_t* out = new (std::nothrow) wchar_t[prefixUnits + textUnits + 1];
        if (out == nullptr) return nullptr;
        std::memcpy(out, prefix, prefixUnits * sizeof(wchar_t));
        std::memcpy(out + prefixUnits, text, (textUnits + 1) * sizeof(wchar_t));
        return out;
    }

    wchar_t* text_;
};

// UTF-16 text to UTF-8 in out[0..size); false when it does not fit or is not valid UTF-16.
inline bool utf8FromWide(const wchar_t* text, char* out, unsigned size) {
    if (size == 0) return false;
    int bytes =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out, static_cast<int>(size), nullptr, nullptr);
    if (bytes <= 0) out[0] = '\0';
    return bytes > 0;
}

// Clears the read-only attribute of one of the updater's own files, which Windows will neither
// replace, remove nor open for writing while it is set; false when it was not set or stays set.
inline bool clearReadOnlyAttribute(const wchar_t* path) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return false;
    return SetFileAttributesW(path, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) != 0;
}

#endif
