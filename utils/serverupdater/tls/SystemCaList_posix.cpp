// The system's side of the https client's trust on Linux and other POSIX systems (built with
// ZUB_TLS only; the build chooses this file or SystemCaList_win32.cpp): the system's certificate
// bundle or directory read into a list, its certificates parsed only when a chain names them. The system is never asked
// about a chain: the list holds its authorities. May not speak TLS.
#include "TlsCaList.h"

#include "PlatformFiles.h"
#include "TransferStatus.h"
#include "tier0/tier0.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// A bundle is some hundred KiB; anything far larger is not one.
const long kMaxCaFileBytes = 16L << 20;
const long kMaxCaDirFileBytes = 1L << 20;
const std::size_t kMaxCaDirFiles = 4096;

enum CaFileResult { CA_FILE_READ, CA_FILE_MISSING, CA_FILE_UNREADABLE, CA_FILE_EMPTY, CA_FILE_TOO_LARGE };

// The whole file, with room for a terminator, when it is no larger than maxBytes.
CaFileResult readSmallFile(const char* path, long maxBytes, std::unique_ptr<char[]>& data, std::size_t& length) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return errno == ENOENT || errno == ENOTDIR ? CA_FILE_MISSING : CA_FILE_UNREADABLE;
    CaFileResult result = CA_FILE_UNREADABLE;
    long size = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
    if (size == 0) {
        result = CA_FILE_EMPTY;
    } else if (size > maxBytes) {
        result = CA_FILE_TOO_LARGE;
    } else if (size > 0 && std::fseek(file, 0, SEEK_SET) == 0) {
        data.reset(new (std::nothrow) char[static_cast<std::size_t>(size) + 1]);
        if (data != nullptr &&
            std::fread(data.get(), 1, static_cast<std::size_t>(size), file) == static_cast<std::size_t>(size))
            result = CA_FILE_READ;
    }
    std::fclose(file);
    if (result != CA_FILE_READ) return result;
    length = static_cast<std::size_t>(size);
    data[length] = '\0';
    return CA_FILE_READ;
}

// Whether the file gave a certificate; *result says why not.
bool addFile(TlsCaList& list, const char* path, long maxBytes, CaFileResult* result = nullptr) {
    std::unique_ptr<char[]> data;
    std::size_t length = 0;
    CaFileResult read = readSmallFile(path, maxBytes, data, length);
    if (result != nullptr) *result = read;
    if (read != CA_FILE_READ) return false;
    std::size_t before = list.count;
    tlsIndexCertificates(list, std::move(data), length);
    return list.count > before;
}

struct DirectoryNames {
    std::vector<std::string> names;
};

void collectName(const char* name, void* context) {
    DirectoryNames* names = static_cast<DirectoryNames*>(context);
    if (names->names.size() < kMaxCaDirFiles) names->names.push_back(name);
}

void addDirectory(TlsCaList& list, const char* directory) {
    DirectoryNames names;
    if (!platformListDirectory(directory, "", collectName, &names)) return;
    for (const std::string& name : names.names) {
        std::string path = std::string(directory) + "/" + name;
        addFile(list, path.c_str(), kMaxCaDirFileBytes);
    }
}

// The operator's file that gave no authority, in one line. The system's are read in its place, as
// OpenSSL still reads its directory then: an update server with a public CA stays reachable, and what
// is installed is checked by its signature either way.
void reportUnusableCaFile(const char* path, CaFileResult result) {
    const char* what = "no certificate in it";
    if (result == CA_FILE_MISSING) what = "no such file";
    if (result == CA_FILE_UNREADABLE) what = "cannot be read";
    if (result == CA_FILE_EMPTY) what = "empty";
    if (result == CA_FILE_TOO_LARGE) what = "larger than 16 MiB";
    Msg("[ZUB Updater] SSL_CERT_FILE %.1024s: %s; the system's certificate authorities are used instead\n", path, what);
}

}  // namespace

// The first bundle that gives a certificate wins; only without one are the directory's files read.
void tlsAddSystemCertificates(TlsCaList& list) {
    const char* fromEnvironment = std::getenv("SSL_CERT_FILE");
    if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
        CaFileResult result = CA_FILE_READ;
        if (addFile(list, fromEnvironment, kMaxCaFileBytes, &result)) return;
        reportUnusableCaFile(fromEnvironment, result);
    }
    static const char* const kBundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                           "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem"};
    for (const char* bundle : kBundles)
        if (addFile(list, bundle, kMaxCaFileBytes)) return;
    const char* directories = std::getenv("SSL_CERT_DIR");
    if (directories == nullptr || directories[0] == '\0') directories = "/etc/ssl/certs";
    // A list of directories separated by ':', as OpenSSL reads it.
    std::string all(directories);
    for (std::size_t start = 0; start <= all.size();) {
        std::size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        if (end > start) addDirectory(list, all.substr(start, end - start).c_str());
        start = end + 1;
    }
}

// Linux lists hold their authorities: the system is never asked.
int tlsSystemChainStatus(const mbedtls_x509_crt*, const char*, long long) { return TRANSFER_TLS_UNKNOWN_CA; }
