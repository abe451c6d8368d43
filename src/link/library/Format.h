#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gossway {

// A double-quoted string with Go-style escapes, as the library's messages
// quote user text (so control bytes never reach a log line raw).
std::string quote(std::string_view text);

// A byte shown as a single-quoted character literal ('_', '\n', '\x00').
std::string quoteChar(unsigned char c);

std::string hexLower(const uint8_t *bytes, size_t size);

// White space trimmed at both ends (ASCII white space, as the library's inputs are).
std::string_view trimSpace(std::string_view text);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF).
bool validUtf8(std::string_view s);

// Whether a well-formed UTF-8 sequence starts at byte `i`; its length in `len`.
bool validUtf8At(std::string_view s, size_t i, size_t &len);

} // namespace gossway
