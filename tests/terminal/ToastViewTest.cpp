#include "ManualToastClock.h"
#include "support/AsyncTest.h"
#include "terminal/Toast.h"

#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace kestrow {
namespace {

// Counts the clicks that reach the content under the toast.
class Content : public QWidget {
public:
    using QWidget::QWidget;
    int clicks = 0;

protected:
    void mousePressEvent(QMouseEvent *) override { ++clicks; }
};

class ToastOverAView : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.resize(480, 320);
        content = new Content(&host);
        content->setGeometry(host.rect());
        toast = new ToastView(&host);
        toast->setState(&state);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    }

    void useAppearance(bool dark)
    {
        QPalette p = host.palette();
        p.setColor(QPalette::Window, dark ? QColor(30, 30, 30) : QColor(236, 236, 236));
        host.setPalette(p);
    }

    bool fullyShown() const
    {
        auto *effect = static_cast<QGraphicsOpacityEffect *>(toast->graphicsEffect());
        return toast->isVisible() && effect->opacity() >= 1.0;
    }

    QImage shot(const char *name)
    {
        const QImage image = host.grab().toImage();
        if (const QByteArray dir = qgetenv("KESTROW_SCREENSHOT_DIR"); !dir.isEmpty())
            image.save(QDir(QString::fromLocal8Bit(dir)).filePath(QString::fromLatin1(name)));
        return image;
    }

    static bool hasWhite(const QImage &image, const QRect &area)
    {
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (QColor c = image.pixelColor(x, y); c.red() > 245 && c.green() > 245 && c.blue() > 245)
                    return true;
        return false;
    }

    test::ManualToastClock clock;
    ToastState state{clock.makeTimer()};
    QWidget host;
    Content *content = nullptr;
    ToastView *toast = nullptr;
};

TEST_F(ToastOverAView, carriesTheAccessibilityIdentifierAndStaysHiddenWithoutAMessage)
{
    EXPECT_EQ(toast->objectName(), QStringLiteral("toast"));
    EXPECT_FALSE(toast->isVisible());
}

TEST_F(ToastOverAView, showsHostTextAsPlainTextAboveTheBottomCentre)
{
    const QString hostText = QStringLiteral("<b>refused</b> & %1");
    state.show(hostText);
    ASSERT_TRUE(toast->isVisible());
    EXPECT_EQ(toast->text(), hostText);
    EXPECT_EQ(toast->accessibleName(), hostText);
    const QRect g = toast->geometry();
    EXPECT_EQ(host.height() - g.bottom() - 1, 16);
    EXPECT_LE(std::abs(g.center().x() - host.rect().center().x()), 1);
    EXPECT_TRUE(host.rect().contains(g));
}

TEST_F(ToastOverAView, drawsWhiteTextOnALightGreyCapsuleInLightAppearance)
{
    useAppearance(false);
    state.show(QStringLiteral("Copied"));
    ASSERT_TRUE(test::waitUntil([&] { return fullyShown(); }));
    const QImage image = shot("toast-light.png");
    const QRect g = toast->geometry();
    EXPECT_EQ(image.pixelColor(g.center().x(), g.top() + 3), QColor::fromRgbF(0.8, 0.8, 0.8).toRgb());
    EXPECT_TRUE(hasWhite(image, g.adjusted(14, 8, -14, -8)));
}

TEST_F(ToastOverAView, drawsWhiteTextOnADarkGreyCapsuleInDarkAppearance)
{
    useAppearance(true);
    state.show(QStringLiteral("Couldn't copy"));
    ASSERT_TRUE(test::waitUntil([&] { return fullyShown(); }));
    const QImage image = shot("toast-dark.png");
    const QRect g = toast->geometry();
    EXPECT_EQ(image.pixelColor(g.center().x(), g.top() + 3), QColor::fromRgbF(0.2, 0.2, 0.2).toRgb());
    EXPECT_TRUE(hasWhite(image, g.adjusted(14, 8, -14, -8)));
}

TEST_F(ToastOverAView, letsClicksThroughToTheViewUnderneath)
{
    state.show(QStringLiteral("Copied"));
    ASSERT_TRUE(toast->isVisible());
    QTest::mouseClick(host.windowHandle(), Qt::LeftButton, {}, toast->geometry().center());
    EXPECT_EQ(content->clicks, 1);
}

TEST_F(ToastOverAView, fadesAwayWhenTheStateClearsTheMessage)
{
    state.show(QStringLiteral("Copied"));
    ASSERT_TRUE(test::waitUntil([&] { return fullyShown(); }));
    clock.advance(1500ms);
    EXPECT_FALSE(state.message());
    EXPECT_TRUE(test::waitUntil([&] { return !toast->isVisible(); }));
}

} // namespace
} // namespace kestrow
