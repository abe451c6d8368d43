#pragma once

#include "link/library/Error.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gossway {

// The TXT strings of a DNS answer, in answer order, each record's
// character-strings joined. Every read is bounded by the message: names may
// hold at most 255 bytes and follow at most a few compression pointers, each
// pointing backwards, so a crafted answer cannot loop.
Result<std::vector<std::string>> parseTXTResponse(std::span<const uint8_t> message);

} // namespace gossway
