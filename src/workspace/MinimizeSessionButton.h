#pragma once

#include <QToolButton>

namespace kestrow::workspace {

// The session chrome's "Minimize" button ("session.minimize"): a chevron
// pointing down that minimizes the window the session is shown in.
class MinimizeSessionButton : public QToolButton {
    Q_OBJECT
public:
    explicit MinimizeSessionButton(QWidget *parent = nullptr);

protected:
    // The chevron is drawn again in the ink of a new palette (dark or light).
    void changeEvent(QEvent *event) override;

private:
    void drawChevron();
};

} // namespace kestrow::workspace
