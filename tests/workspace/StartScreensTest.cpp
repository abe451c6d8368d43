// The start screens: what each draws from its inputs, and that each button
// calls its function once per click. Offscreen.
#include "workspace/StartScreens.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

QuorlSessionInfo info(const QString &name, std::optional<bool> running, std::optional<bool> isDefault = std::nullopt,
                      std::optional<QString> dir = std::nullopt)
{
    QuorlSessionInfo s;
    s.name = name;
    s.running = running;
    s.isDefault = isDefault;
    s.sessionDir = dir;
    s.socketPath = QStringLiteral("/run/secret.sock");
    return s;
}

QAbstractButton *row(QWidget *screen, const QString &name)
{
    return screen->findChild<QAbstractButton *>(QStringLiteral("quorl.session.") + name);
}

QString labelText(QWidget *parent, const QString &name)
{
    auto *label = parent->findChild<QLabel *>(name);
    return label ? label->text() : QStringLiteral("<none>");
}

QStringList allText(QWidget *screen)
{
    QStringList texts;
    for (QLabel *l : screen->findChildren<QLabel *>())
        texts << l->text();
    return texts;
}

} // namespace

TEST(SessionPicker, ShowsEachSessionInTheGivenOrderWithItsStateBadgeAndFolder)
{
    const QList<QuorlSessionInfo> sessions{
        info(QStringLiteral("zeta"), true, std::nullopt, QStringLiteral("/home/me/projects/zeta")),
        info(QStringLiteral("default"), true),
        info(QStringLiteral("Default"), false),
        info(QStringLiteral("alpha"), std::nullopt, true),
        info(QStringLiteral("beta"), false, false),
    };
    QuorlSessionPicker picker(sessions, {}, {});
    picker.resize(600, 500);
    EXPECT_EQ(picker.objectName(), QStringLiteral("quorl.session.picker"));
    EXPECT_TRUE(allText(&picker).contains(QStringLiteral("Choose a quorl session")));
    EXPECT_TRUE(allText(&picker).contains(QStringLiteral("This host runs more than one quorl session.")));

    // Rows in the order given, never sorted.
    QStringList order;
    for (QAbstractButton *b : picker.findChildren<QAbstractButton *>()) {
        if (b->objectName().startsWith(QStringLiteral("quorl.session.")) && b->objectName() != QStringLiteral("quorl.session.disconnect"))
            order << b->objectName().mid(int(qstrlen("quorl.session.")));
    }
    EXPECT_EQ(order, (QStringList{"zeta", "default", "Default", "alpha", "beta"}));

    struct Row {
        const char *name;
        bool enabled;
        const char *status;
        bool badge;
        const char *dir;
    };
    const Row rows[] = {
        {"zeta", true, "Running", false, "/home/me/projects/zeta"},
        {"default", true, "Running", true, nullptr},   // named "default"
        {"Default", false, "Stopped", false, nullptr}, // another spelling is no default
        {"alpha", false, "Stopped", true, nullptr},    // running absent counts as stopped
        {"beta", false, "Stopped", false, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        QAbstractButton *b = row(&picker, QString::fromLatin1(r.name));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->isEnabled(), r.enabled);
        EXPECT_EQ(labelText(b, QStringLiteral("quorl.session.name")), QString::fromLatin1(r.name));
        EXPECT_EQ(labelText(b, QStringLiteral("quorl.session.status")), QString::fromLatin1(r.status));
        EXPECT_EQ(b->findChild<QLabel *>(QStringLiteral("quorl.session.default")) != nullptr, r.badge);
        auto *dir = b->findChild<QLabel *>(QStringLiteral("quorl.session.dir"));
        EXPECT_EQ(dir != nullptr, r.dir != nullptr) << "a session without a folder shows only its name line";
        if (dir && r.dir) {
            EXPECT_EQ(dir->accessibleName(), QString::fromLatin1(r.dir));
        }
        // The socket path is never shown.
        EXPECT_FALSE(allText(b).join(' ').contains(QStringLiteral("secret.sock")));
    }
    if (auto *badge = row(&picker, QStringLiteral("default"))->findChild<QLabel *>(QStringLiteral("quorl.session.default"))) {
        EXPECT_EQ(badge->text(), QStringLiteral("default"));
    }
}

TEST(SessionPicker, CallsSelectWithTheClickedRunningSessionAndDisconnectOncePerClick)
{
    QStringList selected;
    int disconnects = 0;
    QuorlSessionPicker picker({info(QStringLiteral("work"), true), info(QStringLiteral("idle"), false)},
                              [&](const QString &name) { selected << name; }, [&] { ++disconnects; });
    picker.resize(600, 400);
    picker.show();
    QAbstractButton *work = row(&picker, QStringLiteral("work"));
    QTest::mouseClick(work, Qt::LeftButton, {}, QPoint(work->width() - 5, work->height() / 2));
    EXPECT_EQ(selected, QStringList{QStringLiteral("work")}) << "the whole row takes clicks";
    QAbstractButton *idle = row(&picker, QStringLiteral("idle"));
    QTest::mouseClick(idle, Qt::LeftButton);
    EXPECT_EQ(selected, QStringList{QStringLiteral("work")}) << "a stopped session cannot be picked";
    picker.findChild<QPushButton *>(QStringLiteral("quorl.session.disconnect"))->click();
    EXPECT_EQ(disconnects, 1);
}

TEST(QuorlMissing, ListsTheSevenFixedFoldersThenTheSessionsOwn)
{
    const QStringList seven{"~/.local/bin", "~/.cargo/bin", "~/bin", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"};
    struct Case {
        std::optional<QString> binDir;
        QStringList expected;
    };
    const Case cases[] = {
        {std::nullopt, seven},
        {QStringLiteral("/srv/tools/bin"), seven + QStringList{"/srv/tools/bin"}},
        {QStringLiteral("/usr/bin"), seven + QStringList{"/usr/bin"}}, // listed twice
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.binDir.value_or(QStringLiteral("(unset)")).toStdString());
        EXPECT_EQ(QuorlMissingView::searchedPaths(c.binDir), c.expected);
        QuorlMissingView view(QuorlMissingView::searchedPaths(c.binDir), {}, {});
        // One text, two spaces between neighbours, selectable.
        auto *paths = view.findChild<QLabel *>(QStringLiteral("quorl.missing.paths"));
        ASSERT_NE(paths, nullptr);
        EXPECT_EQ(paths->text(), c.expected.join(QStringLiteral("  ")));
        EXPECT_TRUE(paths->textInteractionFlags() & Qt::TextSelectableByMouse);
    }
}

TEST(QuorlMissing, SaysWhatIsWrongAndHandsEachButtonToItsFunction)
{
    int plain = 0;
    int disconnects = 0;
    QuorlMissingView view({QStringLiteral("~/bin")}, [&] { ++plain; }, [&] { ++disconnects; });
    EXPECT_EQ(view.objectName(), QStringLiteral("quorl.missing"));
    const QStringList texts = allText(&view);
    EXPECT_TRUE(texts.contains(QStringLiteral("quorl wasn't found on this host")));
    EXPECT_TRUE(texts.contains(QStringLiteral(
        "Kestrow is built around quorl. Without quorl on the server there is little benefit to using this app — consider "
        "installing quorl, or use another terminal app instead.")));
    auto *link = view.findChild<QLabel *>(QStringLiteral("quorl.missing.link"));
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->text().contains(QStringLiteral("Learn more at ") + QuorlMissingView::siteAddress()));
    EXPECT_TRUE(QuorlMissingView::siteAddress().startsWith(QStringLiteral("https://")));

    auto *plainButton = view.findChild<QPushButton *>(QStringLiteral("quorl.missing.plain"));
    ASSERT_NE(plainButton, nullptr);
    EXPECT_EQ(plainButton->text(), QStringLiteral("Open a plain terminal anyway"));
    plainButton->click();
    EXPECT_EQ(plain, 1);
    view.findChild<QPushButton *>(QStringLiteral("quorl.missing.disconnect"))->click();
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(plain, 1);
}

TEST(VersionChoice, NamesBothQuorlsAndReturnPicksTheInstalledOne)
{
    QList<QuorlVersionChoice::Pick> picks;
    int disconnects = 0;
    QuorlVersionChoice::Question q{QStringLiteral("/home/me/.local/bin/quorl"), QStringLiteral("1.3.9"),
                                   QStringLiteral("1.4.0")};
    QuorlVersionChoiceView view(q, [&](QuorlVersionChoice::Pick p) { picks << p; }, [&] { ++disconnects; });
    view.resize(700, 500);
    view.show();
    EXPECT_EQ(view.objectName(), QStringLiteral("quorl.version"));
    const QStringList texts = allText(&view);
    EXPECT_TRUE(texts.contains(QStringLiteral("The installed quorl is older than Kestrow' built-in one")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Installed: quorl 1.3.9")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Built-in: quorl 1.4.0")));
    EXPECT_EQ(labelText(&view, QStringLiteral("quorl.version.path")), QStringLiteral("/home/me/.local/bin/quorl"));

    auto *installed = view.findChild<QPushButton *>(QStringLiteral("quorl.version.installed"));
    auto *bundled = view.findChild<QPushButton *>(QStringLiteral("quorl.version.bundled"));
    ASSERT_TRUE(installed && bundled);
    EXPECT_EQ(installed->text(), QStringLiteral("Use Installed quorl 1.3.9"));
    EXPECT_EQ(bundled->text(), QStringLiteral("Use Built-in quorl 1.4.0"));
    bundled->click();
    EXPECT_EQ(picks, QList<QuorlVersionChoice::Pick>{QuorlVersionChoice::Pick::bundled});

    // Return is the window's default action, wherever the focus is.
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    bundled->setFocus();
    QTest::keyClick(bundled, Qt::Key_Return);
    EXPECT_EQ(picks, (QList<QuorlVersionChoice::Pick>{QuorlVersionChoice::Pick::bundled, QuorlVersionChoice::Pick::installed}));

    // The Disconnect button has no identifier of its own.
    QPushButton *disconnect = nullptr;
    for (QPushButton *b : view.findChildren<QPushButton *>()) {
        if (b->text() == QStringLiteral("Disconnect"))
            disconnect = b;
    }
    ASSERT_NE(disconnect, nullptr);
    EXPECT_TRUE(disconnect->objectName().isEmpty());
    disconnect->click();
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(picks.size(), 2);
}
