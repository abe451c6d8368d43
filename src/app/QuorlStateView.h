#pragma once

#include "quorl/QuorlClient.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

class QLabel;
class QListWidget;

namespace kestrow {

class SSHSession;

// Stands where the workspace screen will: the quorl found on a connected
// host and its workspaces, as a plain list.
class QuorlStateView : public QWidget {
    Q_OBJECT
public:
    explicit QuorlStateView(SSHSession *session, QWidget *parent = nullptr);

    QListWidget *workspaces() const { return m_workspaces; }

signals:
    void loaded();

private:
    void load();
    static QCoro::Task<void> attach(QPointer<QuorlStateView> self, QuorlClient client, QString version);

    QPointer<SSHSession> m_session;
    QLabel *m_heading;
    QListWidget *m_workspaces;
};

} // namespace kestrow
