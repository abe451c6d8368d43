#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace gossway {

// One relay server of a region.
struct DERPNode {
    std::string Name;
    int64_t RegionID = 0;
    std::string HostName;
    std::string CertName;
    std::string IPv4;
    std::string IPv6;
    int64_t STUNPort = 0;
    bool STUNOnly = false;
    int64_t DERPPort = 0;
    bool InsecureForTests = false;
    std::string STUNTestIP;
    bool CanPort80 = false;

    bool operator==(const DERPNode &) const = default;
};

struct DERPRegion {
    int64_t RegionID = 0;
    std::string RegionCode;
    std::string RegionName;
    double Latitude = 0;
    double Longitude = 0;
    bool Avoid = false;
    bool NoMeasureNoHome = false;
    std::vector<DERPNode> Nodes;

    bool operator==(const DERPRegion &) const = default;
};

struct DERPHomeParams {
    std::map<int64_t, double> RegionScore;
    bool operator==(const DERPHomeParams &) const = default;
};

// The relay map: every relay region by number.
struct DERPMap {
    std::map<int64_t, DERPRegion> Regions;
    std::optional<DERPHomeParams> HomeParams;
    bool omitDefaultRegions = false;

    bool operator==(const DERPMap &) const = default;
};

// None when the bytes are empty or do not decode as a relay map. Member names
// match without regard to case; unknown members are ignored.
std::optional<DERPMap> decodeDERPMap(std::span<const uint8_t> bytes);

// The relay records in the JSON form writers use (zero members left out).
nlohmann::ordered_json toJson(const DERPNode &node);
nlohmann::ordered_json toJson(const DERPRegion &region);
nlohmann::ordered_json toJson(const DERPMap &map);

// Decoding of one region, as a key file's "Region" list carries it; false on a type mismatch.
bool regionFromJson(const nlohmann::json &value, DERPRegion &out);

// A relay node may skip TLS verification only when it is marked so and every
// address it can be dialled at is on this machine.
bool nodeIsLoopback(const DERPNode &node);

} // namespace gossway
