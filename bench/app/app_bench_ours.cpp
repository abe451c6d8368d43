// Kestrow's start-up as its entry runs it: the instance lock, the key
// services, the start-up services, the first main window.
#include "FirstPaintProbe.h"
#include "app/KestrowApp.h"
#include "app/MainWindow.h"
#include "app/SingleInstance.h"
#include "keys/SSHKeyManager.h"
#include "keys/SSHKeyServices.h"
#include "link/app/GosswayKeyManager.h"
#include "link/app/GosswayLinkKeyServices.h"

#include <QApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrow"));
    kestrow::SingleInstance instance;
    if (instance.claim(QCoreApplication::arguments()) != kestrow::SingleInstance::Outcome::Primary) {
        std::fprintf(stderr, "%s\n", qPrintable(instance.errorText()));
        return 1;
    }
    kestrow::installSSHKeyServices(kestrow::SSHKeyManager::shared());
    kestrow::GosswayKeyManager::shared();
    kestrow::installGosswayLinkKeyServices();
    kestrow::KestrowApp kestrow(kestrow::StartupServices::standard());
    kestrow::MainWindow *window = kestrow.openMainWindow();
    FirstPaintProbe probe;
    window->installEventFilter(&probe);
    return app.exec();
}
