// A plain model of the cookie jar's rules (Set-Cookie parsing, case-blind names over their first
// 128 characters, 511-character entries, the Cookie line with pieces of 1024 characters or more
// left out), and a comparison of a real jar with it.
#pragma once

#include "CCookieManager.h"
#include "fuzz_check.h"

#include <utility>

class CookieModel {
public:
    std::vector<std::pair<std::string, std::string>> cookies;

    static std::string foldedName(const std::string& name) {
        std::string folded = name.substr(0, CCookieManager::kNameCompareLength);
        for (char& c : folded)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return folded;
    }

    int find(const std::string& name) const {
        for (size_t i = 0; i < cookies.size(); ++i)
            if (foldedName(cookies[i].first) == foldedName(name)) return static_cast<int>(i);
        return -1;
    }

    bool add(const std::string& name, const std::string& value) {
        if (name.size() >= CCookieManager::kEntrySize || value.size() >= CCookieManager::kEntrySize) return false;
        int existing = find(name);
        if (existing >= 0)
            cookies[static_cast<size_t>(existing)].second = value;
        else
            cookies.emplace_back(name, value);
        return true;
    }

    bool addHttp(const std::string& line) {
        size_t scan = 12;
        for (;;) {
            if (scan > line.size()) return false;
            size_t semicolon = line.find(';', scan);
            if (semicolon == std::string::npos) return false;
            std::string segment = line.substr(scan, semicolon - scan);
            size_t equals = segment.find('=');
            if (equals != std::string::npos && equals > 0)
                return add(segment.substr(0, equals), segment.substr(equals + 1));
            scan = semicolon + 2;
        }
    }

    std::string requestLine() const {
        if (cookies.empty()) return "";
        std::string line = "Cookie:";
        for (size_t i = 0; i < cookies.size(); ++i) {
            // " %s=%s%c": the %c counts one character even when it is the NUL of the last piece.
            if (3 + cookies[i].first.size() + cookies[i].second.size() >= 1024) continue;
            line += " " + cookies[i].first + "=" + cookies[i].second;
            if (i + 1 < cookies.size()) line += ";";
        }
        return line + "\r\n";
    }
};

// The jar holds exactly the model's cookies, in order, and writes the model's Cookie line.
inline void checkJarMatches(CCookieManager& jar, const CookieModel& model) {
    FUZZ_CHECK(jar.GetCookieCount() == model.cookies.size());
    for (size_t i = 0; i < model.cookies.size(); ++i)
        FUZZ_CHECK(jar.CookieExists(model.cookies[i].first.c_str()) == static_cast<int>(i));
    std::string expected = model.requestLine();
    ExactBuffer request(expected.size() + 1);
    request.data()[0] = '\0';
    FUZZ_CHECK(jar.BuildRequest(request.data(), request.size()));
    FUZZ_CHECK(request.data() == expected);
}
