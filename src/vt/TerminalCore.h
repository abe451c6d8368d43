#pragma once

#include <array>

#include "vt/TerminalAttributeTable.h"
#include "vt/TerminalCell.h"
#include "vt/TerminalClusterTable.h"
#include "vt/TerminalEvent.h"
#include "vt/TerminalGrid.h"
#include "vt/TerminalInput.h"
#include "vt/TerminalLine.h"
#include "vt/TerminalScrollback.h"
#include "vt/TerminalSequenceScanner.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct VTerm;
struct VTermState;

namespace kestrow {

// Rows of the screen that changed since the last takeDamage(), the columns
// that changed in them (every column unless only some cells were written or
// erased: a typed character's echo), and whether everything must be redrawn
// (a scroll, a resize, a buffer switch).
struct TerminalDamage {
    int firstRow = -1;
    int lastRow = -1;
    int firstCol = -1; // within firstRow…lastRow; valid while firstRow ≥ 0
    int lastCol = -1;
    bool all = false;
    bool cursorMoved = false;

    bool isEmpty() const { return !all && !cursorMoved && firstRow < 0; }
};

// The terminal emulator without any widget: bytes from the program go in
// through feed(), replies and typed input come out through the output
// function, and side effects through the event function. libvterm's state
// layer parses and keeps the terminal state; the screen, the scrollback and
// the text model are ours.
//
// Line indices: every line the terminal holds, scrollback first, has an
// absolute index that stays fixed while lines scroll into the scrollback;
// firstLineIndex() rises as the oldest lines are dropped. The alternate screen
// has no scrollback and numbers its rows from 0.
class TerminalCore {
public:
    using OutputFunction = std::function<void(QByteArrayView)>;
    using EventFunction = std::function<void(const TerminalEvent &)>;

    static constexpr int DefaultScrollbackLines = 10000;
    static constexpr int MaxRows = 1024;
    static constexpr int MaxCols = 4096;
    static_assert(MaxCols <= TerminalScrollback::MaxCells);

    explicit TerminalCore(int cols = 80, int rows = 24, OutputFunction output = {});
    ~TerminalCore();
    TerminalCore(const TerminalCore &) = delete;
    TerminalCore &operator=(const TerminalCore &) = delete;

    void setOutputFunction(OutputFunction output) { m_output = std::move(output); }
    void setEventFunction(EventFunction events) { m_events = std::move(events); }

    // Output of the program. Any split of a stream into chunks gives the same
    // result.
    void feed(QByteArrayView bytes);
    // Sizes are limited to 1…MaxCols columns and 1…MaxRows rows.
    void resize(int cols, int rows);

    int cols() const { return m_cols; }
    int rows() const { return m_rows; }

    // A resize that changes the column count wraps the main screen's lines
    // (its scrollback too) again at the new width: soft-wrapped rows join and
    // split anew, so text moves to other lines and columns. The alternate
    // screen is cut or padded instead. reflowCount() counts such resizes;
    // mapAcrossReflows() maps a point (absolute line, column) of the main
    // screen's text as it was when reflowCount() was `since` to where that
    // text is now. None when the text is gone (dropped from the scrollback,
    // cut off below the screen) or `since` is more than a few reflows back.
    uint64_t reflowCount() const { return m_reflowCount; }
    std::optional<std::pair<int64_t, int>> mapAcrossReflows(uint64_t since, int64_t line, int col) const;

    // The current screen (main or alternate).
    TerminalCell cell(int row, int col) const;
    bool rowWrapsToNext(int row) const { return activeGrid().info(row).wrapsToNext; }
    // Text of a screen row without trailing blanks.
    QString rowText(int row) const;
    const TerminalAttributes &attributes(uint16_t id) const { return m_attrs.at(id); }
    void appendCellText(QString &out, const TerminalCell &cell) const;

    TerminalCursor cursor() const;
    // Sets the cursor style as DECSCUSR would; the program may change it again.
    void setCursorStyle(TerminalCursorShape shape, bool blink);
    bool isAlternateScreen() const { return m_altScreen; }
    TerminalMouseMode mouseMode() const { return m_mouseMode; }
    bool bracketedPaste() const { return m_scanner.bracketedPaste(); }
    // The program turned on reverse video for the whole screen (DECSCNM).
    bool reverseVideo() const { return m_reverseVideo; }
    QString title() const { return m_title; }

    // Scrollback of the main screen.
    int scrollbackLimit() const { return m_scrollback.limit(); }
    void setScrollbackLimit(int lines);
    int scrollbackCount() const { return m_scrollback.count(); }
    size_t scrollbackHeapBytes() const { return m_scrollback.heapBytes(); }
    // i = 0 is the oldest line.
    TerminalLineRef scrollbackLine(int i) const;

    // The text model over every line held, scrollback and screen alike.
    int64_t firstLineIndex() const;
    int64_t lineCount() const;
    // The absolute index of screen row 0.
    int64_t screenTopIndex() const { return firstLineIndex() + (m_altScreen ? 0 : m_scrollback.count()); }
    std::optional<TerminalLineRef> line(int64_t index) const;
    std::optional<TerminalLineText> lineText(int64_t index) const;
    // Text between two points (line, column), ordered; soft-wrapped lines are
    // joined, others end with "\n" and lose their trailing blanks.
    QString text(int64_t startLine, int startCol, int64_t endLine, int endCol) const;

    // Input from the user, encoded as the program's modes ask.
    void sendKey(TerminalKey key, TerminalModifiers mods = NoModifier);
    void sendCharacter(char32_t ch, TerminalModifiers mods = NoModifier);
    void sendText(const QString &text);
    // A paste: line ends become carriage returns, and in bracketed-paste mode
    // the text is wrapped in the paste brackets (an end bracket inside the
    // text is removed so the paste can't end early).
    void paste(const QString &text);
    // Mouse at a cell (0-based); buttons 1–3, 4/5 wheel up/down.
    void sendMouseMove(int row, int col, TerminalModifiers mods = NoModifier);
    void sendMouseButton(int button, bool pressed, int row, int col, TerminalModifiers mods = NoModifier);
    void focusChanged(bool focused);

    TerminalDamage takeDamage();

    // Printable ASCII runs are written straight into the screen rather than
    // glyph by glyph through libvterm; on by default. Turning it off serves
    // to check that both roads give the same screen.
    void setAsciiFastPathEnabled(bool enabled);

private:
    friend struct TerminalCoreCallbacks;

    TerminalGrid &activeGrid() { return m_altScreen ? m_alt : m_main; }
    const TerminalGrid &activeGrid() const { return m_altScreen ? m_alt : m_main; }
    void damageRows(int first, int last);
    void damageCells(int row, int firstCol, int lastCol) { damageCells(row, row, firstCol, lastCol); }
    void damageCells(int firstRow, int lastRow, int firstCol, int lastCol);
    void damageAll() { m_damage.all = true; }
    void takeScannerPen();
    void updatePen();
    uint64_t nextVersion() { return ++m_versionCounter; }
    void touchRow(int row) { activeGrid().info(row).version = nextVersion(); }
    void flushOutput();
    void emitEvent(const TerminalEvent &event);

    // State-layer callbacks.
    void putGlyph(const uint32_t *chars, int width, int row, int col);
    void moveCursor(int row, int col);
    void scrollRect(int startRow, int endRow, int startCol, int endCol, int downward, int rightward);
    void moveRect(int destRow, int destCol, int srcRow, int srcCol, int rows, int cols);
    void repairWideCharacters(int row);
    void erase(int startRow, int endRow, int startCol, int endCol);
    void resizeScreen(int rows, int cols, int &deltaRow);
    bool needsReflow(int cols) const;
    int reflowMain(int rows, int cols, int &cursorRow, int &cursorCol, bool cursorLive);
    void resetMarginsKeepingCursor();
    void keepCursorOnScreen();
    void shiftCursor(int rows);
    VTerm *measuringTerminal();
    int glyphWidth(const char *utf8, size_t size);
    bool isCombiningMark(const char *utf8, size_t size);
    void writeWithoutAutowrap(const char *utf8, size_t size);
    bool joinMarkAtMargin(const char *utf8, size_t size);
    void repeatLastCharacter(uint32_t count);
    void writeBeforeSequence(const char *data, size_t start, const TerminalSequenceScanner::Effects &effects);
    void pushToScrollback(const TerminalGrid &grid, int row);
    size_t writeAsciiRun(const char *text, size_t length, size_t available);
    size_t writePlainRun(const char *text, size_t length, size_t available);
    void writeCells(int row, int col, const char *text, int count);
    bool learnScrollRegion();
    void writeToVterm(const char *data, size_t size);
    void applySgr();
    static bool isKnownStatusRequest(const QByteArray &held);
    void syncVtermPen();
    void writeSgrForLibvterm();

    std::unique_ptr<VTerm, void (*)(VTerm *)> m_vt;
    VTermState *m_state = nullptr;
    // A one-row terminal that measures glyph widths (see glyphWidth()).
    std::unique_ptr<VTerm, void (*)(VTerm *)> m_probe;
    OutputFunction m_output;
    EventFunction m_events;
    QByteArray m_pendingOutput;
    std::string m_scratch;
    std::vector<TerminalEvent> m_queuedEvents;
    // An OSC or DCS string still open at the end of a feed; longer strings
    // than the limit are dropped.
    static constexpr size_t MaxHeldString = 1 << 20;
    QByteArray m_heldString;
    // The start of an escape sequence still open at the end of a feed.
    static constexpr size_t MaxHeldSequence = 256;
    QByteArray m_heldSequence;
    QByteArray m_joinedFeed;
    bool m_holdingString = false;
    bool m_heldStringOverflow = false;
    bool m_heldStringIsDcs = false;
    // The string being held is an APC, PM or SOS, which goes nowhere.
    bool m_heldStringIgnored = false;
    bool m_inFeed = false;

    int m_cols;
    int m_rows;
    TerminalGrid m_main;
    TerminalGrid m_alt;
    TerminalScrollback m_scrollback{DefaultScrollbackLines};
    // Compact scrollback lines expanded for readers (see scrollbackLine).
    struct ExpandedLine {
        std::vector<TerminalCell> cells;
        uint64_t version = 0;
        int64_t scrollbackIndex = -1;
    };
    mutable std::array<ExpandedLine, 8> m_expanded;
    mutable size_t m_nextExpanded = 0;
    void forgetExpandedLines();
    TerminalAttributeTable m_attrs;
    TerminalClusterTable m_clusters;
    TerminalSequenceScanner m_scanner;

    TerminalAttributes m_pen;
    bool m_penDirty = true;
    bool m_dim = false;
    bool m_conceal = false;
    TerminalColor m_underlineColor;
    int m_underlineStyle = 0;
    uint16_t m_penId = 0;
    TerminalAttributes m_internedPen;
    TerminalColor m_eraseBg;
    uint16_t m_eraseId = 0;
    uint64_t m_versionCounter = 0;

    bool m_asciiFastPath = true;
    // The last character placed as text (with its combining marks), which
    // REP repeats; empty for none. The core repeats it itself.
    std::array<uint32_t, 7> m_lastChars{};
    // SGR sequences applied by the core itself left libvterm's pen behind.
    bool m_vtermPenStale = false;
    bool m_doubleWidthLines = false;
    bool m_altScreen = false;
    // Rows the main screen moved down by resizes while the alternate screen
    // was shown, and that shift for a cursor restored on leaving it.
    int m_mainShiftOnAlt = 0;
    int m_restoreShift = 0;
    bool m_reverseVideo = false;
    TerminalMouseMode m_mouseMode = TerminalMouseMode::Off;
    TerminalCursor m_cursor;
    QString m_title;

    // Soft-wrap detection: the row and column of the last glyph written at
    // (or one short of) the right margin while no cursor movement followed.
    int m_wrapRow = -1;
    int m_wrapCol = 0;
    // The column just past that glyph: the right margin while a wrap is pending.
    int m_wrapEnd = 0;
    // The cell of the last glyph placed, while the cursor is where that
    // glyph left it (cursorCol) and its row unchanged (version): combining
    // marks that come later still belong to it.
    struct MarkTarget {
        int row = -1;
        int col = 0;
        int cursorCol = 0;
        uint64_t version = 0;
    };
    MarkTarget m_markTarget;
    // Width of the last glyph placed, for REP.
    int m_lastWidth = 1;
    // The one-cell shift right of part of a row that libvterm made last,
    // which in insert mode comes right before each glyph (ICH and SR clear
    // it); row -1 for none.
    int m_insertShiftRow = -1;
    int m_insertShiftCol = 0;
    int m_insertShiftEnd = 0;
    // libvterm's scroll region (rows top…bottom-1), asked of it and kept
    // until a sequence or a resize may have changed it.
    bool m_regionKnown = false;
    int m_regionTop = 0;
    int m_regionBottom = 0;

    TerminalDamage m_damage;

    // How the last few reflows moved the main screen's text: every old line
    // (from oldFirst) as an offset into a line as the program wrote it
    // (logical), and each of those lines' new rows (from newFirst).
    struct ReflowMap {
        int64_t oldFirst = 0;
        int64_t newFirst = 0;
        int oldLines = 0;
        int newCols = 0;
        // New rows from this one on were cut off below the screen.
        int screenEnd = 0;
        std::vector<int> oldLogical;
        std::vector<int> oldOffset;
        std::vector<int> logicalFirstRow; // one more than there are logical lines
        std::vector<int> rowStart;        // per new row: its offset in its logical line
        int rowOf(int oldLine, int col) const;
        std::optional<std::pair<int64_t, int>> map(int64_t line, int col, int cols) const;
    };
    std::deque<ReflowMap> m_reflowMaps;
    uint64_t m_reflowCount = 0;
    // Where a reflow put libvterm's cursor, for the resize to tell it.
    std::optional<std::pair<int, int>> m_cursorAfterReflow;
};

} // namespace kestrow
