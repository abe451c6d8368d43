// The settings window on a real X display: its sections and what each
// control writes, keyboard navigation into every page, accessible names, the
// palette pickers reaching open terminals, the connection log page and the
// command-line tool row. Screenshots of each section, light and dark, are
// saved to the temporary folder.
#include "connections/AppSettings.h"
#include "connections/SavedConnectionsManager.h"
#include "link/app/GosswayLog.h"
#include "link/app/GosswayRecords.h"
#include "notify/AgentNotifyCoordinator.h"
#include "platform/CloudKeyValueStore.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "platform/UserNotificationCenter.h"
#include "settings/GosswayCLISettings.h"
#include "settings/GosswayLogModel.h"
#include "settings/GosswayLogView.h"
#include "settings/PalettePicker.h"
#include "settings/SettingsWindow.h"
#include "support/AsyncTest.h"
#include "sync/CloudSync.h"
#include "terminal/TerminalAppearance.h"
#include "vt/TerminalView.h"
#include "support/TestOutput.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QAbstractButton>
#include <QSpinBox>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrow;
using kestrow::test::waitUntil;

namespace {

struct NoWindows final : AgentNotifyWindows {
    std::optional<Front> keyWindow() const override { return std::nullopt; }
    QList<NotifyTab> allTabs() const override { return {}; }
    QList<NotifyTab> latestWindowTabs() const override { return {}; }
    void route(const AgentNotificationPayload &) override {}
};

GosswayVersion sampleVersion()
{
    GosswayVersion v;
    v.gossway = QStringLiteral("0.1.0");
    v.bridge = QStringLiteral("0.1.0");
    v.go = QStringLiteral("c++ 12.2.0");
    v.os = QStringLiteral("linux");
    v.arch = QStringLiteral("amd64");
    return v;
}

QPalette paletteFor(bool dark)
{
    QPalette p = QStyleFactory::create(QStringLiteral("Fusion"))->standardPalette();
    if (!dark)
        return p;
    const QColor window(45, 45, 48), base(30, 30, 32), text(230, 230, 230);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::PlaceholderText, QColor(150, 150, 155));
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::white);
    return p;
}

class SettingsWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setKeychainBackend(std::make_shared<InMemoryKeychain>());
        store.load();
        AgentNotifyCoordinator::Services s;
        s.settings = &settings;
        s.centre = &centre;
        coordinator = std::make_unique<AgentNotifyCoordinator>(s);
        coordinator->setWindows(&windows);
        coordinator->setSavedConnections(&store);
        CloudSyncServices cs;
        cs.hasPrivateKey = [](const QUuid &) -> Result<bool> { return true; };
        cs.log = [](const QString &) {};
        cs.underTests = false;
        cloud = std::make_unique<CloudSync>(std::make_shared<InMemoryKeyValueStore>(), defaults,
                                            CloudDevice{"Studio", "Linux"}, cs);
        ASSERT_TRUE(home.isValid());
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(paletteFor(false));
    }
    void TearDown() override
    {
        window.reset();
        QApplication::setPalette(paletteFor(false));
        setKeychainBackend(nullptr);
    }

    SettingsServices services()
    {
        SettingsServices s;
        s.settings = &settings;
        s.defaults = defaults;
        s.appearance = &appearance;
        s.log = &log;
        s.cloud = cloud.get();
        s.notify = coordinator.get();
        s.sshKeys = [this](QWidget *parent) { return page("SSH key list", parent); };
        s.gosswayKeys = [this](QWidget *parent) { return page("Gossway key list", parent); };
        // Server Mode as the application wires it: a line and a panel behind
        // the sync section's row.
        s.serverModeSummary = [](const CloudSync &) { return QStringLiteral("Off"); };
        s.serverModePanel = [this](QWidget *parent) { return page("Server Mode panel", parent); };
        s.setVerbose = [this](int on) { verboseCalls.append(on); };
        s.applyRelaySettings = [this](const UserDefaults &d) {
            relayCalls.append(d.stringValue("gosswayRelayMapURL").value_or("") + " | "
                              + d.stringValue("gosswayCAFile").value_or(""));
        };
        s.version = [] { return std::optional(sampleVersion()); };
        s.cli = GosswayCLIInstall({QStringLiteral(KESTROW_GOSSWAY_TOOL), QDir::homePath() + "/.local/bin/gossway",
                                   QStringLiteral("/usr/bin")});
        s.webCacheTotal = [this](std::function<void(qint64)> done) { done(cacheBytes); };
        s.webCacheClearAll = [this](std::function<void()> done) {
            ++clears;
            cacheBytes = 0;
            pendingClear = std::move(done);
        };
        return s;
    }

    QWidget *page(const char *text, QWidget *parent)
    {
        auto *w = new QWidget(parent);
        auto *button = new QPushButton(QString::fromLatin1(text), w);
        button->setObjectName(QStringLiteral("test.pageButton"));
        w->setFocusProxy(button);
        return w;
    }

    SettingsWindow &open(SettingsServices s)
    {
        window = std::make_unique<SettingsWindow>(std::move(s));
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window.get(); }));
        QCoreApplication::processEvents();
        return *window;
    }
    SettingsWindow &open() { return open(services()); }

    template <class T>
    T *child(const char *id) const
    {
        auto *w = window->findChild<T *>(QString::fromLatin1(id));
        EXPECT_NE(w, nullptr) << id;
        return w;
    }

    // Presses Tab until `target` has focus; false when the chain never gets there.
    bool tabTo(QWidget *target)
    {
        for (int i = 0; i < 120; ++i) {
            if (QApplication::focusWidget() == target)
                return true;
            QWidget *before = QApplication::focusWidget();
            QTest::keyClick(before ? before : window.get(), Qt::Key_Tab);
            QCoreApplication::processEvents();
        }
        return QApplication::focusWidget() == target;
    }

    void shoot(QWidget *section, const QString &name)
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        auto *scroll = window->findChild<QScrollArea *>(QStringLiteral("settings.form"));
        if (section && scroll && scroll->isAncestorOf(section))
            scroll->ensureWidgetVisible(section, 0, 0);
        QCoreApplication::processEvents();
        const QString path = test::testOutputPath("kestrow-settings-" + name + ".png");
        EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
    }

    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    AppSettings settings{defaults};
    TerminalAppearance appearance{&settings, TerminalPalette::Mode::dark};
    GosswayLog log{false};
    InMemoryUserNotificationCenter centre;
    SavedConnectionsManager store{defaults};
    NoWindows windows;
    std::unique_ptr<AgentNotifyCoordinator> coordinator;
    std::unique_ptr<CloudSync> cloud;
    QTemporaryDir home;
    std::unique_ptr<SettingsWindow> window;
    QList<int> verboseCalls;
    QStringList relayCalls;
    qint64 cacheBytes = 3 * 1024 * 1024;
    int clears = 0;
    std::function<void()> pendingClear;
};

} // namespace

TEST_F(SettingsWindowTest, HoldsTheSectionsInOrderAndOpensWithoutATextFieldFocused)
{
    settings.setAgentSocketPath(QStringLiteral("/tmp/agent.sock"));
    open();
    QStringList order;
    for (QWidget *w : window->form()->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (w->objectName().startsWith("settings.section."))
            order << w->objectName().mid(QStringLiteral("settings.section.").size());
    }
    EXPECT_EQ(order, (QStringList{"security", "sync", "gossway", "terminal", "notifications", "fileViewer",
                                  "webPreview"}));
    // Server Mode is reached from the sync section's row, not a section of its own.
    EXPECT_EQ(window->findChildren<QWidget *>(QStringLiteral("settings.serverMode")).size(), 0);
    auto *serverRow = child<QPushButton>("settings.icloud.serverMode");
    ASSERT_NE(serverRow, nullptr);
    serverRow->click();
    EXPECT_EQ(window->depth(), 1);
    window->back();
    ASSERT_TRUE(waitUntil([] { return QApplication::focusWidget() != nullptr; }));
    EXPECT_EQ(qobject_cast<QLineEdit *>(QApplication::focusWidget()), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("settings.sshKeys"));
    EXPECT_EQ(child<QLineEdit>("settings.agentSocketPath")->text(), QStringLiteral("/tmp/agent.sock"));
    EXPECT_EQ(child<QLineEdit>("settings.agentSocketPath")->placeholderText(), QStringLiteral("$SSH_AUTH_SOCK"));
    EXPECT_EQ(window->gosswayFooter()->text(),
              QStringLiteral("Powered by gossway 0.1.0 (bridge 0.1.0, c++ 12.2.0). Pick “Gossway” in a new "
                             "connection, or paste a connection block there."));
}

TEST_F(SettingsWindowTest, ASandboxedProcessHasNoAgentSocketAndAMissingLibrarySaysSo)
{
    SettingsServices s = services();
    s.sandboxed = true;
    s.version = [] { return std::optional<GosswayVersion>(); };
    open(std::move(s));
    EXPECT_EQ(window->findChild<QLineEdit *>(QStringLiteral("settings.agentSocketPath")), nullptr);
    EXPECT_EQ(window->gosswayFooter()->text(), QStringLiteral("Gossway is not available on this platform."));
    EXPECT_NE(window->findChild<QCheckBox *>(QStringLiteral("settings.gossway.verbose")), nullptr);
    EXPECT_NE(window->cliRow(), nullptr);
}

TEST_F(SettingsWindowTest, TheRelayMapTakesOnlyAnHttpsAddressAndTheCAFileOnlyAReadableFile)
{
    open();
    auto *map = child<QLineEdit>("settings.gossway.relayMap");
    auto *mapProblem = child<QLabel>("settings.gossway.relayMap.problem");
    auto *ca = child<QLineEdit>("settings.gossway.caFile");
    auto *caProblem = child<QLabel>("settings.gossway.caFile.problem");
    auto enter = [](QLineEdit *field, const QString &text) {
        field->setText(text);
        emit field->editingFinished();
    };

    enter(map, "http://relay.example/derpmap");
    EXPECT_TRUE(mapProblem->isVisible());
    EXPECT_EQ(mapProblem->text(), QStringLiteral("The relay map address uses plain http://; relay maps are fetched "
                                                 "over HTTPS only, so use its https:// address."));
    EXPECT_FALSE(defaults->contains("gosswayRelayMapURL"));
    enter(map, "relay.example/derpmap");
    EXPECT_EQ(mapProblem->text(), QStringLiteral("The relay map address must start with https://."));
    enter(map, " https://relay.example/derpmap ");
    EXPECT_FALSE(mapProblem->isVisible());
    EXPECT_EQ(defaults->stringValue("gosswayRelayMapURL"), QStringLiteral("https://relay.example/derpmap"));

    QTemporaryDir dir;
    const QString pem = dir.filePath("ca.pem");
    enter(ca, pem);
    EXPECT_EQ(caProblem->text(), QStringLiteral("Can’t read the CA file %1.").arg(pem));
    EXPECT_FALSE(defaults->contains("gosswayCAFile"));
    QFile file(pem);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    enter(ca, pem);
    EXPECT_FALSE(caProblem->isVisible());
    EXPECT_EQ(relayCalls, (QStringList{"https://relay.example/derpmap | ", "https://relay.example/derpmap | " + pem}));

    // Emptied, the build's default map comes back.
    enter(map, "");
    EXPECT_FALSE(defaults->contains("gosswayRelayMapURL"));
    EXPECT_EQ(relayCalls.last(), " | " + pem);
}

TEST_F(SettingsWindowTest, EveryControlWritesStraightIntoTheSettings)
{
    open();
    auto *socket = child<QLineEdit>("settings.agentSocketPath");
    socket->setFocus();
    QTest::keyClicks(socket, "~/agent");
    EXPECT_EQ(settings.agentSocketPath(), QStringLiteral("~/agent"));

    auto *verbose = child<QCheckBox>("settings.gossway.verbose");
    verbose->setFocus();
    QTest::keyClick(verbose, Qt::Key_Space);
    EXPECT_EQ(defaults->boolValue("gosswayVerbose"), true);
    QTest::keyClick(verbose, Qt::Key_Space);
    EXPECT_EQ(defaults->boolValue("gosswayVerbose"), false);
    EXPECT_EQ(verboseCalls, (QList<int>{1, 0}));

    settings.reportMetalFailure(QStringLiteral("no device"));
    EXPECT_TRUE(window->metalErrorLabel()->isVisible());
    EXPECT_EQ(window->metalErrorLabel()->text(), QStringLiteral("GPU rendering is unavailable: no device"));
    auto *gpu = child<QCheckBox>("settings.terminal.metal");
    EXPECT_FALSE(gpu->isChecked());
    gpu->setFocus();
    QTest::keyClick(gpu, Qt::Key_Space);
    EXPECT_TRUE(settings.useMetalRenderer());
    EXPECT_FALSE(window->metalErrorLabel()->isVisible());
}

TEST_F(SettingsWindowTest, SteppersMoveByTenBelowAHundredAndByFiftyFromThere)
{
    struct Case {
        int value, steps, min, max, expected;
    } cases[] = {{90, 1, 1, 1000, 100}, {100, 1, 1, 1000, 150}, {100, -1, 1, 1000, 50}, {1, 1, 1, 1000, 11},
                 {50, -1, 50, 1000, 50}, {1000, 1, 50, 1000, 1000}, {980, 1, 1, 1000, 1000}, {5, -1, 1, 1000, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(settingsStep(c.value, c.steps, c.min, c.max), c.expected) << c.value << " " << c.steps;

    open();
    auto *size = child<QSpinBox>("settings.fileViewer.sizeLimit");
    EXPECT_EQ(size->text(), QStringLiteral("100 MB"));
    size->setFocus();
    QTest::keyClick(size, Qt::Key_Up);
    EXPECT_EQ(settings.fileViewerSizeLimitMB(), 150);
    QTest::keyClick(size, Qt::Key_Down);
    QTest::keyClick(size, Qt::Key_Down);
    EXPECT_EQ(settings.fileViewerSizeLimitMB(), 50);
    auto *cache = child<QSpinBox>("settings.webPreview.cacheLimit");
    cache->setFocus();
    QTest::keyClick(cache, Qt::Key_Down);
    QTest::keyClick(cache, Qt::Key_Down);
    EXPECT_EQ(settings.webPreviewCacheLimitMB(), 100);
    QTest::keyClick(cache, Qt::Key_Down);
    QTest::keyClick(cache, Qt::Key_Down);
    EXPECT_EQ(settings.webPreviewCacheLimitMB(), 50);
}

TEST_F(SettingsWindowTest, ClearsTheWebCachesOnceAndShowsTheNewTotal)
{
    open();
    auto *button = window->clearCachesButton();
    ASSERT_TRUE(waitUntil([&] { return button->accessibleDescription() == QStringLiteral("3.0 MB"); }))
        << button->accessibleDescription().toStdString();
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(clears, 1);
    EXPECT_FALSE(button->isEnabled());
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(clears, 1);
    pendingClear();
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->accessibleDescription(), QStringLiteral("0 bytes"));
}

TEST_F(SettingsWindowTest, PalettePickersShowTheResolvedChoiceAndRecolourOpenTerminals)
{
    defaults->setValue("terminalPaletteDark", QStringLiteral("one-half-light"));
    AppSettings fresh(defaults);
    TerminalAppearance freshAppearance(&fresh, TerminalPalette::Mode::dark);
    SettingsServices s = services();
    s.settings = &fresh;
    s.appearance = &freshAppearance;
    open(std::move(s));
    PalettePicker *dark = window->darkPicker();
    PalettePicker *light = window->lightPicker();
    // A light palette's id stored for dark shows the dark fallback, and nothing is written back.
    EXPECT_EQ(dark->selectedId(), QStringLiteral("classic-dark"));
    EXPECT_EQ(light->selectedId(), QStringLiteral("one-half-light"));
    EXPECT_EQ(fresh.terminalPaletteDark(), QStringLiteral("one-half-light"));
    EXPECT_TRUE(dark->isCurrentShown());
    EXPECT_FALSE(light->isCurrentShown());
    // Each menu lists its own mode's palettes, in the built-in order.
    QStringList ids;
    for (int i = 0; i < dark->combo()->count(); ++i)
        ids << dark->combo()->itemData(i).toString();
    QStringList expected;
    for (const TerminalPalette &p : TerminalPalette::palettes(TerminalPalette::Mode::dark))
        expected << p.id;
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(dark->preview()->shownPalette().ansi.size(), 16u);

    // An open terminal follows a pick at once.
    TerminalView terminal;
    TerminalPaletteBinding binding(&terminal, &freshAppearance);
    ASSERT_GE(expected.size(), 2);
    dark->combo()->setFocus();
    QTest::keyClick(dark->combo(), Qt::Key_Down);
    QCoreApplication::processEvents();
    const QString picked = dark->selectedId();
    EXPECT_NE(picked, QStringLiteral("classic-dark"));
    EXPECT_EQ(fresh.terminalPaletteDark(), picked);
    EXPECT_EQ(freshAppearance.palette().id, picked);
    EXPECT_EQ(dark->preview()->shownPalette().id, picked);
    EXPECT_EQ(terminal.colors().background, TerminalPalette::engineColor(freshAppearance.palette().background).rgb())
        << "the open terminal took the new background";

    // The marker follows the system appearance.
    freshAppearance.setColorScheme(TerminalAppearance::ColorScheme::light);
    EXPECT_FALSE(dark->isCurrentShown());
    EXPECT_TRUE(light->isCurrentShown());
}

TEST_F(SettingsWindowTest, EveryPageOpensFromTheKeyboardAndEscapeComesBack)
{
    log.append(GosswayLog::Entry::make(0, QStringLiteral("relay handshake done")));
    open();
    struct Case {
        const char *link;
        const char *title;
    } cases[] = {{"settings.sshKeys", "SSH Keys"},
                 {"settings.gosswayKeys", "Gossway Keys"},
                 {"settings.gossway.connectionLog", "Connection Log"}};
    for (const Case &c : cases) {
        auto *link = child<QPushButton>(c.link);
        ASSERT_TRUE(tabTo(link)) << c.link;
        QTest::keyClick(link, Qt::Key_Space);
        EXPECT_EQ(window->depth(), 1) << c.link;
        EXPECT_EQ(window->windowTitle(), QString::fromUtf8(c.title));
        EXPECT_TRUE(window->currentPage()->isAncestorOf(QApplication::focusWidget())) << c.link;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        EXPECT_EQ(window->depth(), 0) << c.link;
        EXPECT_EQ(window->windowTitle(), QStringLiteral("Settings"));
        EXPECT_EQ(QApplication::focusWidget(), link) << "focus returns to the link that opened the page";
    }
    // From the form, Escape closes the window, and so does Ctrl+W.
    for (const QKeyCombination keys : {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::CTRL | Qt::Key_W)}) {
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(), keys.key(),
                        keys.keyboardModifiers());
        EXPECT_FALSE(window->isVisible()) << QKeySequence(keys).toString().toStdString();
    }
}

TEST_F(SettingsWindowTest, EveryControlHasAHumanAccessibleName)
{
    open();
    int checked = 0;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        const bool control = qobject_cast<QAbstractButton *>(w) || qobject_cast<QAbstractSpinBox *>(w)
                             || qobject_cast<QComboBox *>(w)
                             || (qobject_cast<QLineEdit *>(w) && !qobject_cast<QAbstractSpinBox *>(w->parentWidget())
                                 && !qobject_cast<QComboBox *>(w->parentWidget()));
        if (!control || !w->isVisibleTo(window.get()))
            continue;
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(a, nullptr);
        const QString name = a->text(QAccessible::Name).trimmed();
        EXPECT_FALSE(name.isEmpty()) << w->metaObject()->className() << " " << w->objectName().toStdString();
        EXPECT_FALSE(name.startsWith("settings.")) << "an identifier is no name: " << name.toStdString();
        ++checked;
    }
    EXPECT_GT(checked, 12);
}

TEST_F(SettingsWindowTest, TheConnectionLogFollowsLinesLiveCopiesAndClears)
{
    for (int i = 0; i < GosswayLog::maxEntries; ++i)
        log.append(GosswayLog::Entry::make(i % 3, QStringLiteral("line %1 ").arg(i) + QString(i % 7 * 30, u'x')));
    open();
    window->openConnectionLog();
    auto *view = window->findChild<GosswayLogView *>();
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(view->isEmptyStateShown());
    EXPECT_EQ(view->list()->model()->rowCount(), 400);
    QCoreApplication::processEvents();
    shoot(nullptr, "connection-log");

    // The view sits at the bottom and stays there as lines arrive.
    auto atBottom = [&] { return view->list()->verticalScrollBar()->value() == view->list()->verticalScrollBar()->maximum(); };
    ASSERT_TRUE(waitUntil(atBottom));
    log.append(GosswayLog::Entry::make(3, QStringLiteral("newest line")));
    EXPECT_EQ(view->list()->model()->rowCount(), 400);
    EXPECT_EQ(view->list()->model()->index(0, 0).data().toString(), QStringLiteral("line 1 ") + QString(30, u'x'));
    ASSERT_TRUE(waitUntil(atBottom));

    // Ctrl+C copies the chosen lines.
    view->list()->setFocus();
    view->list()->setCurrentIndex(view->list()->model()->index(399, 0));
    QTest::keyClick(view->list(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("newest line"));

    view->clearButton()->setFocus();
    QTest::keyClick(view->clearButton(), Qt::Key_Space);
    EXPECT_TRUE(view->isEmptyStateShown());
    EXPECT_FALSE(view->clearButton()->isEnabled());
    EXPECT_TRUE(log.entries().isEmpty());
    shoot(nullptr, "connection-log-empty");
}

TEST_F(SettingsWindowTest, InstallingTheCommandMakesItRunAndRemovingTakesOnlyOurLink)
{
    open();
    GosswayCLISettings *row = window->cliRow();
    // Each test process has a home of its own.
    const QString link = QDir::homePath() + "/.local/bin/gossway";
    EXPECT_EQ(row->statusText(), QStringLiteral("gossway command not installed"));
    EXPECT_EQ(row->installButton()->text(), QStringLiteral("Install gossway Command"));
    EXPECT_FALSE(row->removeButton()->isVisible());

    QString message;
    QObject::connect(row, &GosswayCLISettings::messageShown, [&](const QString &m) { message = m; });
    ASSERT_TRUE(tabTo(row->installButton()));
    QTest::keyClick(row->installButton(), Qt::Key_Space);
    EXPECT_TRUE(message.startsWith("Installed. In a terminal:\n\n  gossway ssh user@build.example.com\n\n"))
        << message.toStdString();
    auto *alert = window->findChild<QMessageBox *>(QStringLiteral("settings.gossway.cli.alert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("Command-Line Tool"));
    alert->accept();
    EXPECT_TRUE(row->statusText().startsWith(QStringLiteral("gossway command installed in ~/.local/bin")))
        << row->statusText().toStdString();
    EXPECT_EQ(row->installButton()->text(), QStringLiteral("Reinstall gossway Command"));
    EXPECT_TRUE(row->removeButton()->isVisible());

    QProcess run;
    run.start(link, {"version"});
    ASSERT_TRUE(run.waitForFinished(60000));
    EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    EXPECT_TRUE(run.readAllStandardOutput().startsWith("gossway "));
    shoot(window->cliRow(), "cli-installed");

    row->removeButton()->setFocus();
    QTest::keyClick(row->removeButton(), Qt::Key_Space);
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo(QStringLiteral(KESTROW_GOSSWAY_TOOL)).isExecutable());
    EXPECT_EQ(row->statusText(), QStringLiteral("gossway command not installed"));

    // Copy puts the one-line manual command on the clipboard.
    row->copyButton()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), row->installer().manualInstallCommand());
}

TEST(GosswayCLIRow, SaysOneTrueThingForEachStateOfTheCommand)
{
    QTemporaryDir dir;
    const QString tool = dir.filePath(QStringLiteral("app/gossway"));
    QDir().mkpath(QFileInfo(tool).absolutePath());
    QFile f(tool);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString folder = dir.filePath(QStringLiteral("home/bin"));
    struct Case {
        const char *what;
        bool shipped;
        bool installed;
        bool onPath;
        QString status;
        bool advice; // what to do about PATH
    } cases[] = {
        {"not installed, folder on PATH", true, false, true, "gossway command not installed", false},
        {"not installed, folder not on PATH", true, false, false, "gossway command not installed", false},
        {"installed and on PATH", true, true, true, "gossway command installed in " + folder, false},
        {"installed, folder not on PATH", true, true, false,
         "gossway command installed in " + folder + ", but " + folder + " is not on your PATH", true},
        {"not in this build", false, false, false, "The command-line tool isn't included in this build.", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(folder + "/gossway");
        GosswayCLIInstall install({c.shipped ? tool : dir.filePath(QStringLiteral("none/gossway")), folder + "/gossway",
                                   c.onPath ? "/usr/bin:" + folder : QStringLiteral("/usr/bin")});
        if (c.installed)
            ASSERT_TRUE(install.install());
        GosswayCLISettings row(install);
        EXPECT_TRUE(row.statusText().startsWith(c.status)) << row.statusText().toStdString();
        EXPECT_EQ(!row.pathWarningText().isEmpty(), c.advice) << row.pathWarningText().toStdString();
        if (c.advice)
            EXPECT_TRUE(row.pathWarningText().contains("export PATH=\"" + folder + ":$PATH\""))
                << row.pathWarningText().toStdString();
        EXPECT_EQ(row.installButton()->text(),
                  c.installed ? QStringLiteral("Reinstall gossway Command") : QStringLiteral("Install gossway Command"));
    }
}

TEST_F(SettingsWindowTest, ScreenshotsOfEachSectionLightAndDark)
{
    for (bool dark : {false, true}) {
        QApplication::setPalette(paletteFor(dark));
        appearance.setColorScheme(dark ? TerminalAppearance::ColorScheme::dark : TerminalAppearance::ColorScheme::light);
        settings.reportMetalFailure(QStringLiteral("no GPU device"));
        open();
        const QString mode = dark ? QStringLiteral("dark") : QStringLiteral("light");
        for (const char *section : {"security", "sync", "gossway", "terminal", "notifications", "fileViewer",
                                    "webPreview"}) {
            QWidget *w = window->findChild<QWidget *>(QStringLiteral("settings.section.") + section);
            ASSERT_NE(w, nullptr) << section;
            shoot(w, QString::fromLatin1(section) + "-" + mode);
        }
        window->openConnectionLog();
        shoot(nullptr, "log-" + mode);
        window.reset();
    }
}
