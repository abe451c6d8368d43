#pragma once

#include <QObject>
#include <QPointer>

namespace kestrow {

// Stand-in for the terminal surface's arbiter until that area lands: the one
// application-wide holder of a terminal selection. A controller that claims it
// takes it from the previous holder, which is told to clear its selection.
class TerminalSelectionArbiter : public QObject {
    Q_OBJECT
public:
    static TerminalSelectionArbiter &shared();

    void claim(QObject *holder);
    void release(QObject *holder);
    QObject *holder() const { return m_holder.data(); }

Q_SIGNALS:
    // The previous holder lost the selection to another one.
    void displaced(QObject *previous);

private:
    QPointer<QObject> m_holder;
};

} // namespace kestrow
