#include "remotedesktop/Login.h"

#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::RustDesk;
using A = RustDeskLogin::Action;
using E = RustDeskLogin::Event;

namespace {

RustDeskLogin::Identity identity()
{
    RustDeskLogin::Identity id;
    id.username = QStringLiteral("ann");
    id.myId = QStringLiteral("k-1");
    id.myName = QStringLiteral("laptop");
    id.platform = QStringLiteral("Linux");
    id.version = QStringLiteral("1.3.0");
    id.sessionId = 77;
    return id;
}

const Hash kHash{QStringLiteral("salt123"), QStringLiteral("chal456")};

// The request the Part describes, with the proof computed by Python's hashlib.
A requestFor(const char *proofHex)
{
    LoginRequest r;
    r.username = QStringLiteral("ann");
    r.password = QByteArray::fromHex(proofHex);
    r.myId = QStringLiteral("k-1");
    r.myName = QStringLiteral("laptop");
    r.option = OptionMessage{};
    r.sessionId = 77;
    r.version = QStringLiteral("1.3.0");
    r.myPlatform = QStringLiteral("Linux");
    return A::send(r);
}
constexpr const char *kHunter2 = "d5ba9621997daef1942d2ed444cfa16c076dbe85e11405421ce78b0bec792416";

E refused(const char *text) { return E::ofResponse(LoginResponse{LoginError{QString::fromUtf8(text)}}); }

} // namespace

TEST(RustDeskPasswordProof, IsTwoRoundsOfSha256OverRawBytes)
{
    EXPECT_EQ(RustDeskLogin::passwordHash({}, {}, {}).toHex(),
              "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
    EXPECT_EQ(RustDeskLogin::passwordHash(QStringLiteral("hunter2"), kHash.salt, kHash.challenge).toHex(), kHunter2);
    EXPECT_EQ(RustDeskLogin::passwordHash(QString::fromUtf8("p\xc3\xa4ssw\xc3\xb6rd"), QString::fromUtf8("\xc3\x9f"),
                                          QString::fromUtf8("\xe2\x98\x83"))
                  .toHex(),
              "4e14f8ccef7572185b9b5030bafb3c6490af1b062460ddaeb3e835f4a47355ec");
}

TEST(RustDeskLoginMachine, APasswordTypedBeforeTheHashIsSentOnceWhenItArrives)
{
    RustDeskLogin login(identity(), std::nullopt, std::nullopt);
    EXPECT_TRUE(login.handle(E::ofPassword(QStringLiteral("hunter2"), false)).empty());
    EXPECT_EQ(login.handle(E::ofHash(kHash)), std::vector<A>{requestFor(kHunter2)});
    EXPECT_FALSE(login.candidate());
    EXPECT_EQ(login.handle(E::ofHash(kHash)), std::vector<A>{A::askPassword(std::nullopt)});
}

TEST(RustDeskLoginMachine, StartingPasswords)
{
    RustDeskLogin emptyStored(identity(), QString(), std::nullopt);
    EXPECT_EQ(emptyStored.handle(E::ofHash(kHash)), std::vector<A>{A::askPassword(std::nullopt)});
    RustDeskLogin emptyTyped(identity(), QStringLiteral("hunter2"), std::make_pair(QString(), false));
    auto sent = emptyTyped.handle(E::ofHash(kHash));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message.get<LoginRequest>()->password,
              RustDeskLogin::passwordHash(QString(), kHash.salt, kHash.challenge));
    RustDeskLogin stored(identity(), QStringLiteral("hunter2"), std::nullopt);
    EXPECT_EQ(stored.handle(E::ofHash(kHash)), std::vector<A>{requestFor(kHunter2)});
}

TEST(RustDeskLoginMachine, RefusalsByTheirExactTexts)
{
    struct Row {
        const char *text;
        bool storedSource;
        std::vector<A> actions;
    } rows[] = {
        {"Wrong Password", true, {A::forgetStoredPassword(), A::askPassword(QStringLiteral("Wrong password."))}},
        {"Wrong Password", false, {A::askPassword(QStringLiteral("Wrong password."))}},
        {"Empty Password", true, {A::forgetStoredPassword(), A::askPassword(std::nullopt)}},
        {"2FA Required", true, {A::askCode(std::nullopt)}},
        {"Wrong 2FA Code", false, {A::askCode(QStringLiteral("Wrong code."))}},
        {"No Password Access", true, {A::awaitApproval()}},
        {"wrong password", true, {A::rejected(QStringLiteral("wrong password"))}},
        {"", false, {A::rejected(QStringLiteral("RustDesk refused the connection."))}},
    };
    for (const auto &r : rows) {
        RustDeskLogin login(identity(), r.storedSource ? std::optional(QStringLiteral("pw")) : std::nullopt,
                            r.storedSource ? std::nullopt : std::optional(std::make_pair(QStringLiteral("pw"), true)));
        login.handle(E::ofHash(kHash));
        EXPECT_EQ(login.handle(refused(r.text)), r.actions) << r.text << " stored=" << r.storedSource;
    }
}

TEST(RustDeskLoginMachine, SuccessRemembersByTheInFlightPassword)
{
    PeerInfo peer;
    peer.platform = QStringLiteral("Linux");
    auto ok = E::ofResponse(LoginResponse{peer});

    RustDeskLogin remember(identity(), std::nullopt, std::make_pair(QStringLiteral("pw"), true));
    remember.handle(E::ofHash(kHash));
    EXPECT_EQ(remember.handle(ok), (std::vector<A>{A::rememberForSession(QStringLiteral("pw")),
                                                  A::storePassword(QStringLiteral("pw")), A::authorized(peer)}));

    RustDeskLogin typed(identity(), std::nullopt, std::make_pair(QStringLiteral("pw"), false));
    typed.handle(E::ofHash(kHash));
    EXPECT_EQ(typed.handle(ok), (std::vector<A>{A::rememberForSession(QStringLiteral("pw")), A::authorized(peer)}));

    RustDeskLogin stored(identity(), QStringLiteral("pw"), std::nullopt);
    stored.handle(E::ofHash(kHash));
    EXPECT_EQ(stored.handle(ok), (std::vector<A>{A::rememberForSession(QStringLiteral("pw")), A::authorized(peer)}));

    RustDeskLogin none(identity(), std::nullopt, std::nullopt);
    EXPECT_EQ(none.handle(ok), std::vector<A>{A::authorized(peer)});
    // Authorized: everything later is ignored.
    EXPECT_TRUE(none.handle(E::ofHash(kHash)).empty());
    EXPECT_TRUE(none.handle(refused("Wrong Password")).empty());
    EXPECT_TRUE(none.handle(E::ofCode(QStringLiteral("1"))).empty());
}

TEST(RustDeskLoginMachine, ATwoFactorRequestKeepsThePasswordForTheSuccessAfterTheCode)
{
    RustDeskLogin login(identity(), std::nullopt, std::make_pair(QStringLiteral("pw"), true));
    login.handle(E::ofHash(kHash));
    EXPECT_EQ(login.handle(refused("2FA Required")), std::vector<A>{A::askCode(std::nullopt)});
    EXPECT_EQ(login.handle(E::ofCode(QStringLiteral("123456"))),
              std::vector<A>{A::send(Auth2FA{QStringLiteral("123456")})});
    auto done = login.handle(E::ofResponse(LoginResponse{PeerInfo{}}));
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[1], A::storePassword(QStringLiteral("pw")));
}
