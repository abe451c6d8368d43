#pragma once

#include <QObject>
#include <functional>

class QSystemTrayIcon;

namespace kestrow {

// While Server Mode serves with every window closed, Kestrow keeps running;
// where the desktop has a tray, an icon there opens a window or quits.
class ServerModeTray : public QObject {
    Q_OBJECT
public:
    ServerModeTray(std::function<void()> openWindow, std::function<void()> quit, QObject *parent = nullptr);
    ~ServerModeTray() override;

    void show();
    void hide();
    bool isShown() const;

private:
    std::function<void()> m_openWindow;
    std::function<void()> m_quit;
    QSystemTrayIcon *m_icon = nullptr;
};

} // namespace kestrow
