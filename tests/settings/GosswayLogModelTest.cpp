// The connection log as rows: it follows the log as small edits at the top
// and bottom, so a view keeps its place while lines stream in.
#include "link/app/GosswayLog.h"
#include "settings/GosswayLogModel.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

GosswayLog::Entry line(qint64 handle, const QString &text) { return GosswayLog::Entry::make(handle, text); }

} // namespace

TEST(GosswayLogRows, NewLinesArriveAtTheBottomAndTheOldestLeaveTheTop)
{
    GosswayLog log(false);
    log.setEntries({});
    GosswayLogModel model(log);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    for (int i = 0; i < GosswayLog::maxEntries; ++i)
        log.append(line(0, QStringLiteral("line %1").arg(i)));
    EXPECT_EQ(model.rowCount(), 400);
    EXPECT_EQ(inserted.size(), 400);
    EXPECT_EQ(inserted.last().at(1).toInt(), 399);

    log.append(line(3, QStringLiteral("newest")));
    EXPECT_EQ(model.rowCount(), 400);
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed.last().at(1).toInt(), 0);
    EXPECT_EQ(removed.last().at(2).toInt(), 0);
    EXPECT_EQ(model.index(0).data(GosswayLogModel::lineRole).toString(), QStringLiteral("line 1"));
    EXPECT_EQ(model.index(399).data(GosswayLogModel::lineRole).toString(), QStringLiteral("newest"));
    EXPECT_EQ(model.index(399).data(GosswayLogModel::handleRole).toLongLong(), 3);
    EXPECT_EQ(reset.size(), 0);

    log.clear();
    EXPECT_EQ(model.rowCount(), 0);
    log.append(line(0, QStringLiteral("after")));
    EXPECT_EQ(model.rowCount(), 1);
}

TEST(GosswayLogRows, ALogReplacedAsAWholeIsShownAfresh)
{
    GosswayLog log(false);
    log.setEntries({line(0, "a"), line(0, "b")});
    GosswayLogModel model(log);
    log.setEntries({line(0, "c")});
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.index(0).data().toString(), QStringLiteral("c"));
}

TEST(GosswayLogRows, CopiesTheLinesOfTheChosenRowsInOrder)
{
    GosswayLog log(false);
    log.setEntries({line(0, "first"), line(7, "second"), line(0, "third")});
    GosswayLogModel model(log);
    EXPECT_EQ(model.copyText({model.index(2), model.index(0), model.index(2)}), QStringLiteral("first\nthird"));
    // The time is the time of day with seconds, never a date.
    const QString time = model.index(0).data(GosswayLogModel::timeRole).toString();
    EXPECT_FALSE(time.isEmpty());
    EXPECT_EQ(time.count(u':'), 2) << time.toStdString();
    EXPECT_TRUE(model.index(1).data(Qt::AccessibleTextRole).toString().contains("#7 second"));
}
