// The application's window under a window manager, over the real test host:
// keys and clicks come from xdotool through the X server, as a user's would.
#include "SessionOnHostSupport.h"

#include "files/DiffFileView.h"
#include "files/DocumentWebView.h"
#include "files/CodeTextView.h"
#include "files/FileContentView.h"
#include "files/FileViewerModel.h"
#include "files/FileViewerScreen.h"
#include "files/MarkdownFileView.h"
#include "quorl/session/WorkspaceScreen.h"
#include "secretservice/SecretServiceBus.h"
#include "settingsportal/SettingsPortal.h"
#include "support/TestOutput.h"

#include <QToolButton>
#include <cmath>

using namespace kestrow;
using namespace kestrow::test;
using namespace std::chrono_literals;

namespace {

class WindowKeysOnDesktop : public SessionOnHost {
protected:
    static bool xdotool(const QStringList &args) { return QProcess::execute(QStringLiteral("xdotool"), args) == 0; }

    // A repository in the host's folder with a changed source file and a
    // Markdown page, owned by the host's user, as the pane's folder.
    QString makeRepository()
    {
        const QString repo = host->directory() + QStringLiteral("/project-") + QUuid::createUuid().toString(QUuid::Id128);
        QDir().mkpath(repo);
        auto run = [&](const QStringList &args) {
            QProcess p;
            p.setWorkingDirectory(repo);
            p.start(QStringLiteral("git"), args);
            return p.waitForFinished(60000) && p.exitCode() == 0;
        };
        auto write = [&](const QString &name, const QByteArray &bytes) {
            QFile f(repo + QLatin1Char('/') + name);
            return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
        };
        const bool made = run({"init", "-q", "-b", "trunk"}) && run({"config", "user.email", "t@example.invalid"})
            && run({"config", "user.name", "T"})
            && write("main.cpp", "#include <iostream>\n\nint main()\n{\n    std::cout << \"Hello\\n\";\n    return 0;\n}\n")
            && write("README.md", "# Project\n\nA *small* project.\n\n| Name | Kind |\n|------|------|\n"
                                  "| main.cpp | source |\n\n- [x] write the code\n- [ ] write the tests\n")
            && run({"add", "-A"}) && run({"commit", "-q", "-m", "first"})
            && write("main.cpp", "#include <iostream>\n\nint main(int argc, char **argv)\n{\n"
                                 "    std::cout << \"Hello, \" << argc << \"\\n\";\n    return 0;\n}\n");
        if (!made)
            return {};
        if (::getuid() == 0)
            QProcess::execute(QStringLiteral("chown"), {"-R", host->user(), repo});
        return repo;
    }

    // A workspace of one pane working in `folder` over the quorl stand-in,
    // its shell on screen.
    QWidget *openWorkspaceShell(SessionTab *&tab, const QString &folder)
    {
        auto installed = QuorlStandIn::installBeside(host->binDir(), host->user());
        if (!installed) {
            ADD_FAILURE() << installed.error().message.toStdString();
            return nullptr;
        }
        standIn = std::move(*installed);
        standIn->seedOneWorkspace(folder);
        // The session is made as the application makes it.
        window->sessionManager()->makeSSHSession = [this] { return new SSHSession(manager().sessionServices); };
        tab = openSaved();
        if (!tab || !waitConnected(tab))
            return nullptr;
        QWidget *shell = nullptr;
        const bool shown = waitUntil([&] {
            if (!tab->quorl() || !tab->quorl()->layout() || tab->quorl()->layout()->panes.size() != 1)
                return false;
            workspace::QuorlView *screen = content(tab) ? content(tab)->quorlView() : nullptr;
            QuorlPaneTerminal *pane =
                screen ? screen->terminals()->existingTerminal(tab->quorl()->layout()->panes.first().paneId) : nullptr;
            shell = pane ? pane->view() : nullptr;
            return shell && shell->isVisible();
        }, 60s);
        return shown ? shell : nullptr;
    }
};

TEST_F(WindowKeysOnDesktop, CtrlShiftFPressedAfterAClickIntoTheTerminalShowsAndHidesTheFiles)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "xdotool is not installed";
    const QString repo = makeRepository();
    ASSERT_FALSE(repo.isEmpty());
    SessionTab *tab = nullptr;
    QWidget *shell = openWorkspaceShell(tab, repo);
    ASSERT_NE(shell, nullptr);
    QuorlSession *session = tab->quorl();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 60000));

    // What the key met, should it not reach the menu item.
    QAction *files = window->findChild<QAction *>(QStringLiteral("menu.view.files"));
    ASSERT_NE(files, nullptr);
    auto keyPath = [&] {
        QString text;
        QDebug(&text) << "focus:" << QApplication::focusWidget() << "active:" << QApplication::activeWindow()
                      << "focus window:" << QGuiApplication::focusWindow()
                      << "popup:" << QApplication::activePopupWidget() << "item on:" << files->isEnabled()
                      << "prompts open:" << session->openPrompts().size()
                      << "screen:" << int(session->currentScreen());
        return text.toStdString();
    };
    auto clickOn = [&](QWidget *w) {
        const QPoint at = w->mapToGlobal(w->rect().center());
        return xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())}) && xdotool({"click", "1"});
    };
    auto screenButton = [&](const QString &name) -> QWidget * {
        for (QWidget *b : window->findChildren<QWidget *>(name))
            if (b->isVisible())
                return b;
        return nullptr;
    };
    // The first time the files come from the toolbar with a web page shown in
    // them, as a user finds them before learning the key.
    QWidget *button = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (button = screenButton(QStringLiteral("quorl.fileviewer"))); }, 10s));
    ASSERT_TRUE(clickOn(button));
    ASSERT_TRUE(waitUntil([&] { return session->currentScreen() == WorkspaceScreen::files; }, 10s)) << keyPath();
    auto *viewer = dynamic_cast<files::SessionFileViewer *>(session->fileViewerModel(QStringLiteral("w1")).get());
    ASSERT_TRUE(viewer && viewer->model());
    ASSERT_TRUE(waitUntil([&] { return viewer->model()->loaded() && !viewer->model()->changedFiles().isEmpty(); }, 60s));
    viewer->model()->setSelection(files::Selection::view(QStringLiteral("README.md")));
    files::FileViewerScreen *filesScreen = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (auto *s : window->findChildren<files::FileViewerScreen *>())
            if (s->isVisible())
                filesScreen = s;
        files::FileContentView *content = filesScreen ? filesScreen->contentView() : nullptr;
        return content && content->markdownView() && content->markdownView()->webView()->isLoaded();
    }, 90s)) << keyPath();
    // A click into the page, as a reader scrolling it would.
    ASSERT_TRUE(clickOn(filesScreen->contentView()->markdownView()));
    QTest::qWait(500);
    ASSERT_TRUE(waitUntil([&] { return (button = screenButton(QStringLiteral("quorl.fileviewer.terminal"))); }, 10s));
    ASSERT_TRUE(clickOn(button));
    ASSERT_TRUE(waitUntil([&] { return session->currentScreen() == WorkspaceScreen::terminal && shell->isVisible(); },
                          10s)) << keyPath();

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(clickOn(shell));
        ASSERT_TRUE(waitUntil([&] { return shell->hasFocus(); }, 10s)) << keyPath();
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+f"}));
        ASSERT_TRUE(waitUntil([&] { return session->currentScreen() == WorkspaceScreen::files; }, 6s)) << keyPath();
        if (round == 0)
            saveScreenshot(QStringLiteral("kestrow-files-by-key.png"));
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+f"}));
        ASSERT_TRUE(waitUntil([&] { return session->currentScreen() == WorkspaceScreen::terminal; }, 6s)) << keyPath();
        ASSERT_TRUE(waitUntil([&] { return shell->isVisible(); }, 10s));
    }
}

} // namespace

namespace {

// WCAG's contrast ratio of two opaque colours.
double contrast(const QColor &a, const QColor &b)
{
    auto luminance = [](const QColor &c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor over(const QColor &top, const QColor &below)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + below.redF() * (1 - a)),
                            float(top.greenF() * a + below.greenF() * (1 - a)),
                            float(top.blueF() * a + below.blueF() * (1 - a)));
}

// What a widget's content is drawn over: the nearest filled background at or
// above it, itself laid over the one below when see-through.
QColor backgroundBehind(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (!w->autoFillBackground() && !w->isWindow())
            continue;
        const QColor fill = w->palette().color(w->backgroundRole());
        if (fill.alpha() == 255 || w->isWindow() || !w->parentWidget())
            return over(fill, Qt::white);
        return over(fill, backgroundBehind(w->parentWidget()));
    }
    return Qt::white;
}

// Every label and button with text on show in the window whose ink barely
// stands out from what lies behind it: the ink of the other scheme stays
// under 1.3 (dark grey on near-black, light grey on white); the faintest ink
// meant to be read, tertiary text, is above 2.
QStringList faintTexts(QWidget *window)
{
    QStringList faint;
    auto check = [&](QWidget *w, const QString &text, const QColor &ink, const QColor &behind) {
        if (!w->isVisibleTo(window) || text.trimmed().isEmpty() || w->width() < 2)
            return;
        const double ratio = contrast(over(ink, behind), behind);
        if (ratio < 2.0)
            faint << QStringLiteral("%1 \"%2\" %3 on %4 (%5)")
                         .arg(w->objectName(), text.left(40), ink.name(QColor::HexArgb), behind.name())
                         .arg(ratio, 0, 'f', 2);
    };
    for (QLabel *label : window->findChildren<QLabel *>())
        check(label, label->text(), label->palette().color(QPalette::Active, label->foregroundRole()),
              backgroundBehind(label));
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>()) {
        if (!button->isEnabled())
            continue;
        // A raised push button draws its text on its own face; the others on
        // what lies behind them.
        auto *push = qobject_cast<QPushButton *>(button);
        const bool face = push && !push->isFlat();
        const QPalette &p = button->palette();
        const QColor ink = p.color(QPalette::Active, qobject_cast<QPushButton *>(button) || qobject_cast<QToolButton *>(button)
                                                         ? QPalette::ButtonText : QPalette::WindowText);
        check(button, button->text(), ink, face ? over(p.color(QPalette::Active, QPalette::Button), Qt::white)
                                                : backgroundBehind(button));
    }
    return faint;
}

// The window as the desktop first shows it, with the settings portal stating
// a dark or light scheme on a bus of the test's own.
class WindowSchemesOnDesktop : public WindowKeysOnDesktop {
protected:
    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_SECRETSERVICE();
        auto started = SecretServiceBus::start({.secretService = false});
        ASSERT_TRUE(started) << started.error().message.toStdString();
        bus = std::move(*started);
        auto offered = SettingsPortal::offer(bus->address(), {.colorScheme = 1});
        ASSERT_TRUE(offered) << offered.error().message.toStdString();
        portal = std::move(*offered);
        WindowKeysOnDesktop::SetUp();
    }
    void TearDown() override
    {
        WindowKeysOnDesktop::TearDown();
        portal.reset();
        bus.reset();
    }

    // Every screen's labels read, then a picture of the screen.
    void checkAndShoot(QWidget *top, const QString &name)
    {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const QStringList faint = faintTexts(top);
        EXPECT_TRUE(faint.isEmpty()) << name.toStdString() << ":\n" << faint.join(QLatin1Char('\n')).toStdString();
        QTest::qWait(300); // the window manager and compositor put the last frame up
        QProcess::execute(QStringLiteral("import"), {"-window", "root", testOutputPath(name + QStringLiteral(".png"))});
    }

    std::unique_ptr<SecretServiceBus> bus;
    std::unique_ptr<SettingsPortal> portal;
};

TEST_F(WindowSchemesOnDesktop, EveryTextOfTheWindowFilesAndSettingsReadsInTheSchemeTheDesktopSwitchesTo)
{
    const QString repo = makeRepository();
    ASSERT_FALSE(repo.isEmpty());
    SessionTab *tab = nullptr;
    ASSERT_NE(openWorkspaceShell(tab, repo), nullptr);
    QuorlSession *session = tab->quorl();
    auto *viewer = dynamic_cast<files::SessionFileViewer *>(session->fileViewerModel(QStringLiteral("w1")).get());
    ASSERT_TRUE(viewer && viewer->model());
    files::FileViewerModel &model = *viewer->model();

    auto filesScreen = [&]() -> files::FileViewerScreen * {
        for (auto *s : window->findChildren<files::FileViewerScreen *>())
            if (s->isVisible())
                return s;
        return nullptr;
    };
    auto fileContent = [&] { return filesScreen() ? filesScreen()->contentView() : nullptr; };
    auto show = [&](std::optional<files::Selection> selection) {
        session->setScreen(WorkspaceScreen::files);
        model.setSelection(std::move(selection));
    };
    struct Screen {
        const char *name;
        std::function<void()> open;
        std::function<bool()> ready;
    };
    QWidget *settings = nullptr;
    const Screen screens[] = {
        {"workspace", [&] { session->setScreen(WorkspaceScreen::terminal); },
         [&] { return content(tab)->quorlView()->isVisible(); }},
        {"files-list", [&] { show(std::nullopt); },
         [&] { return filesScreen() && model.loaded() && !model.changedFiles().isEmpty(); }},
        {"files-code", [&] { show(files::Selection::view(QStringLiteral("main.cpp"))); },
         [&] { return fileContent() && fileContent()->codeView() && fileContent()->codeView()->isFullyHighlighted(); }},
        {"files-diff", [&] { show(files::Selection::diff(QStringLiteral("main.cpp"))); },
         [&] { return fileContent() && fileContent()->diffView() && fileContent()->diffView()->isRendered(); }},
        {"files-markdown", [&] { show(files::Selection::view(QStringLiteral("README.md"))); },
         [&] { return fileContent() && fileContent()->markdownView() && fileContent()->markdownView()->webView()->isLoaded(); }},
        {"settings",
         [&] {
             session->setScreen(WorkspaceScreen::terminal);
             window->findChild<QAction *>(QStringLiteral("menu.file.settings"))->trigger();
         },
         [&] {
             for (QWidget *top : QApplication::topLevelWidgets())
                 if (top->objectName() == QStringLiteral("settings.window") && top->isVisible())
                     settings = top;
             return settings && QTest::qWaitForWindowExposed(settings, 0);
         }},
    };
    // Dark from the start, then light and dark again while the window is open.
    for (const uint scheme : {1u, 2u, 1u}) {
        const bool dark = scheme == 1u;
        if (portal->colorScheme() != scheme) {
            ASSERT_TRUE(portal->setColorScheme(scheme));
        }
        ASSERT_TRUE(waitUntil([&] {
            return (QApplication::palette().color(QPalette::Window).lightness() < 128) == dark;
        }, 10s));
        for (const Screen &s : screens) {
            const QString name = QStringLiteral("kestrow-%1-%2").arg(QLatin1String(s.name), dark ? "dark" : "light");
            SCOPED_TRACE(name.toStdString());
            s.open();
            ASSERT_TRUE(waitUntil(s.ready, 90s));
            checkAndShoot(settings && settings->isVisible() ? settings : window, name);
        }
        if (settings)
            settings->close();
    }
}

} // namespace
