#include "workspace/QuorlTerminalStore.h"

#include "quorl/QuorlPaneStream.h"
#include "workspace/QuorlPaneTerminal.h"

namespace kestrow {

QuorlTerminalStore::QuorlTerminalStore(MakeTerminal make, QObject *parent) : QObject(parent), m_make(std::move(make))
{
    if (!m_make)
        m_make = [](QuorlPaneStream *stream) { return std::make_unique<QuorlPaneTerminal>(stream); };
}

QuorlTerminalStore::~QuorlTerminalStore() = default;

QuorlPaneTerminal *QuorlTerminalStore::terminal(QuorlPaneStream *stream)
{
    if (!stream)
        return nullptr;
    const QString id = stream->paneId();
    m_recent.removeAll(id);
    m_recent.append(id);
    if (const auto it = m_terminals.find(id); it != m_terminals.end()) {
        it->second->rebind(stream);
        return it->second.get();
    }
    auto made = m_make(stream);
    QuorlPaneTerminal *out = made.get();
    m_terminals[id] = std::move(made);
    return out;
}

QuorlPaneTerminal *QuorlTerminalStore::existingTerminal(const QString &paneId) const
{
    const auto it = m_terminals.find(paneId);
    return it == m_terminals.end() ? nullptr : it->second.get();
}

void QuorlTerminalStore::prune(const QSet<QString> &visiblePaneIds)
{
    const QStringList order = m_recent;
    int hidden = 0;
    for (auto it = order.crbegin(); it != order.crend(); ++it) {
        if (visiblePaneIds.contains(*it))
            continue;
        if (++hidden <= HiddenLimit)
            continue;
        m_terminals.erase(*it);
        m_recent.removeAll(*it);
    }
}

} // namespace kestrow
