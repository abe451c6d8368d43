// The detection output as tables: proc and lsof records, address decoding,
// the root filter, merging by port, and the preferred bind with its probe
// hosts.
#include "webpreview/RemoteServerService.h"
#include "webpreview/ServerDetection.h"

#include <gtest/gtest.h>

namespace kestrow::webpreview {
namespace {

using K = Bind::Kind;
namespace P = ServerListParser;

QSet<Bind> binds(std::initializer_list<Bind> list)
{
    return QSet<Bind>(list.begin(), list.end());
}

TEST(ServerDetection, ProcRecordsBecomeOneServerPerPortUnderTheRoot)
{
    const QString out = QStringLiteral(
        "MODE=proc\n"
        "L\t100\t1F90\t00000000\n"                               // 8080 on 0.0.0.0
        "L\t101\t1F90\t00000000000000000000000000000000\n"       // 8080 on ::
        "L\t200\t0BB8\t0100007F\n"                               // 3000 on 127.0.0.1
        "L\t300\t1435\t00000000000000000000000001000000\n"       // 5173 on ::1
        "L\t400\t0050\t0100007F\n"                               // 80, process elsewhere
        "L\tbad\tZZ\t0100007F\n"
        "S\t100\t42\tnode\t/srv/app\n"
        "S\t101\t42\tnode\t/srv/app\n"
        "S\t200\t51\tworker\t/srv/app/web\n"
        "S\t200\t50\tparent\t/srv/app/web\n"
        "S\t300\t60\tvite\t/srv/app/with\ttab\n"
        "S\t400\t70\tnginx\t/srv/app2\n"
        "S\t999\t71\tnotlistening\t/srv/app\n"
        "S\t100\tnotanumber\tx\t/srv/app\n");
    const ServerDetection d = P::parse(out, QStringLiteral("/srv/app/"));
    ASSERT_FALSE(d.unsupported);
    ASSERT_EQ(d.servers.size(), 3);
    EXPECT_EQ(d.servers[0], (DetectedServer{3000, binds({Bind::of(K::loopback4)}), 50, "parent", "/srv/app/web"}));
    EXPECT_EQ(d.servers[1], (DetectedServer{5173, binds({Bind::of(K::loopback6)}), 60, "vite", "/srv/app/with\ttab"}));
    EXPECT_EQ(d.servers[2], (DetectedServer{8080, binds({Bind::of(K::any4), Bind::of(K::any6)}), 42, "node", "/srv/app"}));
}

TEST(ServerDetection, TheRootSlashKeepsEveryProcess)
{
    const QString out = QStringLiteral("MODE=proc\nL\t1\t0050\t0100007F\nS\t1\t9\tx\t/anywhere\n");
    EXPECT_EQ(P::parse(out, "/").servers.size(), 1);
    EXPECT_EQ(P::parse(out, "/anywhere").servers.size(), 1);
    EXPECT_EQ(P::parse(out, "/any").servers.size(), 0);
}

TEST(ServerDetection, HexAddressesDecodeAsTheKernelWritesThem)
{
    struct Case {
        const char *hex;
        std::optional<Bind> bind;
    } cases[] = {
        {"0100007F", Bind::of(K::loopback4)},
        {"00000000", Bind::of(K::any4)},
        {"0200007F", Bind::at("127.0.0.2")},
        {"0000000000000000FFFF00000100007F", Bind::of(K::loopback4)},
        {"0000000000000000FFFF000000000000", Bind::of(K::any4)},
        {"000080FE000000000000000001000000", Bind::at("fe80:0:0:0:0:0:0:1")},
        {"0100007", std::nullopt},
        {"G100007F", std::nullopt},
    };
    for (const Case &c : cases) {
        const auto got = P::hexAddressBind(QString::fromLatin1(c.hex));
        EXPECT_EQ(got.has_value(), c.bind.has_value()) << c.hex;
        if (got && c.bind) {
            EXPECT_EQ(*got, *c.bind) << c.hex << " gave " << got->text().toStdString();
        }
    }
}

TEST(ServerDetection, LsofNamesAndWorkingDirectories)
{
    struct Case {
        const char *name;
        std::optional<Bind> bind;
        int port;
    } cases[] = {
        {"*:5173", Bind::of(K::any4), 5173},         {"[::1]:5173", Bind::of(K::loopback6), 5173},
        {"127.0.0.1:80", Bind::of(K::loopback4), 80}, {"[::]:8080", Bind::of(K::any6), 8080},
        {"[::ffff:127.0.0.1]:1", Bind::of(K::loopback4), 1},
        {"[::FFFF:10.0.0.1]:2", Bind::at("10.0.0.1"), 2},
        {"10.0.0.5:22", Bind::at("10.0.0.5"), 22},    {"*:http", std::nullopt, 0},
        {"nocolon", std::nullopt, 0},                  {":80", std::nullopt, 0},
        {"*:70000", std::nullopt, 0},
    };
    for (const Case &c : cases) {
        const auto got = P::lsofEndpoint(QString::fromLatin1(c.name));
        EXPECT_EQ(got.has_value(), c.bind.has_value()) << c.name;
        if (got && c.bind) {
            EXPECT_EQ(got->bind, *c.bind) << c.name;
            EXPECT_EQ(got->port, c.port) << c.name;
        }
    }

    const QString out = QStringLiteral("MODE=lsof\np10\ncnode\nf20\nn*:3000\nf21\nn[::1]:3000\n"
                                       "p11\ncvite\nf5\nn127.0.0.1:5173\np12\ncorphan\nn*:9000\n"
                                       "MODE=lsof-cwd\np10\nfcwd\nn/w/app\np11\nfcwd\nn/w/app/ui\n");
    const ServerDetection d = P::parse(out, "/w/app");
    ASSERT_EQ(d.servers.size(), 2);
    EXPECT_EQ(d.servers[0], (DetectedServer{3000, binds({Bind::of(K::any4), Bind::of(K::loopback6)}), 10, "node", "/w/app"}));
    EXPECT_EQ(d.servers[1].command, "vite");

    EXPECT_EQ(P::parse("MODE=lsof\nMODE=lsof-cwd\n", "/w"), ServerDetection{});
    EXPECT_TRUE(P::parse("MODE=unsupported\n", "/w").unsupported);
    EXPECT_EQ(P::parse("\n\n", "/w"), ServerDetection{});
}

TEST(ServerDetection, PreferredBindChoosesTheProbeHosts)
{
    struct Case {
        QSet<Bind> binds;
        Bind preferred;
        QStringList hosts;
    } cases[] = {
        {{}, Bind::of(K::loopback4), {"127.0.0.1"}},
        {binds({Bind::of(K::loopback6), Bind::of(K::any4)}), Bind::of(K::any4), {"127.0.0.1"}},
        {binds({Bind::of(K::loopback6)}), Bind::of(K::loopback6), {"127.0.0.1", "::1"}},
        {binds({Bind::of(K::any6), Bind::of(K::loopback6)}), Bind::of(K::any6), {"127.0.0.1", "::1"}},
        {binds({Bind::at("10.0.0.9"), Bind::at("10.0.0.10")}), Bind::at("10.0.0.10"), {"10.0.0.10"}},
    };
    for (const Case &c : cases) {
        DetectedServer s;
        s.binds = c.binds;
        EXPECT_EQ(s.preferredBind(), c.preferred);
        EXPECT_EQ(RemoteServerService::candidateHosts(s.preferredBind()), c.hosts);
    }
    EXPECT_EQ(RemoteServerService::probeRequest(5173),
              "GET / HTTP/1.1\r\nHost: 127.0.0.1:5173\r\nConnection: close\r\nUser-Agent: Kestrow\r\n\r\n");
}

} // namespace
} // namespace kestrow::webpreview
