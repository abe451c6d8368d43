// The remote desktop screen's end message, as a user sees it: every line of
// a sentence that wraps stays readable, whatever the width of the view.
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "remotedesktop/client/RemoteDesktopClientModel.h"
#include "remotedesktop/client/RemoteDesktopScreen.h"
#include "support/AsyncTest.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::RustDesk;
using Kind = RemoteDesktopClientModel::Phase::Kind;

namespace {

class MemoryChannel final : public ssh::SSHByteStream::Channel {
public:
    QCoro::Task<Result<>> writeAndFlush(QByteArray) override { co_return Result<>{}; }
    void close() override {}
};

TEST(RemoteDesktopScreenMessages, AWrappedEndMessageIsGivenTheHeightOfAllItsLines)
{
    RemoteDesktopModel::Setup setup;
    setup.hostLabel = QStringLiteral("computer-a");
    setup.credentials = std::make_shared<RemoteDesktopCredentials>(QStringLiteral("Kestrow.rustdesk.computer-a"));
    RemoteDesktopClientModel::Services services;
    services.keychain = std::make_shared<InMemoryKeychain>();
    services.defaults = UserDefaults::inMemory();
    services.computerName = [] { return QStringLiteral("desk"); };
    RemoteDesktopClientModel model(std::move(setup), services);
    const QString reason = QStringLiteral("The connection to the computer's screen was lost, and this sentence is long "
                                          "enough to wrap onto a second line.");

    for (const int width : {1400, 900, 520}) {
        QMainWindow window;
        window.resize(width, 700);
        auto *screen = new RemoteDesktopScreen(&model, [] {}, nullptr, nullptr, services.defaults);
        window.setCentralWidget(screen);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        model.setVisible(true);
        // Streaming over a channel in memory, then the peer ends the session.
        model.openConnectionForTest(
            std::make_shared<ssh::SSHByteStream>(std::make_shared<MemoryChannel>(), std::make_shared<ByteStream>()));
        PeerInfo info;
        info.hostname = QStringLiteral("computer-a");
        info.platform = QStringLiteral("Linux");
        info.displays = {DisplayInfo{0, 0, 1600, 1000, QStringLiteral("A"), true, false, 1.0}};
        model.apply({RustDeskLogin::Action::authorized(info)});
        ASSERT_EQ(model.phase().kind, Kind::streaming);
        model.handle(Misc{CloseReason{reason}}, model.generation());
        ASSERT_EQ(model.phase().kind, Kind::ended);

        QLabel *message = nullptr;
        ASSERT_TRUE(test::waitUntil([&] {
            message = screen->findChild<QLabel *>(QStringLiteral("desktop.failed.message"));
            return message && message->isVisible();
        }));
        QCoreApplication::processEvents();
        EXPECT_TRUE(message->text().contains(QStringLiteral("second line"))) << message->text().toStdString();
        const int needed = message->heightForWidth(message->width());
        EXPECT_GE(message->height(), needed)
            << "at " << width << " px the message is " << message->width() << "×" << message->height()
            << " px but its lines need " << needed << " px";
        model.cancelSession();
    }
}

} // namespace
