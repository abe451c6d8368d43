// The connection sheet's rules, without widgets: its state, the derived
// values, the checks and the confirm button, connecting, saving and pasting.
#include "ConnectTestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>
#include <QThreadPool>
#include <QtConcurrent>

#include "connect/SecretReads.h"
#include "sync/CloudRecords.h"

using namespace kestrow;
using namespace kestrow::test;
using Field = ConnectFormCheck::Field;
using Severity = ConnectFormCheck::Severity;
using AuthType = ConnectionSheetModel::AuthType;
using Transport = SavedConnection::Transport;

namespace {

class Sheet : public ConnectStores {
protected:
    SavedConnection savedWithPassword(const QString &name, const QString &password,
                                      AuthType auth = AuthType::Password)
    {
        SavedConnection c;
        c.id = QUuid::createUuid();
        c.name = name;
        c.host = name.toLower() + QStringLiteral(".test");
        c.port = 2200;
        c.username = QStringLiteral("bob");
        c.authType = SavedConnection::AuthType(int(auth));
        return runTask(store->add(c, password)).connection;
    }
    // A direct SSH form that passes every check.
    static void fillDirect(ConnectionSheetModel &m)
    {
        m.setHost(QStringLiteral("  host.test \n"));
        m.setUsername(QStringLiteral(" ann "));
        m.setPassword(QStringLiteral(" secret "));
    }
    QString block(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson()); }
};

TEST_F(Sheet, ANewSheetStartsEmptyForDirectSSHWithPasswordLogin)
{
    auto m = sheet();
    const auto &s = m->state();
    EXPECT_EQ(m->sheetTitle(), QStringLiteral("New SSH Connection"));
    EXPECT_EQ(m->confirmTitle(), QStringLiteral("Connect"));
    EXPECT_EQ(m->sheetHeight(), 500);
    EXPECT_EQ(s.port, QStringLiteral("22"));
    EXPECT_EQ(s.authType, AuthType::Password);
    EXPECT_TRUE(s.notifyEnabled);
    EXPECT_FALSE(s.agentForwarding);
    EXPECT_TRUE(s.agentAskBeforeSigning);
    EXPECT_EQ(s.agentSource, AgentSource::App);
    EXPECT_EQ(m->availableAuthTypes(), (QList<AuthType>{AuthType::Password, AuthType::PrivateKey}));
    EXPECT_TRUE(m->visibleIssues().isEmpty()); // nothing shows before the first press
    EXPECT_FALSE(m->bannerText());
}

TEST_F(Sheet, SwitchingTransportChangesTitleMethodsHeightAndPicksTheDefaultIdentity)
{
    auto first = gossway->generateKey(QStringLiteral("laptop"));
    auto second = gossway->generateKey(QStringLiteral("work"));
    ASSERT_TRUE(first && second);
    gossway->makeDefault(second->id);
    auto m = sheet();
    m->setTransport(Transport::Gossway);
    EXPECT_EQ(m->sheetTitle(), QStringLiteral("New Gossway Connection"));
    EXPECT_EQ(m->sheetHeight(), 620);
    EXPECT_EQ(m->availableAuthTypes(),
              (QList<AuthType>{AuthType::Password, AuthType::PrivateKey, AuthType::None}));
    EXPECT_EQ(m->state().gosswayKeyId, second->id);

    m->setAuthType(AuthType::None);
    m->setTransport(Transport::Direct);
    EXPECT_EQ(m->state().authType, AuthType::Password);
    EXPECT_EQ(m->sheetTitle(), QStringLiteral("New SSH Connection"));

    // A chosen identity stays chosen.
    m->setGosswayKeyId(first->id);
    m->setTransport(Transport::Gossway);
    EXPECT_EQ(m->state().gosswayKeyId, first->id);
}

TEST_F(Sheet, TheFirstPressRevealsTheFirstIssueAndFocusesOnlyTextFields)
{
    struct Case {
        const char *name;
        std::function<void(ConnectionSheetModel &)> fill;
        Field revealed;
        std::optional<Field> focus;
    };
    const Case cases[] = {
        {"empty form", [](ConnectionSheetModel &) {}, Field::Host, Field::Host},
        {"bad port",
         [](ConnectionSheetModel &m) {
             fillDirect(m);
             m.setPort(QStringLiteral("70000"));
         },
         Field::Port, Field::Port},
        {"no user name",
         [](ConnectionSheetModel &m) {
             fillDirect(m);
             m.setUsername(QString());
         },
         Field::Username, Field::Username},
        {"private key without any key",
         [](ConnectionSheetModel &m) {
             fillDirect(m);
             m.setAuthType(AuthType::PrivateKey);
         },
         Field::Key, std::nullopt},
        {"ephemeral identity warning before a user-name error",
         [](ConnectionSheetModel &m) {
             m.setTransport(Transport::Gossway);
             m.setHost(QStringLiteral("relay.example.com"));
         },
         Field::Identity, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = sheet();
        m->setFocus(Field::Password);
        QSignalSpy reveals(m.get(), &ConnectionSheetModel::revealRequested);
        c.fill(*m);
        submit(*m);
        EXPECT_TRUE(m->state().isPresented);
        EXPECT_TRUE(opened.isEmpty());
        ASSERT_EQ(reveals.size(), 1);
        EXPECT_EQ(reveals.first().at(0).value<Field>(), c.revealed);
        EXPECT_EQ(m->state().revealField, c.revealed);
        EXPECT_EQ(m->state().revealRequest, 1);
        EXPECT_EQ(m->state().focus, c.focus);
        EXPECT_TRUE(m->bannerText().has_value());
        ASSERT_TRUE(m->firstIssue(c.revealed));
        EXPECT_EQ(m->visibleIssues(), m->formIssues());
    }
}

TEST_F(Sheet, WarningsAloneArmConnectAnywayWhichEditingTheHostDisarms)
{
    auto m = sheet();
    m->setTransport(Transport::Gossway);
    m->setHost(QStringLiteral("relay.example.com"));
    m->setUsername(QStringLiteral("ann"));
    m->setPassword(QStringLiteral("pw"));
    ASSERT_FALSE(m->state().gosswayKeyId); // no key stored: ephemeral, a warning
    submit(*m);
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(m->confirmTitle(), QStringLiteral("Connect Anyway"));
    EXPECT_TRUE(m->bannerIsWarning());

    m->setHost(QStringLiteral("relay2.example.com"));
    EXPECT_EQ(m->confirmTitle(), QStringLiteral("Connect"));
    submit(*m);
    EXPECT_TRUE(opened.isEmpty());
    submit(*m);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first().first.transport.kind(), SSHConnectionInfo::Transport::Kind::Gossway);
    EXPECT_FALSE(opened.first().first.transport.asGossway()->keyName);
    EXPECT_FALSE(opened.first().second.gosswayKeyId);
}

TEST_F(Sheet, ConnectSavesTheTrimmedEntryWithItsPasswordAndOpensATab)
{
    auto m = sheet();
    QSignalSpy closed(m.get(), &ConnectionSheetModel::closed);
    fillDirect(*m);
    m->setPort(QStringLiteral(" 2222"));
    submit(*m);
    ASSERT_EQ(opened.size(), 1);
    const auto &[info, saved] = opened.first();
    EXPECT_EQ(saved.name, QStringLiteral("ann@host.test"));
    EXPECT_EQ(saved.host, QStringLiteral("host.test"));
    EXPECT_EQ(saved.port, 2222);
    EXPECT_EQ(saved.username, QStringLiteral("ann"));
    EXPECT_NE(info.id, saved.id);
    EXPECT_EQ(info.host, QStringLiteral("host.test"));
    EXPECT_EQ(info.port, 2222);
    EXPECT_EQ(info.authMethod.asPassword()->password, QStringLiteral(" secret ")); // as typed
    EXPECT_FALSE(info.displayName);
    EXPECT_EQ(store->hostConnections().size(), 1);
    EXPECT_EQ(keychainRead(KeychainAccount::savedConnectionPassword(saved.id)).value(), QStringLiteral(" secret "));
    EXPECT_EQ(closed.size(), 1);
    EXPECT_FALSE(m->state().isPresented);
}

// The stored entry keeps its password until the typed one has logged in;
// then the typed one merges into it, and no second entry appears.
TEST_F(Sheet, ConnectingToAStoredEndpointReplacesItsPasswordOnlyOnceTheLoginWorked)
{
    const SavedConnection existing = savedWithPassword(QStringLiteral("Alpha"), QStringLiteral("old"));
    const QString account = KeychainAccount::savedConnectionPassword(existing.id);
    auto m = sheet();
    m->setHost(existing.host);
    m->setPort(QString::number(existing.port));
    m->setUsername(existing.username);
    m->setPassword(QStringLiteral("new"));
    submit(*m);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first().second.id, existing.id);
    EXPECT_EQ(opened.first().first.authMethod.asPassword()->password, QStringLiteral("new"));
    EXPECT_EQ(store->hostConnections().size(), 1);
    EXPECT_EQ(keychainRead(account).value(), QStringLiteral("old"));
    EXPECT_EQ(store->connection(existing.id)->name, existing.name);

    ASSERT_EQ(savesOnLogin.size(), 1);
    ASSERT_TRUE(savesOnLogin.first());
    savesOnLogin.first()();
    EXPECT_TRUE(waitUntil([&] { return keychainRead(account).value() == QStringLiteral("new"); }));
    EXPECT_EQ(store->hostConnections().size(), 1);
    EXPECT_EQ(store->connection(existing.id)->name, existing.username + u'@' + existing.host);
}

// A new endpoint is saved at once (so that Edit can correct it), with
// nothing left to do after the login.
TEST_F(Sheet, ConnectingToANewEndpointSavesItAtOnce)
{
    auto m = sheet();
    m->setHost(QStringLiteral("new.test"));
    m->setUsername(QStringLiteral("ann"));
    m->setPassword(QStringLiteral("pw"));
    submit(*m);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(store->hostConnections().size(), 1);
    EXPECT_EQ(keychainRead(KeychainAccount::savedConnectionPassword(opened.first().second.id)).value(),
              QStringLiteral("pw"));
    ASSERT_EQ(savesOnLogin.size(), 1);
    EXPECT_FALSE(savesOnLogin.first());
}

TEST_F(Sheet, APasswordThatCannotBeStoredForANewEndpointIsSaidBeforeConnecting)
{
    auto m = sheet();
    m->setHost(QStringLiteral("new.test"));
    m->setUsername(QStringLiteral("ann"));
    m->setPassword(QStringLiteral("pw"));
    keychain->setLocked(true);
    submit(*m);
    EXPECT_TRUE(m->state().isPresented);
    ASSERT_TRUE(m->state().connectError);
    EXPECT_FALSE(m->state().connectError->isEmpty());
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(store->hostConnections().size(), 1) << "the entry itself is saved";
    // Connect again goes ahead, and stores the password once the login works.
    keychain->setLocked(false);
    submit(*m);
    ASSERT_EQ(opened.size(), 1);
    ASSERT_EQ(savesOnLogin.size(), 1);
    ASSERT_TRUE(savesOnLogin.first());
    savesOnLogin.first()();
    const QString account = KeychainAccount::savedConnectionPassword(opened.first().second.id);
    EXPECT_TRUE(waitUntil([&] { return keychainRead(account).value() == QStringLiteral("pw"); }));
}

TEST_F(Sheet, APrivateKeyThatCannotBeUsedRaisesCantConnectAndSavesNothing)
{
    QTemporaryDir dir;
    const QString pem = makeEd25519Key(dir);
    ASSERT_FALSE(pem.isEmpty());
    auto stored = runTask(sshKeys->storeKey(QStringLiteral("work"), pem, std::nullopt, QString()));
    ASSERT_TRUE(stored) << stored.error().message.toStdString();

    struct Case {
        const char *name;
        std::function<void(ConnectionSheetModel &)> before;
        QString message;
    };
    const Case cases[] = {
        {"no key chosen", [](ConnectionSheetModel &m) { m.setSelectedKeyId(std::nullopt); },
         QStringLiteral("Select an SSH key, or add one in Settings → SSH Keys.")},
        {"private part gone",
         [&](ConnectionSheetModel &m) {
             m.setSelectedKeyId(stored->id);
             (void)keychainDelete(KeychainAccount::sshKeyPrivate(stored->id));
         },
         QStringLiteral("Couldn't read the private key for \"work\" from the login keyring. Re-add the key in Settings → "
                        "SSH Keys.")},
        {"keyring locked",
         [&](ConnectionSheetModel &m) {
             m.setSelectedKeyId(stored->id);
             keychain->setLocked(true);
         },
         QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = sheet();
        fillDirect(*m);
        m->setAuthType(AuthType::PrivateKey);
        m->setSelectedKeyId(stored->id);
        c.before(*m);
        // The form check passes with a key chosen; with none it reports the
        // key first, so the connect step is driven past a warning-free form.
        if (!m->state().selectedKeyId) {
            submit(*m);
            EXPECT_TRUE(m->firstIssue(Field::Key));
            keychain->setLocked(false);
            continue;
        }
        submit(*m);
        ASSERT_TRUE(m->state().connectError);
        if (!c.message.isEmpty())
            EXPECT_EQ(*m->state().connectError, c.message);
        else
            EXPECT_FALSE(m->state().connectError->contains(QStringLiteral("Couldn't read")));
        EXPECT_TRUE(opened.isEmpty());
        EXPECT_TRUE(store->hostConnections().isEmpty());
        EXPECT_TRUE(m->state().isPresented);
        m->dismissConnectError();
        EXPECT_FALSE(m->state().connectError);
        keychain->setLocked(false);
    }
}

TEST_F(Sheet, AgentForwardingIsKeptOnlyWithThePrivateKeyMethod)
{
    QTemporaryDir dir;
    auto stored = runTask(sshKeys->storeKey(QStringLiteral("k"), makeEd25519Key(dir), std::nullopt, QString()));
    ASSERT_TRUE(stored);
    for (const AuthType auth : {AuthType::PrivateKey, AuthType::Password}) {
        auto m = sheet();
        fillDirect(*m);
        m->setHost(QStringLiteral("h") + QString::number(int(auth)) + QStringLiteral(".test"));
        m->setAuthType(AuthType::PrivateKey);
        m->setSelectedKeyId(stored->id);
        m->setAgentForwarding(true);
        m->setAgentAskBeforeSigning(false);
        m->setAgentSource(AgentSource::System);
        m->setAuthType(auth);
        submit(*m);
        ASSERT_FALSE(opened.isEmpty());
        const auto &[info, saved] = opened.last();
        const bool key = auth == AuthType::PrivateKey;
        EXPECT_EQ(saved.agentForwarding, key);
        EXPECT_EQ(info.agentForwarding.has_value(), key);
        EXPECT_EQ(saved.keyId.has_value(), key);
        EXPECT_FALSE(saved.agentAskBeforeSigning);
        EXPECT_EQ(saved.agentSource, AgentSource::System);
    }
}

TEST_F(Sheet, EditingLoadsThePasswordAndSavingKeepsOrRemovesIt)
{
    const SavedConnection alpha = savedWithPassword(QStringLiteral("Alpha"), QStringLiteral("pw"), AuthType::PrivateKey);
    auto m = sheet(alpha);
    EXPECT_EQ(m->sheetTitle(), QStringLiteral("Edit Connection"));
    EXPECT_EQ(m->confirmTitle(), QStringLiteral("Save"));
    EXPECT_EQ(m->state().name, QStringLiteral("Alpha"));
    EXPECT_EQ(m->state().password, QStringLiteral("pw")); // read whatever the method
    EXPECT_EQ(m->state().port, QStringLiteral("2200"));

    // Changing the method to Password keeps the secret; the empty name falls
    // back to the user and host as typed.
    m->setAuthType(AuthType::Password);
    m->setName(QStringLiteral("  "));
    m->setHost(QStringLiteral("alpha.test "));
    submit(*m);
    EXPECT_FALSE(m->state().isPresented);
    auto entry = store->connection(alpha.id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, QStringLiteral("bob@alpha.test "));
    EXPECT_EQ(entry->host, QStringLiteral("alpha.test"));
    EXPECT_EQ(keychainRead(KeychainAccount::savedConnectionPassword(alpha.id)).value(), QStringLiteral("pw"));
    EXPECT_TRUE(opened.isEmpty());

    // Password to Private Key removes it.
    QTemporaryDir dir;
    auto key = runTask(sshKeys->storeKey(QStringLiteral("k"), makeEd25519Key(dir), std::nullopt, QString()));
    ASSERT_TRUE(key);
    auto again = sheet(*entry);
    again->setAuthType(AuthType::PrivateKey);
    again->setSelectedKeyId(key->id);
    submit(*again);
    EXPECT_FALSE(again->state().isPresented);
    EXPECT_EQ(store->connection(alpha.id)->keyId, key->id);
    EXPECT_FALSE(keychainRead(KeychainAccount::savedConnectionPassword(alpha.id)).value());
}

TEST_F(Sheet, ALockedKeyringIsSaidAndSavingNeverWipesThePassword)
{
    const SavedConnection alpha = savedWithPassword(QStringLiteral("Alpha"), QStringLiteral("pw"));
    keychain->setLocked(true);
    auto m = sheet(alpha);
    EXPECT_TRUE(m->state().password.isEmpty());
    ASSERT_TRUE(m->state().keychainProblem);
    EXPECT_FALSE(m->state().keychainProblem->isEmpty());
    // The empty field is not taken for "no password": saving asks for it.
    m->setName(QStringLiteral("Renamed"));
    submit(*m);
    EXPECT_TRUE(m->state().isPresented);
    EXPECT_TRUE(m->firstIssue(Field::Password));
    // Retyped while still locked: the entry is saved and the failed secret is
    // said, not passed over as a success.
    m->setPassword(QStringLiteral("new"));
    submit(*m);
    EXPECT_TRUE(m->state().isPresented);
    ASSERT_TRUE(m->state().connectError);
    EXPECT_EQ(store->connection(alpha.id)->name, QStringLiteral("Renamed"));
    keychain->setLocked(false);
    EXPECT_EQ(keychainRead(KeychainAccount::savedConnectionPassword(alpha.id)).value(), QStringLiteral("pw"));
}

TEST_F(Sheet, PickingARecentConnectionFillsTheFormButNotTheName)
{
    const SavedConnection alpha = savedWithPassword(QStringLiteral("Alpha"), QStringLiteral("pw"));
    auto m = sheet();
    m->setSelectedSaved(alpha);
    settle(*m);
    EXPECT_EQ(m->state().host, alpha.host);
    EXPECT_EQ(m->state().password, QStringLiteral("pw"));
    EXPECT_TRUE(m->state().name.isEmpty());
    m->setSelectedSaved(std::nullopt);
    EXPECT_EQ(m->state().host, alpha.host);
}

TEST_F(Sheet, AgentForwardingHelpFollowsTheSourceUnlessSandboxed)
{
    auto m = sheet();
    m->setAgentForwarding(true);
    EXPECT_TRUE(m->showsAgentSourcePicker());
    EXPECT_TRUE(m->agentForwardingHelp().contains(QStringLiteral("all keys stored in Kestrow")));
    EXPECT_TRUE(m->agentForwardingHelp().endsWith(
        QStringLiteral(":\n[[ \"$QUORL_ENV\" == 1 ]] && export SSH_AUTH_SOCK=\"$HOME/.ssh/agent-sock\"")));
    m->setAgentSource(AgentSource::System);
    EXPECT_TRUE(m->agentForwardingHelp().contains(QStringLiteral("the keys in your computer's ssh-agent")));
    sandboxed = true;
    EXPECT_FALSE(m->showsAgentSourcePicker());
    EXPECT_TRUE(m->agentForwardingHelp().contains(QStringLiteral("all keys stored in Kestrow")));
    // Off and on again keeps the choices.
    m->setAgentForwarding(false);
    m->setAgentForwarding(true);
    EXPECT_EQ(m->state().agentSource, AgentSource::System);
}

TEST_F(Sheet, APastedBlockFillsTheFormAndReportsWhatItDid)
{
    struct Case {
        const char *name;
        QJsonObject block;
        QString message;
        QString host;
        QString port;
        QString user;
        QString password;
    };
    const Case cases[] = {
        {"named",
         {{"name", "Build box"}, {"host", "build.test"}, {"port", 2201}, {"user", "ci"}, {"password", "pw"}},
         QStringLiteral("Filled in from \u201CBuild box\u201D. Check the fields and click Connect."),
         QStringLiteral("build.test"), QStringLiteral("2201"), QStringLiteral("ci"), QStringLiteral("pw")},
        {"unnamed",
         {{"host", "plain.test"}},
         QStringLiteral("Filled in from the pasted connection. Check the fields and click Connect."),
         QStringLiteral("plain.test"), QStringLiteral("22"), QString(), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = sheet();
        m->setPassword(QStringLiteral("typed before"));
        (void)m->applyPastedText(block(c.block), false);
        settle(*m);
        ASSERT_TRUE(m->state().pasteResult);
        EXPECT_TRUE(m->state().pasteResult->succeeded) << m->state().pasteResult->message.toStdString();
        EXPECT_EQ(m->state().pasteResult->message, c.message);
        EXPECT_EQ(m->state().host, c.host);
        EXPECT_EQ(m->state().port, c.port);
        EXPECT_EQ(m->state().username, c.user);
        EXPECT_EQ(m->state().password, c.password);
        EXPECT_EQ(m->state().pastedHost, c.host);
    }
}

TEST_F(Sheet, TheSameBlockPastedTwiceImportsItsKeyOnce)
{
    QTemporaryDir dir;
    const QString pem = makeEd25519Key(dir);
    const QJsonObject b{{"name", "Keyed"},
                        {"host", "keyed.test"},
                        {"user", "ann"},
                        {"auth", "key"},
                        {"sshKey", QJsonObject{{"name", "deploy"}, {"privateKey", pem}}}};
    auto m = sheet();
    (void)m->applyPastedText(block(b), false);
    settle(*m);
    ASSERT_TRUE(m->state().pasteResult);
    ASSERT_TRUE(m->state().pasteResult->succeeded) << m->state().pasteResult->message.toStdString();
    EXPECT_EQ(m->state().pasteResult->message,
              QStringLiteral("Filled in from \u201CKeyed\u201D. Imported the SSH key \u201Cdeploy\u201D. Check the "
                             "fields and click Connect."));
    ASSERT_EQ(sshKeys->keys().size(), 1);
    EXPECT_EQ(m->state().selectedKeyId, sshKeys->keys().first().id);
    EXPECT_EQ(m->state().authType, AuthType::PrivateKey);

    // Again, with the key text wrapped in blank lines: the stored key is reused.
    QJsonObject again = b;
    again["sshKey"] = QJsonObject{{"name", "other name"}, {"privateKey", QStringLiteral("\n\n") + pem + QStringLiteral("  \n")}};
    auto second = sheet();
    (void)second->applyPastedText(block(again), false);
    settle(*second);
    ASSERT_TRUE(second->state().pasteResult && second->state().pasteResult->succeeded);
    EXPECT_TRUE(second->state().pasteResult->message.contains(
        QStringLiteral("Using the SSH key \u201Cdeploy\u201D you already have.")));
    EXPECT_EQ(sshKeys->keys().size(), 1);

    // And connecting with it uses the key from the keychain.
    submit(*second);
    ASSERT_EQ(opened.size(), 1);
    ASSERT_TRUE(opened.first().first.authMethod.asPrivateKey());
    EXPECT_EQ(opened.first().first.displayName, QStringLiteral("Keyed"));
    EXPECT_EQ(opened.first().second.name, QStringLiteral("Keyed"));
}

TEST_F(Sheet, AFailedPasteKeepsTheFormAndGoesWhereItCameFrom)
{
    auto m = sheet();
    m->setHost(QStringLiteral("typed.test"));
    (void)m->applyPastedText(QStringLiteral("{\"name\": \"no host\"}"), false);
    settle(*m);
    ASSERT_TRUE(m->state().pasteResult);
    EXPECT_FALSE(m->state().pasteResult->succeeded);
    EXPECT_EQ(m->state().host, QStringLiteral("typed.test"));

    // Into the host field: an error of the host field, shown before any press.
    const auto earlier = m->state().pasteResult;
    m->setHost(QStringLiteral("{\"name\": \"still no host\"}"));
    settle(*m);
    EXPECT_EQ(m->state().pasteResult, earlier);
    ASSERT_TRUE(m->state().hostBlockError);
    const auto issue = m->firstIssue(Field::Host);
    ASSERT_TRUE(issue);
    EXPECT_EQ(issue->severity, Severity::Error);
    // The next ordinary edit clears it.
    m->setHost(QStringLiteral("fixed.test"));
    EXPECT_FALSE(m->state().hostBlockError);
    EXPECT_FALSE(m->firstIssue(Field::Host));
}

TEST_F(Sheet, EditingTheHostAwayFromThePastedOneForgetsThePastedName)
{
    auto m = sheet();
    (void)m->applyPastedText(block({{"name", "Named"}, {"host", "named.test"}, {"user", "ann"}, {"password", "x"}}),
                             false);
    settle(*m);
    EXPECT_EQ(m->state().pastedName, QStringLiteral("Named"));
    m->setHost(QStringLiteral("named.test2"));
    EXPECT_TRUE(m->state().pastedName.isEmpty());
    submit(*m);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first().second.name, QStringLiteral("ann@named.test2"));
}

TEST_F(Sheet, AMyComputerDraftIsTitledAfterTheComputerAndNeverOffersNone)
{
    auto key = gossway->generateKey(QStringLiteral("mine"));
    ASSERT_TRUE(key);
    SavedConnection draft;
    draft.id = QUuid::createUuid();
    draft.name = QStringLiteral("Studio");
    draft.host = QStringLiteral("qvstudio");
    draft.transport = Transport::Gossway;
    draft.cloudServerId = QUuid::createUuid();
    auto m = sheet(std::nullopt, draft);
    EXPECT_TRUE(m->isMyMac());
    EXPECT_EQ(m->sheetTitle(), QStringLiteral("Connect to Studio"));
    EXPECT_EQ(m->sheetHeight(), 500);
    EXPECT_EQ(m->availableAuthTypes(), (QList<AuthType>{AuthType::Password, AuthType::PrivateKey}));
    EXPECT_EQ(m->state().gosswayKeyId, key->id);
    EXPECT_EQ(m->myMacStatus().kind, MyMacStatus::Kind::missing); // nothing synced
}

// While the computer has not allowed this device yet, the sheet asks sync
// again and publishes this device's keys anew at each interval, so a key
// record lost on the way is shared again; once allowed, the asking stops.
TEST_F(Sheet, AMyComputerThatHasNotAllowedThisDeviceYetIsAskedAgainUntilItDoes)
{
    auto key = gossway->generateKey(QStringLiteral("mine"));
    ASSERT_TRUE(key);
    cloud->setLocalKeys(gossway->keys());
    auto &store = static_cast<InMemoryKeyValueStore &>(cloud->store());
    const QString keyEntry = cloudKeyStoreKey(key->id);
    ASSERT_TRUE(store.dictionaryRepresentation().contains(keyEntry));

    CloudMacRecord studio;
    studio.id = QUuid::createUuid();
    studio.name = QStringLiteral("Studio");
    studio.address = QStringLiteral("qvstudio");
    studio.serving = true;
    studio.remoteLogin = true;
    studio.deviceId = QUuid::createUuid();
    cloud->publishMac(studio);
    SavedConnection draft;
    draft.id = QUuid::createUuid();
    draft.name = QStringLiteral("Studio");
    draft.host = QStringLiteral("qvstudio");
    draft.transport = Transport::Gossway;
    draft.cloudServerId = studio.id;

    ConnectionSheetServices services = sheetServices();
    services.myMacRefreshInterval = std::chrono::milliseconds(50);
    ConnectionSheetModel m(services, std::nullopt, draft);
    (void)m.appear();
    settle(m);
    ASSERT_EQ(m.myMacStatus().kind, MyMacStatus::Kind::waiting);

    // The key record vanishes from the shared store as another writer might
    // leave it; the next pass shares it again.
    store.clearCalls();
    store.removeObject(keyEntry);
    cloud->reloadSnapshot();
    EXPECT_TRUE(waitUntil([&] { return store.dictionaryRepresentation().contains(keyEntry); }));
    EXPECT_TRUE(store.calls().contains(QStringLiteral("synchronize")));

    // The computer allows the key: the status changes and the asking stops.
    studio.allowed = {key->publicKey};
    cloud->publishMac(studio);
    ASSERT_TRUE(waitUntil([&] { return m.myMacStatus().kind == MyMacStatus::Kind::ready; }));
    store.clearCalls();
    QTest::qWait(200);
    EXPECT_TRUE(store.calls().isEmpty()) << store.calls().join(u',').toStdString();
}

} // namespace

// A keyring read that hangs (an unlock prompt nobody answers) holds a thread
// of the pool for blocking calls, never one of Qt's global pool.
TEST(SecretReads, AHangingKeyringReadLeavesTheGlobalPoolFree)
{
    test::GlobalPoolHold oneThread(false);
    QSemaphore release;
    std::optional<SecretRead> read;
    auto reading = resultInto(readSecret(QStringLiteral("account"),
                                         [&release](const QString &) -> SecretRead {
                                             release.acquire();
                                             return std::optional<QString>(QStringLiteral("secret"));
                                         }),
                              read);
    QFuture<int> other = QtConcurrent::run([] { return 7; });
    EXPECT_TRUE(waitUntil([&] { return other.isFinished(); }, std::chrono::seconds(2)))
        << "the hanging read holds the global pool";
    EXPECT_FALSE(read.has_value());
    release.release();
    ASSERT_TRUE(waitUntil([&] { return read.has_value(); }));
    EXPECT_EQ(read->value(), std::optional<QString>(QStringLiteral("secret")));
}
