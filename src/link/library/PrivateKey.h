#pragma once

#include "link/library/ConnInfo.h"
#include "link/library/Keys.h"

#include <string>
#include <string_view>

namespace gossway {

// The key-file record: an identity and the address it publishes.
struct PrivateKey {
    NodePrivate Private;
    ConnInfo Public;
};

// A new identity: random node key, derived disco key, new pre-shared key.
PrivateKey NewPrivateKey();

// The key file: indented with tabs, one line feed at the end.
std::string keyFileText(const PrivateKey &key);

// A key file's JSON record; errors begin with `context`. Neither half is
// required here: callers say which they need.
Result<PrivateKey> parseKeyRecord(std::string_view json, std::string_view context);

// A "privkey:" text or a whole key file, white space trimmed.
Result<NodePrivate> parsePrivate(std::string_view text);

// What gossway_genkey and gossway_key_info return for one key.
struct KeyInfo {
    std::string Private;
    std::string Public;
    std::string Disco;
    std::string File;
};

KeyInfo infoFor(const NodePrivate &key);
nlohmann::ordered_json toJson(const KeyInfo &info);

} // namespace gossway
