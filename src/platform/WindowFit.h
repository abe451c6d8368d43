#pragma once

#include <QObject>

class QWidget;

namespace kestrow {

// Keeps every window the application opens inside the available area of its
// screen (the screen less panels and docks), as the desktop's own windows
// open: a window larger than that area shrinks to it (its minimum size too,
// so a scroll area or the layout takes up the rest), and one placed past an
// edge moves in. A window over a parent window is centred on that parent.
// It acts when each window is shown, before the window manager maps it.
class WindowFit : public QObject {
public:
    // Installs one filter on the application; later calls do nothing.
    static void install();

    // Fits one window now (the filter does this on each show).
    static void fit(QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using QObject::QObject;
};

} // namespace kestrow
