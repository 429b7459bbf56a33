// The receive loop of exec (CWebSocket::readResponse) fed arbitrary byte streams through an injected
// reader, in memory mode and in file mode, with and without a body cap, cookies and redirects.
//
// Input: six setting bytes, then the stream.
//   [0] flags: 1 file mode, 2 keepBody, 4 followRedirects, 8 useCookies, 16 https, 32 output on /dev/full
//   [1..2] maxBodySize (0: unlimited)   [3] how the stream is cut into reads (0: full 1500-byte reads)
//   [4] filler: that many 512-byte blocks of 'x' after the stream   [5] end: 0 close, 1 time-out, 2 failure
// The outcome, the results and the body are compared with a model that reads the same pieces and
// knows the end of the head from the whole stream at once (the loop searches it piece by piece).
#include "CWebSocket.h"
#include "fuzz_check.h"

#include <unistd.h>

namespace {

std::FILE* g_file = nullptr;
const char kUrl[] = "http://updates.zub.test/dir/file.so";

struct Stream {
    std::vector<std::string> pieces;
    int end;  // what the reader gives after the last piece
    size_t next = 0;
};

int playStream(void* context, char* buffer, int capacity, int waitMs) {
    Stream* stream = static_cast<Stream*>(context);
    FUZZ_CHECK(capacity >= CWebSocket::kChunkSize && capacity <= CWebSocket::kLargestReceive && waitMs >= 1);
    if (stream->next == stream->pieces.size()) return stream->end;
    const std::string& piece = stream->pieces[stream->next++];
    std::memcpy(buffer, piece.data(), piece.size());
    return static_cast<int>(piece.size());
}

bool hasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

struct Expected {
    ResponseEnd end;
    int status;         // transferStatus when failed
    size_t headLength;  // 0 without a head
    HeaderInfo info;
    std::string body;
    bool bodyWritten;  // file mode wrote some body bytes before the outcome
};

void setRecord(CWebSocket& ws, uint8_t flags) {
    std::memcpy(ws.url, kUrl, sizeof kUrl);
    std::memcpy(ws.host, "updates.zub.test", 17);
    std::memcpy(ws.directory, "/dir/", 6);
    ws.keepBody = flags & 2;
    ws.followRedirects = flags & 4;
    ws.useCookies = flags & 8;
}

// The loop's rules over whole pieces. The end of the head is the first CR LF CR LF of the whole
// stream (none at all when the stream begins with one); it is known once the piece that completes it
// has arrived.
Expected model(const Stream& stream, const std::string& bytes, uint8_t flags, long long maxBody, bool fileMode) {
    Expected e{RESPONSE_DONE, TRANSFER_OK, 0, HeaderInfo(), "", false};
    std::memset(&e.info, 0, sizeof e.info);
    bool https = flags & 16;
    size_t headEnd = bytes.find("\r\n\r\n");
    bool headPossible = headEnd != std::string::npos && headEnd > 0;
    size_t received = 0;
    bool headFound = false;
    auto fail = [&](int status) {
        e.end = RESPONSE_FAILED;
        e.status = status;
        return e;
    };
    for (const std::string& piece : stream.pieces) {
        received += piece.size();
        if (!headFound && headPossible && received >= headEnd + 4) {
            if (headEnd + 4 > static_cast<size_t>(CWebSocket::kMaxHeadSize)) return fail(TRANSFER_HEAD_TOO_LARGE);
            // No line of the head, its CR LF included, longer than the line cap.
            for (size_t start = 0, end; (end = bytes.find("\r\n", start)) < headEnd + 4; start = end + 2)
                if (end + 2 - start > CWebSocket::kMaxHeadLineSize) return fail(TRANSFER_HEAD_TOO_LARGE);
            CWebSocket parser;
            setRecord(parser, flags);
            parser.useCookies = false;
            std::string head = bytes.substr(0, headEnd + 4);
            e.info = parser.parse_headers(head.c_str(), https);
            e.headLength = headEnd + 4;
            if (parser.followRedirects && e.info.locationTooLong) return fail(TRANSFER_TOO_LONG);
            if (parser.followRedirects && e.info.location[0] != '\0') {
                e.end = RESPONSE_REDIRECT;
                return e;
            }
            headFound = true;
            if (maxBody > 0 && e.info.contentLength > maxBody) return fail(TRANSFER_BODY_TOO_LARGE);
        }
        long long held = static_cast<long long>(received - (headFound ? e.headLength : 0));
        if (headFound) {
            if (maxBody > 0 && held > maxBody) return fail(TRANSFER_BODY_TOO_LARGE);
            e.bodyWritten = e.bodyWritten || (fileMode && held > 0);
        } else if (headEnd != 0 && held >= CWebSocket::kMaxHeadSize) {
            // No end of the head within the cap (a stream beginning with CR LF CR LF has no head).
            return fail(maxBody > 0 && CWebSocket::kMaxHeadSize > maxBody ? TRANSFER_BODY_TOO_LARGE
                                                                          : TRANSFER_HEAD_TOO_LARGE);
        } else if (maxBody > 0 && held - CWebSocket::kHeadAllowance > maxBody) {
            return fail(TRANSFER_BODY_TOO_LARGE);
        }
    }
    if (stream.end != 0) return fail(TRANSFER_RECEIVE_FAILED);
    e.body = bytes.substr(headFound ? e.headLength : 0);
    if (!headFound) {
        if (maxBody > 0 && static_cast<long long>(e.body.size()) > maxBody) return fail(TRANSFER_BODY_TOO_LARGE);
        e.bodyWritten = fileMode && !e.body.empty();
    }
    if (headFound && e.info.contentLength > 0 && !hasNoBody(e.info.statusCode) &&
        static_cast<long long>(e.body.size()) < e.info.contentLength)
        return fail(TRANSFER_TRUNCATED);
    return e;
}

std::string fileContent(std::FILE* file) {
    std::fflush(file);
    std::fseek(file, 0, SEEK_SET);
    std::string content;
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) content.append(block, got);
    return content;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = std::tmpfile();
    FUZZ_CHECK(g_file != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    uint8_t flags = data[0];
    long long maxBody = data[1] | (data[2] << 8);
    unsigned cut = data[3];
    size_t filler = data[4] * 512u;
    int endKind = data[5] % 3;

    std::string bytes(reinterpret_cast<const char*>(data + 6), size - 6);
    Stream stream;
    stream.end = endKind == 0 ? 0 : endKind == 1 ? READ_TIMED_OUT : READ_FAILED;
    unsigned state = cut * 2654435761u + 1;
    for (size_t at = 0; at < bytes.size();) {
        state = state * 1103515245u + 12345u;
        size_t piece = cut == 0 ? CWebSocket::kChunkSize : 1 + (state >> 16) % (cut * 6u);
        if (piece > static_cast<size_t>(CWebSocket::kChunkSize)) piece = CWebSocket::kChunkSize;
        stream.pieces.push_back(bytes.substr(at, piece));
        at += stream.pieces.back().size();
    }
    // The filler (an endless body, a head that never ends) comes in whole reads.
    for (size_t left = filler; left > 0;) {
        size_t piece = left < static_cast<size_t>(CWebSocket::kChunkSize) ? left : CWebSocket::kChunkSize;
        stream.pieces.push_back(std::string(piece, 'x'));
        left -= piece;
    }
    bytes.append(filler, 'x');

    bool fileMode = flags & 1;
    // A fresh stream on /dev/full each time, so that no buffered bytes carry over to the next input.
    std::FILE* full = fileMode && (flags & 32) ? std::fopen("/dev/full", "wb") : nullptr;
    bool toFull = full != nullptr;
    std::FILE* output = nullptr;
    if (fileMode) {
        output = toFull ? full : g_file;
        std::fseek(output, 0, SEEK_SET);
        if (!toFull) FUZZ_CHECK(ftruncate(fileno(output), 0) == 0);
    }

    CWebSocket* ws = new CWebSocket();
    setRecord(*ws, flags);
    ws->maxBodySize = maxBody;
    ws->statusCode = -7;
    ws->bodyLength = -7;
    HeaderInfo head;
    std::memset(&head, 0x7F, sizeof head);
    ResponseEnd end = ws->readResponse(playStream, &stream, output, flags & 16, 0, &head);
    Expected expected = model(stream, bytes, flags, maxBody, fileMode);

    if (toFull && end == RESPONSE_FAILED && ws->transferStatus == TRANSFER_WRITE_FAILED) {
        // A full disk may cut any write that reached the stream's buffer.
        FUZZ_CHECK(expected.end == RESPONSE_DONE || expected.bodyWritten ||
                   expected.status == TRANSFER_BODY_TOO_LARGE || expected.status == TRANSFER_TRUNCATED ||
                   expected.status == TRANSFER_RECEIVE_FAILED);
    } else {
        FUZZ_CHECK(end == expected.end);
        if (end == RESPONSE_FAILED)
            FUZZ_CHECK(ws->transferStatus == expected.status);
        else
            FUZZ_CHECK(ws->transferStatus == TRANSFER_OK);
    }
    // The parsed head goes out as soon as it is known, whatever follows.
    if (expected.headLength > 0 || end == RESPONSE_DONE) {
        FUZZ_CHECK(head.statusCode == expected.info.statusCode);
        FUZZ_CHECK(head.contentLength == expected.info.contentLength);
        FUZZ_CHECK(head.locationTooLong == expected.info.locationTooLong);
        FUZZ_CHECK(std::memcmp(head.location, expected.info.location, sizeof head.location) == 0);
    }
    if (end == RESPONSE_REDIRECT) {
        FUZZ_CHECK(ws->followRedirects && head.location[0] != '\0' && !head.locationTooLong);
        FUZZ_CHECK(ws->body == nullptr);
    }
    if (end == RESPONSE_DONE) {
        FUZZ_CHECK(ws->statusCode == (expected.headLength > 0 ? expected.info.statusCode : 0));
        FUZZ_CHECK(std::strcmp(ws->finalUrl, kUrl) == 0);
        FUZZ_CHECK(maxBody == 0 || static_cast<long long>(expected.body.size()) <= maxBody);
        if (fileMode) {
            FUZZ_CHECK(ws->bodyLength == 0 && ws->body == nullptr);
            if (!toFull) FUZZ_CHECK(fileContent(output) == expected.body);
        } else {
            FUZZ_CHECK(ws->bodyLength == static_cast<int>(expected.body.size()));
            if (!ws->keepBody || bytes.empty()) {
                FUZZ_CHECK(ws->body == nullptr);
            } else {
                FUZZ_CHECK(ws->body != nullptr);
                FUZZ_CHECK(std::memcmp(ws->body, expected.body.data(), expected.body.size()) == 0);
                FUZZ_CHECK(ws->body[expected.body.size()] == '\0');
            }
        }
    } else {
        FUZZ_CHECK(ws->body == nullptr);
    }
    if (full) std::fclose(full);
    ws->cleanup();
    delete ws;
    return 0;
}
