#pragma once

#include "connections/SSHConnectionInfo.h"
#include "connections/SavedConnection.h"
#include "link/app/GosswayKey.h"
#include "link/app/MyMacRow.h"

#include <QObject>
#include <QWidget>
#include <QString>
#include <optional>
#include <variant>

namespace kestrow {

class SavedConnectionsManager;

// Server Mode as the connection list sees it (the Server Mode area provides it).
class ServerModeControl : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    // The one-line state and its level (1 orange, 2 red, 3 green, else secondary),
    // given whether key sync is on.
    virtual QString summary(bool syncEnabled) const = 0;
    virtual int statusLevel(bool syncEnabled) const = 0;
    // Presents the Server Mode panel as a sheet over `parent`.
    virtual void showPanel(QWidget *parent) { Q_UNUSED(parent); }

signals:
    void changed();
};

// What opening one of the user's computers comes to.
struct MyMacNext {
    struct Connect {
        SSHConnectionInfo info;
        SavedConnection saved;
    };
    struct Ask {
        SavedConnection saved;
    };
    struct Failed {
        QString message;
    };
    std::variant<Connect, Ask, Failed> value;
};

// Opening and forgetting one of the user's computers (the Server Mode area
// provides it).
class MyMacConnector {
public:
    virtual ~MyMacConnector() = default;
    virtual MyMacNext next(const MyMacRow &row, SavedConnectionsManager &store) = 0;
    virtual void forget(const MyMacRow &row, SavedConnectionsManager &store) = 0;
};

} // namespace kestrow
