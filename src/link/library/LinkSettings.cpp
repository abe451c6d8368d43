#include "link/library/LinkSettings.h"

#include "link/library/Format.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#ifndef GOSSWAY_DEFAULT_DERPMAP_URL
#define GOSSWAY_DEFAULT_DERPMAP_URL "https://relays.gossway.invalid/derpmap/default"
#endif

namespace gossway::settings {

namespace {

// A text value replaced as a whole under a short lock.
class AtomicText {
public:
    std::string get() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void set(std::string v)
    {
        std::lock_guard lock(m_mutex);
        m_value = std::move(v);
    }

private:
    mutable std::mutex m_mutex;
    std::string m_value;
};

AtomicText &cacheDirValue()
{
    static AtomicText v;
    return v;
}

AtomicText &urlValue()
{
    static AtomicText v;
    return v;
}

AtomicText &caFileValue()
{
    static AtomicText v;
    return v;
}

std::atomic<bool> verboseFlag{false};
std::atomic<bool> engineVerboseFlag{false};

std::mutex clockMutex;
std::shared_ptr<std::function<std::chrono::system_clock::time_point()>> clockOverride;

} // namespace

std::string cacheDir() { return cacheDirValue().get(); }
void setCacheDir(std::string dir) { cacheDirValue().set(std::move(dir)); }
std::string derpMapURL() { return urlValue().get(); }
void setDERPMapURL(std::string url) { urlValue().set(std::move(url)); }

std::string caFile() { return caFileValue().get(); }
void setCAFile(std::string path) { caFileValue().set(std::move(path)); }

std::string defaultDERPMapURL() { return GOSSWAY_DEFAULT_DERPMAP_URL; }

std::optional<std::string> relayMapURLProblem(const std::string &url)
{
    auto startsWith = [&](std::string_view prefix) {
        if (url.size() < prefix.size())
            return false;
        for (size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i])
                return false;
        return true;
    };
    if (startsWith("https://") && url.size() > 8) {
        // A name under .invalid never resolves (RFC 6761), so asking the
        // resolver, and waiting on it, is pointless.
        std::string host = url.substr(8, url.find_first_of("/?#", 8) - 8);
        if (const size_t at = host.rfind('@'); at != std::string::npos)
            host.erase(0, at + 1);
        if (!host.starts_with('['))
            host = host.substr(0, host.find(':'));
        for (char &c : host)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (host.ends_with('.'))
            host.pop_back();
        if (host == "invalid" || host.ends_with(".invalid"))
            return "The relay map address " + quote(url) + " names a host under .invalid, which never exists.";
        return std::nullopt;
    }
    if (startsWith("http://"))
        return "The relay map address " + quote(url)
               + " uses plain http://; relay maps are fetched over HTTPS only, so use its https:// address.";
    return "The relay map address " + quote(url) + " is not an https:// address.";
}

std::string effectiveDERPMapURL()
{
    std::string url = derpMapURL();
    if (!url.empty())
        return url;
    if (const char *env = std::getenv("GOSSWAY_DERPMAP_URL"); env && *env)
        return env;
    return defaultDERPMapURL();
}

bool verbose() { return verboseFlag.load(); }
void setVerbose(bool on) { verboseFlag.store(on); }
bool engineVerbose() { return engineVerboseFlag.load(); }
void setEngineVerbose(bool on) { engineVerboseFlag.store(on); }

std::chrono::system_clock::time_point now()
{
    std::shared_ptr<std::function<std::chrono::system_clock::time_point()>> clock;
    {
        std::lock_guard lock(clockMutex);
        clock = clockOverride;
    }
    return clock && *clock ? (*clock)() : std::chrono::system_clock::now();
}

void setClockForTests(std::function<std::chrono::system_clock::time_point()> clock)
{
    std::lock_guard lock(clockMutex);
    clockOverride = clock ? std::make_shared<std::function<std::chrono::system_clock::time_point()>>(std::move(clock))
                          : nullptr;
}

} // namespace gossway::settings
