#include "platform/PaletteRule.h"

#include <QApplication>
#include <QEvent>
#include <QHash>
#include <QStyle>
#include <QWidget>
#include <optional>

namespace kestrow {

namespace {

// The rules of one widget, re-applied on each palette change reaching it.
class PaletteRules final : public QObject {
public:
    explicit PaletteRules(QWidget *widget) : QObject(widget), m_widget(widget) { widget->installEventFilter(this); }

    void set(QPalette::ColorRole role, PaletteRule rule)
    {
        m_rules.insert(role, std::move(rule));
        apply(role);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_widget
            && (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange))
            apply();
        return false;
    }

private:
    // `fresh`: a role given a rule just now, set even where its colour
    // happens to equal the inherited one, so it is the widget's own from now.
    void apply(std::optional<QPalette::ColorRole> fresh = std::nullopt)
    {
        if (m_applying)
            return;
        // The palette above is what the widget's own colours derive from;
        // its own holds the colours set here before.
        QWidget *parent = m_widget->isWindow() ? nullptr : m_widget->parentWidget();
        const QPalette inherited = parent ? parent->palette() : QApplication::palette(m_widget);
        QPalette own = m_widget->palette();
        bool changed = false;
        for (auto it = m_rules.cbegin(); it != m_rules.cend(); ++it) {
            const QColor colour = it.value()(inherited);
            for (auto group : {QPalette::Active, QPalette::Inactive}) {
                if (own.color(group, it.key()) != colour || fresh == it.key()) {
                    own.setColor(group, it.key(), colour);
                    changed = true;
                }
            }
        }
        if (!changed)
            return;
        m_applying = true;
        m_widget->setPalette(own);
        m_applying = false;
    }

    QWidget *m_widget;
    QHash<QPalette::ColorRole, PaletteRule> m_rules;
    bool m_applying = false;
};

// Re-applies a style sheet once the new application palette is in place.
class Restyler final : public QObject {
public:
    // The application hears of every palette change; a widget whose palette
    // the sheet froze does not.
    explicit Restyler(QWidget *widget) : QObject(widget), m_widget(widget) { qApp->installEventFilter(this); }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The filter sees every event of the application: the type first.
        // Restyled after the change has reached every widget: polished now,
        // the sheet would copy the old palette again.
        if (event->type() == QEvent::ApplicationPaletteChange && watched == qApp)
            QMetaObject::invokeMethod(this, [this] { restyle(); }, Qt::QueuedConnection);
        return false;
    }

private:
    void restyle()
    {
        // The sheet's copy also holds the colours the widget inherited, as
        // its own: they are dropped before the sheet copies the palette anew.
        QStyle *style = m_widget->style();
        style->unpolish(m_widget);
        m_widget->setPalette(QPalette());
        style->polish(m_widget);
        m_widget->update();
    }

    QWidget *m_widget;
};

template <class Part>
Part *partOf(QWidget *widget)
{
    for (QObject *child : widget->children())
        if (auto *part = dynamic_cast<Part *>(child))
            return part;
    return nullptr;
}

} // namespace

void restyleOnPaletteChange(QWidget *widget)
{
    if (widget && !partOf<Restyler>(widget))
        new Restyler(widget);
}

void setPaletteRule(QWidget *widget, QPalette::ColorRole role, PaletteRule rule)
{
    if (!widget || !rule)
        return;
    PaletteRules *rules = partOf<PaletteRules>(widget);
    if (!rules)
        rules = new PaletteRules(widget);
    rules->set(role, std::move(rule));
}

PaletteRule fadedInk(QPalette::ColorRole from, qreal opacity)
{
    return [from, opacity](const QPalette &inherited) {
        QColor c = inherited.color(from);
        c.setAlphaF(float(c.alphaF() * opacity));
        return c;
    };
}

} // namespace kestrow
