// The file viewer's small icon buttons show where the keyboard is: a ring in
// the accent colour around the focused one, none around the others.
#include "files/FileViewerStyle.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace kestrow::files;

namespace {

// How many pixels of the button's edge (two pixels in from each side) are
// near the accent colour.
int ringPixels(QToolButton *b)
{
    const QImage shot = b->grab().toImage();
    const QColor accent = b->palette().color(QPalette::Highlight);
    auto near = [&](QColor c) {
        return std::abs(c.red() - accent.red()) < 40 && std::abs(c.green() - accent.green()) < 40
               && std::abs(c.blue() - accent.blue()) < 40;
    };
    int count = 0;
    const qreal dpr = shot.devicePixelRatio();
    const int w = int(b->width() * dpr), h = int(b->height() * dpr);
    for (int x = 4; x < w - 4; ++x)
        count += near(shot.pixelColor(x, int(1.5 * dpr))) + near(shot.pixelColor(x, h - 1 - int(1.5 * dpr)));
    return count;
}

} // namespace

TEST(FileViewerStyle, AFocusedIconButtonShowsARingInTheAccentColour)
{
    QWidget window;
    auto *row = new QHBoxLayout(&window);
    QToolButton *first = style::symbolButton(QStringLiteral("xmark"), QStringLiteral("Close"), QStringLiteral("t.close"), &window);
    QToolButton *second = style::symbolButton(QStringLiteral("doc.on.doc"), QStringLiteral("Copy"), QStringLiteral("t.copy"), &window);
    row->addWidget(first);
    row->addWidget(second);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    first->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->hasFocus(); }, 5000));
    EXPECT_GT(ringPixels(first), first->width());
    EXPECT_EQ(ringPixels(second), 0);
}
