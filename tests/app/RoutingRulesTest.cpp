// The pure rules of the application shell: window routing, notification
// routing, the link summary, the session chrome and the connection label.
#include "app/MacWindowRouting.h"
#include "connect/SavedConnectionLabel.h"
#include "notify/NotificationPayloads.h"
#include "notify/NotificationRouting.h"
#include "app/SessionLinkState.h"
#include "app/SessionWindowChrome.h"

#include <QTimeZone>
#include <gtest/gtest.h>

using namespace kestrow;
using MacWindowRouting::Target;
using MacWindowRouting::Window;

namespace {

const QUuid A = QUuid::fromString(QStringLiteral("{00000000-0000-0000-0000-00000000000a}"));
const QUuid B = QUuid::fromString(QStringLiteral("{00000000-0000-0000-0000-00000000000b}"));
const QUuid W1 = QUuid::fromString(QStringLiteral("{00000000-0000-0000-0000-000000000001}"));
const QUuid W2 = QUuid::fromString(QStringLiteral("{00000000-0000-0000-0000-000000000002}"));
const QUuid W3 = QUuid::fromString(QStringLiteral("{00000000-0000-0000-0000-000000000003}"));
const QDateTime T0 = QDateTime::fromSecsSinceEpoch(1000, Qt::UTC);
const QDateTime T1 = T0.addSecs(1);

Window showing(QUuid id, std::optional<QUuid> saved, QDateTime at = T0) { return {id, saved, false, at}; }
Window list(QUuid id, QDateTime at = T0) { return {id, std::nullopt, true, at}; }

struct RouteCase {
    const char *name;
    QList<Window> windows;
    bool allowList;
    Target expected;
};

} // namespace

TEST(WindowRouting, PicksTheWindowThatShowsTheConnectionElseTheLatestListWindowElseANewOne)
{
    const RouteCase cases[] = {
        {"no windows give a new window", {}, true, Target::newWindow()},
        {"the window showing the connection", {list(W1, T1), showing(W2, A)}, true, Target::existing(W2)},
        {"two windows showing it: the one registered first", {showing(W1, A), showing(W2, A)}, true,
         Target::existing(W1)},
        {"a window without a saved connection never matches", {showing(W1, std::nullopt)}, true,
         Target::newWindow()},
        {"another connection's window: the list window", {showing(W1, B), list(W2)}, true, Target::listWindow(W2)},
        {"the list window key most recently", {list(W1, T0), list(W2, T1), list(W3, T0)}, true,
         Target::listWindow(W2)},
        {"equal key times keep the earlier list window", {list(W1, T1), list(W2, T1)}, true,
         Target::listWindow(W1)},
        {"list windows not allowed: a new window", {list(W1), showing(W2, B)}, false, Target::newWindow()},
        {"every window shows another connection: a new window", {showing(W1, B), showing(W2, B)}, true,
         Target::newWindow()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MacWindowRouting::routeWindow(A, c.windows, c.allowList), c.expected) << c.name;
}

TEST(NotificationRoutingRules, MapHostIdsToSavedConnectionsAndTabsToRoutes)
{
    using NotificationRouting::Route;
    const QList<NotificationRouting::SavedInfo> saved = {{A, QStringLiteral("relay-a")}, {B, std::nullopt}};
    const QString localB = QStringLiteral("local:") + B.toString(QUuid::WithoutBraces);
    EXPECT_EQ(NotificationRouting::savedConnectionIdForHost(QStringLiteral("relay-a"), saved), A);
    EXPECT_EQ(NotificationRouting::savedConnectionIdForHost(localB, saved), B);
    EXPECT_EQ(NotificationRouting::savedConnectionIdForHost(QStringLiteral("local:") + W1.toString(), saved),
              std::nullopt);
    EXPECT_EQ(NotificationRouting::savedConnectionIdForHost(QStringLiteral("nobody"), saved), std::nullopt);

    const QUuid t1 = W1, t2 = W2;
    EXPECT_EQ(NotificationRouting::routeNotification(QStringLiteral("nobody"), saved, {}).kind, Route::Kind::None);
    EXPECT_EQ(NotificationRouting::routeNotification(QStringLiteral("relay-a"), saved, {}),
              (Route{Route::Kind::Create, A}));
    EXPECT_EQ(NotificationRouting::routeNotification(QStringLiteral("relay-a"), saved,
                                                     {{t1, A, true, false}, {t2, A, true, true}}),
              (Route{Route::Kind::Focus, t2}));
    EXPECT_EQ(NotificationRouting::routeNotification(QStringLiteral("relay-a"), saved,
                                                     {{t1, A, false, false}, {t2, A, true, false}}),
              (Route{Route::Kind::Reconnect, t1}));
}

TEST(LinkSummary, FollowsTheSessionFlagsInOrder)
{
    using S = SessionLinkState;
    struct Case {
        const char *name;
        S::Facts facts;
        S expected;
    };
    const QString err = QStringLiteral("Connection refused");
    const QString gone = QStringLiteral("Its saved connection was deleted.");
    const std::optional<QString> none;
    // reconnecting, connecting, connected, attempt, error, status, resolve failure
    auto facts = [](bool rec, bool conn, bool ok, std::optional<int> attempt, std::optional<QString> error,
                    std::optional<QString> status, std::optional<QString> failure) {
        S::Facts f;
        f.isReconnecting = rec;
        f.isConnecting = conn;
        f.isConnected = ok;
        f.reconnectAttempt = attempt;
        f.error = std::move(error);
        f.statusMessage = std::move(status);
        f.resolveFailure = std::move(failure);
        return f;
    };
    const QString status = QStringLiteral("Authenticating…");
    const Case cases[] = {
        {"reconnecting without an attempt counts from 1", facts(true, false, false, {}, none, none, none),
         S::reconnecting(1, 4)},
        {"attempt 0 reads as 1", facts(true, false, false, 0, none, none, none), S::reconnecting(1, 4)},
        {"attempt 1", facts(true, false, false, 1, none, none, none), S::reconnecting(1, 4)},
        {"attempt 3", facts(true, false, false, 3, none, none, none), S::reconnecting(3, 4)},
        {"reconnecting wins over connecting", facts(true, true, false, {}, none, none, none), S::reconnecting(1, 4)},
        {"connecting wins over connected", facts(false, true, true, {}, none, status, none), S::connecting(status)},
        {"connected", facts(false, false, true, {}, err, none, gone), S::connected()},
        {"the error wins over a resolve failure", facts(false, false, false, {}, err, none, gone),
         S::disconnected(err)},
        {"a resolve failure without an error", facts(false, false, false, {}, none, none, gone),
         S::disconnected(gone)},
        {"neither: no reason", facts(false, false, false, {}, none, none, none), S::disconnected()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(S::from(c.facts), c.expected) << c.name;
    EXPECT_NE(S::disconnected(QString()), S::disconnected()) << "an empty reason is a reason";
}

TEST(SessionChrome, TitlesNamedQuorlSessionsAndShowsToolbarItemsForPlainSessions)
{
    const QString tab = QStringLiteral("me@host");
    EXPECT_EQ(SessionWindowChrome::windowTitle(QStringLiteral("Build box"), tab, std::nullopt), "Build box");
    EXPECT_EQ(SessionWindowChrome::windowTitle(std::nullopt, tab, std::nullopt), tab);
    EXPECT_EQ(SessionWindowChrome::windowTitle(QStringLiteral("Build box"), tab, QStringLiteral("default")),
              "Build box");
    EXPECT_EQ(SessionWindowChrome::windowTitle(std::nullopt, tab, QStringLiteral("work")),
              QStringLiteral("me@host · work"));

    using T = SessionWindowChrome::Toolbar;
    EXPECT_EQ(SessionWindowChrome::toolbar(true, false, false), (T{true, true, true}));
    EXPECT_EQ(SessionWindowChrome::toolbar(false, false, false), (T{false, true, true}));
    EXPECT_EQ(SessionWindowChrome::toolbar(true, true, false), (T{false, false, true}));
    EXPECT_EQ(SessionWindowChrome::toolbar(true, false, true), (T{false, false, true}));
}

TEST(SavedConnectionLabelContent, ShowsKindAddressTransportAndBadges)
{
    using C = SavedConnectionLabel::Content;
    SavedConnection direct;
    direct.name = QStringLiteral("Build box");
    direct.host = QStringLiteral("build.example");
    direct.port = 22;
    SavedConnection onPort = direct;
    onPort.port = 2222;
    SavedConnection gossway = direct;
    gossway.transport = SavedConnection::Transport::Gossway;
    SavedConnection local = direct;
    local.isLocalhost = true;
    SavedConnection forwarding = direct;
    forwarding.agentForwarding = true;
    forwarding.authType = SavedConnection::AuthType::PrivateKey;
    SavedConnection forwardingWithPassword = forwarding;
    forwardingWithPassword.authType = SavedConnection::AuthType::Password;

    struct Case {
        const char *name;
        SavedConnection saved;
        bool creds;
        C::Icon icon;
        QList<QString> caption;
        bool key;
        bool agent;
    };
    const QString host = direct.host;
    const Case cases[] = {
        {"port 22 shows no port", direct, false, C::Icon::Bookmark, {host}, false, false},
        {"a stored secret fills the bookmark and shows the key", direct, true, C::Icon::BookmarkFilled, {host},
         true, false},
        {"another port follows the host", onPort, false, C::Icon::Bookmark, {host, QStringLiteral(":2222")}, false,
         false},
        {"gossway shows the link icon and its tag", gossway, true, C::Icon::Link,
         {QStringLiteral("Gossway"), QStringLiteral("·"), host}, true, false},
        {"this machine: computer, fixed text, never a key", local, true, C::Icon::Computer,
         {QStringLiteral("On this computer · no login")}, false, false},
        {"agent forwarding with a key login", forwarding, false, C::Icon::Bookmark, {host}, false, true},
        {"agent forwarding with a password login shows no badge", forwardingWithPassword, false, C::Icon::Bookmark,
         {host}, false, false},
    };
    for (const auto &c : cases) {
        const C content = SavedConnectionLabel::contentFor(c.saved, c.creds);
        EXPECT_EQ(content.icon, c.icon) << c.name;
        EXPECT_EQ(content.captionTexts, c.caption) << c.name;
        EXPECT_EQ(content.keyBadge, c.key) << c.name;
        EXPECT_EQ(content.agentBadge, c.agent) << c.name;
        EXPECT_EQ(content.name, QStringLiteral("Build box")) << c.name;
    }
    EXPECT_EQ(SavedConnectionLabel::contentFor(gossway, false).iconColor,
              SavedConnectionLabel::contentFor(gossway, true).iconColor);
    EXPECT_NE(SavedConnectionLabel::contentFor(gossway, false).iconColor,
              SavedConnectionLabel::contentFor(direct, false).iconColor);
}
