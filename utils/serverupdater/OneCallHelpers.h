// The one-call helpers: a transfer into a file or into memory, one field of a downloaded text, and
// small text files read, tested and written, each in a single call on the calling thread. They wrap
// the HTTP client (CWebSocket) and the C library's files, keep no state of their own, and print at
// most one console line; nothing of the update procedure is here.
#pragma once

// One GET of `url` into the file `outputPath`; prints one console line on failure. A URL or path
// longer than the transfer record holds is refused as too long.
bool saveFile(const char* url, const char* outputPath);

// The text getFile returns after a failed transfer; a constant, never released.
extern const char kFailedTransferText[];

// The body of a GET (postData empty) or form POST, kept in memory: a heap array of char that the
// caller releases with delete[]; null when the server sent nothing at all. After a failed transfer,
// one console line and the constant "0;0". A URL or form data that does not fit is refused the same
// way.
char* getFile(const char* url, const char* postData);
char* getFile(const char* url);
// True when the file can be opened for reading.
bool FileExists(const char* path);
// Text of line `lineNumber` (from 1) of the file from its third character on, newline included, as
// a malloc'd string for free(). A line number past the end gives the last line; a missing file gives
// 19 '0' characters; no line read at all (empty file, line number below 1) or a line shorter than
// two characters gives the empty string.
char* readLocal(const char* path, int lineNumber);
// Field `fieldNumber` (from 1) of `text` cut at any of `delimiters` with strtok (runs count as one);
// the text is changed in place. A constant empty string when there is no such field.
char* split(char* text, const char* delimiters, int fieldNumber);
// Field `fieldNumber` of the body at `url` cut at '/'; the body is never released. A failed download
// gives "0;0" as field 1; a download without a body gives the empty string.
char* readExtern(const char* url, int fieldNumber);
// Writes `text` unchanged into the file (created or emptied); false when it cannot be opened.
bool writeLocal(const char* path, const char* text);
