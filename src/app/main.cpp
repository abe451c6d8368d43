#include "app/KestrowApp.h"
#include "app/SingleInstance.h"
#include "core/BuildInfo.h"

#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Kestrow %s\n", kestrow::BuildInfo::kShortVersion);
            return 0;
        }
    }
    // A peer that goes away must surface as an error on the write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrow"));
    QApplication::setApplicationVersion(QString::fromLatin1(kestrow::BuildInfo::kShortVersion));

    kestrow::SingleInstance instance;
    switch (instance.claim(QCoreApplication::arguments())) {
    case kestrow::SingleInstance::Outcome::HandedOver:
        return 0;
    case kestrow::SingleInstance::Outcome::Failed:
        std::fprintf(stderr, "kestrow: %s\n", qPrintable(instance.errorText()));
        return 1;
    case kestrow::SingleInstance::Outcome::Primary:
        break;
    }

    kestrow::KestrowApp kestrow(kestrow::StartupServices::standIns());
    QObject::connect(&instance, &kestrow::SingleInstance::requestReceived, &kestrow,
                     &kestrow::KestrowApp::handleRequest);
    kestrow.openMainWindow();
    app.exec();
    return 0;
}
