// The application's side of the bridge-server family: decoding the library's
// answers, starting, stopping once, and the library's own refusals.
#include "link/app/GosswayServer.h"
#include "support/AsyncTest.h"

#include <QCoroFuture>
#include <QThreadPool>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

char *copy(const char *text)
{
    char *p = static_cast<char *>(std::malloc(std::strlen(text) + 1));
    std::strcpy(p, text);
    return p;
}

const char *kStatus = R"({"handle":7,"address":"qv-srv","public":"nodekey:99","serve_port":22,"target_port":22,
 "running":true,"allowed":["nodekey:aa"],"clients":[
  {"public":"nodekey:a0","active_conns":0,"total_conns":3},
  {"public":"nodekey:a2","active_conns":2,"total_conns":2,"last_seen_ms":5,"path":"direct","endpoint":"1.2.3.4:5"},
  {"public":"nodekey:a1","active_conns":1,"total_conns":1,"path":null}],
 "active_conns":3,"total_conns":6,"updated_at_ms":123})";

struct FakeLibrary {
    std::optional<std::string> status = std::string(kStatus);
    std::optional<std::string> startError;
    int64_t handle = 7;
    std::atomic<int> stops = 0;
    std::string lastAllowed;
    std::string lastIdentity;
    int servePort = 0, targetPort = 0, timeout = 0;

    GosswayServerCalls calls()
    {
        GosswayServerCalls c;
        c.genkey = [](int, char **) {
            return copy(R"({"file":"{\n\t\"Private\": \"x\"\n}\n","public":"nodekey:99","address":"qv-srv","region_id":3})");
        };
        c.start = [this](const char *id, const char *allowed, int sp, int tp, int t, char **err) -> int64_t {
            lastIdentity = id;
            lastAllowed = allowed;
            servePort = sp, targetPort = tp, timeout = t;
            if (startError) {
                *err = copy(startError->c_str());
                return 0;
            }
            return handle;
        };
        c.setAllowed = [this](int64_t, const char *allowed, char **) {
            lastAllowed = allowed;
            return 1;
        };
        c.status = [this](int64_t) { return status ? copy(status->c_str()) : nullptr; };
        c.stop = [this](int64_t) { ++stops; };
        return c;
    }
};

TEST(GosswayServerStatusDecoding, RequiredAndOptionalMembers)
{
    auto s = decodeGosswayJSON<GosswayServerStatus>(QString::fromUtf8(kStatus));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->handle, 7);
    EXPECT_EQ(s->servePort, 22);
    EXPECT_TRUE(s->running);
    EXPECT_EQ(s->clients.size(), 3);
    EXPECT_FALSE(s->clients[0].lastSeenMs);
    EXPECT_EQ(s->clients[1].endpoint, QStringLiteral("1.2.3.4:5"));
    EXPECT_FALSE(s->clients[2].path); // null is absent
    EXPECT_FALSE(s->lastError);
    EXPECT_EQ(s->connectedClientKeys(), QSet<QString>({QStringLiteral("nodekey:a2"), QStringLiteral("nodekey:a1")}));

    // Without "allowed" or "clients", or with a bad client, nothing decodes.
    for (const char *drop : {"\"allowed\":[\"nodekey:aa\"],", "\"clients\":[", "\"running\":true,"}) {
        QString text = QString::fromUtf8(kStatus);
        if (QLatin1String(drop) == QLatin1String("\"clients\":["))
            text.replace(QStringLiteral("\"clients\":["), QStringLiteral("\"clientz\":["));
        else
            text.remove(QString::fromLatin1(drop));
        EXPECT_FALSE(decodeGosswayJSON<GosswayServerStatus>(text)) << drop;
    }
    auto identity = decodeGosswayJSON<GosswayServerIdentity>(
        QStringLiteral(R"({"file":"f","public":"nodekey:99","address":"qv","region_id":3})"));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->regionId, 3);
}

TEST(GosswayServerStart, GivesARunningServerOrLeavesNoneBehind)
{
    FakeLibrary lib;
    auto server = GosswayServer::start(QStringLiteral("identity"), QStringLiteral("nodekey:aa,nodekey:bb"), 22, 22,
                                       20000, lib.calls());
    ASSERT_TRUE(server);
    EXPECT_EQ((*server)->address(), QStringLiteral("qv-srv"));
    EXPECT_EQ(lib.lastAllowed, "nodekey:aa,nodekey:bb");
    EXPECT_EQ(lib.timeout, 20000);
    ASSERT_TRUE((*server)->setAllowed({}));
    EXPECT_EQ(lib.lastAllowed, "");
    // Stopped once, by stop or by release, whichever comes first.
    (*server)->stop();
    (*server)->stop();
    server->reset();
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(lib.stops, 1);

    // A server whose first status cannot be read is stopped at once.
    FakeLibrary silent;
    silent.status.reset();
    auto failed = GosswayServer::start(QStringLiteral("identity"), QString(), 22, 22, 20000, silent.calls());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), GosswayError::invalidResponse());
    EXPECT_EQ(silent.stops, 1);

    FakeLibrary refusing;
    refusing.startError = "server identity has no pre-shared key";
    auto refused = GosswayServer::start(QStringLiteral("identity"), QString(), 22, 22, 20000, refusing.calls());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, QStringLiteral("server identity has no pre-shared key"));
}

TEST(GosswayServerLibrary, PassesTheLibrarysRefusalsThrough)
{
    auto bad = GosswayServer::start(QStringLiteral("{}"), QString(), 0, 22, 1000);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, GosswayError::Kind::bridge);
    EXPECT_EQ(bad.error().message, QStringLiteral("invalid port 0 \u2192 22"));
    auto identity = kestrow::test::runTask([]() -> QCoro::Task<GosswayResult<GosswayServerIdentity>> {
        co_return co_await generateGosswayServerIdentity(2);
    }());
    // The library's own text either way: an identity, or why there is none.
    if (!identity)
        EXPECT_EQ(identity.error().kind, GosswayError::Kind::bridge);
    else
        EXPECT_TRUE(identity->publicKey.startsWith(QStringLiteral("nodekey:")));
}

} // namespace
