#pragma once

#include <QDateTime>
#include <QList>
#include <QUuid>
#include <optional>
#include <variant>

namespace kestrow {

// The choice of main window for a saved connection, as a pure function over
// snapshots of the registered windows, so it is exercised without any window.
namespace MacWindowRouting {

// A registered window as routing sees it.
struct Window {
    QUuid id;
    std::optional<QUuid> savedConnectionId; // of the window's first tab
    bool isList = false;                    // no tab: the window shows the connection list
    QDateTime lastKeyAt;

    bool operator==(const Window &) const = default;
};

struct Target {
    enum class Kind { Existing, ListWindow, NewWindow };
    Kind kind = Kind::NewWindow;
    QUuid windowId; // for Existing and ListWindow

    static Target existing(const QUuid &id) { return {Kind::Existing, id}; }
    static Target listWindow(const QUuid &id) { return {Kind::ListWindow, id}; }
    static Target newWindow() { return {}; }
    bool operator==(const Target &) const = default;
};

// The list window that was key most recently; equal times keep the earlier one.
std::optional<QUuid> latestListWindow(const QList<Window> &windows);

// A window already showing the saved connection (first tab only), else, when
// allowed, the most recently key list window, else a new window.
Target routeWindow(const QUuid &savedConnectionId, const QList<Window> &windows, bool allowListWindow);

} // namespace MacWindowRouting
} // namespace kestrow
