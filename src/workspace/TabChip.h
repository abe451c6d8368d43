#pragma once

#include "quorl/QuorlRecords.h"

#include <QToolButton>
#include <QWidget>
#include <optional>

namespace kestrow::workspace {

class ShortcutBadge;

// One tab of the tab bar: status dot, name, pane count and, on the selected
// tab of several, the close mark. Identifier "quorl.tab.<id>".
class TabChip : public QWidget {
    Q_OBJECT
public:
    // The hint badge floats over `badgeLayer` (the bar).
    TabChip(const QuorlTab &tab, bool selected, bool closable, QWidget *badgeLayer, QWidget *parent);
    const QuorlTab &tab() const { return m_tab; }
    bool isSelected() const { return m_selected; }
    void setHint(std::optional<int> digit, bool shown);
    QToolButton *closeMark() const { return m_close; }
    ShortcutBadge *hintBadge() const { return m_badge; }

Q_SIGNALS:
    void clicked();
    void closeClicked();
    void menuRequested(const QPoint &globalPos);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    // Reached with Tab; Space or Return selects, the menu key opens the menu.
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QuorlTab m_tab;
    bool m_selected;
    QToolButton *m_close = nullptr;
    ShortcutBadge *m_badge = nullptr;
};

} // namespace kestrow::workspace
