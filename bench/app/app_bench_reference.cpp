// The reference: the smallest Qt Widgets program that shows a main window of
// the same size with one line of text (so it loads fonts, as any real window does).
#include "FirstPaintProbe.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Reference"));
    window.resize(900, 600);
    window.setCentralWidget(new QLabel(QStringLiteral("Hello"), &window));
    FirstPaintProbe probe;
    window.installEventFilter(&probe);
    window.show();
    return app.exec();
}
