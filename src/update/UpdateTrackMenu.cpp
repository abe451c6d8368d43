#include "update/UpdateTrackMenu.h"

#include "update/UpdateBuildSettings.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace kestrow {

namespace {

// A plain button whose whole area is clickable; its look comes from its children.
class PlainRowButton : public QAbstractButton {
public:
    explicit PlainRowButton(QWidget *parent) : QAbstractButton(parent) { setCursor(Qt::PointingHandCursor); }
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!underMouse())
            return;
        QPainter p(this);
        QColor hover = palette().color(QPalette::Highlight);
        hover.setAlphaF(0.12);
        p.fillRect(rect(), hover);
    }
};

QColor secondary(const QWidget *w)
{
    QColor c = w->palette().color(QPalette::WindowText);
    c.setAlphaF(0.6);
    return c;
}

} // namespace

UpdateTrackMenu::UpdateTrackMenu(UpdateChecker *checker, std::function<void()> dismiss, QWidget *parent)
    : QWidget(parent), m_checker(checker), m_dismiss(std::move(dismiss))
{
    setObjectName(QStringLiteral("update.trackMenu"));
    setMinimumWidth(260);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(2);
    column->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    auto *heading = new QLabel(QStringLiteral("Update Channel"), this);
    heading->setTextFormat(Qt::PlainText);
    QFont caption = heading->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    caption.setWeight(QFont::DemiBold);
    heading->setFont(caption);
    QPalette pal = heading->palette();
    pal.setColor(QPalette::WindowText, secondary(heading));
    heading->setPalette(pal);
    heading->setContentsMargins(0, 0, 0, 4);
    column->addWidget(heading);

    addRow(ReleaseTrack::makePublic(), QStringLiteral("public"),
           QStringLiteral("what ") + QString::fromUtf8(UpdateBuildSettings::kPublicDownloadDomain) + QStringLiteral(" hands out"),
           QStringLiteral("update.track.public"));
    addRow(ReleaseTrack::makeBeta(), QStringLiteral("beta"), QStringLiteral("in-house test builds (develop)"),
           QStringLiteral("update.track.beta"));
    if (m_checker && m_checker->branchSlug())
        addRow(ReleaseTrack::makeBranch(*m_checker->branchSlug()), QStringLiteral("branch ") + *m_checker->branchSlug(),
               QStringLiteral("the branch this build came from"), QStringLiteral("update.track.branch"));
    if (m_checker)
        connect(m_checker, &UpdateChecker::changed, this, &UpdateTrackMenu::refresh);
    refresh();
}

void UpdateTrackMenu::addRow(const ReleaseTrack &track, const QString &title, const QString &subtitle, const QString &id)
{
    auto *button = new PlainRowButton(this);
    button->setObjectName(id);
    button->setAccessibleName(title);
    auto *row = new QHBoxLayout(button);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(8);
    auto *check = new QLabel(button);
    check->setFixedWidth(14);
    row->addWidget(check, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto *titleLabel = new QLabel(title, button);
    titleLabel->setTextFormat(Qt::PlainText);
    auto *subtitleLabel = new QLabel(subtitle, button);
    subtitleLabel->setTextFormat(Qt::PlainText);
    QFont caption = subtitleLabel->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    subtitleLabel->setFont(caption);
    QPalette pal = subtitleLabel->palette();
    pal.setColor(QPalette::WindowText, secondary(subtitleLabel));
    subtitleLabel->setPalette(pal);
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleLabel);
    row->addLayout(texts, 1);
    for (QWidget *w : {static_cast<QWidget *>(check), static_cast<QWidget *>(titleLabel), static_cast<QWidget *>(subtitleLabel)})
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(button, &QAbstractButton::clicked, this, [this, track] {
        if (m_checker)
            m_checker->setTrack(track);
        if (m_dismiss)
            m_dismiss();
    });
    layout()->addWidget(button);
    m_rows.push_back({track, check});
}

void UpdateTrackMenu::refresh()
{
    for (const Row &row : m_rows) {
        // The mark's column keeps its width when it is empty.
        const bool current = m_checker && row.track == m_checker->track();
        static_cast<QLabel *>(row.check)->setText(current ? QStringLiteral("\u2713") : QString());
        row.check->setProperty("checked", current);
    }
}

} // namespace kestrow
