#include "platform/SegmentAccessibility.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>

namespace kestrow {

namespace {

constexpr const char *kSegmentProperty = "kestrowSegment";

class SegmentAccessible : public QAccessibleWidget {
public:
    explicit SegmentAccessible(QAbstractButton *button)
        : QAccessibleWidget(button, QAccessible::RadioButton)
    {
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name) {
            const QString name = button()->accessibleName();
            return name.isEmpty() ? button()->text().remove(u'&') : name;
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = button()->isChecked();
        return s;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &name) override
    {
        if (name == pressAction() && button()->isEnabled())
            button()->click();
    }

private:
    QAbstractButton *button() const { return static_cast<QAbstractButton *>(widget()); }
};

// Asked once per class of the object's hierarchy, most derived first, so a
// marked button is answered whatever its class.
QAccessibleInterface *segmentFactory(const QString &, QObject *object)
{
    if (!object || !object->property(kSegmentProperty).toBool())
        return nullptr;
    if (auto *button = qobject_cast<QAbstractButton *>(object))
        return new SegmentAccessible(button);
    return nullptr;
}

} // namespace

void markAsSegment(QAbstractButton *button)
{
    static const bool installed = [] {
        QAccessible::installFactory(segmentFactory);
        return true;
    }();
    (void)installed;
    button->setProperty(kSegmentProperty, true);
}

} // namespace kestrow
