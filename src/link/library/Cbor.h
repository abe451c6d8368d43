#pragma once

#include "link/library/Error.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace gossway::cbor {

// One decoded CBOR data item. Tags are dropped (their content stays).
struct Item {
    enum class Type { Unsigned, Negative, Bytes, Text, Array, Map, Bool, Null, Undefined, Simple, Float };
    Type type = Type::Null;
    uint64_t value = 0;  // Unsigned: the number; Negative: -1 - number; Simple: its value
    bool boolean = false;
    double number = 0;
    std::string bytes;   // Bytes and Text
    std::vector<Item> items;
    std::vector<Item> keys;   // Map: keys[i] belongs to values[i]
    std::vector<Item> values;

    const char *typeName() const;
};

// Limits that keep a hostile input from costing more than its own size.
inline constexpr int maxDepth = 16;

// Decodes exactly one item; bytes after it, truncation, bad UTF-8 in text,
// nesting past maxDepth and declared lengths beyond the input fail.
Result<Item> decode(std::span<const uint8_t> bytes);

// Shortest-form writer for the address record.
class Writer {
public:
    void unsignedInt(uint64_t v) { head(0, v); }
    void signedInt(int64_t v);
    void byteString(std::span<const uint8_t> b);
    void textString(std::string_view s);
    void arrayHeader(uint64_t count) { head(4, count); }
    void mapHeader(uint64_t count) { head(5, count); }
    void boolean(bool v) { out.push_back(v ? 0xF5 : 0xF4); }

    std::vector<uint8_t> out;

private:
    void head(uint8_t major, uint64_t v);
};

} // namespace gossway::cbor
