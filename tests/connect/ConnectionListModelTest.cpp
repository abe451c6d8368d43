// The connection list's rules, without widgets: its rows, menus and actions.
#include "ConnectTestSupport.h"
#include "connect/ConnectionListModel.h"
#include "quorl/session/QuorlVersionChoice.h"

#include <QSignalSpy>
#include <QTest>

using namespace kestrow;
using namespace kestrow::test;
using Kind = ConnectionListModel::Row::Kind;
using Action = ConnectionListModel::MenuItem::Action;

namespace {

// Server Mode off, as the list's rules see it.
class OffServerMode : public ServerModeControl {
public:
    bool isEnabled() const override { return false; }
    void setEnabled(bool) override {}
    QString summary(bool syncEnabled) const override
    {
        return syncEnabled ? QStringLiteral("Off") : QStringLiteral("Needs Sync with My Computers");
    }
    int statusLevel(bool) const override { return 0; }
};

// Opens every computer in the sheet; forgetting drops the saved connection.
class SheetConnector : public MyMacConnector {
public:
    MyMacNext next(const MyMacRow &row, SavedConnectionsManager &) override
    {
        if (row.saved)
            return {MyMacNext::Ask{*row.saved}};
        return {MyMacNext::Failed{QStringLiteral("This computer is no longer in Sync.")}};
    }
    void forget(const MyMacRow &row, SavedConnectionsManager &store) override
    {
        if (row.saved)
            (void)runTask(store.remove(row.saved->id));
    }
};

class List : public ConnectStores {
protected:
    void SetUp() override
    {
        ConnectStores::SetUp();
        server = std::make_unique<OffServerMode>();
    }
    void TearDown() override
    {
        model.reset();
        ConnectStores::TearDown();
    }
    ConnectionListModel &list()
    {
        ConnectionListServices s;
        s.savedConnections = store.get();
        s.keyManager = sshKeys.get();
        s.gosswayKeys = gossway.get();
        s.cloud = cloud.get();
        s.server = server.get();
        s.myMacs = std::make_shared<SheetConnector>();
        s.defaults = defaults;
        s.windowShowing = [this](const QUuid &id) -> std::optional<QUuid> {
            return shownIn.contains(id) ? std::optional<QUuid>(shownIn.value(id)) : std::nullopt;
        };
        s.showingLink = [this](const QUuid &id) -> std::optional<std::pair<OpenLinkKind, std::optional<QString>>> {
            if (!shownIn.contains(id))
                return std::nullopt;
            return std::pair(OpenLinkKind::Connected, std::optional<QString>());
        };
        s.focusWindow = [this](const QUuid &window) { focused.append(window); };
        s.openSession = [this](const SSHConnectionInfo &info, const SavedConnection &saved) {
            opened.append({info, saved});
        };
        model = std::make_unique<ConnectionListModel>(s);
        spy = std::make_unique<QSignalSpy>(model.get(), &ConnectionListModel::sheetRequested);
        return *model;
    }
    SavedConnection add(const QString &name, std::optional<QString> password)
    {
        SavedConnection c;
        c.id = QUuid::createUuid();
        c.name = name;
        c.host = name.toLower() + QStringLiteral(".test");
        c.username = QStringLiteral("ann");
        return runTask(store->add(c, password)).connection;
    }
    static QList<Kind> kinds(const QList<ConnectionListModel::Row> &rows)
    {
        QList<Kind> k;
        for (const auto &r : rows)
            k.append(r.kind);
        return k;
    }
    static QStringList titles(const QList<ConnectionListModel::MenuItem> &items)
    {
        QStringList t;
        for (const auto &i : items)
            t.append(i.action == Action::Separator ? QStringLiteral("-") : i.title);
        return t;
    }

    std::unique_ptr<OffServerMode> server;
    std::unique_ptr<ConnectionListModel> model;
    std::unique_ptr<QSignalSpy> spy;
    QHash<QUuid, QUuid> shownIn;
    QList<QUuid> focused;
};

TEST_F(List, WithoutSavedHostsItShowsThisComputerServerModeAndTheEmptyText)
{
    auto &m = list();
    const auto rows = m.rows();
    EXPECT_EQ(kinds(rows), (QList<Kind>{Kind::Header, Kind::ThisMac, Kind::ServerMode, Kind::Header, Kind::EmptySaved}));
    EXPECT_EQ(rows[0].text, QStringLiteral("This Computer"));
    EXPECT_EQ(rows[1].identifier, QStringLiteral("connections.thisMac"));
    EXPECT_TRUE(rows[1].saved->notifyEnabled);
    EXPECT_EQ(rows[1].saved->username, QStringLiteral("ann"));
    EXPECT_EQ(rows[3].text, QStringLiteral("Saved"));
    EXPECT_EQ(rows[4].text, QStringLiteral("Click New Connection to add a server."));
    // The template keeps its id while the list lives.
    EXPECT_EQ(m.rows()[1].id, rows[1].id);
}

TEST_F(List, SavedRowsCarryTheirIdentifierAndCredentialsOnceTheKeyringAnswers)
{
    const auto alpha = add(QStringLiteral("Alpha"), QStringLiteral("pw"));
    const auto beta = add(QStringLiteral("Beta"), std::nullopt);
    auto &m = list();
    ASSERT_TRUE(waitUntil([&] { return m.credentials().state(beta.id) != CredentialCache::State::Unknown; }));
    const auto rows = m.rows();
    ASSERT_EQ(rows.size(), 6);
    EXPECT_EQ(rows[4].identifier, QStringLiteral("connections.saved.") + uuidText(alpha.id));
    EXPECT_TRUE(rows[4].hasCredentials);
    EXPECT_FALSE(rows[5].hasCredentials);
    EXPECT_EQ(titles(m.menuFor(alpha.id)), (QStringList{"Connect", "Edit", "-", "Delete"}));
}

TEST_F(List, AKeyringThatCannotBeAskedIsNeverShownAsMissing)
{
    const auto alpha = add(QStringLiteral("Alpha"), QStringLiteral("pw"));
    keychain->setLocked(true);
    auto &m = list();
    ASSERT_TRUE(waitUntil([&] { return m.credentials().state(alpha.id) == CredentialCache::State::Unavailable; }));
    EXPECT_FALSE(m.credentials().problem().isEmpty());
    // Connecting says why instead of asking for the password again.
    m.setSelection(alpha.id);
    ASSERT_TRUE(m.handleReturnKey());
    ASSERT_TRUE(waitUntil([&] { return m.keychainProblem().has_value(); }));
    EXPECT_TRUE(spy->isEmpty());
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(List, ReturnConnectsTheSelectedRowOrPassesWithoutSelection)
{
    const auto alpha = add(QStringLiteral("Alpha"), QStringLiteral("pw"));
    auto &m = list();
    EXPECT_FALSE(m.handleReturnKey());
    m.setSelection(alpha.id);
    ASSERT_TRUE(m.handleReturnKey());
    ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened.first().second.id, alpha.id);
    EXPECT_EQ(opened.first().first.authMethod.asPassword()->password, QStringLiteral("pw"));
    EXPECT_TRUE(store->connection(alpha.id)->lastUsed.has_value());
}

TEST_F(List, ASavedConnectionWithoutItsPasswordOpensThePrefilledSheet)
{
    const auto beta = add(QStringLiteral("Beta"), std::nullopt);
    auto &m = list();
    m.selectAndRun(beta.id);
    ASSERT_TRUE(waitUntil([&] { return !spy->isEmpty(); }));
    EXPECT_EQ(m.selection(), beta.id);
    const auto draft = spy->first().at(0).value<std::optional<SavedConnection>>();
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->id, beta.id);
    EXPECT_FALSE(spy->first().at(1).value<std::optional<SavedConnection>>());
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(List, AConnectionOpenInAnotherWindowBringsThatWindowForward)
{
    const auto alpha = add(QStringLiteral("Alpha"), QStringLiteral("pw"));
    const QUuid other = QUuid::createUuid();
    shownIn.insert(alpha.id, other);
    auto &m = list();
    EXPECT_EQ(m.rows()[4].badge, OpenBadgeColor::Green);
    EXPECT_EQ(m.menuFor(alpha.id).first().title, QStringLiteral("Show Window"));
    m.selectAndRun(alpha.id);
    m.runMenu(alpha.id, Action::ShowWindow);
    m.setSelection(alpha.id);
    m.handleReturnKey();
    QCoreApplication::processEvents();
    EXPECT_EQ(focused, (QList<QUuid>{other, other, other}));
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(List, TheBadgeColourFollowsTheShowingTabsLink)
{
    struct Case {
        OpenLinkKind kind;
        std::optional<QString> reason;
        OpenBadgeColor colour;
    };
    const Case cases[] = {
        {OpenLinkKind::Disconnected, QStringLiteral("Connection lost"), OpenBadgeColor::Red},
        {OpenLinkKind::Disconnected, QString(), OpenBadgeColor::Gray},
        {OpenLinkKind::Disconnected, std::nullopt, OpenBadgeColor::Gray},
        {OpenLinkKind::Connected, std::nullopt, OpenBadgeColor::Green},
        {OpenLinkKind::Connecting, std::nullopt, OpenBadgeColor::Orange},
        {OpenLinkKind::Reconnecting, std::nullopt, OpenBadgeColor::Orange},
    };
    for (const Case &c : cases)
        EXPECT_EQ(openBadgeColor(c.kind, c.reason), c.colour);
}

TEST_F(List, DeleteRemovesTheEntryAndItsPasswordAtOnce)
{
    const auto alpha = add(QStringLiteral("Alpha"), QStringLiteral("pw"));
    auto &m = list();
    m.runMenu(alpha.id, Action::Delete);
    EXPECT_FALSE(store->connection(alpha.id));
    EXPECT_TRUE(waitUntil([&] { return !keychainRead(KeychainAccount::savedConnectionPassword(alpha.id)).value(); }));
    EXPECT_EQ(kinds(m.rows()).last(), Kind::EmptySaved);
}

TEST_F(List, EditAsksForTheSheetWithTheStoredEntry)
{
    const auto alpha = add(QStringLiteral("Alpha"), QStringLiteral("pw"));
    auto &m = list();
    m.runMenu(alpha.id, Action::Edit);
    ASSERT_EQ(spy->size(), 1);
    EXPECT_EQ(spy->first().at(1).value<std::optional<SavedConnection>>()->id, alpha.id);
}

TEST_F(List, ConnectingThisComputerStoresItsOwnEntryFirst)
{
    auto &m = list();
    const QUuid templateId = m.rows()[1].id;
    m.selectAndRun(templateId);
    ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }));
    const auto local = store->localConnection();
    ASSERT_TRUE(local);
    EXPECT_NE(local->id, templateId);
    EXPECT_EQ(opened.first().second.id, local->id);
    EXPECT_EQ(opened.first().first.transport.kind(), SSHConnectionInfo::Transport::Kind::Local);
    EXPECT_TRUE(local->lastUsed.has_value());
    EXPECT_EQ(m.rows()[1].id, local->id);
}

TEST_F(List, TheNotificationToggleStoresThisComputerWithIt)
{
    auto &m = list();
    const QUuid templateId = m.rows()[1].id;
    const auto menu = m.menuFor(templateId);
    EXPECT_EQ(titles(menu), (QStringList{"Connect", "Agent Notifications", "-", "Forget quorl Choice"}));
    EXPECT_TRUE(menu[1].checked);
    m.runMenu(templateId, Action::ToggleNotifications);
    ASSERT_TRUE(store->localConnection());
    EXPECT_FALSE(store->localConnection()->notifyEnabled);
    EXPECT_FALSE(m.rows()[1].saved->notifyEnabled);
}

TEST_F(List, ForgetQuorlChoiceIsEnabledOnlyWhileAChoiceIsStored)
{
    auto &m = list();
    const QUuid id = m.rows()[1].id;
    EXPECT_FALSE(m.menuFor(id)[3].enabled);
    QuorlVersionChoice::Stored::save(*defaults, QuorlVersionChoice::Question{"/usr/bin/quorl", "1.0", "1.1"},
                                     QuorlVersionChoice::Pick::installed);
    EXPECT_TRUE(m.menuFor(id)[3].enabled);
    m.runMenu(id, Action::ForgetQuorlChoice);
    EXPECT_FALSE(defaults->value(QStringLiteral("thisMacQuorlChoice")).isObject());
    EXPECT_FALSE(m.menuFor(id)[3].enabled);
}

TEST_F(List, ServerModeNeedsSyncToBeSwitchedOn)
{
    auto &m = list();
    cloud->setEnabled(false);
    EXPECT_FALSE(m.serverModeOn());
    EXPECT_FALSE(m.serverModeToggleEnabled());
    EXPECT_EQ(m.serverModeCaption(), QStringLiteral("Needs Sync with My Computers"));
    cloud->setEnabled(true);
    EXPECT_TRUE(m.serverModeToggleEnabled());
    EXPECT_EQ(m.serverModeCaption(), QStringLiteral("Let your other devices connect to this computer through Sync"));
}

TEST_F(List, ASavedMyComputerConnectionWithoutARecordIsListedAndRemovable)
{
    SavedConnection mac;
    mac.id = QUuid::createUuid();
    mac.name = QStringLiteral("Studio");
    mac.host = QStringLiteral("qvstudio");
    mac.username = QStringLiteral("ann");
    mac.transport = SavedConnection::Transport::Gossway;
    mac.cloudServerId = QUuid::createUuid();
    mac = runTask(store->add(mac)).connection;
    auto &m = list();
    const auto rows = m.rows();
    ASSERT_EQ(kinds(rows).mid(3, 2), (QList<Kind>{Kind::Header, Kind::MyMac}));
    EXPECT_EQ(rows[3].text, QStringLiteral("My Computers"));
    EXPECT_EQ(rows[4].status.kind, MyMacStatus::Kind::missing);
    EXPECT_EQ(titles(m.menuFor(rows[4].id)), (QStringList{"Connect", "Edit", "-", "Remove from List"}));
    m.runMenu(rows[4].id, Action::RemoveFromList);
    ASSERT_TRUE(m.removing());
    EXPECT_EQ(m.removalTitle(), QStringLiteral("Remove \u201CStudio\u201D from the list?"));
    m.confirmRemoval();
    EXPECT_FALSE(store->connection(mac.id));
    EXPECT_FALSE(kinds(m.rows()).contains(Kind::MyMac));
}

} // namespace
