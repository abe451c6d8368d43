#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <map>

namespace kestrow {

class QuorlPaneStream;
class QuorlPaneTerminal;

// The pane terminals of one workspace screen by pane id, so a pane shown
// again appears at once with what it already displayed. Keeps every visible
// pane's terminal and the 16 most recently used hidden ones. Main thread.
class QuorlTerminalStore : public QObject {
    Q_OBJECT
public:
    static constexpr int HiddenLimit = 16;
    using MakeTerminal = std::function<std::unique_ptr<QuorlPaneTerminal>(QuorlPaneStream *)>;

    // `make` creates a terminal for a stream; the application's by default.
    explicit QuorlTerminalStore(MakeTerminal make = {}, QObject *parent = nullptr);
    ~QuorlTerminalStore() override;

    // The terminal of the stream's pane, created when there is none and
    // re-bound to the stream; the only operation that counts as use.
    QuorlPaneTerminal *terminal(QuorlPaneStream *stream);
    // Plain lookup: creates nothing and does not count as use.
    QuorlPaneTerminal *existingTerminal(const QString &paneId) const;
    // Drops the terminals of hidden panes beyond the 16 most recently used.
    void prune(const QSet<QString> &visiblePaneIds);

    // Least recently used first.
    const QStringList &recent() const { return m_recent; }
    qsizetype size() const { return m_terminals.size(); }

private:
    MakeTerminal m_make;
    std::map<QString, std::unique_ptr<QuorlPaneTerminal>> m_terminals;
    QStringList m_recent;
};

} // namespace kestrow
