// The about window: its header, the credits this build really carries, the
// licence pages, and the views for missing data.
#include "settings/AboutWindow.h"
#include "settings/AppIcon.h"
#include "support/AsyncTest.h"
#include "support/TestOutput.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

void shoot(QWidget &w, const QString &name)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    const QString path = test::testOutputPath("kestrow-about-" + name + ".png");
    EXPECT_TRUE(w.grab().save(path)) << path.toStdString();
}

} // namespace

TEST(AboutWindowTest, ShowsTheVersionAndTheCreditsThisBuildRecorded)
{
    AboutWindow about(nullptr, QStringLiteral(KESTROW_CREDITS_ROOT));
    about.show();
    about.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    ASSERT_TRUE(kestrow::test::waitUntil([&] { return QApplication::activeWindow() == &about; }));
    EXPECT_EQ(about.windowTitle(), QStringLiteral("About Kestrow"));
    EXPECT_EQ(about.size(), QSize(480, 640));
    ASSERT_TRUE(about.credits());
    EXPECT_TRUE(about.versionText().startsWith("Version ")) << about.versionText().toStdString();
    auto *version = about.findChild<QPushButton *>(QStringLiteral("about.version"));
    ASSERT_NE(version, nullptr);
    EXPECT_FALSE(version->accessibleName().isEmpty());

    // The header shows Kestrow's own icon, drawn (not an empty square), even
    // with no icon theme on the machine.
    auto *icon = about.findChild<QLabel *>(QStringLiteral("about.icon"));
    ASSERT_NE(icon, nullptr);
    const QPixmap shown = icon->pixmap();
    ASSERT_FALSE(shown.isNull());
    const QImage image = shown.toImage();
    EXPECT_EQ(image.size() / image.devicePixelRatio(), QSize(64, 64));
    EXPECT_EQ(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "the tile's rounded corner";
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 8);
    EXPECT_FALSE(appIcon().isNull());
    EXPECT_GE(appIcon().availableSizes().size(), 8);

    // The build links libssh and Qt and bundles the file viewer's npm assets:
    // each is credited with a licence text.
    QStringList names;
    for (const CreditEntry &e : about.credits()->entries)
        names << e.name;
    for (const char *expected : {"libssh", "qt6-base", "openssl", "diff2html", "github-markdown-css"})
        EXPECT_TRUE(names.contains(QString::fromLatin1(expected))) << expected << " in " << names.join(", ").toStdString();
    for (const CreditEntry &e : about.credits()->entries) {
        EXPECT_TRUE(Credits::licenseText(e, QStringLiteral(KESTROW_CREDITS_ROOT))) << e.name.toStdString();
        EXPECT_NE(about.findChild<QPushButton *>(QStringLiteral("settings.credits.") + e.id), nullptr) << e.id.toStdString();
    }
    EXPECT_NE(about.findChild<QWidget *>(QStringLiteral("about.group.web")), nullptr);
    shoot(about, "credits");

    // A row opens its licence page from the keyboard; Escape comes back.
    const CreditEntry libssh = *std::find_if(about.credits()->entries.begin(), about.credits()->entries.end(),
                                             [](const CreditEntry &e) { return e.name == QStringLiteral("libssh"); });
    auto *row = about.findChild<QPushButton *>(QStringLiteral("settings.credits.") + libssh.id);
    row->setFocus();
    QTest::keyClick(row, Qt::Key_Space);
    QWidget *page = about.stack()->currentWidget();
    EXPECT_EQ(page->objectName(), QStringLiteral("settings.credits.license"));
    auto *text = page->findChild<QLabel *>(QStringLiteral("about.license.text"));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->text().contains("libssh")) << "the package's copyright file";
    EXPECT_EQ(page->findChild<QLabel *>(QStringLiteral("about.license.version"))->text(),
              libssh.version + QStringLiteral(" · ") + libssh.license);
    shoot(about, "license");
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_TRUE(page->isAncestorOf(QApplication::focusWidget()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_NE(about.stack()->currentWidget()->objectName(), QStringLiteral("settings.credits.license"));
}

TEST(AboutWindowTest, WithoutCreditsShowsTheHeaderAndTheMissingNote)
{
    QTemporaryDir empty;
    AboutWindow about(nullptr, empty.path() + u'/');
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    EXPECT_FALSE(about.credits());
    EXPECT_NE(about.findChild<QWidget *>(QStringLiteral("about.credits.missing")), nullptr);
    bool found = false;
    for (QLabel *l : about.findChildren<QLabel *>())
        found = found || l->text() == QStringLiteral("Credits data is missing from this build.");
    EXPECT_TRUE(found);
    EXPECT_EQ(about.findChild<QWidget *>(QStringLiteral("about.intro")), nullptr);
    shoot(about, "missing");
}

TEST(AboutWindowTest, AnEntryWithoutItsLicenceFileSaysSo)
{
    QTemporaryDir root;
    QDir().mkpath(root.path() + "/credits");
    QFile f(root.path() + "/credits/credits.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"generatedAt":"t","entries":[{"id":"web.x","section":"web","name":"x","version":"2.1.0-pre.2025",)"
            R"("license":"MIT","url":"https://example.com/x","note":"a note","licenseFile":"x.txt"}]})");
    f.close();
    AboutWindow about(nullptr, root.path() + u'/');
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    auto *row = about.findChild<QPushButton *>(QStringLiteral("settings.credits.web.x"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->accessibleDescription(), QStringLiteral("2.1.0-pre · MIT"));
    row->click();
    QWidget *page = about.stack()->currentWidget();
    EXPECT_NE(page->findChild<QLabel *>(QStringLiteral("about.license.missing")), nullptr);
    EXPECT_EQ(page->findChild<QLabel *>(QStringLiteral("about.license.version"))->text(),
              QStringLiteral("2.1.0-pre.2025 · MIT"));
}
