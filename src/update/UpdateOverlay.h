#pragma once

#include "update/UpdateChecker.h"

#include <QPointer>
#include <QWidget>
#include <functional>

namespace kestrow {

class UpdateBand;

// The red notice over the whole window while the feed offers an older build.
class UpdateRegressedView : public QWidget {
    Q_OBJECT
public:
    UpdateRegressedView(const QString &installed, const QString &server, std::function<void()> onContinue,
                        QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// Wraps the main window's content: the update band above it and the
// regression notice over it, both following the checker.
class UpdateOverlay : public QWidget {
    Q_OBJECT
public:
    UpdateOverlay(UpdateChecker *checker, QWidget *content, QWidget *parent = nullptr);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();

    QPointer<UpdateChecker> m_checker;
    UpdateBand *m_band;
    QPointer<UpdateRegressedView> m_notice;
    QString m_noticeBuild;
};

} // namespace kestrow
