#include "link/library/Netstack.h"
#include "link/library/NetstackDetail.h"
#include "link/library/PacketFilter.h"
#include "link/library/RelayServer.h"
#include "link/library/SendBatch.h"
#include "link/support/LinkEnd.h"
#include "link/support/LinkTestEnv.h"
#include "link/support/Packets.h"
#include "link/support/TestCert.h"
#include "link/support/Threads.h"
#include "link/support/Wait.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <future>
#include <thread>

extern "C" {
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
}

using namespace gossway;
using namespace gossway::test;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<const PacketFilter> serveOwnAddress(const LinkEnd &e, PortRange tcp, std::optional<PortRange> udp = {})
{
    IpPrefix any = *IpPrefix::parse("::/0");
    IpPrefix own = hostPrefix(e.pub);
    std::vector<FilterRule> rules{{ProtoTCP, {any}, {{own, tcp}}}};
    if (udp)
        rules.push_back({ProtoUDP, {any}, {{own, *udp}}});
    return std::make_shared<PacketFilter>(std::move(rules), std::vector<IpPrefix>{own});
}

// Hands each accepted stream to the test.
struct Accepted {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::unique_ptr<LinkStream>> streams;
    Netstack::StreamHandler handler()
    {
        return [this](std::unique_ptr<LinkStream> s) {
            std::lock_guard l(m);
            streams.push_back(std::move(s));
            cv.notify_all();
        };
    }
    std::unique_ptr<LinkStream> take()
    {
        std::unique_lock l(m);
        if (!cv.wait_for(l, 60s, [&] { return !streams.empty(); }))
            return nullptr;
        auto s = std::move(streams.front());
        streams.erase(streams.begin());
        return s;
    }
};

// A server and a client, through a relay on 127.0.0.1.
struct LinkStack : testing::Test {
    Accepted accepted; // outlives the stacks, whose handlers it takes
    TempDir dir;
    TestCert cert = makeTestCert(dir.path());
    std::unique_ptr<RelayServer> relay;
    LinkEnd server, client;

    void SetUp() override
    {
        RelayServerOptions o;
        o.key = newNodePrivate();
        o.certificateChainFile = cert.certFile;
        o.privateKeyFile = cert.keyFile;
        auto s = RelayServer::start(std::move(o));
        ASSERT_TRUE(s) << s.error().message;
        relay = std::move(*s);
        server.knows(client);
        client.knows(server);
        client.routeAll = server.pub;
        std::string why;
        ASSERT_TRUE(server.start(map(), {}, &why)) << why;
        ASSERT_TRUE(client.start(map(), {}, &why)) << why;
        server.stack->setFilter(serveOwnAddress(server, {7000, 7001}, PortRange{5353, 5353}));
    }
    DERPMap map() const { return relayMapFor("127.0.0.1", relay->port(), relay->stunPort(), true); }

    // A stream the client dials to the server's port, and the server's end of it.
    void connect(uint16_t port, std::unique_ptr<LinkStream> &mine, std::unique_ptr<LinkStream> &theirs)
    {
        server.stack->setTcpDecision([this](const Flow &) { return accepted.handler(); });
        auto dialed = client.stack->dialTCP(Context::background().withTimeout(30s), server.addr(), port);
        ASSERT_TRUE(dialed) << dialed.error().message;
        mine = std::move(*dialed);
        theirs = accepted.take();
        ASSERT_TRUE(theirs);
    }
};


} // namespace

TEST_F(LinkStack, aMebibyteEachWayArrivesExactlyWithHalfClose)
{
    const auto up = patternBytes(1 << 20, 1);
    const auto down = patternBytes(1 << 20, 2);
    std::promise<std::vector<uint8_t>> got;
    server.stack->setTcpDecision([&](const Flow &f) -> Netstack::StreamHandler {
        if (f.localPort != 7000)
            return nullptr;
        return [&](std::unique_ptr<LinkStream> s) {
            // The client has closed its side before this end writes at all.
            auto in = readAll(*s);
            got.set_value(in ? *in : std::vector<uint8_t>{});
            EXPECT_TRUE(s->write(down));
            EXPECT_TRUE(s->closeWrite());
            // Wait for the client's last acknowledgement before letting go.
            const auto end = std::chrono::steady_clock::now() + 60s;
            while (s->state() != TcpState::Closed && std::chrono::steady_clock::now() < end)
                s->waitHangup(s->hangups(), 1s);
            EXPECT_EQ(s->state(), TcpState::Closed);
        };
    });
    auto dialed = client.stack->dialTCP(Context::background().withTimeout(30s), server.addr(), 7000);
    ASSERT_TRUE(dialed) << dialed.error().message;
    auto &s = **dialed;
    EXPECT_EQ(s.state(), TcpState::Established);
    EXPECT_EQ(s.flow().remote, server.addr());
    ASSERT_TRUE(s.write(up));
    ASSERT_TRUE(s.closeWrite());
    EXPECT_FALSE(s.write(up));
    auto back = readAll(s);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back == down) << back->size();
    EXPECT_TRUE(got.get_future().get() == up);
    EXPECT_GE(s.hangups(), 1u);
}

// The reader takes what arrived in one go and copies it out piece by piece
// while more arrives: reads of any size give the stream whole and in order,
// and its end only after its last byte.
TEST_F(LinkStack, readsOfAnySizeGiveTheStreamWholeAndInOrder)
{
    server.stack->setTcpDecision([&](const Flow &) { return accepted.handler(); });
    const auto data = patternBytes(3 << 19, 7); // a window and a half
    for (const size_t readSize : {size_t(1) << 20, size_t(65536), size_t(1500), size_t(7), size_t(1)}) {
        SCOPED_TRACE(readSize);
        auto dialed = client.stack->dialTCP(Context::background().withTimeout(30s), server.addr(), 7000);
        ASSERT_TRUE(dialed) << dialed.error().message;
        auto peer = accepted.take();
        ASSERT_TRUE(peer);
        std::thread writer([&] {
            // In uneven pieces, so that reads end inside what was taken.
            for (size_t off = 0; off < data.size();) {
                const size_t n = std::min<size_t>(data.size() - off, 1000 + off % 70000);
                EXPECT_TRUE(peer->write(std::span(data).subspan(off, n)));
                off += n;
            }
            EXPECT_TRUE(peer->closeWrite());
        });
        std::vector<uint8_t> got, buf(readSize);
        for (;;) {
            auto n = (*dialed)->read(buf);
            ASSERT_TRUE(n) << n.error().message;
            if (*n == 0)
                break;
            got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
        }
        writer.join();
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        // The end stays the end.
        auto again = (*dialed)->read(buf);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, 0u);
    }
}

TEST_F(LinkStack, aHangUpIsReportedToTheOtherEnd)
{
    std::unique_ptr<LinkStream> dialed, peer;
    ASSERT_NO_FATAL_FAILURE(connect(7001, dialed, peer));
    EXPECT_EQ(peer->flow().remote, client.addr());
    const uint64_t seen = peer->hangups();
    dialed->close();
    ASSERT_TRUE(peer->waitHangup(seen, 60s));
    std::array<uint8_t, 16> buf{};
    auto n = peer->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(peer->state(), TcpState::CloseWait);
    // A closed stream fails at once.
    auto again = dialed->read(buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "use of closed network connection");
}

TEST_F(LinkStack, closingTheStackWaitsForItsFlowHandlersAndLeavesNoThreadOfThem)
{
    closingTheStackJoinsItsHandlers(*server.stack, *client.stack, server.addr(), 7001);
}

// A reader sleeps on its stream until something arrives; it never wakes on
// a timer to look.
TEST_F(LinkStack, aReaderOfAnIdleStreamSleepsUntilDataArrives)
{
    std::unique_ptr<LinkStream> dialed, peer;
    ASSERT_NO_FATAL_FAILURE(connect(7001, dialed, peer));
    std::atomic<long> tid{0};
    std::vector<uint8_t> buf(16);
    auto reading = std::async(std::launch::async, [&] {
        tid = currentTid();
        return peer->read(buf);
    });
    ASSERT_TRUE(waitFor([&] { return tid != 0 && isAsleep(tid); })); // in its read
    const uint64_t before = voluntarySwitches(tid);
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(voluntarySwitches(tid) - before, 3u);
    ASSERT_TRUE(dialed->write(patternBytes(5, 1)));
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
    auto n = reading.get();
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 5u);
}

TEST_F(LinkStack, flowsWithoutAHandlerAreRefusedAndFilteredPortsNeverReachTheStack)
{
    server.stack->setTcpDecision([](const Flow &f) -> Netstack::StreamHandler {
        return f.localPort == 7000 ? [](std::unique_ptr<LinkStream>) {} : Netstack::StreamHandler{};
    });
    auto refused = client.stack->dialTCP(Context::background().withTimeout(30s), server.addr(), 7001);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "connection refused");
    EXPECT_EQ(server.stack->stats().refused, 1u);

    const uint64_t before = server.stack->stats().delivered;
    auto filtered = client.stack->dialTCP(Context::background().withTimeout(1500ms), server.addr(), 7002);
    ASSERT_FALSE(filtered);
    EXPECT_EQ(filtered.error().message, "context deadline exceeded");
    EXPECT_GE(server.stack->stats().filtered, 1u);
    EXPECT_EQ(server.stack->stats().delivered, before);

    // The client takes no inbound connection at all: it has no filter rule.
    auto toClient = server.stack->dialTCP(Context::background().withTimeout(1500ms), client.addr(), 7000);
    ASSERT_FALSE(toClient);
    EXPECT_GE(client.stack->stats().filtered, 1u);
}

TEST_F(LinkStack, packetsForAnotherBackendOrAForeignDestinationNeverReachLwip)
{
    // A second backend in this process, with a service the client must not reach.
    LinkEnd other;
    other.knows(server);
    std::string why;
    ASSERT_TRUE(other.start(map(), {}, &why)) << why;
    other.stack->setFilter(serveOwnAddress(other, {0, 65535}));
    std::atomic<int> otherFlows{0};
    other.stack->setTcpDecision([&](const Flow &) -> Netstack::StreamHandler {
        ++otherFlows;
        return [](std::unique_ptr<LinkStream>) {};
    });
    std::atomic<int> serverFlows{0};
    server.stack->setTcpDecision([&](const Flow &) -> Netstack::StreamHandler {
        ++serverFlows;
        return [](std::unique_ptr<LinkStream>) {};
    });
    // Open the session with one good connection first.
    ASSERT_TRUE(client.stack->dialTCP(Context::background().withTimeout(30s), server.addr(), 7000));
    const auto before = server.stack->stats();

    // Crafted SYNs through the client's data plane to the server's engine.
    auto foreign = *IpPrefix::parse("2001:db8::1/128");
    ASSERT_TRUE(client.engine->sendPacket(tcpSyn(client.addr(), 40000, other.addr(), 22)));
    ASSERT_TRUE(client.engine->sendPacket(tcpSyn(client.addr(), 40001, foreign.addr, 22)));
    ASSERT_TRUE(waitFor([&] { return server.stack->stats().foreignDestination == before.foreignDestination + 2; }));

    // A good one behind them shows that they were handled, and dropped.
    ASSERT_TRUE(client.stack->dialTCP(Context::background().withTimeout(30s), server.addr(), 7000));
    const auto after = server.stack->stats();
    EXPECT_EQ(after.foreignDestination, before.foreignDestination + 2);
    EXPECT_EQ(serverFlows.load(), 2);
    EXPECT_EQ(otherFlows.load(), 0);
    EXPECT_EQ(other.stack->stats().delivered, 0u);
}

TEST_F(LinkStack, udpFlowsReachTheirHandlerAndCloseWhenIdle)
{
    std::promise<std::string> closedWith;
    server.stack->setUdpDecision([&](const Flow &f) -> Netstack::PacketHandler {
        if (f.localPort != 5353)
            return nullptr;
        return [&](std::unique_ptr<LinkPacketConn> c) {
            c->setIdleTimeout(300ms);
            std::array<uint8_t, 2048> buf{};
            for (;;) {
                auto n = c->read(buf);
                if (!n) {
                    closedWith.set_value(n.error().message);
                    return;
                }
                std::string reply = "re:" + std::string(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
                EXPECT_TRUE(c->write(std::span(reinterpret_cast<const uint8_t *>(reply.data()), reply.size())));
            }
        };
    });
    auto conn = client.stack->dialUDP(server.addr(), 5353);
    ASSERT_TRUE(conn) << conn.error().message;
    const std::string hello = "hello";
    std::array<uint8_t, 2048> buf{};
    // The first datagrams may wait for the handshake.
    std::atomic<bool> answered{false};
    std::thread reader([&] {
        auto n = (*conn)->read(buf);
        if (n) {
            EXPECT_EQ(std::string(buf.begin(), buf.begin() + std::ptrdiff_t(*n)), "re:hello");
        }
        answered = true;
    });
    ASSERT_TRUE(waitFor([&] {
        (void)(*conn)->write(std::span(reinterpret_cast<const uint8_t *>(hello.data()), hello.size()));
        return waitFor([&] { return answered.load(); }, 500ms);
    }));
    reader.join();
    // Without traffic the server's flow closes itself.
    auto f = closedWith.get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(f.get(), "use of closed network connection");

    const std::vector<uint8_t> tooBig(LinkMTU, 1);
    EXPECT_FALSE((*conn)->write(tooBig));
    EXPECT_TRUE((*conn)->close());
    auto twice = (*conn)->close();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "use of closed network connection");
}

namespace {

// Two stacks in one process joined by a wire that loses packets: a thread
// carries each packet across (a stack's output must not call back into
// lwIP), dropping the first sending of the data segments `lose` picks
// (counted in the order they are first sent); a segment sent again passes.
struct LossyWire {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<Netstack *, std::vector<uint8_t>>> queue;
    bool stop = false;
    std::function<bool(uint64_t)> lose;
    uint64_t dataSegments = 0;
    uint64_t lost = 0;
    std::set<uint32_t> droppedOnce; // sequence numbers
    // Above 1, packets are handed over in runs of up to this many, each in
    // one batch as the engine hands over a read (a run ends early when the
    // wire stays quiet for a millisecond).
    size_t batch = 1;
    // Above 0, each packet arrives this long after it left, and a run is
    // whatever has arrived by then (a flight of segments, as a read finds it).
    std::chrono::milliseconds delay{0};
    std::deque<std::chrono::steady_clock::time_point> due; // beside queue
    uint64_t carriedWithData = 0, carriedBareAcks = 0; // TCP segments
    std::thread carrier{[this] {
        std::unique_lock l(m);
        std::vector<std::pair<Netstack *, std::vector<uint8_t>>> run;
        for (;;) {
            cv.wait(l, [&] { return stop || !queue.empty(); });
            if (delay.count() > 0)
                cv.wait_until(l, due.front(), [&] { return stop; });
            else if (batch > 1)
                cv.wait_for(l, 1ms, [&] { return stop || queue.size() >= batch; });
            if (stop)
                return;
            const auto now = std::chrono::steady_clock::now();
            while (!queue.empty() && run.size() < batch && (delay.count() == 0 || due.front() <= now)) {
                run.push_back(std::move(queue.front()));
                queue.pop_front();
                due.pop_front();
            }
            l.unlock();
            if (batch > 1) {
                SendBatch together;
                for (auto &[to, bytes] : run)
                    to->input(std::move(bytes));
            } else {
                run.front().first->input(run.front().second);
            }
            run.clear();
            l.lock();
        }
    }};

    void carry(Netstack *to, std::span<const uint8_t> bytes)
    {
        std::lock_guard l(m);
        if (bytes.size() >= 40 + 20 && bytes[6] == ProtoTCP) {
            const size_t header = 40 + size_t(bytes[40 + 12] >> 4) * 4;
            if (bytes.size() > header)
                ++carriedWithData;
            else if (bytes[40 + 13] == 0x10) // ACK alone
                ++carriedBareAcks;
        }
        // A TCP segment that carries data (IPv6 without extension headers).
        if (bytes.size() > 40 + 20 && bytes[6] == ProtoTCP && bytes.size() > 40 + size_t(bytes[40 + 12] >> 4) * 4
            && lose) {
            const uint32_t seq = uint32_t(bytes[44]) << 24 | uint32_t(bytes[45]) << 16 | uint32_t(bytes[46]) << 8 | bytes[47];
            if (!droppedOnce.contains(seq) && lose(dataSegments++)) {
                droppedOnce.insert(seq);
                ++lost;
                return;
            }
        }
        queue.emplace_back(to, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        due.push_back(std::chrono::steady_clock::now() + delay);
        cv.notify_one();
    }
    // Before the stacks go: nothing is carried to them after this.
    void shutdown()
    {
        {
            std::lock_guard l(m);
            stop = true;
        }
        cv.notify_all();
        if (carrier.joinable())
            carrier.join();
    }
    ~LossyWire() { shutdown(); }
};

} // namespace

// Losses make lwIP retransmit: single segments (the third duplicate
// acknowledgement) and, after a run of losses, everything in flight (its
// retransmission timer); its queue of sent segments must stay whole and in
// order through both, and the stream arrive exactly.
namespace {

// Two stacks joined by `wire`; b takes TCP on port 7000.
struct WiredStacks {
    Address6 addrA{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa};
    Address6 addrB{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xb};
    std::unique_ptr<Netstack> a, b;

    explicit WiredStacks(LossyWire &wire)
    {
        NetstackOptions oa, ob;
        oa.address = addrA;
        oa.output = [this, &wire](std::span<const uint8_t> p) { wire.carry(b.get(), p); };
        ob.address = addrB;
        ob.output = [this, &wire](std::span<const uint8_t> p) { wire.carry(a.get(), p); };
        {
            auto sa = Netstack::create(std::move(oa));
            auto sb = Netstack::create(std::move(ob));
            EXPECT_TRUE(sa && sb);
            if (!sa || !sb)
                return;
            // Set before any packet flows: the wire reads them from its thread.
            std::lock_guard l(wire.m);
            a = std::move(*sa);
            b = std::move(*sb);
        }
        IpPrefix any = *IpPrefix::parse("::/0");
        IpPrefix own{};
        std::copy(addrB.begin(), addrB.end(), own.addr.begin());
        own.bits = 128;
        b->setFilter(std::make_shared<PacketFilter>(std::vector<FilterRule>{{ProtoTCP, {any}, {{own, {7000, 7000}}}}},
                                                    std::vector<IpPrefix>{own}));
    }
    WiredStacks(const WiredStacks &) = delete;
    WiredStacks &operator=(const WiredStacks &) = delete;
};

// Moves `size` bytes from a stack to another over `wire` (losing what its
// lose rule says) and checks that they arrive exactly.
void moveThrough(LossyWire &wire, uint64_t expectLost, size_t size = 8 << 20)
{
    WiredStacks stacks(wire);
    ASSERT_TRUE(stacks.a && stacks.b);
    Netstack *a = stacks.a.get(), *b = stacks.b.get();
    const Address6 addrB = stacks.addrB;
    const auto data = patternBytes(size, 7);
    std::promise<std::vector<uint8_t>> got;
    {
        std::lock_guard l(wire.m);
        wire.carriedWithData = wire.carriedBareAcks = 0;
    }
    b->setTcpDecision([&](const Flow &) -> Netstack::StreamHandler {
        return [&](std::unique_ptr<LinkStream> s) {
            auto in = gossway::test::readAll(*s);
            s->close();
            got.set_value(in ? *in : std::vector<uint8_t>{});
        };
    });
    auto dialed = a->dialTCP(Context::background().withTimeout(30s), addrB, 7000);
    ASSERT_TRUE(dialed) << dialed.error().message;
    ASSERT_TRUE((*dialed)->write(data));
    ASSERT_TRUE((*dialed)->closeWrite());
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    const auto received = f.get();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
    {
        std::lock_guard l(wire.m);
        EXPECT_EQ(wire.lost, expectLost);
    }
    (*dialed)->close();
    wire.shutdown();
}

} // namespace

TEST(LinkStackLosses, aStreamArrivesExactlyThroughSingleLossesAndALongRunOfThem)
{
    // Packets one by one, and in batches (whose acknowledgements wait for
    // the batch's end).
    for (const size_t batch : {size_t(1), size_t(32)}) {
        SCOPED_TRACE(batch);
        LossyWire wire;
        wire.batch = batch;
        // One segment in 150 through the first 3,000, then 8 in a row.
        wire.lose = [](uint64_t n) { return (n < 3000 && n % 150 == 149) || (n >= 3500 && n < 3508); };
        moveThrough(wire, 20 + 8);
    }
}

// A lost segment with nothing sent after it (the end of a reply, a
// keystroke) brings no duplicate acknowledgements; it waits for the
// retransmission timer. lwIP keeps that timer at three ticks of its slow
// timer or more, which at its default tick of 500 ms stalled the stream
// 1.5 s for every such loss; and on a new connection its timers ran only
// once its own thread next woke, up to a second later.
TEST(LinkStackLosses, aLostLastSegmentIsSentAgainWithinASecond)
{
    LossyWire wire;
    std::atomic<bool> loseNext{false};
    wire.lose = [&](uint64_t) { return loseNext.exchange(false); };
    WiredStacks stacks(wire);
    ASSERT_TRUE(stacks.a && stacks.b);
    std::mutex m;
    std::condition_variable cv;
    size_t received = 0;
    bool ended = false;
    stacks.b->setTcpDecision([&](const Flow &) -> Netstack::StreamHandler {
        return [&](std::unique_ptr<LinkStream> s) {
            std::vector<uint8_t> buf(4096);
            for (;;) {
                auto n = s->read(buf);
                std::lock_guard l(m);
                if (!n || *n == 0) {
                    ended = true;
                    cv.notify_all();
                    return;
                }
                received += *n;
                cv.notify_all();
            }
        };
    });
    auto dialed = stacks.a->dialTCP(Context::background().withTimeout(30s), stacks.addrB, 7000);
    ASSERT_TRUE(dialed) << dialed.error().message;
    const std::vector<uint8_t> message(100, 0x5a);
    size_t sent = 0;
    const auto sendAndWait = [&] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE((*dialed)->write(message));
        sent += message.size();
        std::unique_lock l(m);
        EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return received >= sent; }));
        return std::chrono::steady_clock::now() - start;
    };
    // Round trips first, one per tick of lwIP's slow timer: lwIP sets its
    // timer from them, timing each in those ticks (none before the first).
    const auto ticks = [] {
        LOCK_TCPIP_CORE();
        const u32_t t = tcp_ticks;
        UNLOCK_TCPIP_CORE();
        return t;
    };
    for (int i = 0; i < 12; ++i) {
        sendAndWait();
        const u32_t before = ticks();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitFor([&] { return ticks() != before; }, 10s));
        // The new connection's timers run from the start (a tick is 100 ms),
        // not from lwIP's thread's next wake-up, a second away.
        if (i == 0)
            EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    }
    loseNext = true;
    const auto took = sendAndWait();
    {
        std::lock_guard l(wire.m);
        EXPECT_EQ(wire.lost, 1u);
    }
    EXPECT_LT(took, 1000ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    (*dialed)->close();
    {
        std::unique_lock l(m);
        EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return ended; }));
    }
    wire.shutdown();
}

// A stream's last segment, its FIN on it, that reaches past the edge of the
// reader's window: once nothing is in flight the sender sends the part that
// fits and keeps the rest, and the FIN, for when the window opens. The part
// sent must not carry the FIN, or the reader takes the stream's end there
// and the rest never reaches it. The window seen by the sender is a multiple
// of 32 bytes (its scale), so the reader's own is a little larger and takes
// the FIN with the part.
TEST(LinkStackWindow, aLastSegmentCutAtTheEdgeOfTheReadersWindowKeepsTheEndForItsRest)
{
    LossyWire wire;
    WiredStacks stacks(wire);
    ASSERT_TRUE(stacks.a && stacks.b);
    constexpr size_t room = 100; // left in the reader's window
    constexpr size_t last = 1000; // one segment, past that edge
    const auto data = patternBytes(TCP_WND - room + last, 5);
    std::promise<std::unique_ptr<LinkStream>> accepted;
    stacks.b->setTcpDecision([&](const Flow &) -> Netstack::StreamHandler {
        return [&](std::unique_ptr<LinkStream> s) { accepted.set_value(std::move(s)); };
    });
    auto dialed = stacks.a->dialTCP(Context::background().withTimeout(30s), stacks.addrB, 7000);
    ASSERT_TRUE(dialed) << dialed.error().message;
    auto acceptedNow = accepted.get_future();
    ASSERT_EQ(acceptedNow.wait_for(30s), std::future_status::ready);
    auto reader = acceptedNow.get();
    // The sender's control block, looked at under lwIP's lock.
    const uint16_t port = (*dialed)->flow().localPort;
    const auto sender = [port](const std::function<bool(const tcp_pcb &)> &test) {
        LOCK_TCPIP_CORE();
        bool holds = false;
        for (const tcp_pcb *p = tcp_active_pcbs; p; p = p->next)
            if (p->local_port == port && p->remote_port == 7000)
                holds = test(*p);
        UNLOCK_TCPIP_CORE();
        return holds;
    };
    // All but the window's last bytes, sent and acknowledged, and not read.
    const auto head = std::span(data).first(TCP_WND - room);
    ASSERT_TRUE((*dialed)->write(head));
    ASSERT_TRUE(waitFor([&] { return sender([](const tcp_pcb &p) { return !p.unsent && !p.unacked; }); }));
    ASSERT_TRUE((*dialed)->write(std::span(data).subspan(head.size())));
    ASSERT_TRUE((*dialed)->closeWrite());
    // The sender has sent what the window takes of the last segment.
    ASSERT_TRUE(waitFor([&] { return sender([](const tcp_pcb &p) { return !p.unacked && p.snd_wnd == 0; }); }));
    auto got = readAll(*reader);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data);
    (*dialed)->close();
    reader->close();
    wire.shutdown();
}

// Acknowledging a flight once must not slow the sender's start: with one
// acknowledgement adding at most two segments to its window, slow start
// would grow by a few segments a round trip instead of doubling.
TEST(LinkStackBatches, slowStartStillDoublesWhenFlightsAreAcknowledgedOnce)
{
    LossyWire wire;
    wire.batch = 4096;
    // A round trip of 100 ms: long beside the time a busy machine takes to
    // schedule the threads that carry each flight.
    wire.delay = 50ms;
    const auto start = std::chrono::steady_clock::now();
    // Two windows: doubling from lwIP's first window of three segments takes
    // about 12 round trips (with the handshake, the last flight and the
    // end); two segments more a round trip about 29.
    moveThrough(wire, 0, 2 << 20);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 19 * 2 * wire.delay);
}

// A batch of in-order segments is acknowledged once at its end (and every
// sixteenth segment within it), not every second segment: each bare
// acknowledgement costs both ends a whole packet's way through the tunnel.
TEST(LinkStackBatches, aRunOfSegmentsIsAcknowledgedAtTheEndOfItsBatch)
{
    LossyWire wire;
    wire.batch = 32;
    moveThrough(wire, 0);
    std::lock_guard l(wire.m);
    EXPECT_GT(wire.carriedWithData, 6000u);
    // lwIP alone acknowledges every second segment: about one in two.
    EXPECT_LT(wire.carriedBareAcks * 4, wire.carriedWithData)
        << wire.carriedBareAcks << " bare acknowledgements for " << wire.carriedWithData << " segments";
}

// lwIP's packet buffers: blocks freed on another thread (as a segment is,
// when acknowledged) are used again; larger requests and zeroed ones work,
// all aligned as malloc's are.
TEST(LwipMemory, blocksFreedOnAnotherThreadAreReusedAndEveryRequestIsUsable)
{
    constexpr size_t Count = 500;
    std::set<void *> freed;
    std::vector<void *> blocks;
    for (size_t i = 0; i < Count; ++i) {
        void *p = kestrow_lwip_malloc(1300);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        std::memset(p, int(i), 1300);
        blocks.push_back(p);
    }
    std::thread([&] {
        for (void *p : blocks) {
            freed.insert(p);
            kestrow_lwip_free(p);
        }
    }).join(); // its cache goes to the shared store as the thread ends
    size_t again = 0;
    std::vector<void *> taken;
    for (size_t i = 0; i < 2 * Count; ++i) {
        taken.push_back(kestrow_lwip_malloc(1500));
        again += freed.count(taken.back());
    }
    EXPECT_EQ(again, Count);
    for (void *p : taken)
        kestrow_lwip_free(p);

    void *big = kestrow_lwip_malloc(1 << 20);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 16, 0u);
    std::memset(big, 0xAB, 1 << 20);
    kestrow_lwip_free(big);
    for (size_t size : {size_t(1), size_t(2000), size_t(5000)}) {
        auto *z = static_cast<uint8_t *>(kestrow_lwip_calloc(size, 1));
        ASSERT_NE(z, nullptr);
        EXPECT_TRUE(std::all_of(z, z + size, [](uint8_t b) { return b == 0; })) << size;
        kestrow_lwip_free(z);
    }
    EXPECT_EQ(kestrow_lwip_calloc(SIZE_MAX / 2, 4), nullptr);
    kestrow_lwip_free(nullptr);
}

// The checksum lwIP puts in every packet it sends: the one's-complement sum
// of 16-bit words taken from the data's first byte (RFC 1071), whatever the
// data's alignment and length, with the carries that only long or all-ones
// data brings.
TEST(LwipChecksum, isTheOnesComplementSumOfWordsFromTheFirstByteAtAnyAlignmentAndLength)
{
    const auto reference = [](const uint8_t *p, size_t n) {
        uint64_t sum = 0;
        for (size_t i = 0; i < n; i += 2)
            sum += p[i] | (i + 1 < n ? unsigned(p[i + 1]) << 8 : 0u);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        return uint16_t(sum);
    };
    std::mt19937 random(7);
    std::vector<uint8_t> noise(70000 + 8);
    for (auto &b : noise)
        b = uint8_t(random());
    const std::vector<uint8_t> ones(noise.size(), 0xFF), zeros(noise.size(), 0);
    std::vector<uint8_t> nearlyOnes = ones;
    nearlyOnes[3] = 0xFE;
    const std::pair<const char *, const std::vector<uint8_t> *> cases[] = {
        {"noise", &noise}, {"ones", &ones}, {"zeros", &zeros}, {"nearly ones", &nearlyOnes}};
    for (const auto &[name, data] : cases)
        for (size_t offset = 0; offset < 8; ++offset)
            for (size_t len : {0, 1, 2, 3, 7, 8, 9, 20, 31, 32, 33, 40, 63, 64, 65, 1220, 1239, 1280, 65535, 70000}) {
                const uint8_t *p = data->data() + offset;
                ASSERT_EQ(kestrow_lwip_chksum(p, int(len)), reference(p, len))
                    << "offset " << offset << ", " << len << " bytes of " << name;
            }
}

// A writer waiting for room is woken by an acknowledgement that frees a
// quarter of the send buffer, also when the buffer is larger than the 64 KiB
// that lwIP's tcp_sndbuf() reports at most.
TEST(LinkStreamWake, aQuarterOfTheSendBufferFreeWakesTheWriter)
{
    tcp_seg inFlight{};
    struct Case {
        uint32_t free;
        bool allAcknowledged;
        bool wake;
    } cases[] = {
        {TCP_SND_BUF / 4, false, true},
        {TCP_SND_BUF / 2, false, true},
        {TCP_SND_BUF / 4 - 1, false, false},
        {0xFFFF, false, TCP_SND_BUF / 4 <= 0xFFFF},
        {1000, true, true},
    };
    for (const Case &c : cases) {
        tcp_pcb pcb{};
        pcb.snd_buf = c.free;
        pcb.unacked = c.allAcknowledged ? nullptr : &inFlight;
        EXPECT_EQ(detail::writerWorthWaking(pcb), c.wake) << c.free << " bytes free";
    }
    static_assert(TCP_SND_BUF / 4 > 0xFFFF, "the send buffer is meant to be larger than lwIP's unscaled window");
}
