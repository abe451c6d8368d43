#pragma once

#include "core/Result.h"
#include "vt/TerminalAccessible.h"
#include "vt/TerminalColors.h"
#include "vt/TerminalCore.h"
#include "vt/TerminalIntake.h"

#include <QAbstractScrollArea>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFont>
#include <QRawFont>
#include <QTimer>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace kestrow {

// A range of terminal text in absolute line indices (TerminalCore), from
// (startLine, startCol) up to, not including, (endLine, endCol).
struct TerminalSelectionRange {
    int64_t startLine = 0;
    int startCol = 0;
    int64_t endLine = 0;
    int endCol = 0;
    bool operator==(const TerminalSelectionRange &) const = default;
};

// A TerminalCore held under its view's lock (see TerminalView::core()).
class LockedTerminalCore {
public:
    LockedTerminalCore(std::unique_lock<std::recursive_mutex> lock, TerminalCore *core)
        : m_lock(std::move(lock)), m_core(core) {}
    TerminalCore *operator->() const { return m_core; }
    TerminalCore &operator*() const { return *m_core; }

private:
    std::unique_lock<std::recursive_mutex> m_lock;
    TerminalCore *m_core;
};

// Draws a TerminalCore and turns the user's keys, mouse and wheel into the
// bytes the program's modes ask for. Output is parsed off the main thread,
// on the view's own (outputSink(), takeOutput()), under the engine's lock;
// feed() parses on the main thread. Bytes to send
// to the program come out of dataToSend on the main thread (typed keys,
// pastes, mouse reports and the terminal's answers to queries alike).
//
// Repaints are coalesced: output only records damage, and the view takes it
// under the lock at most once per frame (16 ms), however much output
// arrives. Output after a quiet spell is drawn on the next turn of the event
// loop.
class TerminalView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TerminalView(QWidget *parent = nullptr);
    ~TerminalView() override;

    // The engine, held under its lock for as long as the handle lives:
    // output may be parsed into it on a reader thread meanwhile.
    LockedTerminalCore core();
    LockedTerminalCore core() const;
    // Parses output on the calling (main) thread.
    void feed(QByteArrayView bytes);
    // Output read on a reader thread (LocalPty's), parsed on the view's own:
    // the function waits on the reader's thread while the view is behind,
    // and drops what comes after the view has gone.
    std::function<void(QByteArrayView)> outputSink();
    // Output read on the main thread (an SSH channel's chunks), parsed on
    // the view's own thread (unwrapped there first with `unwrap`, when it
    // comes wrapped); false once enough waits that the reader should wait
    // for outputRoom() before it takes more.
    bool takeOutput(QByteArray bytes, std::shared_ptr<const TerminalIntake::Unwrap> unwrap = {});
    TerminalIntake::Room outputRoom();

    int cols() const { return m_core.cols(); }
    int rows() const { return m_core.rows(); }

    void setTerminalFont(const QFont &font);
    QFont terminalFont() const { return m_font; }
    QSizeF cellSize() const { return m_cell; }

    void setColors(const TerminalColors &colors);
    const TerminalColors &colors() const { return m_colors; }

    // The GPU renderer: the same drawing through OpenGL, its glyphs cached
    // in textures and drawn as textured quads, on a viewport of its own.
    // Switching it on fails, with the reason, on a display without OpenGL;
    // the view then keeps drawing as before. Either way the view's viewport()
    // is a new widget afterwards (viewportReplaced).
    bool usesGpuRenderer() const { return m_gpuRenderer; }
    Result<> setGpuRendererEnabled(bool on);

    // Mouse reports go to the program only while this is on and the program
    // asked for them; otherwise the mouse selects.
    void setMouseReportingEnabled(bool enabled) { m_mouseReporting = enabled; }
    bool mouseReportingEnabled() const { return m_mouseReporting; }
    bool isReportingMouse() const;

    // The scrollback viewport. The display offset is the buffer row shown at
    // the top (0 is the oldest line held; scrollbackCount() at the bottom).
    int displayOffset() const;
    int64_t viewportTop() const;
    void scrollLines(int linesUp);
    void scrollToBottom();
    bool isScrolledBack() const { return m_anchorTop.has_value(); }

    // The highlighted selection; set by the view's own mouse handling or by
    // whoever drives selection from outside.
    void setSelection(std::optional<TerminalSelectionRange> selection);
    std::optional<TerminalSelectionRange> selection() const { return m_selection; }
    QString selectedText() const;

    // Cell (visible row, column) under a point of the viewport.
    QPoint cellAt(QPointF point) const;

    void copy();
    // Pastes the clipboard's text, or with QClipboard::Selection the X11
    // primary selection, as the program's modes ask (bracketed or not).
    void paste(QClipboard::Mode mode = QClipboard::Clipboard);

Q_SIGNALS:
    void dataToSend(const QByteArray &bytes);
    void sizeChanged(int cols, int rows);
    void titleChanged(const QString &title);
    void bell();
    void clipboardRequested(const QString &selection, const QByteArray &data);
    void scrolled();
    void selectionChanged();
    // After each repaint of the terminal.
    void framePainted();
    // The renderer changed and with it the viewport widget: event filters
    // on the old one are gone with it.
    void viewportReplaced(QWidget *viewport);
    // Once a frame, after output was parsed into the engine since the last.
    void outputTaken();

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    bool focusNextPrevChild(bool next) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    std::unique_lock<std::recursive_mutex> lockCore() const;
    TerminalIntake &intake();
    void outputParsed();
    void onEvent(const TerminalEvent &event);
    void scheduleFrame();
    // Takes the engine's changes; paints them before returning when asked,
    // else with the window's next paint.
    void frame(bool paintNow);
    void updateGeometryFromFont();
    void setUpViewport();
    void updateScrollBar();
    void setDisplayOffset(int offset);
    void resizeCore();
    void followReflow(uint64_t since);
    void drawRow(QPainter &painter, int visibleRow, int64_t line, int firstCol, int lastCol);
    void drawCursor(QPainter &painter);
    QRectF cursorRect() const;
    bool reportMouse(QMouseEvent *event, bool pressed, bool release);
    TerminalModifiers modifiersOf(Qt::KeyboardModifiers mods) const;

    TerminalCore m_core;
    std::shared_ptr<TerminalFeed> m_feed;
    std::unique_ptr<TerminalIntake> m_intake;
    std::atomic<qsizetype> m_bytesParsed{0};
    // A reader's request for a frame: none; posted to the main thread; taken
    // there, standing until the frame takes the damage.
    enum class FrameRequest { None, Posted, Taken };
    std::atomic<FrameRequest> m_frameRequest{FrameRequest::None};
    bool m_outputSinceFrame = false;
    TerminalColors m_colors = TerminalColors::defaults();
    // Whether the font (regular, bold, italic, bold italic) has a glyph for
    // a code point whose advance is exactly one cell: runs of such glyphs
    // are drawn with one call; any other glyph at its own cell.
    bool glyphFitsCell(int style, uint32_t code) const;

    QFont m_font;
    QFont m_boldFont;
    QFont m_italicFont;
    QFont m_boldItalicFont;
    mutable std::unordered_map<uint32_t, bool> m_fitsCell[4];
    // Characters below U+0100 that the font (per style) draws with its own
    // glyph, one cell wide, and shapes as itself next to any other: runs of
    // them are drawn as glyphs at their cells without shaping the text anew
    // every frame (a flood redraws every row each frame). Empty when the
    // font substitutes glyphs (ligatures), whose runs are shaped as text.
    struct CellGlyphs {
        QRawFont font;
        std::array<quint32, 256> glyph{}; // 0: drawn as text
    };
    const CellGlyphs *cellGlyphs(int style) const;
    mutable std::optional<CellGlyphs> m_cellGlyphs[4];
    QSizeF m_cell{8, 16};
    qreal m_ascent = 12;
    QTimer m_frameTimer;
    QElapsedTimer m_lastFrame; // since the last frame; invalid before the first
    qsizetype m_bytesSinceFrame = 0;
    int64_t m_lastScreenTop = 0;
    int m_lastCursorRow = -1;
    int m_lastCursorCol = 0;
    // While scrolled back, the absolute index of the top line shown, so the
    // same lines stay in view while output arrives.
    std::optional<int64_t> m_anchorTop;
    bool m_updatingScrollBar = false;
    bool m_mouseReporting = true;
    bool m_gpuRenderer = false;
    int m_wheelRemainder = 0;
    std::optional<TerminalSelectionRange> m_selection;
    std::optional<std::pair<int64_t, int>> m_selectionAnchor;
    QString m_preedit;
    TerminalAnnouncement m_announcement;
};

} // namespace kestrow
