#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QTimer;

namespace kestrow {

// The one-shot wait behind a toast. The default runs on the main event loop;
// tests give their own clock.
class ToastTimer {
public:
    virtual ~ToastTimer() = default;
    // Calls `fire` once `after` has passed, replacing any earlier wait.
    virtual void start(std::chrono::milliseconds after, std::function<void()> fire) = 0;
    virtual void cancel() = 0;
};

// The short message floating over one view. Main thread only.
class ToastState : public QObject {
    Q_OBJECT
public:
    // A message stays this long after the latest `show`.
    static constexpr std::chrono::milliseconds kShowFor{1500};

    explicit ToastState(QObject *parent = nullptr);
    explicit ToastState(std::unique_ptr<ToastTimer> timer, QObject *parent = nullptr);
    ~ToastState() override;

    const std::optional<QString> &message() const { return m_message; }

    // Shows `text` at once, replacing what is on show, and hides it kShowFor
    // after this call. The timer belongs to the state, so a released state
    // leaves nothing behind to fire.
    void show(const QString &text);

Q_SIGNALS:
    void messageChanged();

private:
    std::unique_ptr<ToastTimer> m_timer;
    std::optional<QString> m_message;
};

// Draws a ToastState's message over its parent widget: a grey capsule 16 px
// above the bottom centre, white plain text in the caption font, fading in
// and out. It takes no clicks; what lies under it gets them.
class ToastView : public QWidget {
    Q_OBJECT
public:
    explicit ToastView(QWidget *over);

    void setState(ToastState *state);
    ToastState *state() const { return m_state; }
    // The text on show (kept while fading out).
    QString text() const { return m_text; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void follow();
    void place();
    bool darkAppearance() const;
    QFont captionFont() const;

    QPointer<ToastState> m_state;
    QMetaObject::Connection m_watch;
    QString m_text;
    QGraphicsOpacityEffect *m_opacity;
    QPropertyAnimation *m_fade;
};

} // namespace kestrow
