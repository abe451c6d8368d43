// A desktop with a global menu (a menu registrar on the session bus) shows
// the window's menus itself and hides the window's menu bar: the keys of its
// items still work with the focus in a terminal.
#include "vt/TerminalView.h"
#include "support/ShortcutCounter.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QMainWindow>
#include <QMenuBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrow;
using kestrow::test::ShortcutCounter;

namespace {

// Enough of a global-menu registrar for Qt to hand its menu bar over.
class MenuRegistrar : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.AppMenu.Registrar")
public:
    int registered = 0;
public Q_SLOTS:
    void RegisterWindow(uint, const QDBusObjectPath &) { ++registered; }
    void UnregisterWindow(uint) {}
};

} // namespace

TEST(GlobalMenuKeys, CtrlQReachesQuitFromAFocusedTerminalWhenTheDesktopShowsTheMenus)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        GTEST_SKIP() << "no session bus";
    MenuRegistrar registrar;
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/com/canonical/AppMenu/Registrar"), &registrar,
                                   QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(QStringLiteral("com.canonical.AppMenu.Registrar")));

    // Made after the registrar is there: Qt looks for it with its first menu bar.
    QMainWindow window;
    auto *view = new TerminalView;
    window.setCentralWidget(view);
    QMenu *file = window.menuBar()->addMenu(QStringLiteral("&File"));
    QAction *quit = file->addAction(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    window.resize(640, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    if (!window.menuBar()->isNativeMenuBar())
        GTEST_SKIP() << "this platform theme offers no global menu";
    EXPECT_TRUE(window.menuBar()->isHidden()) << "the desktop shows the menus";

    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    view->setFocus();
    QByteArray sent;
    QObject::connect(view, &TerminalView::dataToSend, [&sent](const QByteArray &b) { sent += b; });
    ShortcutCounter onQuit;
    quit->installEventFilter(&onQuit);
    QTest::keyClick(view, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(onQuit.count, 1);
    EXPECT_TRUE(sent.isEmpty()) << sent.toHex().toStdString();

    // A key no item shows still reaches the program.
    QTest::keyClick(view, Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(sent, QByteArray("\x17"));
}

#include "GlobalMenuKeysTest.moc"
