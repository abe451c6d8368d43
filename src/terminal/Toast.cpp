#include "terminal/Toast.h"

#include "terminal/InterfaceColors.h"

#include <QAccessible>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTimer>

namespace kestrow {

namespace {

constexpr int kPadX = 14;
constexpr int kPadY = 8;
constexpr int kBottomGap = 16;
constexpr int kSideGap = 16;
constexpr int kFadeMs = 200;

class EventLoopToastTimer final : public ToastTimer {
public:
    EventLoopToastTimer()
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (auto fire = std::exchange(m_fire, {}))
                fire();
        });
    }
    void start(std::chrono::milliseconds after, std::function<void()> fire) override
    {
        m_fire = std::move(fire);
        m_timer.start(after);
    }
    void cancel() override
    {
        m_timer.stop();
        m_fire = {};
    }

private:
    QTimer m_timer;
    std::function<void()> m_fire;
};

} // namespace

ToastState::ToastState(QObject *parent)
    : ToastState(std::make_unique<EventLoopToastTimer>(), parent)
{
}

ToastState::ToastState(std::unique_ptr<ToastTimer> timer, QObject *parent)
    : QObject(parent)
    , m_timer(std::move(timer))
{
}

ToastState::~ToastState()
{
    m_timer->cancel();
}

void ToastState::show(const QString &text)
{
    m_timer->cancel();
    m_message = text;
    m_timer->start(kShowFor, [this] {
        m_message.reset();
        Q_EMIT messageChanged();
    });
    Q_EMIT messageChanged();
}

ToastView::ToastView(QWidget *over)
    : QWidget(over)
    , m_opacity(new QGraphicsOpacityEffect(this))
    , m_fade(new QPropertyAnimation(m_opacity, "opacity", this))
{
    setObjectName(QStringLiteral("toast"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    m_opacity->setOpacity(0.0);
    setGraphicsEffect(m_opacity);
    m_fade->setDuration(kFadeMs);
    m_fade->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_fade, &QPropertyAnimation::finished, this, [this] {
        if (!m_state || !m_state->message())
            hide();
    });
    over->installEventFilter(this);
    hide();
}

void ToastView::setState(ToastState *state)
{
    disconnect(m_watch);
    m_state = state;
    if (state)
        m_watch = connect(state, &ToastState::messageChanged, this, &ToastView::follow);
    follow();
}

void ToastView::follow()
{
    const bool shown = m_state && m_state->message();
    m_fade->stop();
    if (shown) {
        m_text = *m_state->message();
        setAccessibleName(m_text);
        place();
        show();
        raise();
        update();
        m_fade->setStartValue(m_opacity->opacity());
        m_fade->setEndValue(1.0);
        m_fade->start();
    } else if (isVisible()) {
        m_fade->setStartValue(m_opacity->opacity());
        m_fade->setEndValue(0.0);
        m_fade->start();
    } else {
        m_opacity->setOpacity(0.0);
    }
}

QFont ToastView::captionFont() const
{
    QFont f = font();
    if (f.pointSizeF() > 0)
        f.setPointSizeF(f.pointSizeF() * 12.0 / 13.0);
    return f;
}

QSize ToastView::sizeHint() const
{
    const QFontMetrics metrics(captionFont());
    const int room = parentWidget() ? qMax(1, parentWidget()->width() - 2 * kSideGap - 2 * kPadX) : 400;
    const QRect text = metrics.boundingRect(QRect(0, 0, room, 10000), Qt::TextWordWrap | Qt::AlignCenter, m_text);
    return {text.width() + 2 * kPadX, text.height() + 2 * kPadY};
}

void ToastView::place()
{
    QWidget *over = parentWidget();
    if (!over)
        return;
    const QSize size = sizeHint();
    setGeometry((over->width() - size.width()) / 2, over->height() - kBottomGap - size.height(), size.width(),
                size.height());
}

bool ToastView::darkAppearance() const
{
    return palette().color(QPalette::Window).lightnessF() < 0.5;
}

void ToastView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = QRectF(rect());
    const qreal radius = capsule.height() / 2.0;
    // The capsule is the interface's level-8 surface, in the appearance the
    // view is drawn in.
    p.setPen(Qt::NoPen);
    p.setBrush(surfaceColor(8).resolve(darkAppearance() ? InterfaceAppearance::dark : InterfaceAppearance::light));
    p.drawRoundedRect(capsule, radius, radius);
    p.setPen(Qt::white);
    p.setFont(captionFont());
    // Drawn, never interpreted: host text stays plain text.
    p.drawText(rect().adjusted(kPadX, kPadY, -kPadX, -kPadY), Qt::TextWordWrap | Qt::AlignCenter, m_text);
}

bool ToastView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible())
        place();
    return QWidget::eventFilter(watched, event);
}

void ToastView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange)
        update();
}

} // namespace kestrow
