// The connection list and sheet on a real X display, with a Secret Service on
// a private session bus, against the real test host and the quorl stand-in.
#include "../app/AppTestSupport.h"
#include "app/KestrowApp.h"
#include "app/MacWindowRegistry.h"
#include "app/MainWindow.h"
#include "app/SessionManager.h"
#include "app/SessionTab.h"
#include "connect/ConnectionListView.h"
#include "connect/ConnectionSheet.h"
#include "connections/KeychainStore.h"
#include "connections/SavedConnectionsManager.h"
#include "fixtures/quorl/QuorlStandIn.h"
#include "keys/SSHKeyManager.h"
#include "keys/SSHKeyServices.h"
#include "link/app/GosswayKeyManager.h"
#include "quorl/session/QuorlSession.h"
#include "secretservice/SecretServiceBus.h"
#include "ssh/client/KnownHostKeys.h"
#include "app/content/SessionContent.h"
#include "workspace/QuorlView.h"
#include "app/content/TerminalContainerView.h"
#include "support/TestHostLogin.h"
#include "testhost/TestHost.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QJsonArray>
#include <QListWidget>
#include <QToolBar>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QScrollBar>
#include <QAbstractButton>
#include <QComboBox>
#include <QScrollArea>

using namespace kestrow;
using namespace kestrow::test;

namespace {

bool xdotool(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    return p.waitForFinished(10000) && p.exitCode() == 0;
}

// Presses a key with xdotool and waits for the keyboard focus to move, so
// each press is counted once the window has taken it, however busy the machine.
void pressMovingFocus(const QString &key)
{
    QWidget *before = QApplication::focusWidget();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), key}));
    waitUntil([&] { return QApplication::focusWidget() != before; }, std::chrono::seconds(5));
}

class ConnectViews : public ::testing::Test {
protected:
    // One of the user's computers, reached through the link.
    static SavedConnection studioComputer()
    {
        SavedConnection studio;
        studio.id = QUuid::createUuid();
        studio.name = QStringLiteral("Studio");
        studio.host = QStringLiteral("qvstudio");
        studio.username = QStringLiteral("ann");
        studio.transport = SavedConnection::Transport::Gossway;
        studio.cloudServerId = QUuid::createUuid();
        return studio;
    }

    ConnectionSheetServices sheetServices() const
    {
        ConnectionSheetServices services;
        services.savedConnections = &registry->savedConnections();
        services.keyManager = &SSHKeyManager::shared();
        services.gosswayKeys = &GosswayKeyManager::shared();
        return services;
    }

    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_SECRETSERVICE();
        auto started = SecretServiceBus::start();
        ASSERT_TRUE(started) << started.error().message.toStdString();
        bus = std::move(*started);
        setKeychainBackend(makeSecretServiceKeychain());
        installSSHKeyServices(SSHKeyManager::shared());
        defaults = UserDefaults::inMemory();
        startApp();
    }
    void TearDown() override
    {
        stopApp();
        standIn.reset();
        host.reset();
        setKeychainBackend(nullptr);
        bus.reset();
    }
    void startApp()
    {
        registry = std::make_unique<MacWindowRegistry>(defaults);
        ASSERT_TRUE(waitUntil([&] { return registry->savedConnections().isLoaded(); }));
        app = std::make_unique<KestrowApp>(quietStartupServices(defaults), registry.get());
        window = openWindow();
    }
    void stopApp()
    {
        for (MainWindow *w : windows)
            delete w;
        windows.clear();
        window = nullptr;
        app.reset();
        registry.reset();
    }
    MainWindow *openWindow()
    {
        MainWindow *w = app->openMainWindow();
        windows.append(w);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
        w->sessionManager()->sessionServices.hostKeys =
            std::make_shared<ssh::KnownHostKeys>(hostKeys.filePath(QStringLiteral("hosts.json")));
        return w;
    }
    // The test host saved under "Test host", with the given password (the
    // host's own by default).
    SavedConnection saveTestHost(std::optional<QString> password = std::nullopt)
    {
        return runTask(registry->savedConnections().add(test::testHostConnection(*host, QStringLiteral("Test host")),
                                                        password.value_or(host->password())))
            .connection;
    }

    void startHost(bool withQuorl = true)
    {
        KESTROW_START_TESTHOST(host);
        if (withQuorl) {
            auto installed = QuorlStandIn::installBeside(host->binDir(), host->user());
            ASSERT_TRUE(installed) << installed.error().message.toStdString();
            standIn = std::move(*installed);
            standIn->seedOneWorkspace();
        }
    }
    ConnectionListView *list(MainWindow *w) const { return w->connectionList(); }
    ConnectionSheet *openSheet(MainWindow *w)
    {
        auto *button = list(w)->findChild<QPushButton *>(QStringLiteral("connections.new"));
        if (!button)
            return nullptr;
        button->click();
        if (!waitUntil([&] { return w->connectionSheet() && w->connectionSheet()->isVisible(); }))
            return nullptr;
        ConnectionSheet *sheet = w->connectionSheet();
        if (!QTest::qWaitForWindowExposed(sheet))
            return nullptr;
        // Clicks and keys give a field the focus only in the active window;
        // on a busy display the activation may come some turns after the
        // window is shown.
        sheet->activateWindow();
        return QTest::qWaitForWindowActive(sheet) ? sheet : nullptr;
    }
    template <class T>
    static T *child(QWidget *w, const QString &name)
    {
        return w->findChild<T *>(name);
    }
    void shot(QWidget *w, const QString &name)
    {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (const QString dir = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR"); !dir.isEmpty())
            w->grab().save(QDir(dir).filePath(name));
    }
    std::optional<QString> secretFor(const QUuid &id)
    {
        auto run = bus->secretTool({QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("Kestrow"),
                                    QStringLiteral("account"), KeychainAccount::savedConnectionPassword(id)});
        if (!run || run->exitCode != 0)
            return std::nullopt;
        return QString::fromUtf8(run->out);
    }
    bool waitWorkspace(MainWindow *w)
    {
        SessionManager *m = w->sessionManager();
        if (!waitUntil([&] { return m->sessions().size() == 1; }))
            return false;
        SessionTab *tab = m->sessions().first();
        return waitUntil([&] {
            auto *container = w->findChild<TerminalContainerView *>();
            auto *layer = container ? container->layer(tab->id()) : nullptr;
            return layer && layer->content() && layer->content()->main() == TerminalSessionContent::Main::workspace
                && tab->quorl() && tab->quorl()->workspaces().size() == 1 && layer->content()->quorlView()
                && layer->content()->quorlView()->isVisible()
                && layer->content()->card() == TerminalSessionContent::Card::none;
        });
    }
    // Fills the sheet for the test host, as typed.
    void fillForHost(ConnectionSheet *sheet)
    {
        QTest::keyClicks(child<QLineEdit>(sheet, QStringLiteral("connection.field.host")), host->host());
        auto *port = child<QLineEdit>(sheet, QStringLiteral("connection.field.port"));
        port->selectAll();
        QTest::keyClicks(port, QString::number(host->port()));
        QTest::keyClicks(child<QLineEdit>(sheet, QStringLiteral("connection.field.username")), host->user());
        QTest::keyClicks(child<QLineEdit>(sheet, QStringLiteral("connection.field.password")), host->password());
    }

    std::unique_ptr<SecretServiceBus> bus;
    QTemporaryDir hostKeys;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<QuorlStandIn> standIn;
    std::shared_ptr<UserDefaults> defaults;
    std::unique_ptr<MacWindowRegistry> registry;
    std::unique_ptr<KestrowApp> app;
    QList<MainWindow *> windows;
    MainWindow *window = nullptr;
};

// A saved connection with a long name: every row stays as wide as the list,
// the name is cut short and the Server Mode switch stays in sight; the
// switch and the session toolbar's toggles read to assistive technology by
// their names.
TEST_F(ConnectViews, TheServerModeSwitchStaysInSightBesideALongSavedName)
{
    stopApp();
    SavedConnection c;
    c.id = QUuid::createUuid();
    c.name = QStringLiteral("A saved connection whose name goes on and on ") + QString(120, u'x');
    c.host = QStringLiteral("long.example");
    c.username = QStringLiteral("me");
    defaults->setValue(SavedConnectionsManager::saveKey, QJsonArray{c.toJson()});
    startApp();
    window->resize(900, 600);
    ConnectionListView *view = list(window);
    auto *rows = view->findChild<QListWidget *>(QStringLiteral("connections.list.rows"));
    ASSERT_NE(rows, nullptr);
    // The rows are built again on every change: the widgets are looked up
    // afresh each time.
    QCheckBox *toggle = nullptr;
    auto inSight = [&] {
        toggle = view->findChild<QCheckBox *>(QStringLiteral("connections.serverMode.toggle"));
        QLabel *name = nullptr;
        for (QLabel *l : view->findChildren<QLabel *>(QStringLiteral("connection.label.name")))
            if (l->text().startsWith(QStringLiteral("A saved")))
                name = l;
        if (!toggle || !name || !toggle->isVisible())
            return false;
        const QRect viewport = rows->viewport()->rect();
        const QRect switchRect(toggle->mapTo(rows->viewport(), QPoint(0, 0)), toggle->size());
        for (int i = 0; i < rows->count(); ++i)
            if (rows->visualItemRect(rows->item(i)).width() > viewport.width())
                return false;
        return viewport.contains(switchRect) && name->text().contains(QStringLiteral("…"));
    };
    EXPECT_TRUE(waitUntil(inSight, std::chrono::seconds(5))) << [&] {
        std::string out = "list " + std::to_string(rows->viewport()->width()) + " wide;";
        for (int i = 0; i < rows->count(); ++i)
            out += " row " + std::to_string(rows->visualItemRect(rows->item(i)).width());
        if (toggle)
            out += "; switch at x " + std::to_string(toggle->mapTo(rows->viewport(), QPoint(0, 0)).x());
        for (QLabel *l : view->findChildren<QLabel *>(QStringLiteral("connection.label.name")))
            out += "; name " + l->text().toStdString();
        return out;
    }();
    ASSERT_NE(toggle, nullptr);
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(toggle);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Server Mode"));
    auto *toolbar = window->findChild<QToolBar *>(QStringLiteral("session.toolbar"));
    ASSERT_NE(toolbar, nullptr);
    for (const auto &[id, text] : {std::pair{"session.desktop.toggle", "Remote Desktop"}, std::pair{"session.mouse.toggle", "Mouse"}}) {
        auto *action = toolbar->findChild<QAction *>(QString::fromLatin1(id));
        ASSERT_NE(action, nullptr) << id;
        QWidget *button = toolbar->widgetForAction(action);
        ASSERT_NE(button, nullptr) << id;
        EXPECT_EQ(button->accessibleName(), QString::fromLatin1(text));
    }
}

TEST_F(ConnectViews, AnEmptySheetsConnectShowsTheBannerAndFocusesTheHost)
{
    window->resize(900, 640);
    shot(window, QStringLiteral("connect-list-empty.png"));
    ConnectionSheet *sheet = openSheet(window);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->size(), QSize(440, 500));
    shot(sheet, QStringLiteral("connect-sheet-direct.png"));
    auto *connect = child<QPushButton>(sheet, QStringLiteral("connection.connect"));
    EXPECT_EQ(connect->text(), QStringLiteral("Connect"));
    connect->click();
    auto *banner = child<QLabel>(sheet, QStringLiteral("connection.issues"));
    ASSERT_TRUE(waitUntil([&] { return banner->isVisible(); }));
    EXPECT_TRUE(child<QLabel>(sheet, QStringLiteral("connection.issue.host"))->isVisible());
    ASSERT_TRUE(waitUntil([&] { return child<QLineEdit>(sheet, QStringLiteral("connection.field.host"))->hasFocus(); }));
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(window->sessionManager()->sessions().isEmpty());
    shot(sheet, QStringLiteral("connect-sheet-issues.png"));

    child<QPushButton>(sheet, QStringLiteral("connection.transport.gossway"))->click();
    ASSERT_TRUE(waitUntil([&] { return sheet->height() == 620; }));
    EXPECT_EQ(sheet->windowTitle(), QStringLiteral("New Gossway Connection"));
    shot(sheet, QStringLiteral("connect-sheet-gossway.png"));
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return window->connectionSheet() == nullptr; }));
    EXPECT_TRUE(registry->savedConnections().hostConnections().isEmpty());

    // One of the user's computers, known from a saved connection only.
    const ConnectionSheetServices services = sheetServices();
    ConnectionSheet mine(services, std::nullopt, studioComputer(), {}, window);
    mine.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&mine));
    EXPECT_EQ(mine.windowTitle(), QStringLiteral("Connect to Studio"));
    EXPECT_TRUE(child<QLabel>(&mine, QStringLiteral("connection.myMac.status"))->isVisible());
    EXPECT_FALSE(child<QLineEdit>(&mine, QStringLiteral("connection.field.host"))->isVisible());
    shot(&mine, QStringLiteral("connect-sheet-my-computer.png"));
}

// Every control of the sheet, in every mode, can be brought whole into
// sight and takes a click: none sits cut off at the form's bottom edge.
namespace {

// The controls that are cut off once each is scrolled into view: "name: seen
// of needed" for each.
QStringList controlsCutOff(ConnectionSheet *sheet)
{
    auto *scroll = sheet->findChild<QScrollArea *>(QStringLiteral("connection.form"));
    if (!scroll)
        return {QStringLiteral("no form")};
    QStringList cut;
    const auto controls = scroll->widget()->findChildren<QWidget *>();
    for (QWidget *w : controls) {
        auto *label = qobject_cast<QLabel *>(w);
        if (!w->isVisibleTo(sheet)
            || !(qobject_cast<QAbstractButton *>(w) || qobject_cast<QLineEdit *>(w) || qobject_cast<QComboBox *>(w)
                 || (label && !label->text().isEmpty())))
            continue;
        scroll->ensureWidgetVisible(w, 0, 0);
        QCoreApplication::processEvents();
        const QRect seen = w->visibleRegion().boundingRect();
        if (w->visibleRegion() != QRegion(w->rect())) {
            QString name = w->objectName();
            if (auto *b = qobject_cast<QAbstractButton *>(w); b && name.isEmpty())
                name = b->text();
            if (name.isEmpty())
                name = w->accessibleName();
            if (name.isEmpty() && label)
                name = label->text().left(30);
            cut << QStringLiteral("%1: %2x%3 of %4x%5")
                       .arg(name)
                       .arg(seen.width())
                       .arg(seen.height())
                       .arg(w->width())
                       .arg(w->height());
        }
    }
    if (!cut.isEmpty()) {
        QWidget *c = scroll->widget();
        const QSize view = scroll->viewport()->size();
        cut << QStringLiteral("[form %1x%2, needs %3 at that width; viewport %4x%5, scroll range %6]")
                   .arg(c->width())
                   .arg(c->height())
                   .arg(c->heightForWidth(view.width()))
                   .arg(view.width())
                   .arg(view.height())
                   .arg(scroll->verticalScrollBar()->maximum());
    }
    return cut;
}

} // namespace

TEST_F(ConnectViews, EveryControlOfTheSheetIsWholeInEveryMode)
{
    ConnectionSheet *sheet = openSheet(window);
    ASSERT_NE(sheet, nullptr);
    const auto click = [&](const QString &name) {
        auto *b = child<QAbstractButton>(sheet, name);
        ASSERT_NE(b, nullptr) << name.toStdString();
        b->click();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    };
    const auto method = [](ConnectionSheetModel::AuthType t) {
        return QStringLiteral("connection.method.%1").arg(int(t));
    };
    const auto check = [&](const char *mode) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        const QStringList cut = controlsCutOff(sheet);
        EXPECT_TRUE(cut.isEmpty()) << mode << ": " << cut.join(QStringLiteral("; ")).toStdString();
    };
    check("direct, password");
    click(method(ConnectionSheetModel::AuthType::PrivateKey));
    check("direct, key");
    shot(sheet, QStringLiteral("connect-sheet-key.png"));
    click(QStringLiteral("connection.connect"));
    check("direct, key, issues shown");
    shot(sheet, QStringLiteral("connect-sheet-key-issues.png"));

    // The agent check box takes a click where it is seen.
    auto *forward = child<QCheckBox>(sheet, QStringLiteral("connection.agentForwarding"));
    ASSERT_NE(forward, nullptr);
    ASSERT_TRUE(forward->isVisible());
    // With half of it in sight at the form's bottom edge, a press and release
    // on that half, where the user sees them, toggle it.
    auto *scroll = sheet->findChild<QScrollArea *>(QStringLiteral("connection.form"));
    scroll->verticalScrollBar()->setValue(forward->mapTo(scroll->widget(), QPoint()).y() - scroll->viewport()->height()
                                          + forward->height() / 2);
    QCoreApplication::processEvents();
    ASSERT_LT(forward->visibleRegion().boundingRect().height(), forward->height());
    {
        const bool was = forward->isChecked();
        const QPoint at = forward->mapTo(sheet, QPoint(8, 3));
        QTest::mousePress(sheet->windowHandle(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(sheet->windowHandle(), Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
        EXPECT_NE(forward->isChecked(), was);
        ASSERT_FALSE(was);
        // Then the box and the options it shows come whole into sight.
        QCheckBox *ask = nullptr;
        for (QCheckBox *b : sheet->findChildren<QCheckBox *>())
            if (b->text() == QStringLiteral("Ask before first use"))
                ask = b;
        ASSERT_NE(ask, nullptr);
        const auto whole = [](QWidget *w) { return w->visibleRegion() == QRegion(w->rect()); };
        EXPECT_TRUE(waitUntil([&] { return whole(forward) && whole(ask); }))
            << "box " << forward->visibleRegion().boundingRect().height() << "/" << forward->height() << ", ask "
            << ask->visibleRegion().boundingRect().height() << "/" << ask->height();
        forward->setChecked(false);
        QCoreApplication::processEvents();
    }
    scroll->ensureWidgetVisible(forward, 0, 0);
    const bool before = forward->isChecked();
    QTest::mouseClick(forward, Qt::LeftButton, {}, QPoint(8, forward->height() / 2));
    EXPECT_NE(forward->isChecked(), before);
    if (!forward->isChecked())
        QTest::mouseClick(forward, Qt::LeftButton, {}, QPoint(8, forward->height() / 2));
    ASSERT_TRUE(forward->isChecked());
    check("direct, key, agent forwarded");
    shot(sheet, QStringLiteral("connect-sheet-agent.png"));

    click(QStringLiteral("connection.transport.gossway"));
    ASSERT_TRUE(waitUntil([&] { return sheet->height() == 620; }));
    check("gossway, key, agent forwarded");
    click(method(ConnectionSheetModel::AuthType::None));
    check("gossway, none");
    click(method(ConnectionSheetModel::AuthType::Password));
    check("gossway, password");
    click(method(ConnectionSheetModel::AuthType::PrivateKey));
    click(QStringLiteral("connection.transport.direct"));
    ASSERT_TRUE(waitUntil([&] { return sheet->height() == 500; }));
    check("back to direct, key, agent forwarded");
    shot(sheet, QStringLiteral("connect-sheet-back-to-direct.png"));
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return window->connectionSheet() == nullptr; }));

    // One of the user's computers.
    const ConnectionSheetServices services = sheetServices();
    ConnectionSheet mine(services, std::nullopt, studioComputer(), {}, window);
    mine.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&mine));
    sheet = &mine;
    check("my computer, password");
    click(method(ConnectionSheetModel::AuthType::PrivateKey));
    check("my computer, key");
    shot(&mine, QStringLiteral("connect-sheet-my-computer-key.png"));
    mine.close();

    // A saved connection that logs in with a key and forwards the agent,
    // opened for editing: the sheet starts in that mode.
    for (auto transport : {SavedConnection::Transport::Direct, SavedConnection::Transport::Gossway}) {
        SavedConnection saved;
        saved.id = QUuid::createUuid();
        saved.name = QStringLiteral("Build box");
        saved.host = transport == SavedConnection::Transport::Direct ? QStringLiteral("build.example.com")
                                                                     : QStringLiteral("qvbuild");
        saved.username = QStringLiteral("ann");
        saved.transport = transport;
        saved.authType = SavedConnection::AuthType::PrivateKey;
        saved.agentForwarding = true;
        ConnectionSheet edit(services, saved, std::nullopt, {}, window);
        edit.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
        sheet = &edit;
        shot(&edit, transport == SavedConnection::Transport::Direct ? QStringLiteral("connect-sheet-edit-key.png")
                                                                    : QStringLiteral("connect-sheet-edit-gossway-key.png"));
        check(transport == SavedConnection::Transport::Direct ? "editing, direct, key" : "editing, gossway, key");
    }
}

TEST_F(ConnectViews, AFilledSheetSavesConnectsToTheWorkspaceAndOpensAgainAfterARestart)
{
    startHost();
    ConnectionSheet *sheet = openSheet(window);
    ASSERT_NE(sheet, nullptr);
    fillForHost(sheet);
    QTest::keyClick(child<QLineEdit>(sheet, QStringLiteral("connection.field.password")), Qt::Key_Return);
    ASSERT_TRUE(waitWorkspace(window));
    EXPECT_EQ(window->connectionSheet(), nullptr);
    const auto hosts = registry->savedConnections().hostConnections();
    ASSERT_EQ(hosts.size(), 1);
    const SavedConnection saved = hosts.first();
    EXPECT_EQ(saved.name, host->user() + u'@' + host->host());
    EXPECT_EQ(secretFor(saved.id), host->password());
    QTest::qWait(500); // the panes' first output, for the picture only
    shot(window, QStringLiteral("connect-session-workspace.png"));

    // A restart: the same user defaults and keyring, a new application.
    stopApp();
    startApp();
    ConnectionListView *view = list(window);
    ASSERT_TRUE(waitUntil([&] { return view->itemFor(saved.id) != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return view->model().credentials().hasCredentials(saved.id); }));
    view->rows()->setFocus();
    view->rows()->setCurrentItem(view->itemFor(saved.id));
    QTest::keyClick(view->rows(), Qt::Key_Return);
    ASSERT_TRUE(waitWorkspace(window));
    EXPECT_EQ(window->connectionSheet(), nullptr); // nothing asked again
}

// New Connection… for an endpoint already saved: a wrong password leaves the
// saved one in place; the right one replaces it once the host accepted it.
TEST_F(ConnectViews, ASheetForASavedEndpointReplacesItsPasswordOnlyAfterALogin)
{
    startHost(false);
    const SavedConnection saved = saveTestHost(QStringLiteral("kept"));
    ASSERT_EQ(secretFor(saved.id), QStringLiteral("kept"));

    const auto attempt = [&](const QString &password) {
        ConnectionSheet *sheet = openSheet(window);
        ASSERT_NE(sheet, nullptr);
        QTest::keyClicks(child<QLineEdit>(sheet, QStringLiteral("connection.field.host")), host->host());
        auto *port = child<QLineEdit>(sheet, QStringLiteral("connection.field.port"));
        port->selectAll();
        QTest::keyClicks(port, QString::number(host->port()));
        QTest::keyClicks(child<QLineEdit>(sheet, QStringLiteral("connection.field.username")), host->user());
        QTest::keyClicks(child<QLineEdit>(sheet, QStringLiteral("connection.field.password")), password);
        child<QPushButton>(sheet, QStringLiteral("connection.connect"))->click();
        ASSERT_TRUE(waitUntil([&] { return window->sessionManager()->sessions().size() == 1; }));
    };
    const auto closeTab = [&] {
        SessionManager *m = window->sessionManager();
        m->close(m->sessions().first()->id());
        ASSERT_TRUE(waitUntil([&] { return m->sessions().isEmpty() && list(window) && list(window)->isVisible(); }));
    };

    attempt(QStringLiteral("wrong"));
    SessionTab *tab = window->sessionManager()->sessions().first();
    ASSERT_TRUE(waitUntil([&] { return tab->failureReason().has_value(); })) << "no failure";
    EXPECT_EQ(tab->savedConnectionId(), saved.id);
    EXPECT_EQ(secretFor(saved.id), QStringLiteral("kept"));
    EXPECT_EQ(registry->savedConnections().hostConnections().size(), 1);
    // The card names the host and port and offers Edit to type another password.
    EXPECT_EQ(*tab->failureReason(), QStringLiteral("%1:%2 rejected the login. Check the username and the password "
                                                    "or key.")
                                         .arg(host->host(), QString::number(host->port())));
    QPushButton *edit = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        edit = window->findChild<QPushButton *>(QStringLiteral("session.error.edit"));
        return edit && edit->isVisible();
    }));
    edit->click();
    ASSERT_TRUE(waitUntil([&] { return window->connectionSheet() && window->connectionSheet()->isVisible(); }));
    EXPECT_EQ(window->connectionSheet()->model().state().host, host->host());
    window->connectionSheet()->close();
    ASSERT_TRUE(waitUntil([&] { return !window->connectionSheet(); }));
    closeTab();

    attempt(host->password());
    tab = window->sessionManager()->sessions().first();
    ASSERT_TRUE(waitUntil([&] { return tab->sshSession()->isConnected(); }));
    EXPECT_EQ(secretFor(saved.id), host->password());
    EXPECT_EQ(registry->savedConnections().hostConnections().size(), 1);
}

// The port the sheet offers is replaced by what is typed after a click into
// the field, not added to ("222222"); once typed in, a click places the cursor.
TEST_F(ConnectViews, ClickingIntoThePortFieldSelectsTheOfferedPort)
{
    ConnectionSheet *sheet = openSheet(window);
    ASSERT_NE(sheet, nullptr);
    auto *port = child<QLineEdit>(sheet, QStringLiteral("connection.field.port"));
    ASSERT_EQ(port->text(), QStringLiteral("22"));
    QTest::mouseClick(port, Qt::LeftButton, {}, QPoint(port->width() - 4, port->height() / 2));
    ASSERT_TRUE(waitUntil([&] { return port->hasFocus() && port->hasSelectedText(); }));
    QTest::keyClicks(port, QStringLiteral("2222"));
    EXPECT_EQ(port->text(), QStringLiteral("2222"));

    child<QLineEdit>(sheet, QStringLiteral("connection.field.host"))->setFocus();
    QTest::mouseClick(port, Qt::LeftButton, {}, QPoint(port->width() - 4, port->height() / 2));
    QCoreApplication::processEvents(); // a selection would be made one turn later
    EXPECT_FALSE(port->hasSelectedText());
    QTest::keyClicks(port, QStringLiteral("3"));
    EXPECT_EQ(port->text().size(), 5) << port->text().toStdString();
}

// What a screen reader meets in the sheet: the segmented choices as radio
// buttons with their state, the key picker named "Key" whatever it shows.
TEST_F(ConnectViews, TheSheetsChoicesReadAsRadioButtonsAndTheKeyPickerAsKey)
{
    ConnectionSheet *sheet = openSheet(window);
    ASSERT_NE(sheet, nullptr);
    const auto segments = sheet->findChildren<SegmentButton *>();
    ASSERT_GE(segments.size(), 5);
    for (SegmentButton *b : segments) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(b);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->role(), QAccessible::RadioButton) << b->text().toStdString();
        EXPECT_EQ(a->text(QAccessible::Name), QString(b->text()).remove(u'&'));
        EXPECT_EQ(a->state().checked, b->isChecked()) << b->text().toStdString();
    }
    auto *password = sheet->findChild<SegmentButton *>(QStringLiteral("connection.method.%1").arg(int(ConnectionSheetModel::AuthType::Password)));
    ASSERT_NE(password, nullptr);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(password)->state().checked);

    const auto combos = sheet->findChildren<NamedComboBox *>();
    bool sawKey = false;
    for (NamedComboBox *combo : combos) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(combo);
        EXPECT_EQ(a->role(), QAccessible::ComboBox);
        EXPECT_EQ(a->text(QAccessible::Name), combo->accessibleName());
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty());
        EXPECT_EQ(a->text(QAccessible::Value), combo->currentText());
        sawKey = sawKey || a->text(QAccessible::Name) == QStringLiteral("Key");
    }
    EXPECT_TRUE(sawKey);
}

// Every stop of the Tab walk round the sheet is a control a screen reader
// can name and the eye sees focused: the scrolling form is no stop of its own.
TEST_F(ConnectViews, EveryTabStopOfTheSheetIsANamedControl)
{
    ConnectionSheet *sheet = openSheet(window);
    ASSERT_NE(sheet, nullptr);
    sheet->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return sheet->isActiveWindow() && QApplication::focusWidget(); }));
    QWidget *start = QApplication::focusWidget();
    QStringList unnamed;
    for (int i = 0; i < 40; ++i) {
        QWidget *at = QApplication::focusWidget();
        ASSERT_TRUE(at);
        if (i > 0 && at == start)
            break;
        const QString name = QAccessible::queryAccessibleInterface(at)->text(QAccessible::Name);
        const QString what = at->metaObject()->className() + QStringLiteral(" ") + at->objectName();
        if (name.trimmed().isEmpty() && !unnamed.contains(what))
            unnamed << what;
        QTest::keyClick(at, Qt::Key_Tab);
    }
    EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(", ").toStdString();
}

TEST_F(ConnectViews, APastedBlockWithAnEd25519KeyFillsTheFormImportsTheKeyAndConnects)
{
    startHost();
    QFile keyFile(host->privateKeyPath());
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    const QJsonObject block{{"name", "Test host by key"},
                            {"host", host->host()},
                            {"port", host->port()},
                            {"user", host->user()},
                            {"auth", "key"},
                            {"sshKey", QJsonObject{{"name", "test host key"}, {"privateKey", QString::fromUtf8(keyFile.readAll())}}}};
    QApplication::clipboard()->setText(QString::fromUtf8(QJsonDocument(block).toJson()));
    ConnectionSheet *sheet = openSheet(window);
    ASSERT_NE(sheet, nullptr);
    child<QPushButton>(sheet, QStringLiteral("connection.paste"))->click();
    auto *result = child<QLabel>(sheet, QStringLiteral("connection.pasteResult"));
    ASSERT_TRUE(waitUntil([&] { return result->isVisible() && !sheet->model().isBusy(); }));
    ASSERT_TRUE(sheet->model().state().pasteResult->succeeded) << result->text().toStdString();
    EXPECT_EQ(child<QLineEdit>(sheet, QStringLiteral("connection.field.host"))->text(), host->host());
    EXPECT_EQ(SSHKeyManager::shared().keys().size(), 1);
    shot(sheet, QStringLiteral("connect-sheet-pasted.png"));
    child<QPushButton>(sheet, QStringLiteral("connection.connect"))->click();
    ASSERT_TRUE(waitWorkspace(window));
    const auto hosts = registry->savedConnections().hostConnections();
    ASSERT_EQ(hosts.size(), 1);
    EXPECT_EQ(hosts.first().name, QStringLiteral("Test host by key"));
    EXPECT_EQ(hosts.first().keyId, SSHKeyManager::shared().keys().first().id);
}

TEST_F(ConnectViews, ConnectingFromASecondWindowBringsTheFirstForward)
{
    startHost(false);
    const SavedConnection saved = saveTestHost();
    ConnectionListView *first = list(window);
    ASSERT_TRUE(waitUntil([&] { return first->model().credentials().hasCredentials(saved.id); }))
        << int(first->model().credentials().state(saved.id)) << first->model().credentials().problem().toStdString();
    first->model().selectAndRun(saved.id);
    ASSERT_TRUE(waitUntil([&] { return window->sessionManager()->sessions().size() == 1; }));

    MainWindow *second = openWindow();
    ConnectionListView *other = list(second);
    ASSERT_TRUE(waitUntil([&] { return other->itemFor(saved.id) != nullptr; }));
    EXPECT_NE(other->findChild<QWidget *>(QStringLiteral("connections.openBadge")), nullptr);
    second->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return second->isActiveWindow(); }));
    const QRect row = other->rows()->visualItemRect(other->itemFor(saved.id));
    QTest::mouseClick(other->rows()->viewport(), Qt::LeftButton, {}, row.center());
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    EXPECT_TRUE(second->sessionManager()->sessions().isEmpty());
    EXPECT_EQ(window->sessionManager()->sessions().size(), 1);
}

// A press and a release of the real mouse button on a row that is not yet
// selected: the press selects it, and the click must still connect.
TEST_F(ConnectViews, OneClickOnAnUnselectedSavedRowConnects)
{
    startHost(false);
    const SavedConnection saved = saveTestHost();
    ConnectionListView *view = list(window);
    ASSERT_TRUE(waitUntil([&] { return view->model().credentials().hasCredentials(saved.id); }));
    ASSERT_FALSE(view->model().selection().has_value());
    window->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    const QRect row = view->rows()->visualItemRect(view->itemFor(saved.id));
    QWidget *viewport = view->rows()->viewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, row.center());
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, row.center());
    EXPECT_TRUE(waitUntil([&] { return window->sessionManager()->sessions().size() == 1; }));
}

// The arrows can rest on the Server Mode row, which cannot be selected:
// Return there does what a click does (its panel), never runs the row that
// was selected before.
TEST_F(ConnectViews, ReturnOnTheServerModeRowOpensItsPanelNotTheSelectedRow)
{
    ConnectionListView *view = list(window);
    QListWidget *rows = view->rows();
    ASSERT_TRUE(waitUntil([&] { return rows->count() > 2; }));
    QListWidgetItem *thisComputer = nullptr;
    for (int i = 0; i < rows->count() && !thisComputer; ++i)
        if (rows->item(i)->flags() & Qt::ItemIsSelectable)
            thisComputer = rows->item(i);
    ASSERT_TRUE(thisComputer);
    window->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    rows->setFocus();
    rows->setCurrentItem(thisComputer);
    ASSERT_TRUE(view->model().selection().has_value());
    QTest::keyClick(rows, Qt::Key_Down);
    QWidget *onRow = rows->itemWidget(rows->currentItem());
    ASSERT_TRUE(onRow && onRow->objectName() == QLatin1String("connections.serverMode"));
    QTest::keyClick(rows, Qt::Key_Return);
    EXPECT_TRUE(waitUntil(
        [&] {
            auto *panel = window->findChild<QDialog *>(QStringLiteral("server.sheet"));
            return panel && panel->isVisible();
        },
        std::chrono::seconds(10)));
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->sessionManager()->sessions().isEmpty());
    if (auto *panel = window->findChild<QDialog *>(QStringLiteral("server.sheet")))
        panel->reject();
}

TEST_F(ConnectViews, EditingKeepsTheSecretAndDeleteRemovesEntryAndSecret)
{
    SavedConnection c;
    c.id = QUuid::createUuid();
    c.name = QStringLiteral("Alpha");
    c.host = QStringLiteral("alpha.test");
    c.username = QStringLiteral("ann");
    const SavedConnection alpha = runTask(registry->savedConnections().add(c, QStringLiteral("s3cret"))).connection;
    for (const char *n : {"Beta", "Gamma"}) {
        SavedConnection o = c;
        o.id = QUuid::createUuid();
        o.name = QString::fromLatin1(n);
        o.host = o.name.toLower() + QStringLiteral(".test");
        runTask(registry->savedConnections().add(o, QStringLiteral("x")));
    }
    ConnectionListView *view = list(window);
    window->resize(900, 640);
    ASSERT_TRUE(waitUntil([&] { return view->model().credentials().hasCredentials(alpha.id); }));
    shot(window, QStringLiteral("connect-list-three.png"));

    view->model().runMenu(alpha.id, ConnectionListModel::MenuItem::Action::Edit);
    ASSERT_TRUE(waitUntil([&] { return window->connectionSheet() && window->connectionSheet()->isVisible(); }));
    ConnectionSheet *sheet = window->connectionSheet();
    auto *password = child<QLineEdit>(sheet, QStringLiteral("connection.field.password"));
    ASSERT_TRUE(waitUntil([&] { return password->text() == QStringLiteral("s3cret"); }));
    EXPECT_EQ(child<QPushButton>(sheet, QStringLiteral("connection.connect"))->text(), QStringLiteral("Save"));
    auto *port = child<QLineEdit>(sheet, QStringLiteral("connection.field.port"));
    port->selectAll();
    QTest::keyClicks(port, QStringLiteral("2022"));
    QTest::keyClick(port, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return window->connectionSheet() == nullptr; }));
    EXPECT_EQ(registry->savedConnections().connection(alpha.id)->port, 2022);
    EXPECT_EQ(secretFor(alpha.id), QStringLiteral("s3cret"));
    EXPECT_TRUE(window->sessionManager()->sessions().isEmpty());

    view->model().runMenu(alpha.id, ConnectionListModel::MenuItem::Action::Delete);
    EXPECT_FALSE(registry->savedConnections().connection(alpha.id));
    EXPECT_FALSE(secretFor(alpha.id));
    EXPECT_EQ(view->itemFor(alpha.id), nullptr);
}

// Keyboard alone, through the X server: xdotool types into the real window.
TEST_F(ConnectViews, TheListAndTheSheetAreUsableFromTheKeyboardAlone)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "xdotool is not installed";
    startHost(false);
    window->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    ConnectionListView *view = list(window);
    // Tab reaches "New Connection…", Space presses it.
    auto *newButton = child<QPushButton>(view, QStringLiteral("connections.new"));
    QStringList visited;
    for (int i = 0; i < 8 && !newButton->hasFocus(); ++i) {
        pressMovingFocus(QStringLiteral("Tab"));
        QWidget *f = QApplication::focusWidget();
        visited.append(f ? f->objectName() + u':' + QString::fromLatin1(f->metaObject()->className()) : QStringLiteral("none"));
    }
    ASSERT_TRUE(newButton->hasFocus()) << visited.join(u' ').toStdString();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("space")}));
    ASSERT_TRUE(waitUntil([&] { return window->connectionSheet() && window->connectionSheet()->isVisible(); }));
    ConnectionSheet *sheet = window->connectionSheet();
    auto *hostField = child<QLineEdit>(sheet, QStringLiteral("connection.field.host"));
    ASSERT_TRUE(waitUntil([&] { return hostField->hasFocus(); }));
    // Escape closes it without saving.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
    ASSERT_TRUE(waitUntil([&] { return window->connectionSheet() == nullptr; }));

    // Again, filled from the keyboard: host, Tab to port, Tab…to the user
    // name and password, Return connects.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("space")}));
    ASSERT_TRUE(waitUntil([&] { return window->connectionSheet() && window->connectionSheet()->isVisible(); }));
    sheet = window->connectionSheet();
    hostField = child<QLineEdit>(sheet, QStringLiteral("connection.field.host"));
    ASSERT_TRUE(waitUntil([&] { return hostField->hasFocus(); }));
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), host->host()}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Tab")}));
    auto *portField = child<QLineEdit>(sheet, QStringLiteral("connection.field.port"));
    ASSERT_TRUE(waitUntil([&] { return portField->hasFocus(); }));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")}));
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"),
                         QString::number(host->port())}));
    auto *userField = child<QLineEdit>(sheet, QStringLiteral("connection.field.username"));
    for (int i = 0; i < 12 && !userField->hasFocus(); ++i)
        pressMovingFocus(QStringLiteral("Tab"));
    ASSERT_TRUE(userField->hasFocus());
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), host->user()}));
    auto *passwordField = child<QLineEdit>(sheet, QStringLiteral("connection.field.password"));
    for (int i = 0; i < 8 && !passwordField->hasFocus(); ++i)
        pressMovingFocus(QStringLiteral("Tab"));
    ASSERT_TRUE(passwordField->hasFocus());
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), host->password()}));
    ASSERT_TRUE(waitUntil([&] { return passwordField->text() == host->password(); }));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(waitUntil([&] { return window->sessionManager()->sessions().size() == 1; }));
    ASSERT_EQ(registry->savedConnections().hostConnections().size(), 1);
    const QUuid saved = registry->savedConnections().hostConnections().first().id;

    // Back in the list: Tab into the rows, the arrows pass the headers and
    // the Server Mode row, Return opens the saved connection again.
    window->closeAllTabs();
    ASSERT_TRUE(waitUntil([&] { return view->isVisible() && view->itemFor(saved) != nullptr; }));
    view->model().setSelection(std::nullopt);
    newButton->setFocus();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Tab")}));
    ASSERT_TRUE(waitUntil([&] { return view->rows()->hasFocus(); }));
    for (int i = 0; i < 8 && view->model().selection() != saved; ++i) {
        const auto before = view->model().selection();
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Down")}));
        // The last row keeps the selection where it is: wait a little only.
        waitUntil([&] { return view->model().selection() != before; }, std::chrono::seconds(2));
    }
    ASSERT_EQ(view->model().selection(), saved);
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(waitUntil([&] { return window->sessionManager()->sessions().size() == 1; }));
    EXPECT_EQ(window->connectionSheet(), nullptr);
}

} // namespace
