// SplitUrl and GetPath over arbitrary URLs, in every form: the fixed-field form, the form exec uses on
// the record's fields, and the bounded form with a part size taken from the input. Outputs are exact-size heap blocks,
// and the results are compared with a plain model of the splitting rules. The same URL as a redirect
// target and as the URL redirected from, against the rule that from https only https follows.
#include "CWebSocket.h"
#include "fuzz_check.h"

namespace {

struct Parts {
    std::string scheme, host, path;
};

Parts modelSplit(const std::string& url) {
    Parts parts;
    size_t colon = url.find(':');
    parts.scheme = url.substr(0, colon);
    int state = 0;
    size_t restStart = std::string::npos;
    for (size_t i = 0; i < url.size() && restStart == std::string::npos; ++i) {
        if (url[i] == ':')
            state = 1;
        else if (url[i] == '/' && state == 1)
            state = 2;
        else if (url[i] == '/' && state == 2)
            restStart = i + 1;
    }
    std::string rest = restStart == std::string::npos ? url : url.substr(restStart);
    size_t slash = rest.find('/');
    parts.host = rest.substr(0, slash);
    parts.path = slash == std::string::npos ? "/" : "/" + rest.substr(slash + 1);
    return parts;
}

std::string modelDirectory(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    return directory.empty() ? "/" : directory;
}

void checkGetPath(const std::string& path, size_t size) {
    ExactBuffer in(path.c_str(), path.size() + 1);
    ExactBuffer directory(size);
    std::memset(directory.data(), 'D', size);
    bool ok = CWebSocket::GetPath(in.data(), directory.data(), size);
    if (size < 2) {
        FUZZ_CHECK(!ok);
        return;
    }
    FUZZ_CHECK(terminatedWithin(directory.data(), size));
    FUZZ_CHECK(ok == (path.size() < size));
    FUZZ_CHECK(directory.data() == (ok ? modelDirectory(path) : std::string("/")));
}

void checkSplit(const std::string& url, const char* urlText, size_t partSize) {
    ExactBuffer scheme(partSize), host(partSize), path(partSize);
    std::memset(scheme.data(), 'S', partSize);
    std::memset(host.data(), 'H', partSize);
    std::memset(path.data(), 'P', partSize);
    bool ok = CWebSocket::SplitUrl(urlText, scheme.data(), host.data(), path.data(), partSize);
    if (partSize < 2) {
        FUZZ_CHECK(!ok);
        return;
    }
    FUZZ_CHECK(terminatedWithin(scheme.data(), partSize));
    FUZZ_CHECK(terminatedWithin(host.data(), partSize));
    FUZZ_CHECK(terminatedWithin(path.data(), partSize));
    FUZZ_CHECK(ok == (url.size() < partSize));
    Parts expected = ok ? modelSplit(url) : Parts{"", "", "/"};
    FUZZ_CHECK(scheme.data() == expected.scheme);
    FUZZ_CHECK(host.data() == expected.host);
    FUZZ_CHECK(path.data() == expected.path);
    FUZZ_CHECK(path.data()[0] == '/');
    checkGetPath(path.data(), partSize);
}

// An https URL: "https://" in any letter case; the only targets a redirect from one may name.
bool modelHttps(const std::string& url) {
    std::string scheme = url.substr(0, 8);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return scheme == "https://";
}

void checkRedirect(const std::string& url, const char* urlText) {
    const int refused = TRANSFER_TLS_DOWNGRADE_REFUSED;
    FUZZ_CHECK(CWebSocket::RedirectStatus("https://h/", urlText) == (modelHttps(url) ? TRANSFER_OK : refused));
    FUZZ_CHECK(CWebSocket::RedirectStatus(urlText, "http://h/") == (modelHttps(url) ? refused : TRANSFER_OK));
    FUZZ_CHECK(CWebSocket::RedirectStatus(urlText, urlText) == TRANSFER_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // First byte: the part size of the bounded form; odd values get 44 more, so that 0..299 is covered.
    size_t partSize = data[0] + (data[0] & 1 ? 44 : 0);
    const uint8_t* rest = data + 1;
    size_t restSize = size - 1;

    ExactBuffer urlText = terminatedCopy(rest, restSize);
    std::string url(urlText.data());

    // The fixed form: outputs of kWorkFieldSize bytes each.
    const size_t field = CWebSocket::kWorkFieldSize;
    ExactBuffer scheme(field), host(field), path(field), directory(field);
    CWebSocket::SplitUrl(urlText.data(), scheme.data(), host.data(), path.data());
    FUZZ_CHECK(terminatedWithin(scheme.data(), field) && terminatedWithin(host.data(), field) &&
               terminatedWithin(path.data(), field));
    Parts expected = url.size() < field ? modelSplit(url) : Parts{"", "", "/"};
    FUZZ_CHECK(scheme.data() == expected.scheme && host.data() == expected.host && path.data() == expected.path);
    CWebSocket::GetPath(path.data(), directory.data());
    FUZZ_CHECK(directory.data() == modelDirectory(path.data()));

    // The form exec uses on the record's own fields, each of its own size.
    const size_t pathField = CWebSocket::kPathFieldSize;
    ExactBuffer recordScheme(field), recordHost(field), recordPath(pathField), recordDirectory(pathField);
    bool split = CWebSocket::SplitUrl(urlText.data(), recordScheme.data(), field, recordHost.data(), field,
                                      recordPath.data(), pathField);
    FUZZ_CHECK(terminatedWithin(recordScheme.data(), field) && terminatedWithin(recordHost.data(), field) &&
               terminatedWithin(recordPath.data(), pathField));
    Parts whole = modelSplit(url);
    bool fits = whole.scheme.size() < field && whole.host.size() < field && whole.path.size() < pathField;
    FUZZ_CHECK(split == fits);
    if (!fits) whole = Parts{"", "", "/"};
    FUZZ_CHECK(recordScheme.data() == whole.scheme && recordHost.data() == whole.host &&
               recordPath.data() == whole.path);
    FUZZ_CHECK(CWebSocket::GetPath(recordPath.data(), recordDirectory.data(), pathField));
    FUZZ_CHECK(recordDirectory.data() == modelDirectory(whole.path));

    checkRedirect(url, urlText.data());

    checkSplit(url, urlText.data(), partSize);
    // GetPath alone, on the raw text (no leading '/' needed), bounded and fixed.
    checkGetPath(url, partSize);
    if (url.size() < field) {
        CWebSocket::GetPath(urlText.data(), directory.data());
        FUZZ_CHECK(directory.data() == modelDirectory(url));
    }
    return 0;
}
