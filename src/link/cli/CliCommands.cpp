#include "link/cli/CliCommands.h"

#include "link/exports/gossway.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gossway::cli {

namespace {

constexpr const char *kUsage =
    "Usage: gossway ssh [-p port] [user@]<qv-address or DNS name> [command]\n"
    "       gossway ssh --key=NAME ...   use NAME.private.json instead of client-default\n"
    "       gossway serve [--allow=nodekey:...]... <port>\n"
    "       gossway serve [--allow=nodekey:...]... [--ssh-authorized-keys] no-auth-ssh\n"
    "       gossway key list\n"
    "       gossway key create NAME\n"
    "       gossway version\n"
    "Options before the command:\n"
    "  --relay-map=URL   fetch the relay map from URL (https:// only) instead of\n"
    "                    $GOSSWAY_DERPMAP_URL or the built-in one\n"
    "  --ca-file=PATH    also trust the CA certificates in PATH (PEM) for the relay\n"
    "                    map and the relays, as for a relay you run yourself\n";

constexpr const char *kKeySuffix = ".private.json";

struct Freed {
    void operator()(char *p) const { gossway_free(p); }
};
using LibString = std::unique_ptr<char, Freed>;

int usage(int status)
{
    std::fputs(kUsage, status == 0 ? stdout : stderr);
    return status;
}

int failWith(std::string_view message)
{
    // The library's messages may already say where they come from.
    constexpr std::string_view prefix = "gossway: ";
    if (message.starts_with(prefix))
        message.remove_prefix(prefix.size());
    std::fprintf(stderr, "gossway: %.*s\n", int(message.size()), message.data());
    return 1;
}

std::string homeFolder()
{
    const char *home = std::getenv("HOME");
    return home && *home ? home : "/";
}

std::optional<nlohmann::json> keyInfo(const std::string &keyText, std::string &error)
{
    char *err = nullptr;
    LibString info(gossway_key_info(keyText.c_str(), &err));
    LibString message(err);
    if (!info) {
        error = message ? message.get() : "the library gave no answer";
        return std::nullopt;
    }
    auto parsed = nlohmann::json::parse(info.get(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        error = "the library's answer is not readable";
        return std::nullopt;
    }
    return parsed;
}

std::string member(const nlohmann::json &object, const char *key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int cmdVersion()
{
    LibString raw(gossway_version());
    if (!raw)
        return failWith("Gossway is not available on this platform.");
    auto v = nlohmann::json::parse(raw.get(), nullptr, false);
    if (v.is_discarded() || !v.is_object())
        return failWith("Unexpected response from the Gossway bridge.");
    std::printf("gossway %s (bridge %s, %s, %s/%s)\n", member(v, "gossway").c_str(), member(v, "bridge").c_str(),
                member(v, "go").c_str(), member(v, "os").c_str(), member(v, "arch").c_str());
    return 0;
}

int cmdKeyList()
{
    const std::string folder = keysFolder();
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) {
        if (errno == ENOENT) {
            std::printf("No keys yet in %s\n", folder.c_str());
            return 0;
        }
        return failWith("can't read " + folder + ": " + std::strerror(errno));
    }
    std::vector<std::string> names;
    while (dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const size_t suffix = std::strlen(kKeySuffix);
        if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kKeySuffix) == 0)
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    if (names.empty())
        std::printf("No keys yet in %s\n", folder.c_str());
    for (const std::string &file : names) {
        const std::string stem = file.substr(0, file.size() - std::strlen(kKeySuffix));
        std::string text;
        std::string error;
        if (auto failed = readFile(folder + "/" + file, text)) {
            std::printf("%-24s  (%s)\n", stem.c_str(), failed->c_str());
            continue;
        }
        auto info = keyInfo(text, error);
        std::printf("%-24s  %s%s\n", stem.c_str(), info ? member(*info, "public").c_str() : "(unreadable: ",
                    info ? (stem == "client-default" ? "  (default)" : "") : (error + ")").c_str());
    }
    return 0;
}

int cmdKeyCreate(const std::string &name)
{
    if (!isValidKeyName(name))
        return failWith("a key name is letters, digits, '-' and '_' (at most 64): " + name);
    const std::string folder = keysFolder();
    if (auto failed = makePrivateFolder(folder))
        return failWith(*failed);
    LibString raw(gossway_genkey());
    if (!raw)
        return failWith("Gossway is not available on this platform.");
    auto key = nlohmann::json::parse(raw.get(), nullptr, false);
    const std::string fileText = key.is_object() ? member(key, "file") : std::string();
    if (fileText.empty())
        return failWith("Unexpected response from the Gossway bridge.");

    const std::string path = folder + "/" + name + kKeySuffix;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return failWith("a key named " + name + " exists already");
    if (auto failed = writeNewPrivateFile(folder, name + kKeySuffix, fileText))
        return failWith(failed->find("exists already") != std::string::npos ? "a key named " + name + " exists already"
                                                                              : *failed);
    std::printf("%s  %s\n", name.c_str(), member(key, "public").c_str());
    return 0;
}

int runSsh(int argc, char **argv)
{
    std::string port = "22";
    std::string keyName = "client-default";
    int i = 0;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-p" && i + 1 < argc) {
            port = argv[++i];
        } else if (arg.rfind("-p", 0) == 0 && arg.size() > 2) {
            port = arg.substr(2);
        } else if (arg.rfind("--key=", 0) == 0) {
            keyName = arg.substr(6);
        } else if (arg == "--") {
            ++i;
            break;
        } else if (!arg.empty() && arg[0] == '-') {
            return failWith("unknown option " + arg + "\n" + kUsage);
        } else {
            break;
        }
    }
    if (i >= argc)
        return usage(2);
    char *end = nullptr;
    const long remotePort = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || remotePort < 1 || remotePort > 65535)
        return failWith("invalid port " + port);
    if (!isValidKeyName(keyName))
        return failWith("invalid key name " + keyName);

    std::string target = argv[i++];
    std::string user;
    if (const size_t at = target.rfind('@'); at != std::string::npos) {
        user = target.substr(0, at);
        target = target.substr(at + 1);
    }
    if (target.empty() || target[0] == '-')
        return failWith("invalid destination");
    // Said before any key is looked for: a typo is the likelier fault.
    if (char *why = nullptr; gossway_classify_addr(target.c_str(), &why) == 0) {
        gossway_free(why);
        return failWith(target + " is not a link address (qv…) nor a DNS name that publishes one");
    }

    const std::string folder = keysFolder();
    if (auto failed = checkPrivateFolder(folder))
        return failWith(*failed);
    std::string keyText;
    if (auto failed = readFile(folder + "/" + keyName + kKeySuffix, keyText))
        return failWith(*failed);

    int localPort = 0;
    char *err = nullptr;
    const int64_t handle = gossway_forward_start(target.c_str(), keyText.c_str(), int(remotePort), 0, &localPort, &err);
    LibString message(err);
    if (handle == 0) {
        const std::string why = message ? message.get() : "the tunnel did not start";
        return failWith(why + relayHint(why, "ssh"));
    }

    // The system's ssh client, without a shell in between. The host key is
    // filed under the link destination, not under the local tunnel port.
    std::vector<std::string> args = {"ssh", "-p", std::to_string(localPort), "-o", "HostKeyAlias=" + target};
    if (!user.empty()) {
        args.push_back("-l");
        args.push_back(user);
    }
    args.push_back("--");
    args.push_back("127.0.0.1");
    for (; i < argc; ++i)
        args.push_back(argv[i]);
    std::vector<char *> cargs;
    for (auto &a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);

    const pid_t child = ::fork();
    if (child < 0) {
        gossway_forward_stop(handle);
        return failWith(std::string("can't start ssh: ") + std::strerror(errno));
    }
    if (child == 0) {
        ::execvp("ssh", cargs.data());
        std::fprintf(stderr, "gossway: can't run ssh: %s\n", std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    gossway_forward_stop(handle);
    gossway_shutdown();
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace

// The folder must be the user's own and closed to everyone else: a key file
// in a folder others can enter or write is not private.
std::optional<std::string> checkPrivateFolder(const std::string &folder)
{
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return "can't read " + folder + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return folder + " is not a folder";
    if (st.st_uid != ::getuid())
        return folder + " belongs to another user";
    if ((st.st_mode & 077) != 0)
        return folder + " can be reached by other users; run: chmod 700 " + folder;
    return std::nullopt;
}

std::optional<std::string> makePrivateFolder(const std::string &folder)
{
    std::string path;
    size_t from = 1;
    while (from <= folder.size()) {
        const size_t slash = folder.find('/', from);
        path = folder.substr(0, slash == std::string::npos ? folder.size() : slash);
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return "can't create " + path + ": " + std::strerror(errno);
        if (slash == std::string::npos)
            break;
        from = slash + 1;
    }
    return checkPrivateFolder(folder);
}

std::optional<std::string> readFile(const std::string &path, std::string &out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return "can't read " + path + ": " + std::strerror(errno);
    char buffer[4096];
    out.clear();
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return "can't read " + path + ": " + std::strerror(error);
        }
        if (n == 0)
            break;
        out.append(buffer, size_t(n));
        if (out.size() > 1 << 20) {
            ::close(fd);
            return path + " is too large to be a key file";
        }
    }
    ::close(fd);
    return std::nullopt;
}


std::optional<std::string> writeNewPrivateFile(const std::string &folder, const std::string &name, const std::string &text)
{
    // A new private file that nobody else could have opened or planted: made
    // exclusively at 0600, written in full, then linked to its name. An
    // existing file of that name is never replaced.
    const std::string path = folder + "/" + name;
    const std::string temp = folder + "/." + name + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return "can't create " + temp + ": " + std::strerror(errno);
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return "can't write " + temp + ": " + std::strerror(error);
        }
        written += size_t(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temp.c_str());
        return "can't write " + temp;
    }
    // link(2) refuses an existing name, so a file made meanwhile is kept.
    if (::link(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        if (error == EEXIST)
            return path + " exists already";
        return "can't save " + path + ": " + std::strerror(error);
    }
    ::unlink(temp.c_str());
    return std::nullopt;
}

std::string keysFolder()
{
    const char *data = std::getenv("XDG_DATA_HOME");
    std::string base = data && data[0] == '/' ? data : homeFolder() + "/.local/share";
    return base + "/gossway/keys";
}

bool isValidKeyName(const std::string &name)
{
    if (name.empty() || name.size() > 64)
        return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

namespace {

// Whether --relay-map named the relay map.
bool relayMapGiven = false;

} // namespace

std::string relayHint(const std::string &message, const std::string &command)
{
    std::string lower = message;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The hint follows the message as its next sentence.
    const std::string stop = message.ends_with('.') ? " " : ". ";
    // A certificate that nothing here trusts is mended with the CA file, not
    // by looking at the relay.
    if (lower.find("certificate") != std::string::npos)
        return stop + "The certificate of the relay map's server or of the relay is not trusted here: if it comes from a "
               "private CA, give that CA's certificate with --ca-file=PATH before the command (gossway "
               "--ca-file=PATH " + command + " ...).";
    const char *env = std::getenv("GOSSWAY_DERPMAP_URL");
    if (lower.find("relay map") != std::string::npos && !relayMapGiven && !(env && *env))
        return stop + "No relay map was given, so the built-in one was asked for: give your relay's map with "
               "--relay-map=URL before the command (gossway --relay-map=URL " + command
               + " ...) or in GOSSWAY_DERPMAP_URL.";
    return {};
}

namespace {

// The options that may come before any command: where the relay map comes
// from and which private CA to trust beside the system's roots. Both go to
// the library before anything else; a plain http:// map is refused here with
// the reason rather than at the first fetch.
std::optional<int> takeGlobalOptions(int &argc, char **&argv)
{
    while (argc >= 2) {
        const std::string arg = argv[1];
        if (arg.rfind("--relay-map=", 0) == 0) {
            const std::string url = arg.substr(12);
            const bool https = url.size() > 8 && url.compare(0, 8, "https://") == 0;
            if (!https)
                return failWith(url.rfind("http://", 0) == 0
                                    ? "the relay map address " + url
                                          + " uses plain http://; relay maps are fetched over HTTPS only, so use its "
                                            "https:// address"
                                    : "the relay map address " + url + " is not an https:// address");
            gossway_set_derpmap_url(url.c_str());
            relayMapGiven = true;
        } else if (arg.rfind("--ca-file=", 0) == 0) {
            const std::string path = arg.substr(10);
            if (path.empty())
                return failWith("give the CA file's path after --ca-file=");
            char *err = nullptr;
            const int usable = gossway_check_ca_file(path.c_str(), &err);
            LibString why(err);
            if (!usable)
                return failWith(why ? why.get() : "can't read the CA file " + path);
            gossway_set_ca_file(path.c_str());
        } else {
            break;
        }
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    return std::nullopt;
}

} // namespace

int run(int argc, char **argv)
{
    if (auto failed = takeGlobalOptions(argc, argv))
        return *failed;
    if (argc < 2)
        return usage(2);
    const std::string command = argv[1];
    if (command == "version" || command == "--version" || command == "-V")
        return cmdVersion();
    if (command == "help" || command == "--help" || command == "-h")
        return usage(0);
    if (command == "key" && argc >= 3) {
        const std::string sub = argv[2];
        if (sub == "list" && argc == 3)
            return cmdKeyList();
        if (sub == "create" && argc == 4)
            return cmdKeyCreate(argv[3]);
        return usage(2);
    }
    if (command == "ssh")
        return runSsh(argc - 2, argv + 2);
    if (command == "serve")
        return runServe(argc - 2, argv + 2);
    return usage(2);
}

} // namespace gossway::cli
