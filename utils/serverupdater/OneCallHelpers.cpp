// The one-call helpers (OneCallHelpers.h): each builds one transfer record or opens one file, and
// turns the outcome into a value and at most one console line. Nothing here knows the update.
#include "OneCallHelpers.h"

#include <cstdio>
#include <cstring>

#include "CWebSocket.h"
#include "Download.h"  // printTransferFailure
#include "PlatformFiles.h"
#include "helpers.h"

bool saveFile(const char* url, const char* outputPath) {
    CWebSocket record;
    if (!copyField(record.url, sizeof record.url, url) ||
        !copyField(record.outputPath, sizeof record.outputPath, outputPath)) {
        printTransferFailure(TRANSFER_TOO_LONG, outputPath);
        return false;
    }
    record.exec();
    printTransferFailure(record.transferStatus, record.outputPath);
    return record.transferStatus == TRANSFER_OK;
}

const char kFailedTransferText[] = "0;0";

namespace {
char* emptyText() { return const_cast<char*>(""); }
}  // namespace

char* getFile(const char* url, const char* postData) {
    CWebSocket record;
    if (!copyField(record.url, sizeof record.url, url) ||
        !copyField(record.postData, sizeof record.postData, postData ? postData : "")) {
        printTransferFailure(TRANSFER_TOO_LONG, nullptr);
        return const_cast<char*>(kFailedTransferText);
    }
    char* body = record.exec();
    if (record.transferStatus == TRANSFER_OK) return body;  // the caller owns it from here
    printTransferFailure(record.transferStatus, nullptr);
    record.cleanup();
    return const_cast<char*>(kFailedTransferText);
}

char* getFile(const char* url) { return getFile(url, ""); }

bool FileExists(const char* path) {
    std::FILE* file = path ? platformOpenFile(path, "rb") : nullptr;
    if (!file) return false;
    std::fclose(file);
    return true;
}

char* readLocal(const char* path, int lineNumber) {
    char line[1000];
    line[0] = '\0';
    std::FILE* file = path ? platformOpenFile(path, "rb") : nullptr;
    if (file) {
        // Past the end the buffer keeps the last line read, so there is no need to go on reading.
        for (int i = 0; i < lineNumber && std::fgets(line, sizeof line, file); ++i) {}
        std::fclose(file);
    } else {
        std::memset(line, '0', 21);
        line[21] = '\0';
    }
    if (std::strlen(line) < 2) return substr("", 0);
    return substr(line, 2);
}

char* split(char* text, const char* delimiters, int fieldNumber) {
    if (!text || !delimiters || fieldNumber < 1) return emptyText();
    char* field = std::strtok(text, delimiters);
    for (int i = 1; field && i < fieldNumber; ++i) field = std::strtok(nullptr, delimiters);
    return field ? field : emptyText();
}

char* readExtern(const char* url, int fieldNumber) {
    char* body = getFile(url);
    if (!body) return emptyText();
    return split(body, "/", fieldNumber);
}

bool writeLocal(const char* path, const char* text) {
    std::FILE* file = path ? platformOpenFile(path, "w") : nullptr;
    if (!file) return false;
    if (text) std::fputs(text, file);
    std::fclose(file);
    return true;
}
