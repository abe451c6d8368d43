#include "settings/GosswayLogModel.h"

#include <QLocale>
#include <QRegularExpression>
#include <algorithm>

namespace kestrow {

GosswayLogModel::GosswayLogModel(GosswayLog &log, QObject *parent)
    : QAbstractListModel(parent), m_log(&log), m_rows(log.entries())
{
    connect(&log, &GosswayLog::entriesChanged, this, &GosswayLogModel::sync);
}

int GosswayLogModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QVariant GosswayLogModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const auto &e = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case lineRole: return e.line;
    case handleRole: return e.handle;
    case timeRole: return timeText(e.date);
    case Qt::AccessibleTextRole:
        return e.handle != 0 ? QStringLiteral("%1 #%2 %3").arg(timeText(e.date)).arg(e.handle).arg(e.line)
                             : QStringLiteral("%1 %2").arg(timeText(e.date), e.line);
    default: return {};
    }
}

QString GosswayLogModel::timeText(const QDateTime &date)
{
    // The locale's long time form has seconds and its day-period marker; the
    // time zone it may add is dropped.
    QString format = QLocale().timeFormat(QLocale::LongFormat);
    format.remove(QRegularExpression(QStringLiteral("\\s*t+")));
    return QLocale().toString(date.toLocalTime().time(), format.trimmed());
}

QString GosswayLogModel::copyText(const QModelIndexList &rows) const
{
    QList<int> sorted;
    for (const QModelIndex &i : rows) {
        if (i.isValid() && i.row() < m_rows.size())
            sorted.append(i.row());
    }
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    QStringList lines;
    for (int row : std::as_const(sorted))
        lines.append(m_rows.at(row).line);
    return lines.join(u'\n');
}

void GosswayLogModel::sync()
{
    if (!m_log)
        return;
    const QList<GosswayLog::Entry> &now = m_log->entries();
    // The usual change: some lines left the top, some arrived at the bottom.
    qsizetype dropped = 0;
    if (!m_rows.isEmpty() && !now.isEmpty()) {
        const QUuid first = now.first().id;
        while (dropped < m_rows.size() && m_rows.at(dropped).id != first)
            ++dropped;
    } else if (now.isEmpty()) {
        dropped = m_rows.size();
    }
    const qsizetype kept = m_rows.size() - dropped;
    bool prefixMatches = kept <= now.size();
    for (qsizetype i = 0; prefixMatches && i < kept; ++i)
        prefixMatches = m_rows.at(dropped + i).id == now.at(i).id;
    if (!prefixMatches) {
        beginResetModel();
        m_rows = now;
        endResetModel();
        return;
    }
    if (dropped > 0) {
        beginRemoveRows({}, 0, int(dropped - 1));
        m_rows.remove(0, dropped);
        endRemoveRows();
    }
    if (now.size() > m_rows.size()) {
        beginInsertRows({}, int(m_rows.size()), int(now.size() - 1));
        for (qsizetype i = m_rows.size(); i < now.size(); ++i)
            m_rows.append(now.at(i));
        endInsertRows();
    }
}

} // namespace kestrow
