#include "core/BuildInfo.h"

#include <QApplication>
#include <QMainWindow>
#include <cstdio>
#include <cstring>
#include <csignal>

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

    QMainWindow window;
    window.setObjectName(QStringLiteral("main.window"));
    window.setWindowTitle(QStringLiteral("Kestrow"));
    window.resize(900, 600);
    window.show();
    return app.exec();
}
