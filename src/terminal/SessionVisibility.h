#pragma once

#include <QObject>
#include <QPointer>

#include <vector>

class QWidget;

namespace kestrow {

// Whether a widget's session tab is the one on display, carried down the
// widget tree: a writer sets the value on a widget for it and everything
// below it; a reader sees true when no widget on its way up (itself
// included) sets it, and otherwise the AND of every value set there. The
// terminal container sets it per tab; a screen inside may narrow it further.
// Main thread only.
bool sessionIsVisible(const QWidget *widget);
void setSessionIsVisible(QWidget *widget, bool visible);
// The widget passes on what it inherits again.
void clearSessionIsVisible(QWidget *widget);

// Tells one reader when its value changes: a writer above it changed its
// value, or the reader (or a widget above it) moved in the tree. Owned by
// the reader it watches.
class SessionVisibilityWatcher : public QObject {
    Q_OBJECT
public:
    explicit SessionVisibilityWatcher(QWidget *reader);
    ~SessionVisibilityWatcher() override;

    bool value() const { return m_value; }

    // Reads the value again and reports a change (the writers call it).
    void update();

Q_SIGNALS:
    void changed(bool visible);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void watchAncestors();

    QPointer<QWidget> m_reader;
    std::vector<QPointer<QWidget>> m_watched;
    bool m_value = true;
};

} // namespace kestrow
