// Shows one key screen on the current display over a private Secret Service,
// for trying it by hand (keyboard, xdotool, screenshots). Not a test.
//   key_screens_demo ssh|gossway [--dark]
#include "keys/SSHKeyManager.h"
#include "link/app/GosswayKeyManager.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "secretservice/SecretServiceBus.h"
#include "settings/keys/GosswayKeyManagerView.h"
#include "settings/keys/SSHKeyManagerView.h"

#include <QApplication>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <cstdio>

using namespace kestrow;

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    const QStringList args = app.arguments();
    if (args.contains("--dark")) {
        QPalette p;
        p.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2e));
        p.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xea));
        p.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x20));
        p.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xea));
        p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
        p.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xea));
        p.setColor(QPalette::Highlight, QColor(0x2f, 0x7b, 0xe0));
        p.setColor(QPalette::HighlightedText, Qt::white);
        p.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x8a, 0x90));
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            p.setColor(QPalette::Disabled, role, QColor(0x78, 0x78, 0x7e));
        QApplication::setPalette(p);
    }
    auto bus = test::SecretServiceBus::start();
    if (!bus) {
        std::fprintf(stderr, "%s\n", qPrintable(bus.error().message));
        return 1;
    }
    setKeychainBackend(makeSecretServiceKeychain());
    std::printf("DBUS_SESSION_BUS_ADDRESS=%s\n", qPrintable((*bus)->address()));
    std::fflush(stdout);

    SSHKeyManager ssh(UserDefaults::inMemory());
    GosswayKeyManager gossway(UserDefaults::inMemory());
    QWidget *screen = args.contains("gossway") ? static_cast<QWidget *>(new GosswayKeyManagerView(gossway, nullptr))
                                               : new SSHKeyManagerView(ssh);
    screen->resize(640, 520);
    screen->show();
    const int code = app.exec();
    delete screen;
    setKeychainBackend(nullptr);
    return code;
}
