#include "link/library/ConnInfo.h"

#include "link/library/Cbor.h"
#include "link/library/Format.h"
#include "link/library/LinkSettings.h"
#include "link/library/RegionChoice.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace gossway {

namespace {

using cbor::Item;

const char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

Result<std::vector<uint8_t>> base64UrlDecode(std::string_view text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    size_t groupStart = 0;
    int inGroup = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r')
            continue;
        const int v = base64Value(c);
        if (v < 0)
            return fail("illegal base64 data at input byte " + std::to_string(i));
        if (inGroup == 0)
            groupStart = i;
        inGroup = (inGroup + 1) % 4;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    if (inGroup == 1)
        return fail("illegal base64 data at input byte " + std::to_string(groupStart));
    return out;
}

bool debugAddresses()
{
    static const bool on = [] {
        const char *v = std::getenv("GOSSWAY_DEBUG_ADDR");
        return v && *v && std::string_view(v) != "0" && std::string_view(v) != "false";
    }();
    return on;
}

Unexpected typeError(const Item &item, const char *field, const char *want)
{
    return fail(std::string("cbor: cannot unmarshal ") + item.typeName() + " into field " + field + " of type " + want);
}

Result<> readInt(const Item &item, int64_t &out, const char *field)
{
    switch (item.type) {
    case Item::Type::Null:
    case Item::Type::Undefined:
        return {};
    case Item::Type::Unsigned:
        if (item.value > static_cast<uint64_t>(INT64_MAX))
            return fail(std::string("cbor: integer overflows field ") + field);
        out = static_cast<int64_t>(item.value);
        return {};
    case Item::Type::Negative:
        if (item.value > static_cast<uint64_t>(INT64_MAX))
            return fail(std::string("cbor: integer overflows field ") + field);
        out = -1 - static_cast<int64_t>(item.value);
        return {};
    default:
        return typeError(item, field, "int64");
    }
}

Result<> readText(const Item &item, std::string &out, const char *field)
{
    if (item.type == Item::Type::Null || item.type == Item::Type::Undefined)
        return {};
    if (item.type != Item::Type::Text)
        return typeError(item, field, "string");
    out = item.bytes;
    return {};
}

Result<> readBool(const Item &item, bool &out, const char *field)
{
    if (item.type == Item::Type::Null || item.type == Item::Type::Undefined)
        return {};
    if (item.type != Item::Type::Bool)
        return typeError(item, field, "bool");
    out = item.boolean;
    return {};
}

bool isNull(const Item &item) { return item.type == Item::Type::Null || item.type == Item::Type::Undefined; }

std::span<const uint8_t> bytesOf(const Item &item)
{
    return {reinterpret_cast<const uint8_t *>(item.bytes.data()), item.bytes.size()};
}

template <class Fn>
Result<> forEachField(const Item &map, Fn &&fn)
{
    for (size_t i = 0; i < map.keys.size(); ++i) {
        if (map.keys[i].type != Item::Type::Text)
            continue; // only the listed text keys mean anything
        if (auto r = fn(map.keys[i].bytes, map.values[i]); !r)
            return r;
    }
    return {};
}

Result<WireNode> wireNodeOf(const Item &item)
{
    WireNode n;
    auto r = forEachField(item, [&](const std::string &key, const Item &v) -> Result<> {
        if (key == "n") return readText(v, n.n, "n");
        if (key == "i") return readInt(v, n.i, "i");
        if (key == "h") return readText(v, n.h, "h");
        if (key == "t") return readText(v, n.t, "t");
        if (key == "4") return readText(v, n.v4, "4");
        if (key == "6") return readText(v, n.v6, "6");
        if (key == "s") return readInt(v, n.s, "s");
        if (key == "d") return readInt(v, n.d, "d");
        if (key == "x") return readBool(v, n.x, "x");
        return {};
    });
    if (!r)
        return Unexpected(r.error());
    return n;
}

Result<WireRegion> wireRegionOf(const Item &item)
{
    WireRegion region;
    auto r = forEachField(item, [&](const std::string &key, const Item &v) -> Result<> {
        if (key == "i") return readInt(v, region.i, "i");
        if (key == "c") return readText(v, region.c, "c");
        if (key == "m") return readText(v, region.m, "m");
        if (key == "N") {
            if (isNull(v)) {
                region.N.clear();
                return {};
            }
            if (v.type != Item::Type::Array)
                return typeError(v, "N", "[]wireNode");
            region.N.clear();
            for (const auto &element : v.items) {
                if (isNull(element)) {
                    region.N.emplace_back(std::nullopt);
                    continue;
                }
                if (element.type != Item::Type::Map)
                    return typeError(element, "N", "wireNode");
                auto node = wireNodeOf(element);
                if (!node)
                    return Unexpected(node.error());
                region.N.emplace_back(std::move(*node));
            }
        }
        return {};
    });
    if (!r)
        return Unexpected(r.error());
    return region;
}

Result<WireConnInfo> wireOf(const Item &item)
{
    if (item.type != Item::Type::Map)
        return fail(std::string("cbor: cannot unmarshal ") + item.typeName() + " into value of type wireConnInfo");
    WireConnInfo w;
    auto r = forEachField(item, [&](const std::string &key, const Item &v) -> Result<> {
        if (key == "p" || key == "k" || key == "q") {
            if (isNull(v)) {
                if (key == "k")
                    w.k.reset();
                else if (key == "q")
                    w.q.reset();
                return {};
            }
            if (v.type != Item::Type::Bytes)
                return typeError(v, key.c_str(), "[32]byte");
            if (key == "p") {
                auto k = NodePublic::fromBinary(bytesOf(v));
                if (!k)
                    return Unexpected(k.error());
                w.p = *k;
            } else if (key == "k") {
                auto k = DiscoPublic::fromBinary(bytesOf(v));
                if (!k)
                    return Unexpected(k.error());
                w.k = *k;
            } else {
                auto k = PresharedKey::fromBinary(bytesOf(v));
                if (!k)
                    return Unexpected(k.error());
                w.q = *k;
            }
            return {};
        }
        if (key == "i")
            return readInt(v, w.i, "i");
        if (key == "r") {
            if (isNull(v)) {
                w.r.clear();
                return {};
            }
            if (v.type != Item::Type::Array)
                return typeError(v, "r", "[]wireRegion");
            w.r.clear();
            for (const auto &element : v.items) {
                if (isNull(element)) {
                    w.r.emplace_back(std::nullopt);
                    continue;
                }
                if (element.type != Item::Type::Map)
                    return typeError(element, "r", "wireRegion");
                auto region = wireRegionOf(element);
                if (!region)
                    return Unexpected(region.error());
                w.r.emplace_back(std::move(*region));
            }
        }
        return {};
    });
    if (!r)
        return Unexpected(r.error());
    return w;
}

std::mt19937_64 &rng()
{
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

} // namespace

std::string base64UrlEncode(std::span<const uint8_t> bytes)
{
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += base64Alphabet[v >> 18 & 63];
        out += base64Alphabet[v >> 12 & 63];
        out += base64Alphabet[v >> 6 & 63];
        out += base64Alphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        const uint32_t v = bytes[i] << 16;
        out += base64Alphabet[v >> 18 & 63];
        out += base64Alphabet[v >> 12 & 63];
    } else if (bytes.size() - i == 2) {
        const uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
        out += base64Alphabet[v >> 18 & 63];
        out += base64Alphabet[v >> 12 & 63];
        out += base64Alphabet[v >> 6 & 63];
    }
    return out;
}

Addr addrOf(const ConnInfo &c)
{
    cbor::Writer w;
    const bool hasK = !c.ServerDiscoPublic.isZero();
    const bool hasQ = !c.PresharedKey.isZero();
    const bool hasR = !c.Region.empty();
    const bool hasI = c.RegionID != 0;
    w.mapHeader(1 + hasK + hasQ + hasR + hasI);
    w.textString("p");
    w.byteString(c.ServerPublic.bytes);
    if (hasK) {
        w.textString("k");
        w.byteString(c.ServerDiscoPublic.bytes);
    }
    if (hasQ) {
        w.textString("q");
        w.byteString(c.PresharedKey.bytes);
    }
    if (hasR) {
        // Region numbers, codes and names never travel: the reader numbers
        // the regions by position.
        w.textString("r");
        w.arrayHeader(c.Region.size());
        for (const auto &region : c.Region) {
            std::vector<const DERPNode *> nodes;
            for (const auto &node : region.Nodes)
                if (!node.STUNOnly)
                    nodes.push_back(&node);
            if (nodes.empty()) {
                w.mapHeader(0);
                continue;
            }
            w.mapHeader(1);
            w.textString("N");
            w.arrayHeader(nodes.size());
            for (const DERPNode *n : nodes) {
                const bool name = !n->Name.empty() && n->HostName.empty();
                w.mapHeader(name + !n->HostName.empty() + !n->CertName.empty() + !n->IPv4.empty()
                            + !n->IPv6.empty() + (n->STUNPort != 0) + (n->DERPPort != 0) + n->InsecureForTests);
                if (name) {
                    w.textString("n");
                    w.textString(n->Name);
                }
                if (!n->HostName.empty()) {
                    w.textString("h");
                    w.textString(n->HostName);
                }
                if (!n->CertName.empty()) {
                    w.textString("t");
                    w.textString(n->CertName);
                }
                if (!n->IPv4.empty()) {
                    w.textString("4");
                    w.textString(n->IPv4);
                }
                if (!n->IPv6.empty()) {
                    w.textString("6");
                    w.textString(n->IPv6);
                }
                if (n->STUNPort != 0) {
                    w.textString("s");
                    w.signedInt(n->STUNPort);
                }
                if (n->DERPPort != 0) {
                    w.textString("d");
                    w.signedInt(n->DERPPort);
                }
                if (n->InsecureForTests) {
                    w.textString("x");
                    w.boolean(true);
                }
            }
        }
    }
    if (hasI) {
        w.textString("i");
        w.signedInt(c.RegionID);
    }
    if (debugAddresses()) {
        const std::string_view raw(reinterpret_cast<const char *>(w.out.data()), w.out.size());
        std::fprintf(stderr, "gossway address: %s\ngossway address: %s\n", quote(raw).c_str(),
                     hexLower(w.out.data(), w.out.size()).c_str());
    }
    return "qv" + base64UrlEncode(w.out);
}

Result<WireConnInfo> parseWire(std::string_view text)
{
    if (text.size() < 2 || !text.starts_with("qv"))
        return fail("gossway address doesn't start with \"qv\"");
    if (text.size() > maxAddrLength)
        return fail("gossway address is longer than " + std::to_string(maxAddrLength) + " characters");
    auto bytes = base64UrlDecode(text.substr(2));
    if (!bytes)
        return wrap("base64 decode: ", bytes.error());
    auto item = cbor::decode(*bytes);
    if (!item)
        return wrap("CBOR unmarshal: ", item.error());
    auto wire = wireOf(*item);
    if (!wire)
        return wrap("CBOR unmarshal: ", wire.error());
    return wire;
}

Result<ConnInfo> ParseAddr(std::string_view text)
{
    auto wire = parseWire(text);
    if (!wire)
        return Unexpected(wire.error());
    ConnInfo c;
    c.ServerPublic = wire->p;
    c.RegionID = wire->i;
    if (wire->k)
        c.ServerDiscoPublic = *wire->k;
    if (wire->q)
        c.PresharedKey = *wire->q;
    for (size_t ri = 0; ri < wire->r.size(); ++ri) {
        const auto &wr = wire->r[ri];
        if (!wr)
            return fail("invalid gossway address: region " + std::to_string(ri) + " is null");
        DERPRegion region;
        region.RegionID = wr->i;
        region.RegionCode = wr->c;
        region.RegionName = wr->m;
        for (size_t ni = 0; ni < wr->N.size(); ++ni) {
            const auto &wn = wr->N[ni];
            if (!wn)
                return fail("invalid gossway address: region " + std::to_string(ri) + " node " + std::to_string(ni)
                            + " is null");
            DERPNode node;
            node.Name = wn->n;
            node.RegionID = wn->i;
            node.HostName = wn->h;
            node.CertName = wn->t;
            node.IPv4 = wn->v4;
            node.IPv6 = wn->v6;
            node.STUNPort = wn->s;
            node.DERPPort = wn->d;
            // Turning off TLS verification is only honoured for relays on this machine.
            node.InsecureForTests = wn->x && nodeIsLoopback(node);
            region.Nodes.push_back(std::move(node));
        }
        c.Region.push_back(std::move(region));
    }
    for (size_t j = 0; j < c.Region.size(); ++j) {
        DERPRegion &region = c.Region[j];
        if (region.RegionID == 0)
            region.RegionID = static_cast<int64_t>(j + 1);
        if (region.RegionCode.empty())
            region.RegionCode = std::to_string(region.RegionID);
        for (DERPNode &node : region.Nodes) {
            if (node.Name.empty())
                node.Name = node.HostName;
            if (node.RegionID == 0)
                node.RegionID = region.RegionID;
        }
    }
    return c;
}

Result<> Expand(ConnInfo &c, const Context &parent, const std::vector<FetchOption> &options)
{
    std::optional<DERPMap> given;
    std::string source = settings::defaultDERPMapURL();
    std::string mode = "client";
    std::shared_ptr<DERPMapCache> cache;
    for (const auto &option : options) {
        if (const auto *map = std::get_if<DERPMap>(&option))
            given = *map;
        else if (const auto *url = std::get_if<DERPMapURL>(&option))
            source = url->url;
        else if (std::holds_alternative<ExpandForServer>(option))
            mode = "server";
        else if (const auto *cp = std::get_if<std::shared_ptr<DERPMapCache>>(&option); cp && *cp)
            cache = *cp;
        else
            return fail("unknown Expand option type <nil>");
    }

    for (DERPRegion &region : c.Region) {
        if (region.RegionID == 0)
            region.RegionID = 1;
        for (DERPNode &node : region.Nodes)
            if (node.RegionID == 0)
                node.RegionID = region.RegionID;
    }
    if (!c.Region.empty() || c.RegionID == 0)
        return {};

    const Context ctx = parent.withTimeout(std::chrono::seconds(10));
    DERPMap map;
    if (given) {
        map = std::move(*given);
    } else {
        auto fetched = fetchDERPMap(ctx, source, mode, cache);
        if (!fetched)
            return wrap("fetching the relay map for region " + std::to_string(c.RegionID) + ": ", fetched.error());
        map = std::move(*fetched);
    }

    if (c.RegionID == -1) {
        for (auto &[id, region] : map.Regions)
            std::shuffle(region.Nodes.begin(), region.Nodes.end(), rng());
        auto best = PickBestRegion(ctx, map);
        if (!best)
            return Unexpected(best.error());
        if (*best != 0 && map.Regions.contains(*best)) {
            c.RegionID = 0;
            c.Region = {map.Regions.at(*best)};
            return {};
        }
        if (map.Regions.empty())
            return fail("failed to auto-detect any regions");
        std::uniform_int_distribution<size_t> pick(0, map.Regions.size() - 1);
        auto it = map.Regions.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(pick(rng())));
        c.RegionID = 0;
        c.Region.push_back(it->second);
        return {};
    }

    const auto it = map.Regions.find(c.RegionID);
    if (it == map.Regions.end())
        return fail("gossway address specified relay region " + std::to_string(c.RegionID)
                    + " but no such region exists in " + (given ? std::string("the provided relay map") : source));
    c.Region.push_back(it->second);
    return {};
}

Result<Addr> Resolve(const Addr &addr, const Context &ctx, const std::vector<FetchOption> &options)
{
    auto parsed = ParseAddr(addr);
    if (!parsed)
        return Unexpected(parsed.error());
    if (!parsed->Region.empty())
        return addr;
    if (auto r = Expand(*parsed, ctx, options); !r)
        return Unexpected(r.error());
    for (DERPRegion &region : parsed->Region)
        if (region.Nodes.size() > 2)
            region.Nodes.resize(2);
    parsed->RegionID = 0;
    return addrOf(*parsed);
}

std::array<uint8_t, 16> linkIP(const NodePublic &key)
{
    std::array<uint8_t, 16> ip{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    std::copy_n(key.bytes.begin(), 10, ip.begin() + 6);
    return ip;
}

std::string linkIPText(const NodePublic &key)
{
    const auto ip = linkIP(key);
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    return buf;
}

std::string pfxOf(std::string_view address)
{
    std::string text(address);
    in_addr v4{};
    char buf[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        inet_ntop(AF_INET, &v4, buf, sizeof buf);
        return std::string(buf) + "/32";
    }
    if (const auto zone = text.find('%'); zone != std::string::npos)
        text.resize(zone);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        inet_ntop(AF_INET6, &v6, buf, sizeof buf);
        return std::string(buf) + "/128";
    }
    return {};
}

nlohmann::ordered_json toJson(const ConnInfo &c)
{
    nlohmann::ordered_json j;
    j["ServerPublic"] = c.ServerPublic.text();
    j["ServerDiscoPublic"] = c.ServerDiscoPublic.text();
    j["PresharedKey"] = c.PresharedKey.text();
    if (!c.Region.empty()) {
        j["Region"] = nlohmann::ordered_json::array();
        for (const auto &region : c.Region)
            j["Region"].push_back(toJson(region));
    }
    if (c.RegionID != 0)
        j["RegionID"] = c.RegionID;
    return j;
}

Result<ConnInfo> connInfoFromJson(const nlohmann::json &v)
{
    ConnInfo c;
    if (v.is_null())
        return c;
    if (!v.is_object())
        return fail("json: cannot unmarshal " + std::string(v.type_name()) + " into field Public of type ConnInfo");
    const auto textOf = [](const nlohmann::json &x, const char *field) -> Result<std::string> {
        if (!x.is_string())
            return fail(std::string("json: cannot unmarshal ") + x.type_name() + " into field " + field
                        + " of type string");
        return x.get<std::string>();
    };
    for (const auto &[rawKey, value] : v.items()) {
        std::string key = rawKey;
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (value.is_null())
            continue;
        if (key == "serverpublic") {
            auto t = textOf(value, "ServerPublic");
            if (!t)
                return Unexpected(t.error());
            auto k = NodePublic::parseText(*t);
            if (!k)
                return Unexpected(k.error());
            c.ServerPublic = *k;
        } else if (key == "serverdiscopublic") {
            auto t = textOf(value, "ServerDiscoPublic");
            if (!t)
                return Unexpected(t.error());
            auto k = DiscoPublic::parseText(*t);
            if (!k)
                return Unexpected(k.error());
            c.ServerDiscoPublic = *k;
        } else if (key == "presharedkey") {
            auto t = textOf(value, "PresharedKey");
            if (!t)
                return Unexpected(t.error());
            auto k = PresharedKey::parseText(*t);
            if (!k)
                return Unexpected(k.error());
            c.PresharedKey = *k;
        } else if (key == "region") {
            if (!value.is_array())
                return fail(std::string("json: cannot unmarshal ") + value.type_name()
                            + " into field Region, a list of relay regions");
            c.Region.clear();
            for (const auto &element : value) {
                DERPRegion region;
                if (!regionFromJson(element, region))
                    return fail("json: cannot unmarshal a relay region of field Region");
                c.Region.push_back(std::move(region));
            }
        } else if (key == "regionid") {
            if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX))
                return fail(std::string("json: cannot unmarshal ") + value.type_name()
                            + " into field RegionID of type int64");
            c.RegionID = value.get<int64_t>();
        }
    }
    return c;
}

nlohmann::ordered_json toJson(const WireConnInfo &w)
{
    using oj = nlohmann::ordered_json;
    oj j;
    j["ServerPublic"] = w.p.text();
    if (w.k && !w.k->isZero())
        j["ServerDiscoPublic"] = w.k->text();
    if (w.q && !w.q->isZero())
        j["PresharedKey"] = w.q->text();
    if (!w.r.empty()) {
        oj regions = oj::array();
        for (const auto &r : w.r) {
            if (!r) {
                regions.push_back(nullptr);
                continue;
            }
            oj region = oj::object();
            if (r->i != 0)
                region["RegionID"] = r->i;
            if (!r->c.empty())
                region["RegionCode"] = r->c;
            if (!r->m.empty())
                region["RegionName"] = r->m;
            if (!r->N.empty()) {
                oj nodes = oj::array();
                for (const auto &n : r->N) {
                    if (!n) {
                        nodes.push_back(nullptr);
                        continue;
                    }
                    oj node = oj::object();
                    if (!n->n.empty()) node["Name"] = n->n;
                    if (n->i != 0) node["RegionID"] = n->i;
                    if (!n->h.empty()) node["HostName"] = n->h;
                    if (!n->t.empty()) node["CertName"] = n->t;
                    if (!n->v4.empty()) node["IPv4"] = n->v4;
                    if (!n->v6.empty()) node["IPv6"] = n->v6;
                    if (n->s != 0) node["STUNPort"] = n->s;
                    if (n->d != 0) node["DERPPort"] = n->d;
                    if (n->x) node["InsecureForTests"] = true;
                    nodes.push_back(std::move(node));
                }
                region["Nodes"] = std::move(nodes);
            }
            regions.push_back(std::move(region));
        }
        j["Region"] = std::move(regions);
    }
    if (w.i != 0)
        j["RegionID"] = w.i;
    return j;
}

} // namespace gossway
