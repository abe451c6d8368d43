#include "connections/ConnectionBlock.h"
#include "connections/LinkKeyServices.h"
#include "support/AsyncTest.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSemaphore>
#include <QThread>
#include <gtest/gtest.h>

using namespace kestrow;
using E = ConnectionBlockError::Kind;
using Kind = ConnectionBlock::Kind;
using Auth = ConnectionBlock::Auth;

namespace {

const QString kKey = QStringLiteral("privkey:") + QString(64, u'a');

// Checks with a recording key test: link addresses start with "qv"; keys
// containing "bad" are refused.
struct Recorder {
    QStringList gosswayChecked;
    QStringList sshChecked;
    ConnectionBlockChecks checks()
    {
        ConnectionBlockChecks c;
        c.linkPrivateKeyPrefix = "privkey:";
        c.isLinkAddress = [](const QString &host) { return host.startsWith("qv"); };
        c.checkGosswayKey = [this](const QString &key) -> Result<> {
            gosswayChecked << key;
            if (key.contains("bad"))
                return fail("private key is zero");
            return {};
        };
        c.checkSSHKey = [this](const QString &key, const std::optional<QString> &) -> Result<> {
            sshChecked << key;
            if (key.contains("bad"))
                return fail("invalid key format");
            return {};
        };
        return c;
    }
};

BlockResult<PastedConnection> parse(const QString &text, Recorder *recorder = nullptr)
{
    Recorder local;
    return parsePastedConnection(text, (recorder ? recorder : &local)->checks());
}

BlockResult<ConnectionBlock> block(const QString &text, Recorder *recorder = nullptr)
{
    auto r = parse(text, recorder);
    if (!r)
        return std::unexpected(r.error());
    if (!std::holds_alternative<ConnectionBlock>(*r))
        return std::unexpected(ConnectionBlockError{E::Incomplete, "not a block"});
    return std::get<ConnectionBlock>(*r);
}

std::optional<E> errorOf(const QString &text)
{
    auto r = parse(text);
    return r ? std::nullopt : std::optional<E>(r.error().kind);
}

} // namespace

TEST(PastedConnection, BareKeysAreNormalisedAndTested)
{
    Recorder rec;
    auto r = parse(" " + kKey + QChar(0x00A0), &rec);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<ConnectionBlock::GosswayIdentity>(*r), (ConnectionBlock::GosswayIdentity{std::nullopt, kKey}));
    EXPECT_EQ(rec.gosswayChecked, QStringList{kKey});

    EXPECT_EQ(errorOf("PRIVKEY:" + QString(64, u'a')), E::Incomplete);
    auto bad = parse("privkey:bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().description(), "The Gossway identity in the block can’t be read: private key is zero");
}

TEST(PastedConnection, NormalisingDropsInvisibleAndStraightensSpaces)
{
    const QString text = QString(QChar(0xFEFF)) + "a" + QChar(0x200B) + QChar(0x2007) + "b" + QChar(0x202F) + "\n";
    EXPECT_EQ(normalizePastedText(text), "a b");
}

TEST(PastedConnection, KeyFilesAreTestedWholeUnlessTheyHaveAHost)
{
    Recorder rec;
    const QString file = R"({"Private": "privkey:00", "Other": 1})";
    auto r = parse("my key:\n" + file, &rec);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<ConnectionBlock::GosswayIdentity>(*r).keyText, file);
    EXPECT_EQ(rec.gosswayChecked, QStringList{file});

    auto withHost = block(R"({"Private": "x", "host": "h"})");
    ASSERT_TRUE(withHost);
    EXPECT_EQ(withHost->host, "h");
}

TEST(PastedConnection, DamagedBlocksAreRepaired)
{
    auto prose = block("Hi! Here it is:\n{\"host\": \"web.example\", \"user\": \"ann\"}\n-- \nBob");
    ASSERT_TRUE(prose);
    EXPECT_EQ(prose->host, "web.example");
    EXPECT_EQ(prose->username, "ann");

    EXPECT_EQ(errorOf("} then {"), E::Incomplete);

    auto curly = block(QString::fromUtf8("{“host”: “web.example”, “port”: 2222}"));
    ASSERT_TRUE(curly);
    EXPECT_EQ(curly->port, 2222);

    auto broken = block("{\"host\": \"qvabc   \n    def\",\n  \"port\": 22}");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->host, "qvabcdef");
}

TEST(PastedConnection, LineJoiningOnlyTouchesStrings)
{
    // A value broken over lines parses only through the joined candidate; its
    // pieces join with nothing between them.
    auto r = block("{\"host\": \"h\", \"name\": \"Web   \n   Server\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "WebServer");
}

TEST(PastedConnection, AHostOnlyBlockTakesItsDefaults)
{
    auto ssh = block(R"({"host": " web.example "})");
    ASSERT_TRUE(ssh);
    EXPECT_EQ(ssh->host, "web.example");
    EXPECT_EQ(ssh->port, 22);
    EXPECT_FALSE(ssh->username);
    EXPECT_EQ(ssh->kind, Kind::SSH);
    EXPECT_EQ(ssh->auth, Auth::Password);

    auto link = block(R"({"host": "qv123"})");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->kind, Kind::Gossway);
    EXPECT_EQ(link->auth, Auth::None);
}

TEST(PastedConnection, MembersAreCheckedInOrder)
{
    struct Row {
        const char *json;
        std::optional<E> error;
        QString member = {};
    };
    const Row rows[] = {
        {R"({})", E::NoHost},
        {R"({"host": ""})", E::NoHost},
        {R"({"host": 5})", E::WrongFormat, "host"},
        {R"({"host": null})", E::WrongFormat, "host"},
        {R"({"host": "ssh -p 2222 alice@example.com"})", E::HostWithBlanks},
        {R"({"host": "web. example"})", E::HostWithBlanks},
        {R"({"host": "h", "kestrow": 1})", std::nullopt},
        {R"({"host": "h", "kestrow": 0})", std::nullopt},
        {R"({"host": "h", "kestrow": -3})", std::nullopt},
        {R"({"host": "h", "kestrow": 1.0})", std::nullopt},
        {R"({"host": "h", "kestrow": 2})", E::NewerVersion},
        {R"({"kestrow": 2})", E::NewerVersion},
        {R"({"host": "h", "kestrow": "1"})", E::WrongFormat, "kestrow"},
        {R"({"host": "h", "kestrow": true})", E::WrongFormat, "kestrow"},
        {R"({"host": "h", "kestrow": null})", E::WrongFormat, "kestrow"},
        {R"({"host": "h", "name": 3})", E::WrongFormat, "name"},
        {R"({"host": "h", "username": 7, "user": "bob"})", E::WrongFormat, "username"},
        {R"({"host": "h", "username": "", "user": 7})", E::WrongFormat, "user"},
        {R"({"host": "h", "port": 0})", E::BadPort},
        {R"({"host": "h", "port": 65536})", E::BadPort},
        {R"({"host": "h", "port": 22.5})", E::BadPort},
        {R"({"host": "h", "port": true})", E::BadPort},
        {R"({"host": "h", "port": null})", E::BadPort},
        {R"({"host": "h", "port": "22a"})", E::BadPort},
        {R"({"host": "h", "port": 65535})", std::nullopt},
        {R"({"host": "h", "port": "x", "type": "x"})", E::BadPort},
        {R"({"host": "h", "password": 1})", E::WrongFormat, "password"},
        {R"({"host": "h", "sshKey": "   "})", E::WrongFormat, "sshKey"},
        {R"({"host": "h", "sshKey": {"name": "k"}})", E::WrongFormat, "sshKey"},
        {R"({"host": "h", "sshKey": {"privateKey": "k", "name": 1}})", E::WrongFormat, "sshKey"},
        {R"({"host": "h", "sshKey": 5})", E::WrongFormat, "sshKey"},
        {R"({"host": "h", "sshKey": null})", std::nullopt},
        {R"({"host": "h", "gosswayIdentity": " \n"})", E::WrongFormat, "gosswayIdentity"},
        {R"({"host": "h", "gosswayIdentity": {"name": "n"}})", E::WrongFormat, "gosswayIdentity"},
        {R"({"host": "h", "gosswayIdentity": {"key": 5}})", E::WrongFormat, "gosswayIdentity"},
        {R"({"host": "h", "gosswayIdentity": {"key": "k", "name": []}})", E::WrongFormat, "gosswayIdentity"},
        {R"({"host": "h", "gosswayIdentity": []})", E::WrongFormat, "gosswayIdentity"},
        {R"({"host": "h", "type": "telnet"})", E::BadType},
        {R"({"host": "h", "type": null})", E::BadType},
        {R"({"host": "h", "auth": "magic"})", E::BadAuth},
        {R"({"host": "h", "auth": null})", E::BadAuth},
        {R"({"host": "h", "type": "ssh", "auth": "none"})", E::NoneNeedsGossway},
        {R"({"host": "h", "auth": "none"})", E::NoneNeedsGossway},
    };
    for (const auto &row : rows) {
        auto r = block(QString::fromUtf8(row.json));
        if (!row.error) {
            EXPECT_TRUE(r) << row.json << " " << r.error().description().toStdString();
            continue;
        }
        ASSERT_FALSE(r) << row.json;
        EXPECT_EQ(r.error().kind, *row.error) << row.json;
        if (!row.member.isEmpty()) {
            EXPECT_EQ(r.error().description(), "“" + row.member + "” has the wrong format.") << row.json;
        }
    }
}

TEST(PastedConnection, AHostWithWordsInsideIsRefusedSayingWhereThePortAndUserGo)
{
    auto r = block(R"({"host": "ssh -p 2222 alice@example.com"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description(),
              "“host” holds more than a host name (“ssh -p 2222 alice@example.com”). Put only the server’s name or "
              "address there, the port in “port” and the user name in “username”.");
}

TEST(PastedConnection, PortsAndWordsAreReadLeniently)
{
    EXPECT_EQ(block(R"({"host": "h", "port": " 2222 "})")->port, 2222);
    EXPECT_EQ(block(R"({"host": "h", "port": "+2222"})")->port, 2222);
    EXPECT_EQ(block(R"({"host": "h", "username": " ", "user": " bob "})")->username, "bob");
    for (const char *type : {"Direct SSH", "direct-ssh", "DIRECT_SSH", "ssh", "direct"})
        EXPECT_EQ(block(QString(R"({"host": "qvx", "type": "%1"})").arg(type))->kind, Kind::SSH) << type;
    EXPECT_EQ(block(R"({"host": "h", "type": "GOSSWAY"})")->kind, Kind::Gossway);
    EXPECT_EQ(block(R"({"host": "h", "auth": "Private-Key"})")->auth, Auth::Key);
}

TEST(PastedConnection, UnusedSecretsAreDroppedAndTheRestTested)
{
    Recorder rec;
    auto none = block(R"({"host": "h", "type": "gossway", "auth": "none", "password": "pw", "sshKey": "k"})", &rec);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->password);
    EXPECT_FALSE(none->sshKey);
    EXPECT_TRUE(rec.sshChecked.isEmpty());

    auto both = block(R"({"host": "h", "password": "pw", "sshKey": {"privateKey": " K ", "passphrase": " p "}})", &rec);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->auth, Auth::Key);
    EXPECT_FALSE(both->password);
    EXPECT_EQ(both->sshKey, (ConnectionBlock::SSHKeyMaterial{std::nullopt, "K", " p "}));
    EXPECT_EQ(rec.sshChecked, QStringList{"K"});

    Recorder rec2;
    auto ssh = block(R"({"host": "h", "type": "ssh", "gosswayIdentity": "badkey"})", &rec2);
    ASSERT_TRUE(ssh);
    EXPECT_EQ(ssh->kind, Kind::SSH);
    EXPECT_FALSE(ssh->gosswayIdentity);
    EXPECT_TRUE(rec2.gosswayChecked.isEmpty());

    auto explicitKey = block(R"({"host": "h", "auth": "key"})");
    ASSERT_TRUE(explicitKey);
    EXPECT_EQ(explicitKey->auth, Auth::Key);
    EXPECT_FALSE(explicitKey->sshKey);
}

TEST(PastedConnection, AnEmbeddedKeyFileIsCompactedWithoutBlanks)
{
    auto r = block(R"({"host": "h", "gosswayIdentity": {"key": {"Private": "privkey: aa", "List": [" x "]}, "name": " Me "}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, Kind::Gossway);
    ASSERT_TRUE(r->gosswayIdentity);
    EXPECT_EQ(r->gosswayIdentity->name, "Me");
    EXPECT_EQ(r->gosswayIdentity->keyText, R"({"List":["x"],"Private":"privkey:aa"})");
}

TEST(PastedConnection, AFailedKeyCheckIsWrappedWithItsDescription)
{
    auto ssh = block(R"({"host": "h", "sshKey": "badkey"})");
    ASSERT_FALSE(ssh);
    EXPECT_EQ(ssh.error().description(), "The SSH key in the block can’t be read: invalid key format");
    auto link = block(R"({"host": "h", "gosswayIdentity": "bad"})");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), (ConnectionBlockError{E::GosswayKey, "private key is zero"}));
}

TEST(PastedConnection, AHostilePasteIsRefusedBeforeParsing)
{
    struct Row {
        const char *what;
        QString text;
        E error;
    };
    const Row rows[] = {
        {"huge", "{\"host\": \"" + QString(kMaxPastedTextLength, u'a') + "\"}", E::TooLong},
        {"deep arrays", "{\"host\": \"h\", \"x\": " + QString(100000, u'[') + QString(100000, u']') + "}", E::TooDeep},
        {"deep objects", QString("{\"a\":").repeated(5000) + "1" + QString(5000, u'}'), E::TooDeep},
        {"deep unbalanced", QString(200000, u'{') + "}", E::TooDeep},
        {"deep key file", R"({"host":"h","gosswayIdentity":{"key":)" + QString("{\"a\":").repeated(40) + "1"
                              + QString(40, u'}') + "}}",
         E::TooDeep},
    };
    for (const auto &row : rows) {
        auto r = parse(row.text);
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(r.error().kind, row.error) << row.what;
        EXPECT_FALSE(r.error().description().isEmpty());
    }
    // Brackets inside strings don't count.
    EXPECT_TRUE(block("{\"host\": \"h\", \"name\": \"" + QString(100, u'[') + "\"}"));
}

TEST(PastedConnection, AnEmbeddedKeyIsCheckedOffTheMainThreadWhileItsLoopTurns)
{
    Recorder recorder;
    ConnectionBlockChecks checks = recorder.checks();
    // The key check waits for a turn of the main thread's loop; a check run
    // on the main thread would wait for it in vain.
    QSemaphore turned;
    Qt::HANDLE checkThread = nullptr;
    checks.checkSSHKey = [&](const QString &, const std::optional<QString> &) -> Result<> {
        checkThread = QThread::currentThreadId();
        if (!turned.tryAcquire(1, 60000))
            return fail("the main thread's loop did not turn");
        return {};
    };
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { turned.release(); }, Qt::QueuedConnection);

    auto r = test::runTask(parsePastedConnectionInBackground(R"({"host": "h", "sshKey": "key"})", checks));
    ASSERT_TRUE(r) << r.error().description().toStdString();
    ASSERT_TRUE(std::holds_alternative<ConnectionBlock>(*r));
    EXPECT_TRUE(std::get<ConnectionBlock>(*r).sshKey);
    EXPECT_NE(checkThread, QThread::currentThreadId());
}

TEST(StandInLinkKeys, RecogniseThePrivateKeyFormAndKeyFiles)
{
    StandInLinkKeyServices keys("privkey:", "qv");
    EXPECT_TRUE(keys.checkKey(kKey));
    EXPECT_EQ(keys.checkKey("  ").error().message, "empty private key");
    EXPECT_EQ(keys.checkKey("privkey:" + QString(64, u'0')).error().message, "private key is zero");
    EXPECT_TRUE(keys.checkKey("privkey:12").error().message.startsWith("parsing private key: "));
    EXPECT_TRUE(keys.checkKey("{\"Private\": \"" + kKey + "\"}"));
    EXPECT_TRUE(keys.checkKey("{nope").error().message.startsWith("parsing key file: "));
    EXPECT_EQ(keys.checkKey("{}").error().message, "key file has no \"Private\" field");
    EXPECT_TRUE(keys.isLinkAddress("qvabc"));
    EXPECT_FALSE(keys.isLinkAddress("web.example"));
}
