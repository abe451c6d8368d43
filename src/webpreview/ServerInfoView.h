#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;
class QToolButton;

namespace kestrow::webpreview {

class WebPreviewTab;

// The server details of one tab: process, folder, ports, addresses, the page
// and the size of its cache with "Clear Cache". Identifier
// "quorl.webpreview.info.panel".
class ServerInfoView : public QWidget {
    Q_OBJECT
public:
    explicit ServerInfoView(WebPreviewTab *tab, QWidget *parent = nullptr);

    // The rows' texts, for tests: label → value.
    QString valueOf(const QString &label) const;
    static QString cacheText(const std::optional<std::optional<qint64>> &usage, int limitMB);
    static QString remotePortText(const WebPreviewTab &tab);
    static QString localAddressText(const WebPreviewTab &tab);
    bool isClearing() const { return m_clearing; }

private:
    void refresh();
    void clearCache();

    QPointer<WebPreviewTab> m_tab;
    QLabel *m_title = nullptr;
    QList<QPair<QString, QLabel *>> m_rows;
    QPushButton *m_clear = nullptr;
    QLabel *m_limit = nullptr;
    bool m_clearing = false;
};

// Back, forward and reload of the selected tab; three grey marks without one.
class NavigationControls : public QWidget {
    Q_OBJECT
public:
    explicit NavigationControls(QWidget *parent = nullptr);
    void setTab(WebPreviewTab *tab);

private:
    void refresh();

    QPointer<WebPreviewTab> m_tab;
    QToolButton *m_back = nullptr;
    QToolButton *m_forward = nullptr;
    QToolButton *m_reload = nullptr;
    QMetaObject::Connection m_connection;
};

// Text glyphs standing in for the platform's named symbols.
QString symbolGlyph(const QString &name);

} // namespace kestrow::webpreview
