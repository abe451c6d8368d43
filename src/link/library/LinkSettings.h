#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace gossway {

// Process-wide settings of the link library. Each is replaced atomically; an
// operation that has begun keeps the values it read.
namespace settings {

// The relay-map disk cache folder; empty means no disk cache.
std::string cacheDir();
void setCacheDir(std::string dir);

// The relay-map source set by the application; empty means the default.
std::string derpMapURL();
void setDERPMapURL(std::string url);

// The source a fetch uses: the one set, else $GOSSWAY_DERPMAP_URL, else the
// build's default source.
std::string effectiveDERPMapURL();
std::string defaultDERPMapURL();

// Why a relay-map source cannot be used, in a sentence; none when it can.
// Relay maps are fetched over HTTPS only, and never from a host under the
// reserved .invalid name (the build's placeholder when no map is built in).
std::optional<std::string> relayMapURLProblem(const std::string &url);

// A PEM file of extra trusted certificates (a private CA that signs the
// relay-map server and the relays), trusted beside the system's roots and
// $SSL_CERT_FILE; empty means none. It never turns verification off.
std::string caFile();
void setCAFile(std::string path);

// The library's own verbose switch (region measurement diagnostics) and the
// engine-line switch of the exported interface.
bool verbose();
void setVerbose(bool on);
bool engineVerbose();
void setEngineVerbose(bool on);

// Wall-clock time as the relay-map cache sees it; tests replace it.
std::chrono::system_clock::time_point now();
void setClockForTests(std::function<std::chrono::system_clock::time_point()> clock);

} // namespace settings
} // namespace gossway
