#pragma once

// Where a window's parts are on screen, as the display server or compositor
// sees them: the X server's tree of windows, and Weston's own screenshot.
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <cstdlib>
#include <string>
#include <xcb/xcb.h>

namespace kestrow::test {

// Whether the X window `inner` lies inside `outer` in the server's tree of
// windows: a child window, which no window manager places.
inline bool insideInXTree(WId inner, WId outer)
{
    xcb_connection_t *conn = xcb_connect(nullptr, nullptr);
    bool inside = false;
    xcb_window_t w = xcb_window_t(inner);
    for (int depth = 0; depth < 32 && w != XCB_NONE && !inside; ++depth) {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, w), nullptr);
        if (!tree)
            break;
        w = tree->parent == tree->root ? XCB_NONE : tree->parent;
        inside = tree->parent == xcb_window_t(outer);
        free(tree);
    }
    xcb_disconnect(conn);
    return inside;
}

// The compositor's screen now, taken with weston-screenshooter, or a null
// image.
inline QImage compositorScreen()
{
    QTemporaryDir dir;
    QProcess shooter;
    shooter.setWorkingDirectory(dir.path());
    shooter.start(QStringLiteral("weston-screenshooter"), QStringList());
    if (!QTest::qWaitFor([&] { return shooter.state() == QProcess::NotRunning; }, 30000))
        return {};
    const QStringList shots = QDir(dir.path()).entryList({QStringLiteral("*.png")});
    return shots.isEmpty() ? QImage() : QImage(dir.filePath(shots.first()));
}

// The smallest rectangle holding every pixel of one colour.
inline QRect extentOf(const QImage &image, const QColor &colour)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const QRgb wanted = colour.rgb();
    QRect out;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        int first = -1, last = -1;
        for (int x = 0; x < rgb.width(); ++x) {
            if ((line[x] & 0xffffff) == (wanted & 0xffffff)) {
                if (first < 0)
                    first = x;
                last = x;
            }
        }
        if (first >= 0)
            out |= QRect(first, y, last - first + 1, 1);
    }
    return out;
}

inline std::string rectText(const QRect &r)
{
    return QStringLiteral("%1,%2 %3×%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

inline bool nearRect(const QRect &a, const QRect &b, int slack = 3)
{
    return std::abs(a.left() - b.left()) <= slack && std::abs(a.top() - b.top()) <= slack
        && std::abs(a.right() - b.right()) <= slack && std::abs(a.bottom() - b.bottom()) <= slack;
}

} // namespace kestrow::test
