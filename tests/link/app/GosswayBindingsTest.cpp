#include "link/app/GosswayBindings.h"
#include "link/exports/gossway.h"
#include "platform/BlockingPool.h"

#include "AppTestHome.h"
#include "support/AsyncTest.h"

#include <QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <thread>

using namespace kestrow;

namespace {

char *libraryString(const char *text)
{
    char *p = static_cast<char *>(std::malloc(std::strlen(text) + 1));
    std::strcpy(p, text);
    return p;
}

const char *keyPairJson = R"({"private":"privkey:a","public":"nodekey:b","disco":"discokey:c","file":"{}\n"})";
const char *statusJson =
    R"({"handle":9007199254740993,"server_addr":"qv","server_public":"nodekey:1","client_public":"nodekey:2",)"
    R"("local_port":40001,"remote_port":22,"path":"relay","active_conns":1,"total_conns":3,"running":true,)"
    R"("updated_at_ms":1700000000000})";

TEST(GosswayRecords, snakeCaseKeysMatchCamelCaseFields)
{
    EXPECT_EQ(convertFromSnakeCase("derp_region_id"), "derpRegionId");
    EXPECT_EQ(convertFromSnakeCase("handle"), "handle");
    EXPECT_EQ(convertFromSnakeCase("_last_ERROR_"), "_lastError_");
    EXPECT_EQ(convertFromSnakeCase("___"), "___");
}

TEST(GosswayRecords, aKeyPairDecodesAndAMissingMemberIsAnInvalidResponse)
{
    auto pair = decodeGosswayJSON<GosswayKeyPair>(keyPairJson);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->discoKey, "discokey:c");
    EXPECT_EQ(pair->fileJSON, "{}\n");
    EXPECT_EQ(decodeGosswayJSON<GosswayKeyPair>(R"({"private":"a","public":"b","file":"c"})").error(),
              GosswayError::invalidResponse());
    EXPECT_EQ(decodeGosswayJSON<GosswayKeyPair>(R"({"error":"json: unsupported value"})").error(),
              GosswayError::invalidResponse());
    EXPECT_FALSE(decodeGosswayJSON<GosswayKeyPair>("not json"));
}

TEST(GosswayRecords, aTunnelStatusWithoutOptionalMembersDecodesWithThemAbsent)
{
    auto status = decodeGosswayJSON<GosswayTunnelStatus>(statusJson);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->handle, 9007199254740993LL);
    EXPECT_EQ(status->localPort, 40001);
    EXPECT_TRUE(status->running);
    EXPECT_FALSE(status->endpoint);
    EXPECT_FALSE(status->derpRegionId);
    EXPECT_FALSE(status->latencyMs);
    EXPECT_FALSE(status->lastError);

    QString withOptionals = QString(statusJson).chopped(1)
                            + R"(,"endpoint":"1.2.3.4:5","derp_region_id":7,"latency_ms":1.5,"last_error":null})";
    status = decodeGosswayJSON<GosswayTunnelStatus>(withOptionals);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->endpoint, "1.2.3.4:5");
    EXPECT_EQ(status->derpRegionId, 7);
    EXPECT_EQ(status->latencyMs, 1.5);
    EXPECT_FALSE(status->lastError);

    QString withoutUpdated = QString(statusJson).replace(R"(,"updated_at_ms":1700000000000)", "");
    EXPECT_FALSE(decodeGosswayJSON<GosswayTunnelStatus>(withoutUpdated));
    QString wrongType = QString(statusJson).replace(R"("local_port":40001)", R"("local_port":"40001")");
    EXPECT_FALSE(decodeGosswayJSON<GosswayTunnelStatus>(wrongType));
}

TEST(GosswayCalls, anErrorWinsOverAResultAndNothingIsAnInvalidResponse)
{
    EXPECT_EQ(takeGosswayResult(libraryString("result"), libraryString("it broke")).error(),
              GosswayError::bridge("it broke"));
    EXPECT_EQ(takeGosswayResult(nullptr, nullptr).error(), GosswayError::invalidResponse());
    EXPECT_EQ(*takeGosswayResult(libraryString("ok \xff"), nullptr), QStringLiteral("ok \uFFFD"));
    EXPECT_EQ(GosswayError::invalidResponse().description(), "Unexpected response from the Gossway bridge.");
    EXPECT_EQ(GosswayError::unavailable().description(), "Gossway is not available on this platform.");
    EXPECT_EQ(GosswayError::bridge("as is").description(), "as is");
}

TEST(GosswayCalls, secondsBecomeMillisecondsAndOddValuesAreClamped)
{
    EXPECT_EQ(gosswayMilliseconds(10), 10000);
    EXPECT_EQ(gosswayMilliseconds(0.0019), 1);
    EXPECT_EQ(gosswayMilliseconds(std::nan("")), 0);
    EXPECT_EQ(gosswayMilliseconds(1e12), std::numeric_limits<int>::max());
}

TEST(GosswayCalls, keyInfoGivesTheKeyPairOrTheLibrarysMessage)
{
    char *generated = gossway_genkey();
    auto fromLibrary = decodeGosswayJSON<GosswayKeyPair>(QString::fromUtf8(generated));
    gossway_free(generated);
    ASSERT_TRUE(fromLibrary);

    auto pair = gosswayKeyInfo("  " + fromLibrary->privateKey + "\n");
    ASSERT_TRUE(pair);
    EXPECT_EQ(*pair, *fromLibrary);
    EXPECT_EQ(*gosswayKeyInfo(fromLibrary->fileJSON), *fromLibrary);
    EXPECT_EQ(gosswayKeyInfo("").error(), GosswayError::bridge("empty private key"));
}

TEST(GosswayCalls, setUpGivesTheLibraryAPrivateCacheFolder)
{
    gosswaySetUp();
    const QString dir = gosswayCacheDir();
    EXPECT_TRUE(dir.startsWith(QString::fromUtf8(qgetenv("XDG_CACHE_HOME"))));
    EXPECT_TRUE(dir.endsWith("/gossway"));
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The settings window's sentence for a CA file: a file that other users can
// change is refused as the link refuses it.
TEST(GosswayCalls, aCaFileOthersCanChangeIsRefusedInTheSettings)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("ca.pem");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
    file.close();
    ::chmod(QFile::encodeName(path).constData(), 0600);
    EXPECT_EQ(gosswayCAFileProblem(path), std::nullopt);
    ::chmod(QFile::encodeName(path).constData(), 0666);
    EXPECT_EQ(gosswayCAFileProblem(path),
              "The CA file " + path + " can be changed by other users, who could make the link trust any server; make "
              "it writable only by you (chmod go-w " + path + ").");
}

TEST(GosswayCalls, destinationsAreClassifiedWithoutFailing)
{
    char *generated = gossway_server_genkey(0, nullptr);
    EXPECT_EQ(generated, nullptr);
    // A link address: "qv" + CBOR {"p": 32 bytes}.
    const QString addr = "qvoWFwWCABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fIA";
    EXPECT_EQ(gosswayClassifyDestination(" " + addr + " ").kind, GosswayDestinationKind::Kind::linkAddress);
    EXPECT_EQ(gosswayClassifyDestination("gw.example.com").kind, GosswayDestinationKind::Kind::dnsName);
    const auto invalid = gosswayClassifyDestination("localhost");
    EXPECT_EQ(invalid.kind, GosswayDestinationKind::Kind::invalid);
    EXPECT_EQ(invalid.message, "\"localhost\" is neither a valid gossway address nor a DNS name");
}

TEST(GosswayCalls, resolveReturnsALinkAddressLessItsBlanksOffTheCallersThread)
{
    const QString addr = "qvoWFwWCABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fIA";
    auto resolved = test::runTask(gosswayResolve("\t" + addr + "\n", 10));
    ASSERT_TRUE(resolved) << resolved.error().description().toStdString();
    EXPECT_EQ(*resolved, addr);
    auto refused = test::runTask(gosswayResolve("a..b", 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), GosswayError::bridge("invalid DNS name \"a..b\": name contains an empty label"));
}

// The library's calls wait on the network: while CPU work holds every thread
// of Qt's global pool, a call still runs, on the pool for blocking calls.
TEST(GosswayCalls, goOnWhileEveryThreadOfTheGlobalPoolIsBusy)
{
    test::GlobalPoolHold full;
    std::optional<GosswayResult<QString>> refused;
    auto resolving = test::resultInto(gosswayResolve("a..b", 1), refused);
    ASSERT_TRUE(test::waitUntil([&] { return refused.has_value(); }, std::chrono::seconds(10)))
        << "the call waits for the global pool";
    EXPECT_FALSE(*refused);
}

TEST(BlockingPool, runsTheWorkOnceOnAPoolThreadAndResumesOnTheCallersThread)
{
    std::atomic<int> runs{0};
    QThread *workThread = nullptr;
    auto task = [&]() -> QCoro::Task<int> {
        const int value = co_await BlockingPool::run([&] {
            ++runs;
            workThread = QThread::currentThread();
            return 42;
        });
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        co_return value;
    };
    EXPECT_EQ(test::runTask(task()), 42);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_NE(workThread, QCoreApplication::instance()->thread());
}

} // namespace

#include "link/app/GosswayLinkKeyServices.h"

namespace {

TEST(GosswayLinkKeyServicesTest, answerForConnectionsWithTheLibrarysOwnChecks)
{
    installGosswayLinkKeyServices();
    const LinkKeyServices &services = linkKeyServices();
    EXPECT_EQ(services.privateKeyPrefix(), "privkey:");
    EXPECT_TRUE(services.isLinkAddress("qvoWFwWCABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fIA"));
    EXPECT_FALSE(services.isLinkAddress("gw.example.com"));
    EXPECT_EQ(services.checkKey("nope").error().message,
              "parsing private key: key hex string doesn't have expected type prefix privkey:");
    char *generated = gossway_genkey();
    const auto pair = decodeGosswayJSON<GosswayKeyPair>(QString::fromUtf8(generated));
    gossway_free(generated);
    EXPECT_TRUE(services.checkKey(pair->fileJSON));
    setLinkKeyServices(nullptr);
}

} // namespace
