#pragma once

#include "link/app/GosswayLog.h"

#include <QAbstractListModel>
#include <QPointer>

namespace kestrow {

// The connection log as list rows, oldest first. It follows the log's changes
// as removals at the top and insertions at the bottom, so a view keeps its
// selection and place while lines stream in; anything else resets it.
class GosswayLogModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { handleRole = Qt::UserRole + 1, timeRole, lineRole };

    explicit GosswayLogModel(GosswayLog &log, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    GosswayLog *log() const { return m_log; }
    const GosswayLog::Entry &entry(int row) const { return m_rows.at(row); }

    // The time of day as a row shows it: hours, minutes and seconds in the
    // locale's form, no date.
    static QString timeText(const QDateTime &date);
    // What a copy of these rows puts on the clipboard: one line each.
    QString copyText(const QModelIndexList &rows) const;

private:
    void sync();

    QPointer<GosswayLog> m_log;
    QList<GosswayLog::Entry> m_rows;
};

} // namespace kestrow
