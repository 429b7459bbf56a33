// The receive loop of the HTTP client: one response read through a ResponseReader, its head found
// and handed to ResponseHead.cpp, its body held in memory or written in batches to the output file,
// shown to the body observer, and held to the caps (head, body, time). Opens no socket and no file:
// the reader and the output come from the caller (Transfer.cpp, or a test).
#include "HttpInternal.h"

#include "SocketWait.h"

#include <algorithm>
#include <memory>
#include <new>

using namespace httptext;

namespace {

// One heap array of char holding the accumulated bytes, always with one spare byte behind
// them for the terminator; grows geometrically so that a large body costs linear time.
class ByteBuffer {
public:
    ByteBuffer() : data_(nullptr), length_(0), capacity_(0) {}
    ~ByteBuffer() { delete[] data_; }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    char* data() const { return data_; }
    size_t length() const { return length_; }

    // Room for count more bytes (and the spare byte) behind the held ones, or null when the heap
    // fails or the length would leave the int range; the bytes count once commit is called.
    char* spare(size_t count) {
        // The length must stay an int (bodyLength) and leave the spare byte.
        if (count > static_cast<size_t>(INT_MAX) - 1 - length_) return nullptr;
        size_t needed = length_ + count + 1;
        if (needed > capacity_) {
            size_t grown = capacity_ < static_cast<size_t>(INT_MAX) / 2 ? capacity_ * 2 : static_cast<size_t>(INT_MAX);
            if (grown < needed) grown = needed;
            if (!resize(grown)) return nullptr;
        }
        return data_ + length_;
    }
    void commit(size_t count) { length_ += count; }

    // Bytes that fit behind the held ones without growing (the spare byte left).
    size_t room() const { return capacity_ > length_ ? capacity_ - length_ - 1 : 0; }

    // Room for count bytes in all, made at once when the heap allows, so that bytes of a known
    // length are neither copied nor regrown while they arrive; a failure changes nothing.
    void reserve(size_t count) {
        if (count < static_cast<size_t>(INT_MAX) && count + 1 > capacity_) resize(count + 1);
    }

    void dropFront(size_t count) {
        std::memmove(data_, data_ + count, length_ - count);
        length_ -= count;
    }

    void forget() { length_ = 0; }

    // Hands the array over, terminated after the last byte.
    char* release() {
        char* result = data_;
        result[length_] = '\0';
        data_ = nullptr;
        length_ = capacity_ = 0;
        return result;
    }

private:
    static const size_t kLargeBlock = 4u << 20;

    bool resize(size_t capacity) {
        char* larger = new (std::nothrow) char[capacity];
        if (larger == nullptr) return false;
        // A large body is filled to its end: a few large pages fault in far faster than many small.
        if (capacity >= kLargeBlock) platformAdviseFilledBlock(larger, capacity);
        if (length_ > 0) std::memcpy(larger, data_, length_);
        delete[] data_;
        data_ = larger;
        capacity_ = capacity;
        return true;
    }

    char* data_;
    size_t length_;
    size_t capacity_;
};

// What the receive loop keeps between two receives.
struct ReceiveState {
    ByteBuffer held;
    HeaderInfo info;
    bool receivedAny = false;
    bool closed = false;  // the server's orderly end
    size_t observed = 0;  // held bytes already shown to bodyObserver
    bool headFound = false;
    bool headImpossible = false;  // the bytes begin with CR LF CR LF: no head will ever be found
    size_t searched = 0;          // bytes already searched for the end of the head
    long long written = 0;        // body bytes already in the output file

    ReceiveState() { std::memset(&info, 0, sizeof info); }
};

// One receive, straight behind the held bytes: no copy, and in file mode no allocation after the first.
// A body held in memory takes what its buffer has room for (up to kLargestReceive): fewer receives,
// each a call into the system (under Wine several), and no memory beyond what is held already.
int receivePiece(ResponseReader reader, void* context, const WaitLimits& limits, ReceiveState& state, bool intoBody) {
    int wait = limits.next();
    if (wait == 0) return TRANSFER_TIME_BUDGET_EXCEEDED;
    size_t largest = CWebSocket::kChunkSize;
    if (intoBody) largest = std::max(largest, std::min(state.held.room(), size_t{CWebSocket::kLargestReceive}));
    const int want = static_cast<int>(largest);
    char* tail = state.held.spare(static_cast<size_t>(want));
    if (tail == nullptr) return TRANSFER_OUT_OF_MEMORY;
    int received = reader(context, tail, want, wait);
    if (received == 0) {
        state.closed = true;
        return TRANSFER_OK;
    }
    if (received < 0 || received > want)
        return limits.failure(received == READ_TIMED_OUT, wait, TRANSFER_RECEIVE_FAILED);
    state.held.commit(static_cast<size_t>(received));
    state.receivedAny = true;
    return TRANSFER_OK;
}

bool writeHeld(ReceiveState& state, std::FILE* output) {
    size_t length = state.held.length();
    if (length > 0 && std::fwrite(state.held.data(), 1, length, output) != length) return false;
    state.written += static_cast<long long>(length);
    state.held.forget();
    state.observed = 0;
    return true;
}

// Body bytes leave in batches, shown to the observer and written together: few large writes,
// and an observer (the update's hashing) that stays in the cache. all: whatever is held.
bool deliverBody(const CWebSocket& ws, ReceiveState& state, std::FILE* output, bool all) {
    if (!all && state.held.length() - state.observed < CWebSocket::kBodyBatchSize) return true;
    if (ws.bodyObserver != nullptr && state.held.length() > state.observed)
        ws.bodyObserver(ws.bodyObserverContext, state.held.data() + state.observed,
                        state.held.length() - state.observed);
    state.observed = state.held.length();
    return output == nullptr || writeHeld(state, output);
}

// Held in one piece from the start: a file's batch, or in memory a body of announced length (up
// to kLargestReservation; beyond, it grows as it arrives).
void reserveBody(ReceiveState& state, std::FILE* output) {
    const HeaderInfo& info = state.info;
    if (output != nullptr)
        state.held.reserve(CWebSocket::kBodyBatchSize + CWebSocket::kChunkSize);
    else if (info.contentLength > 0 && !hasNoBody(info.statusCode))
        state.held.reserve(static_cast<size_t>(info.contentLength < CWebSocket::kLargestReservation
                                                   ? info.contentLength
                                                   : CWebSocket::kLargestReservation) +
                           CWebSocket::kChunkSize);
}

// Looks for the end of the head in what arrived; a found head is parsed and leaves the held bytes.
int takeHead(CWebSocket& ws, ReceiveState& state, std::FILE* output, bool https, HeaderInfo* head) {
    // The head cannot end before the last 3 bytes searched already.
    size_t from = state.searched > 3 ? state.searched - 3 : 0;
    int found = CWebSocket::FindHeadEnd(state.held.data() + from, state.held.length() - from);
    state.searched = state.held.length();
    if (found < 0) return TRANSFER_OK;
    size_t headEnd = from + static_cast<size_t>(found);
    if (headEnd == 0) {
        state.headImpossible = true;
        return TRANSFER_OK;
    }
    // The cap holds to the byte, also for a head whose end came in the piece that passed it.
    if (headEnd + 4 > static_cast<size_t>(CWebSocket::kMaxHeadSize)) return TRANSFER_HEAD_TOO_LARGE;
    int status = readResponseHead(ws, state.held.data(), headEnd + 4, https, &state.info);
    if (status != TRANSFER_OK) return status;
    if (head) *head = state.info;
    if (ws.followRedirects && state.info.locationTooLong) return TRANSFER_TOO_LONG;
    // Followed whatever the status code, not only 3xx: the fuzz model of this loop relies on it.
    if (ws.followRedirects && state.info.location[0] != '\0') return kRedirectFound;
    state.held.dropFront(headEnd + 4);
    state.headFound = true;
    if (state.info.contentLength > 0 && !hasNoBody(state.info.statusCode))
        ws.expectedBodyBytes = state.info.contentLength;
    if (ws.maxBodySize > 0 && state.info.contentLength > ws.maxBodySize) return TRANSFER_BODY_TOO_LARGE;
    reserveBody(state, output);
    return TRANSFER_OK;
}

// The caps on what is held after a receive, and the batches of body that are due.
int checkHeld(const CWebSocket& ws, ReceiveState& state, std::FILE* output) {
    long long held = static_cast<long long>(state.held.length());
    if (state.headFound) {
        if (ws.maxBodySize > 0 && state.written + held > ws.maxBodySize) return TRANSFER_BODY_TOO_LARGE;
        return deliverBody(ws, state, output, false) ? TRANSFER_OK : TRANSFER_WRITE_FAILED;
    }
    // A head longer than the cap is refused whatever maxBodySize says, so that an endless one
    // holds no more than that. Read as a body without a head, the cap's worth of bytes may be too
    // large already: judged on those, so that the outcome does not hang on the size of the receives.
    if (!state.headImpossible && held >= CWebSocket::kMaxHeadSize)
        return ws.maxBodySize > 0 && CWebSocket::kMaxHeadSize > ws.maxBodySize ? TRANSFER_BODY_TOO_LARGE
                                                                               : TRANSFER_HEAD_TOO_LARGE;
    if (ws.maxBodySize > 0 && held - CWebSocket::kHeadAllowance > ws.maxBodySize) return TRANSFER_BODY_TOO_LARGE;
    return TRANSFER_OK;
}

// After the server's close: the last batch, the length check and the results.
int finishResponse(CWebSocket& ws, ReceiveState& state, std::FILE* output, HeaderInfo* head) {
    // Without a head every byte is body.
    if (!state.headFound && ws.maxBodySize > 0 && static_cast<long long>(state.held.length()) > ws.maxBodySize)
        return TRANSFER_BODY_TOO_LARGE;
    if (!deliverBody(ws, state, output, true)) return TRANSFER_WRITE_FAILED;
    const HeaderInfo& info = state.info;
    long long bodyBytes = state.written + static_cast<long long>(state.held.length());
    if (state.headFound && info.contentLength > 0 && !hasNoBody(info.statusCode) && bodyBytes < info.contentLength)
        return TRANSFER_TRUNCATED;

    if (head) *head = info;
    ws.statusCode = info.statusCode;
    ws.bodyLength = static_cast<int>(state.held.length());
    static_assert(sizeof ws.finalUrl == sizeof ws.url, "finalUrl holds every url");
    size_t urlLength = boundedLength(ws.url, sizeof ws.url - 1);
    std::memcpy(ws.finalUrl, ws.url, urlLength);
    ws.finalUrl[urlLength] = '\0';
    if (output == nullptr && ws.keepBody) ws.body = state.receivedAny ? state.held.release() : nullptr;
    return TRANSFER_OK;
}

}  // namespace

ResponseEnd CWebSocket::readResponse(ResponseReader reader, void* context, std::FILE* output, bool https,
                                     long long deadlineMs, HeaderInfo* head) {
    WaitLimits limits(timeout, deadlineMs);
    ReceiveState state;
    int status = TRANSFER_OK;
    while (status == TRANSFER_OK && !state.closed) {
        status = receivePiece(reader, context, limits, state, output == nullptr && state.headFound);
        if (status != TRANSFER_OK || state.closed) break;
        if (!state.headFound && !state.headImpossible) status = takeHead(*this, state, output, https, head);
        if (status == TRANSFER_OK) status = checkHeld(*this, state, output);
    }
    if (status == TRANSFER_OK) status = finishResponse(*this, state, output, head);
    if (status == kRedirectFound) return RESPONSE_REDIRECT;
    if (status == TRANSFER_OK) return RESPONSE_DONE;
    transferStatus = status;
    return RESPONSE_FAILED;
}
