#include "platform/PaletteRule.h"

#include <QApplication>
#include <QEvent>
#include <QHash>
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

} // namespace

void setPaletteRule(QWidget *widget, QPalette::ColorRole role, PaletteRule rule)
{
    if (!widget || !rule)
        return;
    PaletteRules *rules = nullptr;
    for (QObject *child : widget->children())
        if ((rules = dynamic_cast<PaletteRules *>(child)))
            break;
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
