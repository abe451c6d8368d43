// Kestrow's start-up as its entry runs it: the instance lock, the start-up
// services, the first main window.
#include "FirstPaintProbe.h"
#include "app/KestrowApp.h"
#include "app/MainWindow.h"
#include "app/SingleInstance.h"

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
    kestrow::KestrowApp kestrow(kestrow::StartupServices::standIns());
    kestrow::MainWindow *window = kestrow.openMainWindow();
    FirstPaintProbe probe;
    window->installEventFilter(&probe);
    return app.exec();
}
