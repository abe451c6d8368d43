#pragma once

#include <QWidget>

class QLabel;
class QListWidget;

namespace kestrow {

class SavedConnectionsManager;
class SessionManager;

// Stands where the connection list will: the saved connections, each opened
// in a session tab of this window on activation.
class ConnectionListView : public QWidget {
    Q_OBJECT
public:
    ConnectionListView(SessionManager *manager, SavedConnectionsManager *store, QWidget *parent = nullptr);

    // Opens the saved connection in a tab; a connection that does not resolve
    // says why instead.
    void openConnection(const QUuid &id);

private:
    void reload();

    SessionManager *m_manager;
    SavedConnectionsManager *m_store;
    QListWidget *m_list;
    QLabel *m_status;
};

} // namespace kestrow
