#pragma once

#include "link/library/Context.h"
#include "link/library/DERPMapFetch.h"
#include "link/library/Keys.h"
#include "link/library/RelayMap.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gossway {

// The link address in memory: the server's keys and where it can be met.
struct ConnInfo {
    NodePublic ServerPublic;
    DiscoPublic ServerDiscoPublic;      // all zero: absent
    gossway::PresharedKey PresharedKey; // all zero: none
    std::vector<DERPRegion> Region;
    int64_t RegionID = 0;               // 0 not given, -1 automatic, else a region number
};

// The address text: "qv" + URL-safe base64 (no padding) of the CBOR record.
using Addr = std::string;

// The CBOR record exactly as an address carries it, before defaults.
struct WireNode {
    std::string n, h, t, v4, v6;
    int64_t i = 0, s = 0, d = 0;
    bool x = false;
};

struct WireRegion {
    int64_t i = 0;
    std::string c, m;
    std::vector<std::optional<WireNode>> N; // none: a null entry
};

struct WireConnInfo {
    NodePublic p;
    std::optional<DiscoPublic> k;
    std::optional<gossway::PresharedKey> q;
    std::vector<std::optional<WireRegion>> r; // none: a null entry
    int64_t i = 0;
};

// Longest address text the parsers look at; a resolved address is far shorter.
inline constexpr size_t maxAddrLength = 16 * 1024;

Addr addrOf(const ConnInfo &info);
Result<WireConnInfo> parseWire(std::string_view text);
Result<ConnInfo> ParseAddr(std::string_view text);

// Embeds the relay regions the address names (fetching the relay map when
// needed) or picks the nearest region for an automatic address.
Result<> Expand(ConnInfo &info, const Context &ctx, const std::vector<FetchOption> &options = {});
// A short address made self-contained: one region of at most two relay nodes.
Result<Addr> Resolve(const Addr &addr, const Context &ctx, const std::vector<FetchOption> &options = {});

// The overlay address of an end: fd7a:115c:a1e0::/48 + the key's first 10 bytes.
std::array<uint8_t, 16> linkIP(const NodePublic &key);
std::string linkIPText(const NodePublic &key);

// The prefix holding exactly one address ("a.b.c.d/32", "x::y/128"); empty for an invalid address.
std::string pfxOf(std::string_view address);

// The key-file form of a ConnInfo (Region and RegionID left out when empty).
nlohmann::ordered_json toJson(const ConnInfo &info);
Result<ConnInfo> connInfoFromJson(const nlohmann::json &value);

// The decoded wire record as gossway_parse_addr shows it.
nlohmann::ordered_json toJson(const WireConnInfo &wire);

std::string base64UrlEncode(std::span<const uint8_t> bytes);

} // namespace gossway
