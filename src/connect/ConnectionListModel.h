#pragma once

#include "connect/CredentialCache.h"
#include "connect/ListServices.h"
#include "connect/SecretReads.h"
#include "connections/SavedConnection.h"
#include "link/app/MyMacRow.h"
#include "link/app/MyMacStatus.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

class CloudSync;
class GosswayKeyManager;
class SSHKeyManager;
class SavedConnectionsManager;
class UserDefaults;

// The colour of the "Open" badge, from the showing tab's link.
enum class OpenBadgeColor { Red, Green, Gray, Orange };
enum class OpenLinkKind { Connecting, Reconnecting, Disconnected, Connected };
OpenBadgeColor openBadgeColor(OpenLinkKind kind, const std::optional<QString> &reason);

// What the list reaches outside itself. The window fills the window-facing
// ones from the window registry and its session manager.
struct ConnectionListServices {
    SavedConnectionsManager *savedConnections = nullptr;
    SSHKeyManager *keyManager = nullptr;
    GosswayKeyManager *gosswayKeys = nullptr;
    CloudSync *cloud = nullptr; // none: nothing synced
    ServerModeControl *server = nullptr;
    std::shared_ptr<MyMacConnector> myMacs;
    std::shared_ptr<UserDefaults> defaults;
    // The first window (in the registry's order) that is not a list and whose
    // first tab shows the saved connection.
    std::function<std::optional<QUuid>(const QUuid &savedId)> windowShowing;
    // The link of that window's first tab, for the badge.
    std::function<std::optional<std::pair<OpenLinkKind, std::optional<QString>>>(const QUuid &savedId)> showingLink;
    std::function<void(const QUuid &windowId)> focusWindow;
    std::function<void(const SSHConnectionInfo &, const SavedConnection &)> openSession;
    SecretReader readSecret = keychainSecretReader();
    CredentialCache::Presence presence;
};

// The connection list apart from its widgets: its rows, their menus and
// every action. Main thread only.
class ConnectionListModel : public QObject {
    Q_OBJECT
public:
    struct Row {
        enum class Kind { Header, ThisMac, ServerMode, MyMac, Saved, EmptySaved };
        Kind kind = Kind::Header;
        QString text;          // a header's title, or the empty section's text
        QUuid id;              // selection tag (This Mac, My Mac and saved rows)
        QString identifier;    // the accessibility identifier
        std::optional<SavedConnection> saved;
        std::optional<MyMacRow> myMac;
        MyMacStatus status;    // My Mac rows
        bool hasCredentials = false;
        std::optional<OpenBadgeColor> badge;
        bool selectable() const { return kind == Kind::ThisMac || kind == Kind::MyMac || kind == Kind::Saved; }
    };

    struct MenuItem {
        enum class Action { Connect, ShowWindow, ToggleNotifications, ForgetQuorlChoice, Edit, Delete, RemoveFromList, Separator };
        Action action = Action::Separator;
        QString title;
        bool enabled = true;
        bool destructive = false;
        bool checkable = false;
        bool checked = false;
    };

    explicit ConnectionListModel(ConnectionListServices services, QObject *parent = nullptr);

    const ConnectionListServices &services() const { return m_services; }
    CredentialCache &credentials() { return m_credentials; }

    // Derived afresh on every call.
    SavedConnection thisMacConnection() const;
    QList<SavedConnection> selectableConnections() const;
    QList<MyMacRow> myMacRows() const;
    QList<Row> rows() const;
    QList<MenuItem> menuFor(const QUuid &rowId) const;
    // The Server Mode row.
    bool serverModeOn() const;
    bool serverModeToggleEnabled() const;
    QString serverModeCaption() const;
    int serverModeLevel() const;

    std::optional<QUuid> selection() const { return m_selection; }
    void setSelection(std::optional<QUuid> id);

    // Actions.
    void selectAndRun(const QUuid &rowId);
    void runMenu(const QUuid &rowId, MenuItem::Action action);
    QCoro::Task<> connectSaved(SavedConnection connection);
    // Deletes a saved entry; a password left in the keyring is said in the list.
    QCoro::Task<> deleteSaved(QUuid id);
    void connectMyMac(const MyMacRow &row);
    // Returns whether the key was handled.
    bool handleReturnKey();
    void newConnection();
    void forgetQuorlChoice();
    void setServerMode(bool on);
    void openServerModePanel(QWidget *parent)
    {
        if (m_services.server)
            m_services.server->showPanel(parent);
    }
    void confirmRemoval();
    void cancelRemoval();
    void dismissFailure();

    const std::optional<MyMacRow> &removing() const { return m_removing; }
    QString removalTitle() const;
    const std::optional<QString> &failure() const { return m_failure; }
    // Why a row could not be opened from its stored secrets, when the keyring
    // could not be asked (shown as a line under the list, never as an alert).
    const std::optional<QString> &keychainProblem() const { return m_keychainProblem; }

public slots:
    // Something the rows derive from changed outside the observed models
    // (windows opened or closed, a tab's link).
    void refresh();

signals:
    void changed();
    // Asks the window root for the connection sheet: a new connection (with
    // an optional draft) or the edited one.
    void sheetRequested(std::optional<SavedConnection> draft, std::optional<SavedConnection> editing);
    void removalRequested();
    void failureRaised();

private:
    bool quorlChoiceStored() const;
    std::optional<QUuid> windowFor(const QUuid &savedId) const;
    std::optional<QString> thisDevicePublicKey(const MyMacRow &row) const;
    void refreshCredentials();

    ConnectionListServices m_services;
    CredentialCache m_credentials;
    SavedConnection m_thisMacTemplate;
    std::optional<QUuid> m_selection;
    std::optional<MyMacRow> m_removing;
    std::optional<QString> m_failure;
    std::optional<QString> m_keychainProblem;
    int m_quorlChoiceVersion = 0;
    bool m_credentialsPending = false;
};

} // namespace kestrow
