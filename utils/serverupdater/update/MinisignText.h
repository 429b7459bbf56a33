// What the verifier's two units share: the parsing unit (MinisignText.cpp, pure text) gives the
// checking unit (ModuleVerifier.cpp) the key lookup and the end of a signature file's four lines.
// Internal to the verifier; everyone else includes ModuleVerifier.h.
#pragma once

#include "ModuleVerifier.h"

#include <cstddef>

namespace minisign_text {

// The key with this id among keys[0..keyCount), or null.
const MinisignPublicKey* findKey(const unsigned char keyId[MINISIGN_KEY_ID_BYTES], const MinisignPublicKey* keys,
                                 size_t keyCount);

// How much of text the four lines of a signature file take, their line ends included and the
// empty lines after them left out; all of length when text is not four such lines.
size_t signatureLinesLength(const char* text, size_t length);

}  // namespace minisign_text
