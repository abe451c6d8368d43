#pragma once

#include "update/UpdateChecker.h"

#include <QPointer>
#include <QWidget>
#include <functional>

namespace kestrow {

// The chooser of the release track: public, beta and this build's branch.
// Self-contained, so the about window's popover (or a settings page) hosts it.
class UpdateTrackMenu : public QWidget {
    Q_OBJECT
public:
    UpdateTrackMenu(UpdateChecker *checker, std::function<void()> dismiss, QWidget *parent = nullptr);

private:
    void addRow(const ReleaseTrack &track, const QString &title, const QString &subtitle, const QString &id);
    void refresh();

    QPointer<UpdateChecker> m_checker;
    std::function<void()> m_dismiss;
    struct Row {
        ReleaseTrack track;
        QWidget *check;
    };
    std::vector<Row> m_rows;
};

} // namespace kestrow
