#include "notify/NotificationSettingsSection.h"

#include "connections/AppSettings.h"
#include "connections/SavedConnectionsManager.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace kestrow {

namespace {

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

NotificationSettingsSection::NotificationSettingsSection(AppSettings &settings, AgentNotifyCoordinator &coordinator,
                                                         QWidget *parent)
    : QWidget(parent), m_settings(&settings), m_coordinator(&coordinator)
{
    auto *layout = new QVBoxLayout(this);
    auto *header = plainLabel(tr("Notifications"), this);
    QFont headerFont = header->font();
    headerFont.setBold(true);
    header->setFont(headerFont);
    layout->addWidget(header);

    m_enabled = new QCheckBox(tr("Agent notifications"), this);
    m_enabled->setObjectName(QStringLiteral("settings.notify.enabled"));
    m_blocked = new QCheckBox(tr("When an agent waits for input"), this);
    m_finished = new QCheckBox(tr("When an agent finishes"), this);
    for (QCheckBox *box : {m_enabled, m_blocked, m_finished})
        layout->addWidget(box);

    m_rows = new QVBoxLayout;
    m_rows->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(m_rows);

    m_footer = plainLabel(tr("On this computer the app listens to quorl itself and shows local notifications while "
                             "it is running."),
                          this);
    m_footer->setWordWrap(true);
    m_footer->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(m_footer);
    layout->addStretch();

    redraw();

    // Only the user's changes rebuild: redraw() sets the boxes with signals blocked.
    auto bind = [this](QCheckBox *box, void (AppSettings::*set)(bool)) {
        connect(box, &QCheckBox::toggled, this, [this, set](bool on) {
            if (m_settings)
                (m_settings->*set)(on);
            if (m_coordinator)
                m_coordinator->rebuildLocalNotifiers();
        });
    };
    bind(m_enabled, &AppSettings::setAgentNotifications);
    bind(m_blocked, &AppSettings::setAgentNotifyBlocked);
    bind(m_finished, &AppSettings::setAgentNotifyFinished);

    for (auto signal : {&AppSettings::agentNotificationsChanged, &AppSettings::agentNotifyBlockedChanged,
                        &AppSettings::agentNotifyFinishedChanged})
        connect(&settings, signal, this, &NotificationSettingsSection::redraw);
    connect(&coordinator, &AgentNotifyCoordinator::statusesChanged, this, &NotificationSettingsSection::redraw);
    if (SavedConnectionsManager *store = coordinator.savedConnections())
        connect(store, &SavedConnectionsManager::connectionsChanged, this, &NotificationSettingsSection::redraw);
}

QString NotificationSettingsSection::footerText() const { return m_footer->text(); }

bool NotificationSettingsSection::isWarning(const NotifyStatus &status)
{
    switch (status.kind) {
    case NotifyStatus::Kind::ok: return !status.running;
    case NotifyStatus::Kind::off:
    case NotifyStatus::Kind::pairing: return false;
    default: return true;
    }
}

std::optional<NotificationSettingsSection::PairedHost>
NotificationSettingsSection::pairedHost(const SavedConnection &connection, const QList<NotifyTab> &tabs) const
{
    const auto &statuses = m_coordinator->statuses();
    const auto stored = statuses.constFind(connection.id);
    const bool hasHostId = connection.notifyHostId.has_value();
    if (!hasHostId && stored == statuses.constEnd())
        return std::nullopt;
    PairedHost host;
    host.id = connection.id;
    host.name = connection.name;
    host.hasHostId = hasHostId;
    for (const NotifyTab &tab : tabs) {
        if (tab.savedConnectionId == connection.id && tab.quorl) {
            host.session = tab;
            break;
        }
    }
    if (stored != statuses.constEnd())
        host.status = *stored;
    else if (connection.notifyEnabled)
        host.status = NotifyStatus::ok(connection.notifyScriptVersion.value_or(0), false);
    else
        host.status = NotifyStatus::off();
    return host;
}

QList<NotificationSettingsSection::PairedHost> NotificationSettingsSection::pairedHosts() const
{
    QList<PairedHost> out;
    if (!m_coordinator || !m_coordinator->savedConnections())
        return out;
    const QList<NotifyTab> tabs =
        m_coordinator->windows() ? m_coordinator->windows()->latestWindowTabs() : QList<NotifyTab>{};
    for (const SavedConnection &c : m_coordinator->savedConnections()->connections()) {
        if (auto host = pairedHost(c, tabs))
            out.append(*host);
    }
    return out;
}

void NotificationSettingsSection::redraw()
{
    if (m_settings) {
        const QSignalBlocker a(m_enabled), b(m_blocked), c(m_finished);
        m_enabled->setChecked(m_settings->agentNotifications());
        m_blocked->setChecked(m_settings->agentNotifyBlocked());
        m_finished->setChecked(m_settings->agentNotifyFinished());
        // The lower switches keep their values while disabled.
        m_blocked->setEnabled(m_settings->agentNotifications());
        m_finished->setEnabled(m_settings->agentNotifications());
    }

    while (QLayoutItem *item = m_rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_rowNames.clear();
    m_rowCaptions.clear();
    if (!m_coordinator)
        return;
    for (const PairedHost &host : pairedHosts()) {
        auto *row = new QWidget(this);
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *name = plainLabel(host.name, row);
        auto *caption = plainLabel(AgentNotifyCoordinator::statusText(host.status), row);
        QFont small = caption->font();
        small.setPointSizeF(small.pointSizeF() * 0.85);
        caption->setFont(small);
        if (isWarning(host.status))
            caption->setStyleSheet(QStringLiteral("color: #e8830c"));
        else
            caption->setForegroundRole(QPalette::PlaceholderText);
        texts->addWidget(name);
        texts->addWidget(caption);
        rowLayout->addLayout(texts);
        rowLayout->addStretch();
        m_rows->addWidget(row);
        m_rowNames.append(name);
        m_rowCaptions.append(caption);
    }
}

} // namespace kestrow
