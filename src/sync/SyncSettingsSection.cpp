#include "sync/SyncSettingsSection.h"

#include "platform/FolderKeyValueStore.h"
#include "platform/IconPicture.h"
#include "sync/CloudSync.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrow {

namespace {

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

const FolderKeyValueStore *folderOf(const CloudSync &cloud)
{
    return qobject_cast<const FolderKeyValueStore *>(&cloud.store());
}

} // namespace

SyncSettingsSection::SyncSettingsSection(CloudSync &cloud, SyncSectionServerMode server, QWidget *parent)
    : QWidget(parent), m_cloud(&cloud), m_server(std::move(server))
{
    if (!m_server.summary) {
        m_server.summary = [](const CloudSync &c) {
            return c.isEnabled() ? QStringLiteral("Off") : QStringLiteral("Needs Sync");
        };
    }

    auto *layout = new QVBoxLayout(this);
    auto *header = plainLabel(tr("Sync"), this);
    QFont headerFont = header->font();
    headerFont.setBold(true);
    header->setFont(headerFont);
    layout->addWidget(header);

    m_switch = new QCheckBox(tr("Sync with My Computers"), this);
    m_switch->setObjectName(QStringLiteral("settings.icloud.sync"));
    layout->addWidget(m_switch);
    connect(m_switch, &QCheckBox::toggled, this, [this](bool on) {
        if (m_cloud)
            m_cloud->setEnabled(on);
    });

    m_sharedRow = new QWidget(this);
    auto *sharedLayout = new QHBoxLayout(m_sharedRow);
    sharedLayout->setContentsMargins(0, 0, 0, 0);
    sharedLayout->addWidget(plainLabel(tr("Shared"), m_sharedRow));
    sharedLayout->addStretch();
    m_sharedValue = plainLabel(QString(), m_sharedRow);
    sharedLayout->addWidget(m_sharedValue);
    layout->addWidget(m_sharedRow);

    m_problem = plainLabel(QString(), this);
    m_problem->setWordWrap(true);
    m_problem->setStyleSheet(QStringLiteral("color: #b3261e"));
    layout->addWidget(m_problem);

    m_serverRow = new QPushButton(this);
    m_serverRow->setObjectName(QStringLiteral("settings.icloud.serverMode"));
    m_serverRow->setFlat(true);
    m_serverRow->setAccessibleName(tr("Server Mode"));
    auto *serverLayout = new QHBoxLayout(m_serverRow);
    auto *icon = new QLabel(m_serverRow);
    // Drawn from a vector picture: a theme's bitmap for this would be
    // stretched, and blurred, on a screen scaled by 2.
    icon->setPixmap(iconPicture(QIcon(QStringLiteral(":/icons/server-mode.svg")), 16, this));
    serverLayout->addWidget(icon);
    serverLayout->addWidget(plainLabel(tr("Server Mode"), m_serverRow));
    serverLayout->addStretch();
    m_serverSummary = plainLabel(QString(), m_serverRow);
    serverLayout->addWidget(m_serverSummary);
    serverLayout->addWidget(plainLabel(QStringLiteral("\u203A"), m_serverRow));
    m_serverRow->setMinimumHeight(m_serverRow->sizeHint().height() + 8);
    connect(m_serverRow, &QPushButton::clicked, this, [this] {
        if (m_server.open)
            m_server.open();
    });
    layout->addWidget(m_serverRow);

    const FolderKeyValueStore *folder = folderOf(cloud);
    const QString where = folder ? folder->folder() : QStringLiteral("the sync folder");
    m_footer = plainLabel(
        tr("Shares your Gossway public keys and your computers' Server Mode addresses with your computers that share "
           "the Sync folder. Private keys and SSH passwords stay on each computer; only the screen-sharing password "
           "travels through Sync. Everything shared is written in the clear to %1, and your sync tool copies it as "
           "it is to your other computers.")
            .arg(where),
        this);
    m_footer->setWordWrap(true);
    QFont small = m_footer->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    m_footer->setFont(small);
    layout->addWidget(m_footer);
    layout->addStretch();

    connect(&cloud, &CloudSync::snapshotChanged, this, &SyncSettingsSection::redraw);
    connect(&cloud, &CloudSync::enabledChanged, this, &SyncSettingsSection::redraw);
    if (folder)
        connect(folder, &FolderKeyValueStore::problemChanged, this, &SyncSettingsSection::redraw);
    redraw();
}

QString SyncSettingsSection::statusText(qsizetype computers, qsizetype keys)
{
    return QStringLiteral("%1 %2 \u00B7 %3 %4 from this device")
        .arg(QString::number(computers), computers == 1 ? QStringLiteral("computer") : QStringLiteral("computers"),
             QString::number(keys), keys == 1 ? QStringLiteral("key") : QStringLiteral("keys"));
}

void SyncSettingsSection::redraw()
{
    if (!m_cloud)
        return;
    const CloudSync &cloud = *m_cloud;
    {
        const QSignalBlocker quiet(m_switch);
        m_switch->setChecked(cloud.isEnabled());
    }
    m_sharedRow->setVisible(cloud.isEnabled());
    m_sharedValue->setText(statusText(cloud.otherMacs().size(), cloud.keysFromThisDevice().size()));

    const FolderKeyValueStore *folder = folderOf(cloud);
    const std::optional<QString> problem = folder ? folder->problem() : std::nullopt;
    m_problem->setVisible(problem.has_value());
    if (problem) {
        m_problem->setText(tr("Sync does not use its folder, so nothing is shared or read: %1 Make it a folder of "
                              "your own that only you can open (mode 700).")
                               .arg(*problem));
    }

    const QString summary = m_server.summary(cloud);
    m_serverSummary->setToolTip(summary);
    m_serverSummary->setText(
        m_serverSummary->fontMetrics().elidedText(QString(summary).replace(u'\n', u' '), Qt::ElideRight, 320));
}

bool SyncSettingsSection::isSharedRowShown() const
{
    return !m_sharedRow->isHidden();
}

QString SyncSettingsSection::sharedText() const
{
    return m_sharedValue->text();
}

QString SyncSettingsSection::serverSummary() const
{
    return m_serverSummary->toolTip();
}

bool SyncSettingsSection::isFolderProblemShown() const
{
    return !m_problem->isHidden();
}

QString SyncSettingsSection::folderProblemText() const
{
    return m_problem->text();
}

QString SyncSettingsSection::footerText() const
{
    return m_footer->text();
}

} // namespace kestrow
