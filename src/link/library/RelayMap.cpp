#include "link/library/RelayMap.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <functional>
#include <system_error>
#include <unordered_map>

namespace gossway {

namespace {

using json = nlohmann::json;

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The ordinary JSON-to-record rules: a null leaves the field as it is, a value
// of the wrong type fails the whole document.
bool readString(const json &v, std::string &out)
{
    if (v.is_null())
        return true;
    if (!v.is_string())
        return false;
    out = v.get<std::string>();
    return true;
}

bool readInt(const json &v, int64_t &out)
{
    if (v.is_null())
        return true;
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            return false;
        out = static_cast<int64_t>(v.get<uint64_t>());
        return true;
    }
    if (!v.is_number_integer())
        return false;
    out = v.get<int64_t>();
    return true;
}

bool readBool(const json &v, bool &out)
{
    if (v.is_null())
        return true;
    if (!v.is_boolean())
        return false;
    out = v.get<bool>();
    return true;
}

bool readDouble(const json &v, double &out)
{
    if (v.is_null())
        return true;
    if (!v.is_number())
        return false;
    out = v.get<double>();
    return true;
}

using Field = std::function<bool(const json &)>;

bool readObject(const json &v, const std::unordered_map<std::string, Field> &fields)
{
    if (v.is_null())
        return true;
    if (!v.is_object())
        return false;
    for (const auto &[key, value] : v.items()) {
        const auto it = fields.find(lower(key));
        if (it != fields.end() && !it->second(value))
            return false;
    }
    return true;
}

// A region number written in decimal, with an optional minus sign; a number
// outside the 64-bit range is no region number.
bool parseDecimalKey(const std::string &key, int64_t &out)
{
    const char *first = key.data();
    const char *last = first + key.size();
    // from_chars takes a minus sign but no plus and no blanks, as wanted;
    // a lone "-" or an empty key is no number.
    int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value, 10);
    if (error != std::errc() || end != last)
        return false;
    out = value;
    return true;
}

bool nodeFromJson(const json &v, DERPNode &n)
{
    return readObject(v, {
        {"name", [&](const json &x) { return readString(x, n.Name); }},
        {"regionid", [&](const json &x) { return readInt(x, n.RegionID); }},
        {"hostname", [&](const json &x) { return readString(x, n.HostName); }},
        {"certname", [&](const json &x) { return readString(x, n.CertName); }},
        {"ipv4", [&](const json &x) { return readString(x, n.IPv4); }},
        {"ipv6", [&](const json &x) { return readString(x, n.IPv6); }},
        {"stunport", [&](const json &x) { return readInt(x, n.STUNPort); }},
        {"stunonly", [&](const json &x) { return readBool(x, n.STUNOnly); }},
        {"derpport", [&](const json &x) { return readInt(x, n.DERPPort); }},
        {"insecurefortests", [&](const json &x) { return readBool(x, n.InsecureForTests); }},
        {"stuntestip", [&](const json &x) { return readString(x, n.STUNTestIP); }},
        {"canport80", [&](const json &x) { return readBool(x, n.CanPort80); }},
    });
}

bool isLoopbackAddress(const std::string &host)
{
    if (host == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

} // namespace

bool regionFromJson(const json &v, DERPRegion &r)
{
    return readObject(v, {
        {"regionid", [&](const json &x) { return readInt(x, r.RegionID); }},
        {"regioncode", [&](const json &x) { return readString(x, r.RegionCode); }},
        {"regionname", [&](const json &x) { return readString(x, r.RegionName); }},
        {"latitude", [&](const json &x) { return readDouble(x, r.Latitude); }},
        {"longitude", [&](const json &x) { return readDouble(x, r.Longitude); }},
        {"avoid", [&](const json &x) { return readBool(x, r.Avoid); }},
        {"nomeasurenohome", [&](const json &x) { return readBool(x, r.NoMeasureNoHome); }},
        {"nodes", [&](const json &x) {
             if (x.is_null()) {
                 r.Nodes.clear();
                 return true;
             }
             if (!x.is_array())
                 return false;
             r.Nodes.clear();
             for (const auto &element : x) {
                 if (element.is_null())
                     continue;
                 DERPNode n;
                 if (!nodeFromJson(element, n))
                     return false;
                 n.InsecureForTests = n.InsecureForTests && nodeIsLoopback(n);
                 r.Nodes.push_back(std::move(n));
             }
             return true;
         }},
    });
}

std::optional<DERPMap> decodeDERPMap(std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return std::nullopt;
    const json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (doc.is_discarded())
        return std::nullopt;
    DERPMap map;
    const bool ok = readObject(doc, {
        {"regions", [&](const json &x) {
             if (x.is_null())
                 return true;
             if (!x.is_object())
                 return false;
             for (const auto &[key, value] : x.items()) {
                 int64_t id = 0;
                 if (!parseDecimalKey(key, id))
                     return false;
                 DERPRegion region;
                 if (!value.is_null() && !regionFromJson(value, region))
                     return false;
                 map.Regions[id] = std::move(region);
             }
             return true;
         }},
        {"homeparams", [&](const json &x) {
             if (x.is_null())
                 return true;
             DERPHomeParams params;
             const bool good = readObject(x, {
                 {"regionscore", [&](const json &s) {
                      if (s.is_null())
                          return true;
                      if (!s.is_object())
                          return false;
                      for (const auto &[key, value] : s.items()) {
                          int64_t id = 0;
                          double score = 0;
                          if (!parseDecimalKey(key, id) || !readDouble(value, score))
                              return false;
                          params.RegionScore[id] = score;
                      }
                      return true;
                  }},
             });
             map.HomeParams = std::move(params);
             return good;
         }},
        {"omitdefaultregions", [&](const json &x) { return readBool(x, map.omitDefaultRegions); }},
    });
    if (!ok || !doc.is_object())
        return std::nullopt;
    // A fetched map never switches TLS verification off, not even for a relay
    // on this machine: only a link address or key file given locally can.
    for (auto &[id, region] : map.Regions)
        for (auto &node : region.Nodes)
            node.InsecureForTests = false;
    return map;
}

nlohmann::ordered_json toJson(const DERPNode &n)
{
    nlohmann::ordered_json j;
    j["Name"] = n.Name;
    j["RegionID"] = n.RegionID;
    j["HostName"] = n.HostName;
    if (!n.CertName.empty())
        j["CertName"] = n.CertName;
    if (!n.IPv4.empty())
        j["IPv4"] = n.IPv4;
    if (!n.IPv6.empty())
        j["IPv6"] = n.IPv6;
    if (n.STUNPort != 0)
        j["STUNPort"] = n.STUNPort;
    if (n.STUNOnly)
        j["STUNOnly"] = true;
    if (n.DERPPort != 0)
        j["DERPPort"] = n.DERPPort;
    if (n.InsecureForTests)
        j["InsecureForTests"] = true;
    if (!n.STUNTestIP.empty())
        j["STUNTestIP"] = n.STUNTestIP;
    if (n.CanPort80)
        j["CanPort80"] = true;
    return j;
}

nlohmann::ordered_json toJson(const DERPRegion &r)
{
    nlohmann::ordered_json j;
    j["RegionID"] = r.RegionID;
    j["RegionCode"] = r.RegionCode;
    j["RegionName"] = r.RegionName;
    if (r.Latitude != 0)
        j["Latitude"] = r.Latitude;
    if (r.Longitude != 0)
        j["Longitude"] = r.Longitude;
    if (r.Avoid)
        j["Avoid"] = true;
    if (r.NoMeasureNoHome)
        j["NoMeasureNoHome"] = true;
    j["Nodes"] = nlohmann::ordered_json::array();
    for (const auto &n : r.Nodes)
        j["Nodes"].push_back(toJson(n));
    return j;
}

nlohmann::ordered_json toJson(const DERPMap &m)
{
    nlohmann::ordered_json j;
    if (m.HomeParams) {
        nlohmann::ordered_json scores = nlohmann::ordered_json::object();
        for (const auto &[id, score] : m.HomeParams->RegionScore)
            scores[std::to_string(id)] = score;
        j["HomeParams"] = {{"RegionScore", scores}};
    }
    nlohmann::ordered_json regions = nlohmann::ordered_json::object();
    for (const auto &[id, region] : m.Regions)
        regions[std::to_string(id)] = toJson(region);
    j["Regions"] = regions;
    if (m.omitDefaultRegions)
        j["omitDefaultRegions"] = true;
    return j;
}

bool nodeIsLoopback(const DERPNode &node)
{
    bool any = false;
    for (const std::string *host : {&node.HostName, &node.IPv4, &node.IPv6}) {
        if (host->empty())
            continue;
        if (!isLoopbackAddress(*host))
            return false;
        any = true;
    }
    return any;
}

} // namespace gossway
