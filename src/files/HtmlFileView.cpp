#include "files/HtmlFileView.h"

#include "files/FileViewerStyle.h"

#include <QLabel>
#include <QVBoxLayout>

namespace kestrow::files {

QString HtmlFileView::noticeText(int failed)
{
    return QStringLiteral("\u26A0 %1 referenced resource%2 could not be fetched.")
        .arg(QString::number(failed), failed == 1 ? QString() : QStringLiteral("s"));
}

HtmlFileView::HtmlFileView(QWidget *parent) : QWidget(parent)
{
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    m_notice = style::notice(this);
    m_notice->setObjectName(QStringLiteral("quorl.fileviewer.html.notice"));
    m_notice->hide();
    col->addWidget(m_notice);
    m_web = new DocumentWebView(this);
    // A document without colours of its own reads as it would in a browser.
    m_web->setPageBackground(Qt::white);
    col->addWidget(m_web, 1);
}

void HtmlFileView::setFile(const FetchedFile &file, const QString &readAccess)
{
    m_notice->setVisible(file.failedResources >= 1);
    if (file.failedResources >= 1)
        m_notice->setText(noticeText(file.failedResources));
    m_web->show(readAccess, file.renderPath.value_or(file.localPath));
}

} // namespace kestrow::files
