#include "webpreview/ServerInfoView.h"

#include "connections/AppSettings.h"
#include "files/FileViewerStyle.h"
#include "webpreview/WebPreviewTab.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace kestrow::webpreview {

QString symbolGlyph(const QString &name)
{
    static const QHash<QString, QString> map = {
        {"globe", QStringLiteral("\u25CE")},
        {"chevron.left", QStringLiteral("\u2039")},
        {"chevron.right", QStringLiteral("\u203A")},
        {"arrow.clockwise", QStringLiteral("\u21BB")},
        {"arrow.triangle.2.circlepath", QStringLiteral("\u21C4")},
        {"info.circle", QStringLiteral("\u2139")},
        {"exclamationmark.triangle", QStringLiteral("\u26A0")},
        {"wifi.exclamationmark", QStringLiteral("\u26A0")},
    };
    return map.value(name, QStringLiteral("\u25CF"));
}

namespace {
QString limitMB()
{
    return QString::number(AppSettings::shared().webPreviewCacheLimitMB());
}
} // namespace

QString ServerInfoView::cacheText(const std::optional<std::optional<qint64>> &usage, int limit)
{
    const QString l = QString::number(limit) + QStringLiteral(" MB");
    if (!usage)
        return QStringLiteral("Measuring\u2026");
    if (!*usage)
        return QStringLiteral("Unknown (store not found on disk) \u00B7 limit ") + l;
    return files::style::byteCount(**usage) + QStringLiteral(" of ") + l;
}

QString ServerInfoView::remotePortText(const WebPreviewTab &tab)
{
    QString text = QString::number(tab.server().port);
    QStringList binds;
    for (const Bind &b : tab.server().binds)
        binds.append(b.text());
    if (!binds.isEmpty()) {
        std::sort(binds.begin(), binds.end());
        text += QStringLiteral(" on ") + binds.join(QStringLiteral(", "));
    }
    return text;
}

QString ServerInfoView::localAddressText(const WebPreviewTab &tab)
{
    QString text = tab.forward()->url().toString(QUrl::FullyEncoded);
    if (auto *pf = dynamic_cast<PortForward *>(tab.forward().get()); pf && pf->localPort() != tab.server().port)
        text += QStringLiteral(" (forwarded from remote port %1)").arg(tab.server().port);
    return text;
}

ServerInfoView::ServerInfoView(WebPreviewTab *tab, QWidget *parent) : QWidget(parent), m_tab(tab)
{
    setObjectName(QStringLiteral("quorl.webpreview.info.panel"));
    setMinimumWidth(320);
    setMaximumWidth(520);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(16, 16, 16, 16);
    col->setSpacing(10);
    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    QFont headline = font();
    headline.setWeight(QFont::DemiBold);
    m_title->setFont(headline);
    col->addWidget(m_title);

    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    const QStringList labels = {QStringLiteral("Process"), QStringLiteral("Working directory"),
                                QStringLiteral("Remote port"), QStringLiteral("Local address"),
                                QStringLiteral("Page"), QStringLiteral("Cache")};
    int row = 0;
    for (const QString &label : labels) {
        auto *name = new QLabel(label, this);
        name->setTextFormat(Qt::PlainText);
        QPalette p = name->palette();
        p.setColor(QPalette::WindowText, files::style::secondary(this));
        name->setPalette(p);
        grid->addWidget(name, row, 0, Qt::AlignRight | Qt::AlignTop);
        auto *value = new QLabel(this);
        value->setTextFormat(Qt::PlainText);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setWordWrap(true);
        value->setObjectName(QStringLiteral("quorl.webpreview.info.") + label.toLower().replace(QLatin1Char(' '), QLatin1Char('.')));
        grid->addWidget(value, row, 1, Qt::AlignLeft | Qt::AlignTop);
        m_rows.append({label, value});
        ++row;
    }
    grid->setColumnStretch(1, 1);
    col->addLayout(grid);

    auto *cacheRow = new QHBoxLayout;
    m_clear = new QPushButton(QStringLiteral("Clear Cache"), this);
    m_clear->setObjectName(QStringLiteral("quorl.webpreview.info.clearCache"));
    cacheRow->addWidget(m_clear);
    cacheRow->addStretch(1);
    m_limit = new QLabel(this);
    m_limit->setTextFormat(Qt::PlainText);
    m_limit->setFont(files::style::caption(this));
    QPalette lp = m_limit->palette();
    lp.setColor(QPalette::WindowText, files::style::secondary(this));
    m_limit->setPalette(lp);
    cacheRow->addWidget(m_limit);
    col->addLayout(cacheRow);

    connect(m_clear, &QPushButton::clicked, this, &ServerInfoView::clearCache);
    if (m_tab)
        connect(m_tab, &WebPreviewTab::changed, this, &ServerInfoView::refresh);
    connect(&AppSettings::shared(), &AppSettings::webPreviewCacheLimitMBChanged, this, &ServerInfoView::refresh);
    refresh();
}

QString ServerInfoView::valueOf(const QString &label) const
{
    for (const auto &[name, value] : m_rows)
        if (name == label)
            return value->text();
    return {};
}

void ServerInfoView::refresh()
{
    m_limit->setText(QStringLiteral("Limit ") + limitMB() + QStringLiteral(" MB per server \u2014 change it in Settings"));
    m_clear->setEnabled(!m_clearing);
    m_clear->setText(m_clearing ? QStringLiteral("\u2026") : QStringLiteral("Clear Cache"));
    if (!m_tab)
        return;
    const WebPreviewTab &t = *m_tab;
    m_title->setText(t.title());
    const QUrl page = t.currentURL() ? *t.currentURL() : t.initialURL();
    const QStringList values = {
        t.server().command + QStringLiteral(" (pid %1)").arg(t.server().pid),
        t.server().cwd,
        remotePortText(t),
        localAddressText(t),
        page.toString(QUrl::FullyEncoded),
        cacheText(t.cacheUsage(), AppSettings::shared().webPreviewCacheLimitMB()),
    };
    for (int i = 0; i < m_rows.size(); ++i)
        m_rows[i].second->setText(values[i]);
}

void ServerInfoView::clearCache()
{
    if (m_clearing || !m_tab)
        return;
    m_clearing = true;
    refresh();
    QPointer<ServerInfoView> self(this);
    QPointer<WebPreviewTab> tab = m_tab;
    [](QPointer<ServerInfoView> self, QPointer<WebPreviewTab> tab) -> QCoro::Task<void> {
        if (tab) {
            auto clearing = WebPreviewCacheRegistry::clearCaches(tab->dataStore());
            co_await clearing;
        }
        if (tab) {
            auto measuring = tab->refreshCacheUsage();
            co_await measuring;
        }
        if (self) {
            self->m_clearing = false;
            self->refresh();
        }
    }(self, tab);
}

// --- navigation ----------------------------------------------------------------

namespace {
QToolButton *navButton(const QString &symbol, const QString &help, const QString &id, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setText(symbolGlyph(symbol));
    b->setToolTip(help);
    b->setAccessibleName(help);
    b->setObjectName(id);
    b->setAutoRaise(true);
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPointSizeF(parent->font().pointSizeF() * 1.2);
    b->setFont(f);
    return b;
}
} // namespace

NavigationControls::NavigationControls(QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(10);
    m_back = navButton(QStringLiteral("chevron.left"), QStringLiteral("Back"), QStringLiteral("quorl.webpreview.back"), this);
    m_forward = navButton(QStringLiteral("chevron.right"), QStringLiteral("Forward"),
                          QStringLiteral("quorl.webpreview.forward"), this);
    m_reload = navButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Reload"),
                         QStringLiteral("quorl.webpreview.reload"), this);
    row->addWidget(m_back);
    row->addWidget(m_forward);
    row->addWidget(m_reload);
    connect(m_back, &QToolButton::clicked, this, [this] {
        if (m_tab)
            m_tab->goBack();
    });
    connect(m_forward, &QToolButton::clicked, this, [this] {
        if (m_tab)
            m_tab->goForward();
    });
    connect(m_reload, &QToolButton::clicked, this, [this] {
        if (m_tab)
            m_tab->reload();
    });
    refresh();
}

void NavigationControls::setTab(WebPreviewTab *tab)
{
    if (tab == m_tab)
        return;
    disconnect(m_connection);
    m_tab = tab;
    if (tab)
        m_connection = connect(tab, &WebPreviewTab::changed, this, &NavigationControls::refresh);
    refresh();
}

void NavigationControls::refresh()
{
    // Without a tab the three marks are grey and do nothing.
    m_back->setEnabled(m_tab && m_tab->canGoBack());
    m_forward->setEnabled(m_tab && m_tab->canGoForward());
    m_reload->setEnabled(bool(m_tab));
}

} // namespace kestrow::webpreview
