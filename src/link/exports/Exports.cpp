// General functions of the C interface: memory, version, log, settings, keys.
#include "link/exports/gossway.h"

#include "link/exports/ExportSupport.h"
#include "link/exports/Registry.h"
#include "link/library/CaFile.h"
#include "link/library/DERPMapCache.h"
#include "link/library/LinkLog.h"
#include "link/library/LinkSettings.h"
#include "link/library/PrivateKey.h"

#ifndef GOSSWAY_LIBRARY_VERSION
#define GOSSWAY_LIBRARY_VERSION "unknown"
#endif

using namespace gossway;
using namespace gossway::exports;

namespace {

const char *archName()
{
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "386";
#else
    return "unknown";
#endif
}

} // namespace

extern "C" {

void gossway_free(void *p) { std::free(p); }

char *gossway_version(void)
{
    return guarded<char *>(nullptr, nullptr, [] {
        nlohmann::ordered_json j;
        j["arch"] = archName();
        j["bridge"] = "0.1.0";
        j["go"] = std::string("c++ ") + __VERSION__;
        j["gossway"] = GOSSWAY_LIBRARY_VERSION;
        j["os"] = "linux";
        return jsonOut(j);
    });
}

void gossway_set_log_callback(gossway_log_callback callback) { setLogCallback(callback); }

void gossway_set_verbose(int on)
{
    settings::setEngineVerbose(on != 0);
    settings::setVerbose(on != 0);
}

void gossway_set_cache_dir(const char *dir)
{
    guarded<int>(nullptr, 0, [&] {
        std::string path = arg(dir);
        if (!path.empty())
            (void)makePrivateDirs(path);
        settings::setCacheDir(std::move(path));
        return 0;
    });
}

void gossway_set_derpmap_url(const char *url) { guarded<int>(nullptr, 0, [&] { settings::setDERPMapURL(arg(url)); return 0; }); }

void gossway_set_ca_file(const char *path) { guarded<int>(nullptr, 0, [&] { settings::setCAFile(arg(path)); return 0; }); }

int gossway_check_ca_file(const char *path, char **err)
{
    return guarded<int>(err, 0, [&] {
        if (auto text = readCAFile(arg(path)); !text) {
            setError(err, text.error().message);
            return 0;
        }
        return 1;
    });
}

char *gossway_genkey(void)
{
    return guarded<char *>(nullptr, nullptr, [] { return jsonOut(toJson(infoFor(newNodePrivate()))); });
}

char *gossway_key_info(const char *key, char **err)
{
    return guarded<char *>(err, nullptr, [&]() -> char * {
        auto priv = parsePrivate(arg(key));
        if (!priv) {
            setError(err, priv.error().message);
            return nullptr;
        }
        return jsonOut(toJson(infoFor(*priv)));
    });
}

void gossway_shutdown(void)
{
    guarded<int>(nullptr, 0, [] {
        countShutdown();
        closeAllTunnels();
        closeAllServers();
        return 0;
    });
}

} // extern "C"
