// The reference of the workspace memory benchmark: the smallest Qt Widgets
// window (a label, shown and painted), in a binary that links Qt Widgets and
// nothing else, so its resident memory is what any Qt window costs. Prints
// VmRSS in MiB once the window has been on screen for a second.
#include "../support/ResidentMemory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QWindow>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    auto *label = new QLabel(QStringLiteral("Hello"), &window);
    label->move(20, 20);
    window.resize(400, 300);
    window.show();
    QElapsedTimer clock;
    clock.start();
    while (!(window.windowHandle() && window.windowHandle()->isExposed()) && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!window.windowHandle() || !window.windowHandle()->isExposed())
        return 1;
    clock.restart();
    while (clock.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::printf("%.2f\n", kestrow::bench::residentMiB());
    return 0;
}
