#include "link/library/DERPMapFetch.h"
#include "link/library/LinkSettings.h"

#include "support/LinkTestEnv.h"
#include "support/LocalHttpServer.h"
#include "support/TestCert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace gossway;
using namespace gossway::test;
using namespace std::chrono_literals;

namespace {

std::string readAll(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A relay-map source whose answers the test scripts one at a time.
class RelayMapFetch : public testing::Test {
protected:
    RelayMapFetch()
        : server(
              [this](const HttpRequest &) {
                  std::lock_guard lock(mutex);
                  return next;
              },
              cert.certFile, cert.keyFile)
    {
        settings::setCacheDir(dir.path().string());
        settings::setCAFile(cert.certFile);
    }

    void answer(HttpResponse r)
    {
        std::lock_guard lock(mutex);
        next = std::move(r);
    }

    static HttpResponse ok(std::string body, std::string etag = "")
    {
        HttpResponse r;
        r.body = std::move(body);
        if (!etag.empty())
            r.headers.push_back({"ETag", etag});
        return r;
    }

    Result<DERPMap> fetch(const std::string &mode = "client")
    {
        return fetchDERPMap(Context::background(), server.url(), mode, std::make_shared<DiskDERPMapCache>());
    }

    std::filesystem::path file(const char *ext) const
    {
        return dir.path() / ("derpmap-" + DiskDERPMapCache::escape(server.url()) + ext);
    }

    CleanLinkSettings clean;
    TempDir dir;
    TempDir certDir; // apart from the cache folder, whose files the tests count
    TestCert cert = makeTestCert(certDir.path());
    ManualClock clock;
    std::mutex mutex;
    HttpResponse next;
    LocalHttpServer server;
};

TEST_F(RelayMapFetch, aFreshCopyCostsNoRequestAndAStaleOneIsRenewedWithItsETag)
{
    answer(ok(relayMapJson(1, 2), "\"v1\""));
    ASSERT_TRUE(fetch());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers.at("gossway-mode"), "client");
    EXPECT_FALSE(server.requests()[0].headers.contains("if-none-match"));
    EXPECT_EQ(readAll(file(".json")), relayMapJson(1, 2));
    EXPECT_EQ(readAll(file(".etag")), "\"v1\"");

    clock.advance(59min);
    ASSERT_TRUE(fetch());
    EXPECT_EQ(server.requests().size(), 1u);

    clock.advance(1min);
    answer(HttpResponse{304, "Not Modified", {}, ""});
    auto renewed = fetch("server");
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->Regions.at(1).Nodes.size(), 2u);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].headers.at("if-none-match"), "\"v1\"");
    EXPECT_EQ(server.requests()[1].headers.at("gossway-mode"), "server");
    EXPECT_EQ(readAll(file(".etag")), "\"v1\"");

    // The 304 renewed the copy: the next half hour needs no request.
    clock.advance(30min);
    ASSERT_TRUE(fetch());
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(RelayMapFetch, filesArePrivateAndAnAnswerWithoutETagRemovesTheOldOne)
{
    answer(ok(relayMapJson(1, 1), "\"v1\""));
    ASSERT_TRUE(fetch());
    struct stat st{};
    ASSERT_EQ(::stat(file(".json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    clock.advance(2h);
    answer(ok(relayMapJson(2, 1)));
    auto map = fetch();
    ASSERT_TRUE(map);
    EXPECT_TRUE(map->Regions.contains(2));
    EXPECT_FALSE(std::filesystem::exists(file(".etag")));
}

TEST_F(RelayMapFetch, aServerErrorOrAnOversizeBodyFallsBackToTheStaleCopy)
{
    answer(ok(relayMapJson(1, 1), "\"v1\""));
    ASSERT_TRUE(fetch());

    clock.advance(2h);
    answer(HttpResponse{500, "Internal Server Error", {}, "boom"});
    auto afterError = fetch();
    ASSERT_TRUE(afterError) << afterError.error().message;
    EXPECT_TRUE(afterError->Regions.contains(1));

    // 9 MiB of valid JSON is cut at 8 MiB and so does not decode.
    std::string big = relayMapJson(7, 1);
    big.insert(big.size() - 1, ",\"Pad\":\"" + std::string(9 * 1024 * 1024, 'x') + "\"");
    answer(ok(big, "\"big\""));
    auto afterBig = fetch();
    ASSERT_TRUE(afterBig) << afterBig.error().message;
    EXPECT_TRUE(afterBig->Regions.contains(1));
    EXPECT_FALSE(afterBig->Regions.contains(7));
    EXPECT_EQ(readAll(file(".etag")), "\"v1\"");
}

TEST_F(RelayMapFetch, withoutACopyFailuresNameTheSource)
{
    answer(HttpResponse{500, "Internal Server Error", {}, ""});
    auto failed = fetch();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "fetching " + server.url() + ": 500 Internal Server Error");

    answer(ok("{not json"));
    EXPECT_EQ(fetch().error().message, "invalid relay map JSON from " + server.url());
}

TEST_F(RelayMapFetch, aPlainHttpSourceIsRefusedAndARedirectToOneIsNotFollowed)
{
    LocalHttpServer plain([](const HttpRequest &) { return HttpResponse{200, "OK", {}, relayMapJson(1, 1)}; });
    auto refused = fetchDERPMap(Context::background(), plain.url(), "client", nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The relay map address \"" + plain.url()
                                           + "\" uses plain http://; relay maps are fetched over HTTPS only, so use "
                                             "its https:// address.");
    EXPECT_EQ(fetchDERPMap(Context::background(), "relays.example/map", "client", nullptr).error().message,
              "The relay map address \"relays.example/map\" is not an https:// address.");

    answer(HttpResponse{302, "Found", {{"Location", plain.url()}}, ""});
    EXPECT_FALSE(fetch());
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(plain.requests().empty());
}

// A name under .invalid never resolves: it is refused without asking the
// resolver, whatever the case, port, user part or final dot around it.
TEST(RelayMapSource, aHostUnderDotInvalidIsRefusedWithoutALookup)
{
    for (const std::string url : {"https://relays.gossway.invalid/derpmap/default", "https://INVALID/map",
                                  "https://user@relays.Example.Invalid.:8443/map?x=1", "https://a.invalid#frag"}) {
        const auto problem = settings::relayMapURLProblem(url);
        ASSERT_TRUE(problem) << url;
        EXPECT_EQ(*problem, "The relay map address \"" + url + "\" names a host under .invalid, which never exists.");
    }
    for (const std::string url : {"https://relays.invalidated.example/map", "https://example.com/x.invalid",
                                  "https://[::1]:8443/map", "https://127.0.0.1:1/map"})
        EXPECT_FALSE(settings::relayMapURLProblem(url)) << url;
}

TEST_F(RelayMapFetch, aCachedCopyThatDoesNotDecodeIsIgnored)
{
    std::ofstream(file(".json")) << "{broken";
    std::ofstream(file(".etag")) << "\"old\"";
    answer(HttpResponse{304, "Not Modified", {}, ""});
    auto failed = fetch();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "fetching " + server.url() + ": 304 Not Modified");
    EXPECT_FALSE(server.requests()[0].headers.contains("if-none-match"));
}

TEST_F(RelayMapFetch, withoutACacheFolderOnlyTheMemoryCacheKeepsTheMap)
{
    settings::setCacheDir({});
    answer(ok(relayMapJson(1, 1)));
    ASSERT_TRUE(fetchDERPMap(Context::background(), server.url(), "client", nullptr));
    ASSERT_TRUE(fetchDERPMap(Context::background(), server.url(), "client", nullptr));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Lowers the process's file-size limit for its lifetime, so that a write past
// it fails part way (EFBIG, with SIGXFSZ ignored) as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        ::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_saved{};
    sighandler_t m_oldHandler = SIG_DFL;
};

std::vector<std::string> namesIn(const std::filesystem::path &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(RelayMapFetch, aRenewalThatCannotBeWrittenWholeLeavesTheCachedCopyAsItWas)
{
    answer(ok(relayMapJson(1, 1), "\"v1\""));
    ASSERT_TRUE(fetch());
    const std::string kept = readAll(file(".json"));

    clock.advance(2h);
    std::string big = relayMapJson(2, 1);
    big.insert(big.size() - 1, ",\"Pad\":\"" + std::string(256 * 1024, 'x') + "\"");
    answer(ok(big, "\"v2\""));
    {
        FileSizeLimit limit(64 * 1024);
        ASSERT_TRUE(fetch()); // the answer itself is good; only keeping it fails
    }
    EXPECT_TRUE(readAll(file(".json")) == kept) << "the cached copy was changed";
    // Nothing half-written is left beside the copy.
    for (const std::string &name : namesIn(dir.path()))
        EXPECT_TRUE(name == file(".json").filename() || name == file(".etag").filename()) << name;
}

TEST_F(RelayMapFetch, aReaderOfTheCachedCopyKeepsReadingItWholeWhileItIsRenewed)
{
    answer(ok(relayMapJson(1, 1), "\"v1\""));
    ASSERT_TRUE(fetch());
    const std::string old = readAll(file(".json"));
    std::ifstream reader(file(".json"), std::ios::binary);
    ASSERT_TRUE(reader);

    clock.advance(2h);
    answer(ok(relayMapJson(2, 3), "\"v2\""));
    ASSERT_TRUE(fetch());

    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()), old);
    EXPECT_EQ(readAll(file(".json")), relayMapJson(2, 3));
    EXPECT_EQ(readAll(file(".etag")), "\"v2\"");
}

TEST_F(RelayMapFetch, aStoredCopyClearsWhatKilledWritesLeftButNotAWriteUnderWay)
{
    namespace fs = std::filesystem;
    const fs::path old = dir.path() / (file(".json").filename().string() + ".tmp-Ab12Cd");
    const fs::path oldTag = dir.path() / "derpmap-elsewhere.etag.tmp-Zz99Yy";
    const fs::path young = dir.path() / (file(".json").filename().string() + ".tmp-Qq77Rr");
    const fs::path notOurs = dir.path() / "notes.tmp-Ab12Cd";
    for (const auto &p : {old, oldTag, young, notOurs})
        std::ofstream(p) << "cut";
    for (const auto &p : {old, oldTag, notOurs})
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));

    answer(ok(relayMapJson(1, 2), "\"v1\""));
    ASSERT_TRUE(fetch());
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(oldTag));
    EXPECT_TRUE(fs::exists(young)) << "another process may be writing it";
    EXPECT_TRUE(fs::exists(notOurs));
    EXPECT_EQ(readAll(file(".json")), relayMapJson(1, 2));
}

TEST(RelayMapCache, fileNamesEscapeTheSourceAsAQueryComponent)
{
    EXPECT_EQ(DiskDERPMapCache::escape("x y/z?"), "x+y%2Fz%3F");
    EXPECT_EQ(DiskDERPMapCache::escape("A-z_0.9~"), "A-z_0.9~");
}

TEST(RelayMapCache, aNullCacheOptionIsRefused)
{
    auto r = FetchDERPMap(Context::background(), {std::shared_ptr<DERPMapCache>()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unknown FetchDERPMap option type <nil>");
}

} // namespace

namespace {

// A relay-map source whose certificate no system root signed, as with a
// relay the user runs under a private CA.
class PrivateCASource : public testing::Test {
protected:
    PrivateCASource()
        : cert(makeTestCert(dir.path()))
        , server([](const HttpRequest &) { return HttpResponse{200, "OK", {}, relayMapJson(4, 1)}; }, cert.certFile,
                 cert.keyFile)
    {
        unsetenv("SSL_CERT_FILE");
    }
    ~PrivateCASource() override { unsetenv("SSL_CERT_FILE"); }

    Result<DERPMap> fetch() { return fetchDERPMap(Context::background(), server.url(), "client", nullptr); }

    CleanLinkSettings clean;
    TempDir dir;
    TestCert cert;
    LocalHttpServer server;
};

} // namespace

TEST_F(PrivateCASource, isTrustedThroughSSLCertFileOrTheCAFileSettingAndNeverOtherwise)
{
    auto refused = fetch();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("Get \"" + server.url() + "\": ")) << refused.error().message;
    EXPECT_TRUE(server.requests().empty());

    setenv("SSL_CERT_FILE", cert.certFile.c_str(), 1);
    auto viaEnvironment = fetch();
    ASSERT_TRUE(viaEnvironment) << viaEnvironment.error().message;
    EXPECT_TRUE(viaEnvironment->Regions.contains(4));
    unsetenv("SSL_CERT_FILE");

    MemDERPMapCache::shared()->clearForTests();
    settings::setCAFile(cert.certFile);
    auto viaSetting = fetch();
    ASSERT_TRUE(viaSetting) << viaSetting.error().message;
    EXPECT_EQ(server.requests().size(), 2u);

    MemDERPMapCache::shared()->clearForTests();
    settings::setCAFile((dir.path() / "missing.pem").string());
    auto unreadable = fetch();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message,
              "Get \"" + server.url() + "\": can't read the CA file " + (dir.path() / "missing.pem").string()
                  + ": No such file or directory");
    settings::setCAFile({});
}

// The CA file decides whom the link trusts and is read on the link's threads:
// a FIFO (which would block the reader past any time-out) and a file other
// users can change are refused at once, with the reason, and nothing is fetched.
TEST_F(PrivateCASource, aCAFileThatIsNoRegularFileOrThatOthersCanChangeIsRefusedAtOnce)
{
    const std::string fifo = (dir.path() / "ca.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string shared = (dir.path() / "shared.pem").string();
    std::filesystem::copy_file(cert.certFile, shared);
    ASSERT_EQ(chmod(shared.c_str(), 0664), 0);
    const struct {
        std::string path, reason;
    } cases[] = {
        {fifo, "the CA file " + fifo + " is not a regular file; give a PEM file of CA certificates"},
        {shared, "the CA file " + shared + " can be changed by other users, who could make the link trust any "
                                           "server; make it writable only by you (chmod go-w " + shared + ")"},
    };
    for (const auto &c : cases) {
        MemDERPMapCache::shared()->clearForTests();
        settings::setCAFile(c.path);
        const auto began = std::chrono::steady_clock::now();
        auto r = fetchDERPMap(Context::background().withTimeout(std::chrono::seconds(30)), server.url(), "client", nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << c.path;
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message, "Get \"" + server.url() + "\": " + c.reason);
    }
    EXPECT_TRUE(server.requests().empty());
    settings::setCAFile({});
}
