// What a screen reader reads over AT-SPI from a window scaled by 2, asked
// through the real accessibility bus by another process (gdbus), as a reader
// asks: places and sizes in the X screen's own pixels, and a place in those
// pixels finds the control drawn there.
#include "platform/AccessibleScreenPixels.h"

#include <QAccessible>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

using namespace kestrow;

namespace {

// Where a native window's top-left corner is on the X screen.
QPoint screenOrigin(WId window)
{
    xcb_connection_t *conn = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    QPoint at;
    if (xcb_translate_coordinates_reply_t *r = xcb_translate_coordinates_reply(
            conn, xcb_translate_coordinates(conn, xcb_window_t(window), root, 0, 0), nullptr)) {
        at = QPoint(r->dst_x, r->dst_y);
        free(r);
    }
    xcb_disconnect(conn);
    return at;
}

class AccessibleScreenPixelsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AccessibleScreenPixels::install();
        window.resize(400, 300);
        button = new QPushButton(QStringLiteral("Connect"), &window);
        button->setGeometry(100, 50, 120, 40);
        field = new QLineEdit(QStringLiteral("some text"), &window);
        field->setGeometry(100, 150, 200, 30);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 60000));
        // Once the bridge has joined the accessibility bus.
        ASSERT_TRUE(QTest::qWaitFor([] { return AccessibleScreenPixels::inPlace(); }, 60000));
        ASSERT_EQ(window.windowHandle()->devicePixelRatio(), 2.0) << "run with QT_SCALE_FACTOR=2";
        QDBusMessage reply = QDBusConnection::sessionBus().call(
            QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                           QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")));
        busAddress = reply.arguments().value(0).toString();
        ASSERT_FALSE(busAddress.isEmpty());
        ourName = QDBusConnection(QStringLiteral("a11y")).baseService();
        ASSERT_FALSE(ourName.isEmpty());
    }

    static QString pathOf(QObject *o)
    {
        return QStringLiteral("/org/a11y/atspi/accessible/%1")
            .arg(QAccessible::uniqueId(QAccessible::queryAccessibleInterface(o)));
    }

    // Calls one method of one object from another process; its printed reply.
    QString ask(QObject *o, const QString &method, const QStringList &args = {})
    {
        QProcess gdbus;
        gdbus.start(QStringLiteral("gdbus"), QStringList{QStringLiteral("call"), QStringLiteral("--address"),
                                                         busAddress, QStringLiteral("--dest"), ourName,
                                                         QStringLiteral("--object-path"), pathOf(o),
                                                         QStringLiteral("--method"), method}
                                                 + args);
        // The application answers on its own event loop: keep it turning.
        EXPECT_TRUE(QTest::qWaitFor([&] { return gdbus.state() == QProcess::NotRunning; }, 60000));
        return QString::fromUtf8(gdbus.readAllStandardOutput()).trimmed();
    }

    // The whole numbers in a reply, in order.
    static QList<int> numbers(const QString &reply)
    {
        QList<int> out;
        static const QRegularExpression number(QStringLiteral("-?\\d+"));
        for (const auto &m : number.globalMatch(reply))
            out.append(m.captured().toInt());
        return out;
    }

    // A widget's rectangle on the X screen, in its pixels.
    QRect drawnAt(QWidget *w) const
    {
        const QPoint origin = screenOrigin(window.winId());
        return QRect(origin + w->mapTo(&window, QPoint()) * 2, w->size() * 2);
    }

    QWidget window;
    QPushButton *button = nullptr;
    QLineEdit *field = nullptr;
    QString busAddress;
    QString ourName;
};

} // namespace

TEST_F(AccessibleScreenPixelsTest, AControlsPlaceAndSizeAreInTheScreensPixels)
{
    const QRect drawn = drawnAt(button);
    const QString screenKind = QStringLiteral("0");
    EXPECT_EQ(numbers(ask(button, QStringLiteral("org.a11y.atspi.Component.GetExtents"), {screenKind})),
              (QList<int>{drawn.x(), drawn.y(), drawn.width(), drawn.height()}));
    EXPECT_EQ(numbers(ask(button, QStringLiteral("org.a11y.atspi.Component.GetPosition"), {screenKind})),
              (QList<int>{drawn.x(), drawn.y()}));
    EXPECT_EQ(numbers(ask(button, QStringLiteral("org.a11y.atspi.Component.GetSize"))),
              (QList<int>{drawn.width(), drawn.height()}));
    // In the window's own pixels: from its top-left corner.
    EXPECT_EQ(numbers(ask(button, QStringLiteral("org.a11y.atspi.Component.GetExtents"), {QStringLiteral("1")})),
              (QList<int>{200, 100, 240, 80}));
}

TEST_F(AccessibleScreenPixelsTest, APlaceInTheScreensPixelsFindsTheControlDrawnThere)
{
    const QPoint centre = drawnAt(button).center();
    const QStringList at{QString::number(centre.x()), QString::number(centre.y()), QStringLiteral("0")};
    EXPECT_TRUE(ask(&window, QStringLiteral("org.a11y.atspi.Component.GetAccessibleAtPoint"), at).contains(pathOf(button)));
    EXPECT_TRUE(ask(button, QStringLiteral("org.a11y.atspi.Component.Contains"), at).contains(QLatin1String("true")));
    // The same numbers taken as the application's pixels are elsewhere.
    const QPoint beside = centre / 2;
    EXPECT_TRUE(ask(button, QStringLiteral("org.a11y.atspi.Component.Contains"),
                    {QString::number(beside.x()), QString::number(beside.y()), QStringLiteral("0")})
                    .contains(QLatin1String("false")));
}

TEST_F(AccessibleScreenPixelsTest, ACharactersPlaceIsInTheScreensPixelsAndFindsThatCharacter)
{
    QAccessibleTextInterface *text = QAccessible::queryAccessibleInterface(field)->textInterface();
    ASSERT_NE(text, nullptr);
    const QRect logical = text->characterRect(2);
    ASSERT_FALSE(logical.isEmpty());
    const QPoint origin = screenOrigin(window.winId());
    const QPoint windowCorner = window.mapToGlobal(QPoint());
    const QRect drawn(origin + (logical.topLeft() - windowCorner) * 2, logical.size() * 2);
    EXPECT_EQ(numbers(ask(field, QStringLiteral("org.a11y.atspi.Text.GetCharacterExtents"),
                          {QStringLiteral("2"), QStringLiteral("0")})),
              (QList<int>{drawn.x(), drawn.y(), drawn.width(), drawn.height()}));
    const QPoint centre = drawn.center();
    EXPECT_EQ(numbers(ask(field, QStringLiteral("org.a11y.atspi.Text.GetOffsetAtPoint"),
                          {QString::number(centre.x()), QString::number(centre.y()), QStringLiteral("0")})),
              QList<int>{2});
}
