#pragma once

#include <QWidget>

namespace kestrow {

class TerminalView;

// Holds one terminal view with a small margin (8 px leading, 4 px trailing)
// painted in the terminal's background colour.
class TerminalInsetContainer : public QWidget {
    Q_OBJECT
public:
    explicit TerminalInsetContainer(QWidget *parent = nullptr);

    void embed(TerminalView *view);
    // The terminal child's background, or none without one.
    std::optional<QColor> marginColor() const;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace kestrow
