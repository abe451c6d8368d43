#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <functional>

namespace kestrow {

class TerminalView;

// Turns what a terminal view reports (typed bytes, size changes, scrolling,
// copy requests) into closures. The view does not own it.
class SSHTerminalDelegate : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    std::function<void(const QByteArray &)> onSend;
    std::function<void(int cols, int rows)> onSizeChange;
    std::function<void()> onScroll;

    // Becomes the delegate of `view`: replaces whatever view it served before.
    void attach(TerminalView *view);

    void sizeChanged(int cols, int rows);
    void send(const QByteArray &bytes);
    void scrolled();
    void clipboardCopy(const QByteArray &bytes);

private:
    QPointer<TerminalView> m_view;
};

} // namespace kestrow
