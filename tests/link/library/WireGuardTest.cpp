#include "link/library/ConnInfo.h"
#include "link/library/CryptoWorkers.h"
#include "link/library/PacketPool.h"
#include "link/library/SendBatch.h"
#include "link/library/WireGuard.h"
#include "link/support/Packets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace gossway;
using gossway::test::hostPrefix;
using gossway::test::ipv6Packet;
using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> wireguardFromHex(std::string_view hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string toHex(std::span<const uint8_t> bytes)
{
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

KeyBytes counting(uint8_t first)
{
    KeyBytes k{};
    for (int i = 0; i < 32; ++i)
        k[i] = static_cast<uint8_t>(first + i);
    return k;
}

// Two or three devices wired to each other through queues the test drains by
// hand, with one clock they share.
struct Net {
    struct End {
        NodePrivate priv;
        NodePublic pub;
        std::unique_ptr<wg::Device> dev;
        std::vector<std::vector<uint8_t>> delivered;
        std::map<std::string, wg::PeerConfig> configs; // by node key text
    };

    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::deque<std::pair<End *, std::vector<uint8_t>>> wire; // destination, message
    std::vector<std::unique_ptr<End>> ends;
    std::vector<std::vector<uint8_t>> sent; // every message, for replay tests

    End &add()
    {
        auto e = std::make_unique<End>();
        e->priv = newNodePrivate();
        e->pub = publicOf(e->priv);
        End *self = e.get();
        wg::Device::Hooks hooks;
        hooks.peerConfig = [self](const NodePublic &k) -> std::optional<wg::PeerConfig> {
            auto it = self->configs.find(k.text());
            if (it == self->configs.end())
                return std::nullopt;
            return it->second;
        };
        hooks.transmit = [this](const NodePublic &k, std::vector<uint8_t> bytes) {
            for (auto &other : ends)
                if (other->pub == k) {
                    sent.push_back(bytes);
                    wire.emplace_back(other.get(), std::move(bytes));
                }
        };
        hooks.deliver = [self](const NodePublic &, std::vector<uint8_t> bytes) { self->delivered.push_back(std::move(bytes)); };
        e->dev = std::make_unique<wg::Device>(e->priv, hooks, [this] { return now; });
        ends.push_back(std::move(e));
        return *ends.back();
    }

    static void pair(End &a, End &b, const PresharedKey &pskA, const PresharedKey &pskB)
    {
        a.configs[b.pub.text()] = {{hostPrefix(b.pub)}, pskA};
        b.configs[a.pub.text()] = {{hostPrefix(a.pub)}, pskB};
    }

    void drain()
    {
        while (!wire.empty()) {
            auto [to, bytes] = std::move(wire.front());
            wire.pop_front();
            to->dev->receive(bytes);
        }
    }
};

// Waits for a condition that other threads bring about (the crypto
// workers seal and open large batches after the call that queued them).
bool eventually(const std::function<bool()> &done)
{
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

uint64_t handshakes(const wg::Device &d, const NodePublic &peer)
{
    for (const auto &s : d.status())
        if (s.key == peer)
            return s.handshakes;
    return 0;
}

} // namespace

TEST(WireGuardPrimitives, matchTheValuesPythonsHashlibGives)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    const KeyBytes key = counting(0);
    EXPECT_EQ(toHex(wg::hash({abc})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    EXPECT_EQ(toHex(wg::mac(key, abc)), "61ba5f165c194692e09d12520cc4c74a");
    EXPECT_EQ(toHex(wg::hmac(key, {abc})), "82623be5bc0a391b24dce53e67d028eff92d586de0485ac37822e597d049c74f");
    const auto k = wg::kdf(key, abc, 3);
    EXPECT_EQ(toHex(k[0]), "c67e0b211ebf48c12c6d41da8fcee207d4c325a8c30f054d97401b14ed212f9f");
    EXPECT_EQ(toHex(k[1]), "923b032867c597d1df124053325e553b104bf3b76180a46e0c21b44001ec50f6");
    EXPECT_EQ(toHex(k[2]), "73e5eae9c5d230ea6becb29ab8a49f627aff1eb27586b938a71ae090d4c7a184");
}

// Transport sealing keeps its cipher contexts from message to message; every
// message must still come out as a fresh one-shot seal would make it, across
// a change of keys, after a forged tag, and with threads sealing at once.
TEST(WireGuardAead, reusedContextsSealAndOpenLikeOneShotCallsAcrossKeysForgeriesAndThreads)
{
    const wg::Hash32 oldKey = counting(1), newKey = counting(101);
    wg::Aead oldSend(oldKey), oldRecv(oldKey);
    auto newSend = std::make_unique<wg::Aead>(newKey);
    wg::Aead newRecv(newKey);

    auto plainOf = [](size_t size, uint64_t counter) {
        std::vector<uint8_t> p(size);
        for (size_t i = 0; i < size; ++i)
            p[i] = static_cast<uint8_t>(i * 31 + counter);
        return p;
    };
    // Seals in place with padding, as the data plane does, and checks the
    // bytes against the one-shot seal of the padded text.
    auto sealChecked = [&](const wg::Aead &aead, const wg::Hash32 &key, uint64_t counter, size_t size) {
        const size_t padding = (16 - size % 16) % 16;
        std::vector<uint8_t> msg = plainOf(size, counter);
        std::vector<uint8_t> padded = msg;
        padded.resize(size + padding, 0);
        msg.resize(size + padding + 16);
        aead.seal(counter, std::span(msg).first(size), msg.data(), padding);
        EXPECT_EQ(toHex(msg), toHex(wg::seal(key, counter, padded, {}))) << "counter " << counter << " size " << size;
        return msg;
    };

    const size_t sizes[] = {0, 1, 15, 16, 17, 100, 1280, 1400};
    uint64_t counter = 0;
    int forged = 0;
    for (int round = 0; round < 40; ++round) {
        // Old and new keys interleave, as while a rotation is under way.
        for (bool useNew : {false, true}) {
            const wg::Aead &send = useNew ? *newSend : oldSend;
            const wg::Aead &recv = useNew ? newRecv : oldRecv;
            const wg::Aead &other = useNew ? oldRecv : newRecv;
            const size_t size = sizes[(round + (useNew ? 3 : 0)) % std::size(sizes)];
            const std::vector<uint8_t> sealed = sealChecked(send, useNew ? newKey : oldKey, counter, size);
            const std::vector<uint8_t> padded = [&] {
                auto p = plainOf(size, counter);
                p.resize(sealed.size() - 16, 0);
                return p;
            }();

            // The other key never opens it, and a forged tag or text is
            // refused; neither leaves anything behind for the next message.
            std::vector<uint8_t> out(sealed.size());
            EXPECT_FALSE(other.open(counter, sealed, out.data()));
            std::vector<uint8_t> bad = sealed;
            bad[(round % 2 == 0 || bad.size() == 16) ? bad.size() - 1 - round % 16 : round % (bad.size() - 16)] ^= 0x40;
            EXPECT_FALSE(recv.open(counter, bad, out.data()));
            ++forged;
            EXPECT_FALSE(recv.open(counter + 1, sealed, out.data())) << "a wrong counter opened";

            // Opened in place, the genuine message gives its padded text.
            std::vector<uint8_t> inPlace = sealed;
            ASSERT_TRUE(recv.open(counter, inPlace, inPlace.data())) << "counter " << counter;
            inPlace.resize(inPlace.size() - 16);
            EXPECT_EQ(inPlace, padded);
            ++counter;
        }
    }
    EXPECT_EQ(forged, 80);
    // The old keys go; the new ones keep working.
    newSend.reset();
    newSend = std::make_unique<wg::Aead>(newKey);
    const auto again = sealChecked(*newSend, newKey, counter, 1280);
    std::vector<uint8_t> out(again.size());
    EXPECT_TRUE(newRecv.open(counter, again, out.data()));

    // More threads than kept contexts seal and open under one key at once.
    constexpr int threads = int(wg::Aead::Slots) * 2;
    constexpr int perThread = 400;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const uint64_t c = uint64_t(t) << 32 | uint64_t(i);
                const size_t size = sizes[(t + i) % std::size(sizes)];
                const size_t padding = (16 - size % 16) % 16;
                std::vector<uint8_t> msg = plainOf(size, c);
                const std::vector<uint8_t> original = msg;
                msg.resize(size + padding + 16);
                newSend->seal(c, std::span(msg).first(size), msg.data(), padding);
                if (i % 50 == 0) {
                    std::vector<uint8_t> padded = original;
                    padded.resize(size + padding, 0);
                    if (msg != wg::seal(newKey, c, padded, {}))
                        ++wrong;
                }
                std::vector<uint8_t> bad = msg;
                bad.back() ^= 1;
                if (newRecv.open(c, bad, bad.data()))
                    ++wrong;
                if (!newRecv.open(c, msg, msg.data()) || !std::equal(original.begin(), original.end(), msg.begin()))
                    ++wrong;
            }
        });
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(WireGuardHandshake, aResponderAcceptsAnInitiationBuiltByAnIndependentImplementation)
{
    // Built with Python (hashlib, hmac, cryptography) from the WireGuard
    // paper: initiator static key bytes 1..32, responder static 33..64,
    // ephemeral 65..96, sender index 0x11223344, TAI64N of 1700000000 s + 5 ns,
    // pre-shared key all zero.
    const auto initiation = wireguardFromHex(
        "010000004433221164b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466158a0e4ca242d151ca97ab90"
        "159a98b67e616625e68b4065d357376b6598e644ad7d678c0295d22de4cb43d5135581ed36346bfa7cf42a182139f8962c4a1106"
        "07a339983f3060a3d50de50aa83da1e400a4ad4e4d9302daf866ff4800000000000000000000000000000000");
    NodePrivate initiator{counting(1)};
    NodePrivate responder{counting(33)};
    std::vector<std::vector<uint8_t>> out;
    wg::Device::Hooks hooks;
    hooks.peerConfig = [&](const NodePublic &k) -> std::optional<wg::PeerConfig> {
        if (k == publicOf(initiator))
            return wg::PeerConfig{{hostPrefix(k)}, PresharedKey{}};
        return std::nullopt;
    };
    hooks.transmit = [&](const NodePublic &k, std::vector<uint8_t> b) {
        EXPECT_EQ(k, publicOf(initiator));
        out.push_back(std::move(b));
    };
    wg::Device device(responder, hooks);
    device.receive(initiation);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), wg::ResponseSize);
    auto response = wg::decodeResponse(out[0]);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->receiver, 0x11223344u);
    EXPECT_EQ(handshakes(device, publicOf(initiator)), 1u);

    // The same initiation again is a replay (its timestamp is not newer).
    device.receive(initiation);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(device.drops().handshakeRejected, 1u);

    // One flipped bit breaks mac1.
    auto tampered = initiation;
    tampered[50] ^= 1;
    device.receive(tampered);
    EXPECT_EQ(out.size(), 1u);
}

TEST(WireGuardHandshake, twoDevicesExchangePacketsBothWays)
{
    Net net;
    auto &a = net.add();
    auto &b = net.add();
    const PresharedKey psk = newPresharedKey();
    Net::pair(a, b, psk, psk);

    const auto toB = ipv6Packet(linkIP(a.pub), linkIP(b.pub), 100);
    ASSERT_TRUE(a.dev->send(b.pub, toB));
    net.drain();
    ASSERT_EQ(b.delivered.size(), 1u);
    EXPECT_EQ(b.delivered[0], toB);

    const auto toA = ipv6Packet(linkIP(b.pub), linkIP(a.pub), 1, 0x11);
    ASSERT_TRUE(b.dev->send(a.pub, toA));
    net.drain();
    ASSERT_EQ(a.delivered.size(), 1u);
    EXPECT_EQ(a.delivered[0], toA); // padding removed
    EXPECT_EQ(handshakes(*a.dev, b.pub), 1u);
    EXPECT_EQ(handshakes(*b.dev, a.pub), 1u);
}

TEST(WireGuardHandshake, aStrangerGetsNoSessionAndNothingIsSentToIt)
{
    Net net;
    auto &a = net.add();
    auto &b = net.add();
    EXPECT_FALSE(a.dev->send(b.pub, ipv6Packet(linkIP(a.pub), linkIP(b.pub), 10)));
    a.configs[b.pub.text()] = {{hostPrefix(b.pub)}, PresharedKey{}};
    ASSERT_TRUE(a.dev->send(b.pub, ipv6Packet(linkIP(a.pub), linkIP(b.pub), 10)));
    net.drain(); // b does not know a
    EXPECT_TRUE(b.delivered.empty());
    EXPECT_EQ(b.dev->drops().handshakeRejected, 1u);
    EXPECT_EQ(handshakes(*a.dev, b.pub), 0u);
}

TEST(WireGuardHandshake, aWrongPresharedKeyNeverCompletesEvenWithRetries)
{
    Net net;
    auto &a = net.add();
    auto &b = net.add();
    Net::pair(a, b, newPresharedKey(), newPresharedKey());
    ASSERT_TRUE(a.dev->send(b.pub, ipv6Packet(linkIP(a.pub), linkIP(b.pub), 10)));
    net.drain();
    for (int i = 0; i < 20; ++i) { // past the whole retry time
        net.now += wg::RekeyTimeout;
        a.dev->tick();
        b.dev->tick();
        net.drain();
    }
    EXPECT_TRUE(b.delivered.empty());
    EXPECT_EQ(handshakes(*a.dev, b.pub), 0u);
    EXPECT_GT(a.dev->drops().handshakeRejected, 0u);
    // The initiator gave up after the attempt time and sends no more.
    const size_t before = net.sent.size();
    net.now += wg::RekeyTimeout;
    a.dev->tick();
    EXPECT_EQ(net.sent.size(), before);
}

TEST(WireGuardTransport, aReplayedPacketIsDropped)
{
    Net net;
    auto &a = net.add();
    auto &b = net.add();
    Net::pair(a, b, PresharedKey{}, PresharedKey{});
    ASSERT_TRUE(a.dev->send(b.pub, ipv6Packet(linkIP(a.pub), linkIP(b.pub), 10)));
    net.drain();
    ASSERT_TRUE(a.dev->send(b.pub, ipv6Packet(linkIP(a.pub), linkIP(b.pub), 20)));
    const auto copy = net.sent.back();
    net.drain();
    ASSERT_EQ(b.delivered.size(), 2u);
    b.dev->receive(copy);
    EXPECT_EQ(b.delivered.size(), 2u);
    EXPECT_EQ(b.dev->drops().replayed, 1u);
}

TEST(WireGuardTransport, anInnerSourceOtherThanThePeersOwnIsDropped)
{
    Net net;
    auto &server = net.add();
    auto &alice = net.add();
    auto &bob = net.add();
    Net::pair(server, alice, PresharedKey{}, PresharedKey{});
    Net::pair(server, bob, PresharedKey{}, PresharedKey{});
    // Alice claims Bob's address as the source.
    ASSERT_TRUE(alice.dev->send(server.pub, ipv6Packet(linkIP(bob.pub), linkIP(server.pub), 10)));
    net.drain();
    EXPECT_TRUE(server.delivered.empty());
    EXPECT_EQ(server.dev->drops().sourceNotAllowed, 1u);
    // Her own address passes.
    ASSERT_TRUE(alice.dev->send(server.pub, ipv6Packet(linkIP(alice.pub), linkIP(server.pub), 10)));
    net.drain();
    EXPECT_EQ(server.delivered.size(), 1u);
}

TEST(WireGuardTransport, trafficContinuesOnNewKeysAfterTheRekeyTime)
{
    Net net;
    auto &a = net.add();
    auto &b = net.add();
    Net::pair(a, b, PresharedKey{}, PresharedKey{});
    ASSERT_TRUE(a.dev->send(b.pub, ipv6Packet(linkIP(a.pub), linkIP(b.pub), 10)));
    net.drain();
    ASSERT_EQ(handshakes(*a.dev, b.pub), 1u);

    net.now += wg::RekeyAfterTime + 1s;
    ASSERT_TRUE(a.dev->send(b.pub, ipv6Packet(linkIP(a.pub), linkIP(b.pub), 10)));
    net.drain();
    EXPECT_EQ(handshakes(*a.dev, b.pub), 2u);
    EXPECT_EQ(b.delivered.size(), 2u);

    // Past the old keys' end only the new ones can carry traffic, both ways.
    net.now += wg::RejectAfterTime - wg::RekeyAfterTime;
    ASSERT_TRUE(a.dev->send(b.pub, ipv6Packet(linkIP(a.pub), linkIP(b.pub), 10)));
    ASSERT_TRUE(b.dev->send(a.pub, ipv6Packet(linkIP(b.pub), linkIP(a.pub), 10)));
    net.drain();
    EXPECT_EQ(b.delivered.size(), 3u);
    EXPECT_EQ(a.delivered.size(), 1u);
    EXPECT_EQ(handshakes(*a.dev, b.pub), 2u);
}

TEST(WireGuardTransport, theReceiverOwesAKeepAliveAfterTenSilentSeconds)
{
    Net net;
    auto &a = net.add();
    auto &b = net.add();
    Net::pair(a, b, PresharedKey{}, PresharedKey{});
    ASSERT_TRUE(a.dev->send(b.pub, ipv6Packet(linkIP(a.pub), linkIP(b.pub), 10)));
    net.drain();
    const size_t before = net.sent.size();
    net.now += wg::KeepaliveTimeout - 1s;
    b.dev->tick();
    EXPECT_EQ(net.sent.size(), before);
    net.now += 1s;
    b.dev->tick();
    ASSERT_EQ(net.sent.size(), before + 1);
    EXPECT_EQ(net.sent.back().size(), wg::MinTransportSize); // an empty transport message
}

TEST(WireGuardReplayWindow, acceptsEachCounterOnceWithinTheLast2048)
{
    wg::ReplayWindow w;
    EXPECT_TRUE(w.accept(0));
    EXPECT_FALSE(w.accept(0));
    EXPECT_TRUE(w.accept(5000));
    EXPECT_TRUE(w.accept(5000 - 2047)); // oldest still inside
    EXPECT_FALSE(w.accept(5000 - 2048));
    EXPECT_TRUE(w.accept(4999));
    EXPECT_FALSE(w.accept(4999));
    EXPECT_TRUE(w.accept(5001));
    EXPECT_FALSE(w.accept(wg::RejectAfterMessages));
}

TEST(WireGuardMessages, onlyTheExactLayoutsDecode)
{
    std::vector<uint8_t> m(wg::InitiationSize, 0);
    m[0] = 1;
    EXPECT_TRUE(wg::decodeInitiation(m));
    m[2] = 1;
    EXPECT_FALSE(wg::decodeInitiation(m));
    m[2] = 0;
    m.push_back(0);
    EXPECT_FALSE(wg::decodeInitiation(m));
    std::vector<uint8_t> t(wg::MinTransportSize - 1, 0);
    t[0] = 4;
    EXPECT_FALSE(wg::decodeTransport(t));
    t.push_back(0);
    EXPECT_TRUE(wg::decodeTransport(t));
}

// Several threads send at once, each in batches as the stack's writers do:
// a message is sealed and leaves only when its thread's batch ends (so a
// writer seals after letting go of the stack's lock), every packet arrives
// once and in the order its thread sent it, every message played again is
// refused by the replay window, and a forged one by its tag.
TEST(WireGuardConcurrency, batchedSendsFromManyThreadsArriveOnceAndInOrderAndReplaysAreRefused)
{
    CryptoWorkers::shared().setThreads(3); // large batches sealed and opened in parts
    struct End {
        NodePrivate priv = newNodePrivate();
        NodePublic pub = publicOf(priv);
        std::shared_ptr<wg::Device> dev;
        std::mutex m;
        std::vector<std::vector<uint8_t>> delivered;
        std::vector<std::vector<uint8_t>> sent; // transport messages, for the replay
        std::atomic<bool> recording = false;
    };
    End a, b;
    const auto wire = [](End &from, End &to) {
        wg::Device::Hooks h;
        h.peerConfig = [&to](const NodePublic &k) -> std::optional<wg::PeerConfig> {
            if (!(k == to.pub))
                return std::nullopt;
            return wg::PeerConfig{{hostPrefix(to.pub)}, {}};
        };
        h.transmit = [&from, &to](const NodePublic &, std::vector<uint8_t> bytes) {
            // Transport messages after the handshake cross in the order
            // they left, once all are sent, as the peer would read them.
            if (from.recording && bytes.size() >= 4 && bytes[0] == 4) {
                std::lock_guard l(from.m);
                from.sent.push_back(std::move(bytes));
                return;
            }
            to.dev->receive(bytes);
        };
        h.deliver = [&from](const NodePublic &, std::vector<uint8_t> bytes) {
            std::lock_guard l(from.m);
            from.delivered.push_back(std::move(bytes));
        };
        from.dev = std::make_shared<wg::Device>(from.priv, h);
    };
    wire(a, b);
    wire(b, a);
    const auto addrA = hostPrefix(a.pub).addr, addrB = hostPrefix(b.pub).addr;
    const auto sentCount = [&] {
        std::lock_guard l(a.m);
        return a.sent.size();
    };

    // The handshake, with the first packet queued behind it.
    ASSERT_TRUE(a.dev->send(b.pub, ipv6Packet(addrA, addrB, 8)));
    ASSERT_EQ(b.delivered.size(), 1u);
    b.delivered.clear();
    a.sent.clear();
    a.recording = true;
    {
        SendBatch batch;
        ASSERT_TRUE(a.dev->send(b.pub, ipv6Packet(addrA, addrB, 8)));
        EXPECT_EQ(sentCount(), 0u) << "sealed and sent inside the batch";
    }
    EXPECT_EQ(sentCount(), 1u);
    b.delivered.clear();
    a.sent.clear();

    constexpr int Threads = 4, PerThread = 3000;
    std::vector<std::thread> senders;
    for (int t = 0; t < Threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < PerThread;) {
                // Batches of 1 to 64 packets.
                SendBatch batch;
                for (int n = 1 + (i * 7 + t) % 64; n > 0 && i < PerThread; --n, ++i) {
                    auto p = ipv6Packet(addrA, addrB, 1200 - 40, 0);
                    p[40] = uint8_t(t);
                    std::memcpy(&p[41], &i, sizeof i);
                    a.dev->send(b.pub, p);
                }
            }
        });
    for (auto &t : senders)
        t.join();
    ASSERT_TRUE(eventually([&] { return sentCount() == size_t(Threads * PerThread); }));
    for (size_t i = 0; i < a.sent.size(); i += 300) {
        SendBatch batch; // read batches, opened in parts
        for (size_t j = i; j < std::min(a.sent.size(), i + 300); ++j)
            b.dev->receive(a.sent[j]);
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(b.m);
        return b.delivered.size() == size_t(Threads * PerThread);
    }));

    std::vector<int> next(Threads, 0);
    for (const auto &p : b.delivered) {
        ASSERT_EQ(p.size(), 1200u);
        int i = 0;
        std::memcpy(&i, &p[41], sizeof i);
        ASSERT_LT(p[40], Threads);
        EXPECT_EQ(i, next[p[40]]) << "thread " << int(p[40]);
        next[p[40]] = i + 1;
    }
    for (int t = 0; t < Threads; ++t)
        EXPECT_EQ(next[t], PerThread) << "thread " << t;
    EXPECT_EQ(b.dev->drops().replayed, 0u);
    EXPECT_EQ(b.dev->drops().authFailed, 0u);

    // Every message again, from two threads at once.
    const auto replays = a.sent;
    ASSERT_EQ(replays.size(), size_t(Threads * PerThread));
    std::vector<std::thread> replayers;
    for (int t = 0; t < 2; ++t)
        replayers.emplace_back([&] {
            for (const auto &m : replays)
                b.dev->receive(m);
        });
    for (auto &t : replayers)
        t.join();
    EXPECT_EQ(b.delivered.size(), size_t(Threads * PerThread));
    EXPECT_EQ(b.dev->drops().replayed, 2 * replays.size());

    auto forged = replays.back();
    forged[20] ^= 1;
    b.dev->receive(forged);
    EXPECT_EQ(b.dev->drops().authFailed, 1u);
    EXPECT_EQ(b.delivered.size(), size_t(Threads * PerThread));
}

// Whatever the size of a batch, and however many crypto workers seal and
// open its parts, each peer's messages leave in counter order and its
// packets are delivered in the order they were sent; the packets of two
// peers, interleaved in one batch, keep each peer's order.
TEST(WireGuardConcurrency, packetsSealedAndOpenedInPartsKeepEachPeersOrderWhateverTheBatchSize)
{
    CryptoWorkers::shared().setThreads(3);
    struct End {
        NodePrivate priv = newNodePrivate();
        NodePublic pub = publicOf(priv);
        std::shared_ptr<wg::Device> dev;
        std::mutex m;
        std::map<std::string, std::vector<std::vector<uint8_t>>> wire; // transport messages sent, by peer
        std::vector<uint32_t> delivered;                               // sequence numbers, in order
    };
    End a, b, c;
    End *ends[] = {&a, &b, &c};
    std::atomic<bool> handshaken = false;
    for (End *from : ends) {
        wg::Device::Hooks h;
        h.peerConfig = [&ends](const NodePublic &k) -> std::optional<wg::PeerConfig> {
            for (End *e : ends)
                if (e->pub == k)
                    return wg::PeerConfig{{hostPrefix(e->pub)}, {}};
            return std::nullopt;
        };
        h.transmit = [&, from](const NodePublic &k, std::vector<uint8_t> bytes) {
            if (handshaken && bytes[0] == 4) {
                std::lock_guard l(from->m);
                from->wire[k.text()].push_back(std::move(bytes));
                return;
            }
            for (End *to : ends)
                if (to->pub == k)
                    to->dev->receive(bytes);
        };
        h.deliver = [from](const NodePublic &, std::vector<uint8_t> bytes) {
            uint32_t seq = 0;
            std::memcpy(&seq, &bytes[40], sizeof seq);
            std::lock_guard l(from->m);
            from->delivered.push_back(seq);
        };
        from->dev = std::make_shared<wg::Device>(from->priv, h);
    }
    const auto addrA = hostPrefix(a.pub).addr;
    for (End *to : {&b, &c}) {
        ASSERT_TRUE(a.dev->send(to->pub, ipv6Packet(addrA, hostPrefix(to->pub).addr, 8)));
        ASSERT_EQ(to->delivered.size(), 1u) << "the handshake and the packet queued behind it";
        to->delivered.clear();
    }
    handshaken = true;
    const auto counterOf = [](const std::vector<uint8_t> &m) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = v << 8 | m[8 + size_t(i)];
        return v;
    };

    // Around the size of a job, a TSO run's segments, a full read batch,
    // and sizes drawn at random.
    std::vector<size_t> sizes = {1, 2, 31, 32, 33, 50, 63, 64, 65, 97, 257, 800};
    std::mt19937 random(55);
    for (int i = 0; i < 12; ++i)
        sizes.push_back(1 + random() % 900);
    std::map<std::string, uint32_t> nextSeq;
    for (size_t size : sizes) {
        SCOPED_TRACE("batch of " + std::to_string(size));
        std::map<std::string, size_t> sent;
        {
            // Runs of 7 to one peer and 5 to the other, as a TSO read of two
            // streams gives.
            SendBatch batch;
            for (size_t i = 0; i < size; ++i) {
                End &to = (i % 12) < 7 ? b : c;
                auto p = ipv6Packet(addrA, hostPrefix(to.pub).addr, 1200 - 40, uint8_t(i));
                uint32_t &seq = nextSeq[to.pub.text()];
                std::memcpy(&p[40], &seq, sizeof seq);
                ++seq;
                ++sent[to.pub.text()];
                a.dev->send(to.pub, p);
            }
        }
        for (End *to : {&b, &c}) {
            const std::string key = to->pub.text();
            ASSERT_TRUE(eventually([&] {
                std::lock_guard l(a.m);
                return a.wire[key].size() == sent[key];
            })) << a.wire[key].size() << " of " << sent[key] << " sealed";
            std::vector<std::vector<uint8_t>> messages;
            {
                std::lock_guard l(a.m);
                messages = std::move(a.wire[key]);
                a.wire[key].clear();
            }
            for (size_t i = 1; i < messages.size(); ++i)
                ASSERT_EQ(counterOf(messages[i]), counterOf(messages[i - 1]) + 1) << "message " << i;

            // Received as the engine reads: a batch of the same size.
            const uint32_t first = nextSeq[key] - uint32_t(messages.size());
            {
                SendBatch batch;
                for (const auto &m : messages)
                    to->dev->receive(m);
            }
            ASSERT_TRUE(eventually([&] {
                std::lock_guard l(to->m);
                return to->delivered.size() == messages.size();
            })) << to->delivered.size() << " of " << messages.size() << " delivered";
            std::lock_guard l(to->m);
            for (size_t i = 0; i < to->delivered.size(); ++i)
                ASSERT_EQ(to->delivered[i], first + i) << "packet " << i;
            to->delivered.clear();
        }
    }
    for (End *to : {&b, &c}) {
        EXPECT_EQ(to->dev->drops().replayed, 0u);
        EXPECT_EQ(to->dev->drops().authFailed, 0u);
    }
}

// What the peer sees on the wire: threads that send at once, each in batches
// that go out through its own sendmmsg, put one peer's messages on the
// socket in counter order. Out of order, the peer's TCP takes the late ones
// for losses and halves its sending each time.
TEST(WireGuardConcurrency, batchedSendsFromManyThreadsLeaveTheSocketInCounterOrder)
{
    CryptoWorkers::shared().setThreads(3);
    const auto udpSocket = [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        // Room for the whole run where the system allows it (as root).
        const int big = 32 << 20;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        return fd;
    };
    const int rx = udpSocket(), tx = udpSocket();
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_storage to{};
    socklen_t toLen = sizeof to;
    ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr *>(&to), &toLen), 0);

    struct End {
        NodePrivate priv = newNodePrivate();
        NodePublic pub = publicOf(priv);
        std::shared_ptr<wg::Device> dev;
    };
    End a, b;
    std::atomic<bool> handshaken = false;
    const auto wire = [&](End &from, End &peer, bool onTheSocket) {
        wg::Device::Hooks h;
        h.peerConfig = [&peer](const NodePublic &k) -> std::optional<wg::PeerConfig> {
            if (!(k == peer.pub))
                return std::nullopt;
            return wg::PeerConfig{{hostPrefix(peer.pub)}, {}};
        };
        h.transmit = [&, onTheSocket](const NodePublic &, std::vector<uint8_t> bytes) {
            // The handshake goes across at once; transport messages from
            // `a` leave through the sending thread's batch.
            if (onTheSocket && handshaken && bytes.size() >= 16 && bytes[0] == 4)
                SendBatch::send(tx, to, std::move(bytes));
            else
                peer.dev->receive(bytes);
        };
        from.dev = std::make_shared<wg::Device>(from.priv, h);
    };
    wire(a, b, true);
    wire(b, a, false);
    const auto addrA = hostPrefix(a.pub).addr, addrB = hostPrefix(b.pub).addr;
    ASSERT_TRUE(a.dev->send(b.pub, ipv6Packet(addrA, addrB, 8)));
    handshaken = true;

    constexpr int Threads = 8, PerThread = 4000;
    std::atomic<bool> sending = true;
    std::vector<uint64_t> counters;
    std::thread reader([&] {
        std::vector<uint8_t> buf(2048);
        for (;;) {
            pollfd p{rx, POLLIN, 0};
            if (::poll(&p, 1, sending ? 100 : 300) <= 0) {
                if (!sending)
                    return;
                continue;
            }
            const ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
            if (n >= 16) {
                uint64_t c = 0;
                for (int i = 7; i >= 0; --i)
                    c = c << 8 | buf[8 + i];
                counters.push_back(c);
            }
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < Threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < PerThread;) {
                SendBatch batch;
                for (int n = 1 + (i * 7 + t) % 64; n > 0 && i < PerThread; --n, ++i)
                    a.dev->send(b.pub, ipv6Packet(addrA, addrB, 1200 - 40, 0));
            }
        });
    for (auto &t : senders)
        t.join();
    sending = false;
    reader.join();
    ::close(rx);
    ::close(tx);

    // The loopback may drop what overflows the receiver; nothing comes back
    // in time.
    ASSERT_GT(counters.size(), size_t(Threads * PerThread / 8));
    size_t behind = 0;
    for (size_t i = 1; i < counters.size(); ++i)
        behind += counters[i] < counters[i - 1];
    EXPECT_EQ(behind, 0u) << "of " << counters.size() << " messages";
}

// Packet buffers are freed on other threads than the one that takes them
// (lwIP lets go of a received packet where the reader is, a sent message's
// buffer is kept by the thread that sent it): what a thread gives back is
// taken again elsewhere, empty and with its room, and a buffer of another
// size is never handed out.
TEST(PacketPool, buffersGivenBackOnAnotherThreadAreTakenAgainEmptyWithTheirRoom)
{
    constexpr size_t Count = 300;
    std::set<const uint8_t *> given;
    std::thread([&] {
        std::vector<std::vector<uint8_t>> held;
        for (size_t i = 0; i < Count; ++i) {
            held.push_back(packetpool::take());
            held.back().assign(1300, uint8_t(i));
            given.insert(held.back().data());
        }
        for (auto &b : held)
            packetpool::give(std::move(b));
        std::vector<uint8_t> odd(100);
        odd.shrink_to_fit();
        packetpool::give(std::move(odd));
        std::vector<uint8_t> huge;
        huge.reserve(1 << 20);
        packetpool::give(std::move(huge));
    }).join(); // its buffers go to the shared store as the thread ends

    size_t again = 0;
    std::vector<std::vector<uint8_t>> taken;
    for (size_t i = 0; i < 2 * Count; ++i) {
        taken.push_back(packetpool::take());
        EXPECT_TRUE(taken.back().empty());
        ASSERT_GE(taken.back().capacity(), packetpool::Capacity);
        ASSERT_LE(taken.back().capacity(), 2 * packetpool::Capacity);
        again += given.count(taken.back().data());
    }
    EXPECT_EQ(again, Count);

    // Taken at a size, for the caller to fill: shorter or longer than the
    // buffer was when given back.
    for (auto &b : taken)
        packetpool::give(std::move(b));
    for (size_t size : {size_t(0), size_t(1280), size_t(1), size_t(1400), packetpool::Capacity}) {
        const std::vector<uint8_t> b = packetpool::takeSized(size);
        EXPECT_EQ(b.size(), size);
        EXPECT_GE(b.capacity(), packetpool::Capacity);
    }
}
