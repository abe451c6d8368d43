#pragma once

#include "ssh/views/TerminalBufferTextSource.h"

#include <QObject>
#include <QPointer>
#include <QPointF>
#include <QRectF>
#include <QTimer>

#include <functional>
#include <optional>

namespace kestrow {

class TerminalSelectionArbiter;

// Stand-in for the terminal surface's selection controller until that area
// lands: the application's own mouse selection over one terminal view, in
// absolute line indices, drawn through the view's selection highlight.
class TerminalSelectionController : public QObject {
    Q_OBJECT
public:
    struct Point {
        int64_t line = 0;
        int col = 0;
        auto operator<=>(const Point &) const = default;
    };
    struct Selection {
        Point anchor;
        Point head;
        bool isEmpty() const { return anchor == head; }
        bool operator==(const Selection &) const = default;
    };
    enum class ScrollDirection { up, down };

    TerminalSelectionController(TerminalView *view, TerminalBufferTextSource source, TerminalSelectionArbiter &arbiter);
    ~TerminalSelectionController() override;

    std::optional<Selection> selection;
    bool isEnabled = true;
    bool dragging = false;
    std::optional<QPointF> lastDragLocation;
    bool mirroring = false;
    std::function<void(ScrollDirection, int lines)> scroll;
    std::function<void(const QString &)> writePasteboard;
    std::function<void(bool active)> onActiveChange;
    std::function<void(const QString &)> onTextChange;
    std::function<void(std::optional<QRectF> start, std::optional<QRectF> end)> onHandlesChange;

    void mouseDown(QPointF point);
    void mouseDragged(QPointF point);
    void updateAutoscroll();
    void updateHandles();
    void reportState();
    void mouseUp();
    void extendSelection(QPointF point);
    void selectWord(QPointF point);
    void selectLine(QPointF point);
    QString selectedText() const;
    void sourceDidChange();
    void engineSelectionChanged(bool engineSelectionActive, bool currentEventIsKeyPress);

    bool hasSelection() const { return selection && !selection->isEmpty(); }
    bool isAutoscrolling() const { return m_autoscroll.isActive(); }
    void clearSelection();

    // The default pasteboard writer: replaces the clipboard with the text.
    static void writeToClipboard(const QString &text);

private:
    Point pointAt(QPointF point) const;
    void setHead(Point head);
    // Draws the selection with the view's highlight.
    void mirror();
    void autoscrollTick();
    std::optional<std::pair<Point, Point>> wordAt(Point p) const;

    QPointer<TerminalView> m_view;
    TerminalBufferTextSource m_source;
    TerminalSelectionArbiter &m_arbiter;
    QTimer m_autoscroll;
    // A word or line selection keeps covering its base range while dragging.
    std::optional<std::pair<Point, Point>> m_base;
    bool m_reportedActive = false;
    QString m_reportedText;
    std::optional<QRectF> m_startHandle;
    std::optional<QRectF> m_endHandle;
};

} // namespace kestrow
