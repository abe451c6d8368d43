#include "workspace/ItemAccessible.h"

#include "workspace/NavigationRules.h"
#include "workspace/QuorlSidebar.h"
#include "workspace/QuorlTabBar.h"
#include "workspace/WorkspaceOverviewView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QHash>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QWindow>

namespace kestrow::workspace {

namespace {

class ItemAccessible : public QAccessibleWidget {
public:
    ItemAccessible(QWidget *w, QAccessible::Role role)
        : QAccessibleWidget(w, role)
    {
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.selectable = true;
        s.selected = selected();
        s.focusable = true;
        return s;
    }
    QStringList actionNames() const override
    {
        return QStringList{pressAction(), showMenuAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString &name) override
    {
        if (name == pressAction()) {
            press();
        } else if (name == showMenuAction()) {
            QWidget *w = widget();
            QContextMenuEvent menu(QContextMenuEvent::Keyboard, w->rect().center(), w->mapToGlobal(w->rect().center()));
            QCoreApplication::sendEvent(w, &menu);
        } else {
            QAccessibleWidget::doAction(name);
        }
    }

private:
    bool selected() const
    {
        if (auto *chip = qobject_cast<TabChip *>(widget()))
            return chip->isSelected();
        if (auto *row = qobject_cast<WorkspaceRow *>(widget()))
            return row->isSelected();
        return false;
    }
    void press()
    {
        if (auto *chip = qobject_cast<TabChip *>(widget()))
            Q_EMIT chip->clicked();
        else if (auto *row = qobject_cast<WorkspaceRow *>(widget()))
            Q_EMIT row->clicked();
    }
};

// One space of the overview. Tiles are built only near the visible part of
// the grid, so every shown space is read from the overview's model.
class OverviewItemAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    OverviewItemAccessible(WorkspaceOverviewView *view, QString workspaceId)
        : m_view(view), m_id(std::move(workspaceId))
    {
    }

    bool isValid() const override { return workspace().has_value(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override
    {
        return m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override
    {
        const std::optional<QuorlWorkspace> w = workspace();
        if (!w)
            return {};
        if (t == QAccessible::Name)
            return w->displayName();
        if (t == QAccessible::Description)
            return overviewCountsText(*w);
        return {};
    }
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override
    {
        QWidget *place = m_view ? m_view->tilePlace(m_id) : nullptr;
        return place && place->isVisible() ? QRect(place->mapToGlobal(QPoint()), place->size()) : QRect();
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!m_view)
            return s;
        const bool highlighted = m_view->model()->highlighted() == m_id;
        s.selectable = true;
        s.focusable = true;
        s.selected = highlighted;
        s.focused = highlighted && m_view->hasFocus();
        if (rect().isEmpty()) {
            s.invisible = true;
            s.offscreen = true;
        }
        return s;
    }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &name) override
    {
        if (name == pressAction() && m_view && isValid())
            m_view->pick(m_id);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    std::optional<QuorlWorkspace> workspace() const
    {
        if (!m_view)
            return std::nullopt;
        for (const QuorlWorkspace &w : m_view->model()->filtered())
            if (w.workspaceId == m_id)
                return w;
        return std::nullopt;
    }

    QPointer<WorkspaceOverviewView> m_view;
    QString m_id;
};

// The overview is one focus stop that reads as a list of the shown spaces,
// the highlighted one being its focused child; its header's search field and
// buttons follow the spaces.
class OverviewAccessible : public QAccessibleWidget {
public:
    explicit OverviewAccessible(WorkspaceOverviewView *view) : QAccessibleWidget(view, QAccessible::List) {}
    ~OverviewAccessible() override
    {
        for (QAccessible::Id id : std::as_const(m_items))
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return int(spaces().size() + others().size()); }
    QAccessibleInterface *child(int index) const override
    {
        const QList<QuorlWorkspace> shown = spaces();
        if (index < 0)
            return nullptr;
        if (index < shown.size())
            return item(shown.at(index).workspaceId);
        return others().value(index - shown.size());
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child)
            return -1;
        const QList<QuorlWorkspace> shown = spaces();
        for (int i = 0; i < shown.size(); ++i)
            if (m_items.contains(shown.at(i).workspaceId)
                && QAccessible::accessibleInterface(m_items.value(shown.at(i).workspaceId)) == child)
                return i;
        const int other = int(others().indexOf(const_cast<QAccessibleInterface *>(child)));
        return other < 0 ? -1 : int(shown.size()) + other;
    }
    QAccessibleInterface *focusChild() const override
    {
        auto *view = static_cast<WorkspaceOverviewView *>(widget());
        if (view->hasFocus() && view->model()->highlighted())
            return item(*view->model()->highlighted());
        return QAccessibleWidget::focusChild();
    }

private:
    QList<QuorlWorkspace> spaces() const
    {
        return static_cast<WorkspaceOverviewView *>(widget())->model()->filtered();
    }
    // The header's controls; the grid's scroll area stands for the spaces.
    QList<QAccessibleInterface *> others() const
    {
        QList<QAccessibleInterface *> list;
        for (int i = 0; i < QAccessibleWidget::childCount(); ++i) {
            QAccessibleInterface *c = QAccessibleWidget::child(i);
            if (c && !(c->object() && c->object()->objectName() == QLatin1String("quorl.overview.scroll")))
                list << c;
        }
        return list;
    }
    QAccessibleInterface *item(const QString &workspaceId) const
    {
        if (QAccessibleInterface *known = QAccessible::accessibleInterface(m_items.value(workspaceId)))
            return known;
        auto *made = new OverviewItemAccessible(static_cast<WorkspaceOverviewView *>(widget()), workspaceId);
        m_items.insert(workspaceId, QAccessible::registerAccessibleInterface(made));
        return made;
    }

    mutable QHash<QString, QAccessible::Id> m_items;
};

QAccessibleInterface *itemFactory(const QString &key, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    if (key == QLatin1String("kestrow::workspace::TabChip"))
        return new ItemAccessible(static_cast<QWidget *>(object), QAccessible::PageTab);
    if (key == QLatin1String("kestrow::workspace::WorkspaceRow"))
        return new ItemAccessible(static_cast<QWidget *>(object), QAccessible::ListItem);
    if (key == QLatin1String("kestrow::workspace::WorkspaceOverviewView"))
        return new OverviewAccessible(static_cast<WorkspaceOverviewView *>(object));
    return nullptr;
}

} // namespace

void installItemAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(itemFactory);
        return true;
    }();
    (void)installed;
}

bool handleItemKey(QWidget *item, QKeyEvent *event)
{
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    if (mods == Qt::NoModifier && (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter)) {
        if (QAccessibleInterface *a = QAccessible::queryAccessibleInterface(item)) {
            if (QAccessibleActionInterface *actions = a->actionInterface()) {
                actions->doAction(QAccessibleActionInterface::pressAction());
                return true;
            }
        }
        return false;
    }
    if ((mods == Qt::NoModifier && key == Qt::Key_Menu) || (mods == Qt::ShiftModifier && key == Qt::Key_F10)) {
        const QPoint at = item->rect().center();
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, item->mapToGlobal(at));
        QCoreApplication::sendEvent(item, &menu);
        return true;
    }
    return false;
}

void paintFocusRing(QWidget *item, QPainter &painter, const QRectF &rect, double radius)
{
    if (!item->hasFocus())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(item->palette().color(QPalette::Highlight), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), radius, radius);
    painter.restore();
}

} // namespace kestrow::workspace
