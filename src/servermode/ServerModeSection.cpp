#include "servermode/ServerModeSection.h"

#include "servermode/MacServerController.h"
#include "servermode/MacServerStatus.h"
#include "servermode/MacServerView.h"
#include "sync/CloudSync.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrow {

QWidget *makeServerModeSection(QWidget *parent, MacServerController *serverIn, CloudSync *cloudIn)
{
    MacServerController *server = serverIn ? serverIn : &MacServerController::shared();
    CloudSync *cloud = cloudIn ? cloudIn : &CloudSync::shared();
    auto *box = new QWidget(parent);
    box->setObjectName(QStringLiteral("settings.serverMode"));
    auto *v = new QVBoxLayout(box);
    auto *header = new QLabel(QObject::tr("Server Mode"), box);
    QFont hf = header->font();
    hf.setBold(true);
    header->setFont(hf);
    v->addWidget(header);
    auto *h = new QHBoxLayout();
    auto *toggle = new QCheckBox(QObject::tr("Server Mode"), box);
    toggle->setObjectName(QStringLiteral("settings.serverMode.toggle"));
    h->addWidget(toggle);
    h->addStretch();
    auto *summary = new QLabel(box);
    summary->setObjectName(QStringLiteral("settings.serverMode.summary"));
    summary->setTextFormat(Qt::PlainText);
    h->addWidget(summary);
    auto *open = new QPushButton(QObject::tr("Details\u2026"), box);
    open->setObjectName(QStringLiteral("settings.serverMode.open"));
    h->addWidget(open);
    v->addLayout(h);

    QPointer<MacServerController> s(server);
    QPointer<CloudSync> c(cloud);
    auto redraw = [s, c, toggle, summary] {
        if (!s || !c)
            return;
        const MacServerStatus status = MacServerStatus::of(*s);
        const bool sync = c->isEnabled();
        const QSignalBlocker block(toggle);
        toggle->setChecked(s->isEnabled());
        toggle->setEnabled(sync || s->isEnabled());
        summary->setText(status.summary(sync));
        static const char *colours[] = {"", "#c15c00", "#b3261e", "#2e7d32"};
        const int level = status.statusLevel(sync);
        summary->setStyleSheet(level >= 1 && level <= 3 ? QStringLiteral("color: %1").arg(QLatin1String(colours[level]))
                                                        : QString());
        if (level == 0)
            summary->setForegroundRole(QPalette::PlaceholderText);
    };
    QObject::connect(toggle, &QCheckBox::clicked, box, [s](bool on) {
        if (s)
            s->setEnabled(on);
    });
    QObject::connect(open, &QPushButton::clicked, box, [box, s, c] {
        auto *dialog = new QDialog(box->window());
        dialog->setObjectName(QStringLiteral("settings.serverMode.panel"));
        dialog->setWindowTitle(QObject::tr("Server Mode"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        auto *layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new MacServerView(false, dialog, s, c));
        dialog->resize(560, 640);
        dialog->open();
    });
    QObject::connect(server, &MacServerController::changed, box, redraw);
    QObject::connect(cloud, &CloudSync::enabledChanged, box, redraw);
    redraw();
    return box;
}

SyncSectionServerMode syncSectionServerMode(QWidget *parent)
{
    SyncSectionServerMode s;
    s.summary = [](const CloudSync &cloud) {
        return MacServerStatus::of(MacServerController::shared()).summary(cloud.isEnabled());
    };
    QPointer<QWidget> p(parent);
    s.open = [p] { MacServerView::showSheet(p ? p->window() : nullptr); };
    return s;
}

ServerModeListControl::ServerModeListControl(QObject *parent, MacServerController *server)
    : ServerModeControl(parent)
    , m_server(server ? *server : MacServerController::shared())
{
    connect(&m_server, &MacServerController::changed, this, &ServerModeControl::changed);
}

bool ServerModeListControl::isEnabled() const
{
    return m_server.isEnabled();
}

void ServerModeListControl::setEnabled(bool enabled)
{
    m_server.setEnabled(enabled);
}

QString ServerModeListControl::summary(bool syncEnabled) const
{
    return MacServerStatus::of(m_server).summary(syncEnabled);
}

int ServerModeListControl::statusLevel(bool syncEnabled) const
{
    return MacServerStatus::of(m_server).statusLevel(syncEnabled);
}

void ServerModeListControl::showPanel(QWidget *parent)
{
    MacServerView::showSheet(parent, &m_server);
}

} // namespace kestrow
