#pragma once

#include "connections/SSHConnectionInfo.h"
#include "connections/SavedConnection.h"
#include "link/app/GosswayKey.h"
#include "link/app/MyMacRow.h"

#include <functional>

#include <QObject>
#include <QString>
#include <optional>
#include <variant>

namespace kestrow {

class SavedConnectionsManager;

// Server Mode as the connection list sees it. The stand-in reports it off
// until the Server Mode area provides the real one.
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

signals:
    void changed();
};

class StandInServerMode : public ServerModeControl {
    Q_OBJECT
public:
    using ServerModeControl::ServerModeControl;
    bool isEnabled() const override { return false; }
    void setEnabled(bool) override {}
    QString summary(bool syncEnabled) const override;
    int statusLevel(bool syncEnabled) const override;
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

// Opening and forgetting one of the user's computers, which needs the link
// engine. The stand-in asks with the sheet prefilled for the computer.
class MyMacConnector {
public:
    virtual ~MyMacConnector() = default;
    virtual MyMacNext next(const MyMacRow &row, SavedConnectionsManager &store) = 0;
    virtual void forget(const MyMacRow &row, SavedConnectionsManager &store) = 0;
};

class StandInMyMacConnector : public MyMacConnector {
public:
    // The default Gossway key goes into a new entry; none without one.
    std::function<std::optional<GosswayKey>()> defaultKey;
    MyMacNext next(const MyMacRow &row, SavedConnectionsManager &store) override;
    void forget(const MyMacRow &row, SavedConnectionsManager &store) override;
};

} // namespace kestrow
