#include "update/UpdateOverlay.h"

#include "connections/BundleInfo.h"
#include "update/UpdateBand.h"

#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

namespace kestrow {

namespace {

// The octagon with an exclamation mark, drawn white.
class OctagonMark : public QWidget {
public:
    explicit OctagonMark(QWidget *parent) : QWidget(parent) { setFixedSize(48, 48); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath octagon;
        const QPointF c(24, 24);
        for (int i = 0; i < 8; ++i) {
            const double a = (22.5 + 45.0 * i) * M_PI / 180.0;
            const QPointF pt(c.x() + 23 * std::cos(a), c.y() + 23 * std::sin(a));
            i == 0 ? octagon.moveTo(pt) : octagon.lineTo(pt);
        }
        octagon.closeSubpath();
        p.fillPath(octagon, Qt::white);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(220, 38, 38));
        p.drawRoundedRect(QRectF(21, 10, 6, 20), 3, 3);
        p.drawEllipse(QRectF(21, 33, 6, 6));
    }
};

QLabel *whiteLabel(const QString &text, QWidget *parent, double opacity)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QPalette pal = label->palette();
    QColor white(Qt::white);
    white.setAlphaF(opacity);
    pal.setColor(QPalette::WindowText, white);
    label->setPalette(pal);
    return label;
}

} // namespace

UpdateRegressedView::UpdateRegressedView(const QString &installed, const QString &server,
                                         std::function<void()> onContinue, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("update.regressed"));
    setAutoFillBackground(false);
    auto *column = new QVBoxLayout(this);
    column->setSpacing(16);
    column->addStretch(1);
    column->addWidget(new OctagonMark(this), 0, Qt::AlignHCenter);

    auto *title = whiteLabel(QStringLiteral("The OTA server is behind this app"), this, 1.0);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    titleFont.setBold(true);
    title->setFont(titleFont);
    column->addWidget(title, 0, Qt::AlignHCenter);

    auto *builds = new QVBoxLayout;
    builds->setSpacing(4);
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    auto *installedLabel = whiteLabel(QStringLiteral("Installed ") + installed, this, 0.9);
    auto *serverLabel = whiteLabel(QStringLiteral("Server ") + server, this, 0.9);
    serverLabel->setObjectName(QStringLiteral("update.server"));
    installedLabel->setFont(mono);
    serverLabel->setFont(mono);
    builds->addWidget(installedLabel, 0, Qt::AlignHCenter);
    builds->addWidget(serverLabel, 0, Qt::AlignHCenter);
    column->addLayout(builds);

    auto *explanation = whiteLabel(
        QStringLiteral("Someone deployed an older build, or the server was restored from a backup. This app keeps "
                       "running, but new installs get the old build. Tell the team."),
        this, 0.9);
    explanation->setWordWrap(true);
    explanation->setAlignment(Qt::AlignHCenter);
    explanation->setContentsMargins(32, 0, 32, 0);
    column->addWidget(explanation);

    auto *button = new QPushButton(QStringLiteral("Continue"), this);
    button->setObjectName(QStringLiteral("update.regressed.continue"));
    button->setMinimumHeight(36);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background: white; color: rgb(220,38,38); border-radius: 8px; padding: 6px 24px; font-weight: bold; }"));
    connect(button, &QPushButton::clicked, this, [onContinue] {
        if (onContinue)
            onContinue();
    });
    column->addWidget(button, 0, Qt::AlignHCenter);
    column->addStretch(1);
}

void UpdateRegressedView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QColor red(220, 38, 38);
    red.setAlphaF(0.95);
    p.fillRect(rect(), red);
}

UpdateOverlay::UpdateOverlay(UpdateChecker *checker, QWidget *content, QWidget *parent)
    : QWidget(parent), m_checker(checker), m_band(new UpdateBand(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_band);
    if (content)
        layout->addWidget(content, 1);
    m_band->hide();
    if (m_checker)
        connect(m_checker, &UpdateChecker::changed, this, &UpdateOverlay::refresh);
    refresh();
}

void UpdateOverlay::refresh()
{
    if (!m_checker)
        return;
    const auto band = updateBandContent(m_checker->state(), m_checker->track());
    if (band)
        m_band->setContent(*band);
    m_band->setVisible(band.has_value());

    const bool showNotice = m_checker->showsRegressionNotice();
    const QString build = showNotice ? m_checker->state().feed->build : QString();
    if (m_notice && (!showNotice || build != m_noticeBuild)) {
        // Hidden at once; deleted later, since its own button may be calling.
        m_notice->hide();
        m_notice->setObjectName(QString());
        m_notice->deleteLater();
        m_notice = nullptr;
    }
    if (showNotice && !m_notice) {
        m_noticeBuild = build;
        const QString installed = appShortVersion() + QStringLiteral(" (") + appBuildNumber() + QLatin1Char(')');
        QPointer<UpdateChecker> checker = m_checker;
        m_notice = new UpdateRegressedView(installed, m_checker->state().feed->label(), [checker, build] {
            if (checker)
                checker->setRegressionAcknowledgedBuild(build);
        }, this);
        m_notice->setGeometry(rect());
        auto *effect = new QGraphicsOpacityEffect(m_notice);
        m_notice->setGraphicsEffect(effect);
        auto *fade = new QPropertyAnimation(effect, "opacity", m_notice);
        fade->setDuration(150);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        m_notice->show();
        m_notice->raise();
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    }
}

void UpdateOverlay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_notice)
        m_notice->setGeometry(rect());
}

} // namespace kestrow
