#include "link/library/PrivateKey.h"

#include "link/library/Format.h"

#include <algorithm>

namespace gossway {

PrivateKey NewPrivateKey()
{
    PrivateKey key;
    key.Private = newNodePrivate();
    key.Public.ServerPublic = publicOf(key.Private);
    key.Public.ServerDiscoPublic = discoPublicForNode(key.Private);
    key.Public.PresharedKey = newPresharedKey();
    return key;
}

std::string keyFileText(const PrivateKey &key)
{
    nlohmann::ordered_json j;
    j["Private"] = key.Private.text();
    j["Public"] = toJson(key.Public);
    return j.dump(1, '\t') + "\n";
}

Result<PrivateKey> parseKeyRecord(std::string_view text, std::string_view context)
{
    const std::string prefix = std::string(context) + ": ";
    const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded())
        return fail(prefix + "invalid JSON");
    if (!doc.is_object())
        return fail(prefix + "json: cannot unmarshal " + std::string(doc.type_name()) + " into value of type PrivateKey");
    PrivateKey record;
    for (const auto &[rawKey, value] : doc.items()) {
        // Field names match without regard to case, as the key files' first writer read them.
        std::string key = rawKey;
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        if (value.is_null())
            continue;
        if (key == "private") {
            if (!value.is_string())
                return fail(prefix + "json: cannot unmarshal " + std::string(value.type_name())
                            + " into field Private of type string");
            auto k = NodePrivate::parseText(value.get<std::string>());
            if (!k)
                return wrap(prefix, k.error());
            record.Private = *k;
        } else if (key == "public") {
            auto c = connInfoFromJson(value);
            if (!c)
                return wrap(prefix, c.error());
            record.Public = *c;
        }
    }
    return record;
}

Result<NodePrivate> parsePrivate(std::string_view raw)
{
    const std::string_view text = trimSpace(raw);
    if (text.empty())
        return fail("empty private key");
    if (text.front() == '{') {
        auto record = parseKeyRecord(text, "parsing key file");
        if (!record)
            return fail(record.error().message);
        if (record->Private.isZero())
            return fail("key file has no \"Private\" field");
        return record->Private;
    }
    auto k = NodePrivate::parseText(text);
    if (!k)
        return wrap("parsing private key: ", k.error());
    if (k->isZero())
        return fail("private key is zero");
    return k;
}

KeyInfo infoFor(const NodePrivate &k)
{
    PrivateKey record;
    record.Private = k;
    record.Public.ServerPublic = publicOf(k);
    record.Public.ServerDiscoPublic = discoPublicForNode(k);
    return KeyInfo{k.text(), record.Public.ServerPublic.text(), record.Public.ServerDiscoPublic.text(),
                   keyFileText(record)};
}

nlohmann::ordered_json toJson(const KeyInfo &info)
{
    nlohmann::ordered_json j;
    j["private"] = info.Private;
    j["public"] = info.Public;
    j["disco"] = info.Disco;
    j["file"] = info.File;
    return j;
}

} // namespace gossway
