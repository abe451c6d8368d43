#include "vt/TerminalView.h"

#include "vt/TerminalBoxDrawing.h"
#include "vt/TerminalKeyMap.h"

#include <QAccessible>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextLayout>
#include <QThread>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace kestrow {

namespace {

constexpr int FrameMs = 16;
// Output after a quiet spell up to this size (a typed key's echo, a prompt)
// is painted before feed() returns; more (the start of a flood) is painted
// with the window's next paint, outside the turn's share of output work.
constexpr qsizetype EchoBytes = 512;
constexpr int WheelLines = 3;

QRgb blend(QRgb a, QRgb b)
{
    return qRgb((qRed(a) + qRed(b)) / 2, (qGreen(a) + qGreen(b)) / 2, (qBlue(a) + qBlue(b)) / 2);
}

bool isBlankCell(const TerminalCell &cell)
{
    return cell.code == 0 || cell.code == ' ';
}

// The font an emoji sequence is shaped in after the terminal's own. Qt picks
// a fallback font character by character, and another font that has one of
// the sequence's parts (a plain computer for 💻) would split it apart.
QString emojiFamily()
{
    static const QString family = [] {
        const QStringList installed = QFontDatabase::families();
        for (const char *name : {"Noto Color Emoji", "Twemoji", "JoyPixels", "EmojiOne Color", "Symbola"})
            if (installed.contains(QLatin1String(name)))
                return QString::fromLatin1(name);
        return QString();
    }();
    return family;
}

} // namespace

TerminalView::TerminalView(QWidget *parent)
    : QAbstractScrollArea(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bar's room is always kept: a bar that came and went with the
    // scrollback would change the column count, and every program would get
    // a resize (and wrap lines anew) when output first scrolled.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setUpViewport();

    // Output parsed on a reader thread answers (queries) and reports
    // (title, bell) on the main thread, in order.
    m_core.setOutputFunction([this](QByteArrayView bytes) {
        if (QThread::currentThread() == thread())
            emit dataToSend(bytes.toByteArray());
        else
            QMetaObject::invokeMethod(this, [this, b = bytes.toByteArray()] { emit dataToSend(b); }, Qt::QueuedConnection);
    });
    m_core.setEventFunction([this](const TerminalEvent &event) {
        if (QThread::currentThread() == thread())
            onEvent(event);
        else
            QMetaObject::invokeMethod(this, [this, event] { onEvent(event); }, Qt::QueuedConnection);
    });
    // Called under the lock on the reader's thread while the view is there
    // (the destructor detaches the feed first): one frame request until the
    // frame takes the damage, so a flood wakes the window once a frame, not
    // once a read.
    m_feed = std::make_shared<TerminalFeed>(&m_core, [this](qsizetype bytes) {
        m_bytesParsed.fetch_add(bytes);
        auto idle = FrameRequest::None;
        if (m_frameRequest.compare_exchange_strong(idle, FrameRequest::Posted))
            QMetaObject::invokeMethod(this, [this] { outputParsed(); }, Qt::QueuedConnection);
    });

    m_frameTimer.setSingleShot(true);
    connect(&m_frameTimer, &QTimer::timeout, this, [this] { frame(false); });

    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    setTerminalFont(font);
    m_lastScreenTop = m_core.screenTopIndex();
    // A screen reader hears the first output too.
    m_announcement.position = TerminalTextPosition{m_lastScreenTop, 0};
    installTerminalAccessibility();
}

TerminalView::~TerminalView()
{
    // Readers still holding the feed drop what they read from now on; the
    // intake's thread ends before the core goes.
    m_feed->detach();
    m_intake.reset();
}

void TerminalView::setUpViewport()
{
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setCursor(Qt::IBeamCursor);
}

namespace {

// Why OpenGL cannot draw on this display, or nothing when it can.
std::optional<QString> openGlUnavailable()
{
    QOpenGLContext context;
    if (!context.create())
        return TerminalView::tr("this display offers no OpenGL.");
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface))
        return TerminalView::tr("OpenGL could not be started on this display.");
    context.doneCurrent();
    return std::nullopt;
}

} // namespace

Result<> TerminalView::setGpuRendererEnabled(bool on)
{
    if (on == m_gpuRenderer)
        return {};
    QWidget *surface = nullptr;
    if (on) {
        if (auto reason = openGlUnavailable())
            return fail(*reason);
        auto *gl = new QOpenGLWidget;
        // Only the damaged cells are painted again, over the last frame.
        gl->setUpdateBehavior(QOpenGLWidget::PartialUpdate);
        surface = gl;
    } else {
        surface = new QWidget;
    }
    surface->setObjectName(QStringLiteral("terminal.surface"));
    setViewport(surface);
    setUpViewport();
    m_gpuRenderer = on;
    viewport()->update();
    emit viewportReplaced(viewport());
    return {};
}

void TerminalView::feed(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    {
        const auto guard = lockCore();
        m_core.feed(bytes);
    }
    m_bytesSinceFrame += bytes.size();
    m_outputSinceFrame = true;
    scheduleFrame();
}

std::unique_lock<std::recursive_mutex> TerminalView::lockCore() const
{
    return std::unique_lock(m_feed->mutex());
}

LockedTerminalCore TerminalView::core()
{
    return LockedTerminalCore(lockCore(), &m_core);
}

LockedTerminalCore TerminalView::core() const
{
    return LockedTerminalCore(lockCore(), const_cast<TerminalCore *>(&m_core));
}

int64_t TerminalView::viewportTop() const
{
    const auto guard = lockCore();
    return m_core.firstLineIndex() + displayOffset();
}

TerminalIntake &TerminalView::intake()
{
    if (!m_intake)
        m_intake = std::make_unique<TerminalIntake>(m_feed);
    return *m_intake;
}

std::function<void(QByteArrayView)> TerminalView::outputSink()
{
    return intake().sink();
}

bool TerminalView::takeOutput(QByteArray bytes, std::shared_ptr<const TerminalIntake::Unwrap> unwrap)
{
    return intake().push(std::move(bytes), std::move(unwrap));
}

TerminalIntake::Room TerminalView::outputRoom()
{
    return intake().room();
}

void TerminalView::outputParsed()
{
    m_frameRequest.store(FrameRequest::Taken);
    m_bytesSinceFrame += m_bytesParsed.exchange(0);
    m_outputSinceFrame = true;
    scheduleFrame();
}

void TerminalView::onEvent(const TerminalEvent &event)
{
    if (std::holds_alternative<TerminalBell>(event))
        emit bell();
    else if (auto *title = std::get_if<TerminalTitleChanged>(&event))
        emit titleChanged(title->title);
    else if (auto *clip = std::get_if<TerminalClipboardRequest>(&event))
        emit clipboardRequested(clip->selection, clip->data);
}

void TerminalView::scheduleFrame()
{
    if (m_frameTimer.isActive())
        return;
    // Output after a quiet spell is drawn on the next turn of the event loop,
    // not a frame later; a typed key's echo is painted at once, not a turn or
    // two later, and what else arrives in this turn follows on the next.
    // While output keeps coming, frames stay one frame apart and each paints
    // with the window's other changes.
    const qint64 since = m_lastFrame.isValid() ? m_lastFrame.elapsed() : FrameMs;
    if (since >= FrameMs && m_bytesSinceFrame <= EchoBytes)
        frame(true);
    m_frameTimer.start(int(std::clamp<qint64>(FrameMs - since, 0, FrameMs)));
}

void TerminalView::frame(bool paintNow)
{
    const auto guard = lockCore();
    m_lastFrame.start();
    m_bytesSinceFrame = 0;
    // Output parsed from now on asks for the next frame, unless a request
    // is still on its way (it schedules that frame).
    m_bytesParsed.store(0);
    auto taken = FrameRequest::Taken;
    m_frameRequest.compare_exchange_strong(taken, FrameRequest::None);
    if (std::exchange(m_outputSinceFrame, false))
        emit outputTaken();
    const TerminalDamage damage = m_core.takeDamage();
    const int64_t screenTop = m_core.screenTopIndex();
    bool all = damage.all;
    if (m_core.isAlternateScreen())
        m_anchorTop.reset();
    if (screenTop != m_lastScreenTop)
        all = true;
    m_lastScreenTop = screenTop;
    updateScrollBar();
    if (QAccessible::isActive()) {
        announceTerminalOutput(*this, m_announcement);
    } else {
        // Without a listener only the mark moves, so one that comes later
        // hears what follows, not the backlog.
        m_announcement.position = TerminalTextPosition{screenTop + m_core.cursor().row, m_core.cursor().col};
        m_announcement.alternateScreen = m_core.isAlternateScreen();
        m_announcement.mainScreenPosition.reset();
    }

    if (all) {
        if (paintNow)
            viewport()->repaint();
        else
            viewport()->update();
        return;
    }
    // Screen rows map to visible rows by the distance between the two tops.
    // Only the cells that changed are drawn again (a typed character's echo
    // is a cell or two, not a line), with a pixel to spare for antialiasing.
    const int shift = int(screenTop - viewportTop());
    QRegion region;
    auto addCells = [&](int first, int last, int firstCol, int lastCol) {
        first += shift;
        last += shift;
        if (last < 0 || first >= rows())
            return;
        first = std::max(first, 0);
        last = std::min(last, rows() - 1);
        const bool toEdge = lastCol >= cols() - 1;
        const int left = std::max(0, int(std::floor(firstCol * m_cell.width())) - 1);
        const int right = toEdge ? viewport()->width() : int(std::ceil((lastCol + 1) * m_cell.width())) + 1;
        region += QRect(left, int(std::floor(first * m_cell.height())), right - left,
                        int(std::ceil((last - first + 1) * m_cell.height())) + 1);
    };
    if (damage.firstRow >= 0)
        addCells(damage.firstRow, damage.lastRow, damage.firstCol, damage.lastCol);
    if (damage.cursorMoved || damage.firstRow >= 0) {
        // The cursor's cells, where it was and where it is: two cells for a
        // wide character; the line when text is being composed there.
        const auto cursor = m_core.cursor();
        auto addCursor = [&](int row, int col) {
            if (row < 0 || row >= rows())
                return;
            if (!m_preedit.isEmpty())
                addCells(row, row, 0, cols() - 1);
            else
                addCells(row, row, col - 1, col + 2);
        };
        addCursor(m_lastCursorRow, m_lastCursorCol);
        addCursor(cursor.row, cursor.col);
    }
    if (region.isEmpty())
        return;
    if (paintNow)
        viewport()->repaint(region);
    else
        viewport()->update(region);
}

void TerminalView::setTerminalFont(const QFont &font)
{
    m_font = font;
    m_font.setKerning(false);
    m_boldFont = m_font;
    m_boldFont.setBold(true);
    m_italicFont = m_font;
    m_italicFont.setItalic(true);
    m_boldItalicFont = m_boldFont;
    m_boldItalicFont.setItalic(true);
    for (auto &fits : m_fitsCell)
        fits.clear();
    for (auto &glyphs : m_cellGlyphs)
        glyphs.reset();
    updateGeometryFromFont();
}

void TerminalView::updateGeometryFromFont()
{
    const QFontMetricsF metrics(m_font);
    const qreal width = metrics.horizontalAdvance(QLatin1Char('W'));
    m_cell = QSizeF(width > 0 ? width : 8, std::max<qreal>(1, std::ceil(metrics.height())));
    m_ascent = metrics.ascent();
    verticalScrollBar()->setSingleStep(1);
    resizeCore();
    viewport()->update();
}

bool TerminalView::glyphFitsCell(int style, uint32_t code) const
{
    auto &cache = m_fitsCell[style];
    if (auto it = cache.find(code); it != cache.end())
        return it->second;
    const QFont &font = style == 3 ? m_boldItalicFont : style == 1 ? m_boldFont : style == 2 ? m_italicFont : m_font;
    const QFontMetricsF metrics(font);
    // Code 0 is a cell never written, drawn as a blank.
    const char32_t ch = code == 0 ? U' ' : char32_t(code);
    bool fits = metrics.inFontUcs4(ch);
    if (fits) {
        const QString text = QString::fromUcs4(&ch, 1);
        fits = std::abs(metrics.horizontalAdvance(text) - m_cell.width()) < 0.01;
    }
    cache.emplace(code, fits);
    return fits;
}

const TerminalView::CellGlyphs *TerminalView::cellGlyphs(int style) const
{
    if (m_cellGlyphs[style])
        return m_cellGlyphs[style]->font.isValid() ? &*m_cellGlyphs[style] : nullptr;
    CellGlyphs &cells = m_cellGlyphs[style].emplace();
    const QFont &font = style == 3 ? m_boldItalicFont : style == 1 ? m_boldFont : style == 2 ? m_italicFont : m_font;
    const QRawFont raw = QRawFont::fromFont(font);
    if (!raw.isValid())
        return nullptr;
    // Shaped as text, every printable ASCII character and the pairs and
    // triples coding fonts join into ligatures must come out as the
    // character's own glyph at the next cell; otherwise the font's runs
    // stay text.
    const QString probe = QStringLiteral(
        " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~ "
        "-> => == != === !== <= >= <- <-> :: ::: ... .. // /* */ && || ++ -- ## #{ ${ |> <| >> << <<< >>> ~> ~~ "
        "-< >- </ /> <!-- --> www fi fl ff ffi ffl 0x 1x Fl Fi");
    QTextLayout layout(probe, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    if (!line.isValid())
        return nullptr;
    const QList<quint32> nominal = raw.glyphIndexesForString(probe);
    const QList<QGlyphRun> runs = line.glyphRuns();
    if (runs.size() != 1 || runs[0].rawFont() != raw || runs[0].glyphIndexes() != nominal)
        return nullptr;
    const QList<QPointF> positions = runs[0].positions();
    for (qsizetype i = 0; i < positions.size(); ++i)
        if (std::abs(positions[i].x() - positions[0].x() - i * m_cell.width()) > 0.01)
            return nullptr;
    for (char32_t ch = 0x20; ch < 0x100; ++ch) {
        if (ch >= 0x7f && ch < 0xa0)
            continue;
        if (!raw.supportsCharacter(ch) || !glyphFitsCell(style, ch))
            continue;
        const QList<quint32> glyphs = raw.glyphIndexesForString(QString::fromUcs4(&ch, 1));
        if (glyphs.size() != 1 || glyphs[0] == 0)
            continue;
        if (std::abs(raw.advancesForGlyphIndexes(glyphs).value(0).x() - m_cell.width()) > 0.01)
            continue;
        cells.glyph[ch] = glyphs[0];
    }
    cells.font = raw;
    return &cells;
}

void TerminalView::setColors(const TerminalColors &colors)
{
    if (colors == m_colors)
        return;
    m_colors = colors;
    viewport()->update();
}

bool TerminalView::isReportingMouse() const
{
    const auto guard = lockCore();
    return m_mouseReporting && m_core.mouseMode() != TerminalMouseMode::Off;
}

int TerminalView::displayOffset() const
{
    const auto guard = lockCore();
    if (m_core.isAlternateScreen())
        return 0;
    const int bottom = m_core.scrollbackCount();
    if (!m_anchorTop)
        return bottom;
    return int(std::clamp<int64_t>(*m_anchorTop - m_core.firstLineIndex(), 0, bottom));
}

void TerminalView::setDisplayOffset(int offset)
{
    const auto guard = lockCore();
    const int bottom = m_core.isAlternateScreen() ? 0 : m_core.scrollbackCount();
    offset = std::clamp(offset, 0, bottom);
    if (offset == displayOffset())
        return;
    if (offset == bottom)
        m_anchorTop.reset();
    else
        m_anchorTop = m_core.firstLineIndex() + offset;
    updateScrollBar();
    viewport()->update();
    emit scrolled();
}

void TerminalView::scrollLines(int linesUp)
{
    setDisplayOffset(displayOffset() - linesUp);
}

void TerminalView::scrollToBottom()
{
    const auto guard = lockCore();
    if (m_anchorTop)
        setDisplayOffset(m_core.scrollbackCount());
}

void TerminalView::updateScrollBar()
{
    const auto guard = lockCore();
    m_updatingScrollBar = true;
    QScrollBar *bar = verticalScrollBar();
    const int max = m_core.isAlternateScreen() ? 0 : m_core.scrollbackCount();
    bar->setRange(0, max);
    bar->setPageStep(rows());
    bar->setValue(displayOffset());
    m_updatingScrollBar = false;
}

void TerminalView::scrollContentsBy(int, int)
{
    if (m_updatingScrollBar)
        return;
    setDisplayOffset(verticalScrollBar()->value());
}

void TerminalView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    resizeCore();
}

void TerminalView::resizeCore()
{
    const auto guard = lockCore();
    const int cols = std::max(1, int(viewport()->width() / m_cell.width()));
    const int rows = std::max(1, int(viewport()->height() / m_cell.height()));
    if (cols == m_core.cols() && rows == m_core.rows())
        return;
    const uint64_t reflows = m_core.reflowCount();
    m_core.resize(cols, rows);
    if (m_core.reflowCount() != reflows)
        followReflow(reflows);
    m_lastScreenTop = m_core.screenTopIndex();
    updateScrollBar();
    viewport()->update();
    emit sizeChanged(m_core.cols(), m_core.rows());
}

// The main screen's lines wrapped again at the new width: the selection and
// the mark of what was announced stay on their text.
void TerminalView::followReflow(uint64_t since)
{
    auto follow = [&](std::optional<TerminalTextPosition> &position) {
        if (position)
            position = m_core.mapAcrossReflows(since, position->first, position->second);
    };
    if (m_core.isAlternateScreen()) {
        follow(m_announcement.mainScreenPosition);
        return;
    }
    if (!m_announcement.alternateScreen)
        follow(m_announcement.position);
    if (m_selectionAnchor) {
        const auto anchor = m_core.mapAcrossReflows(since, m_selectionAnchor->first, m_selectionAnchor->second);
        m_selectionAnchor = anchor ? std::optional(*anchor) : std::nullopt;
    }
    if (!m_selection)
        return;
    const auto start = m_core.mapAcrossReflows(since, m_selection->startLine, m_selection->startCol);
    const auto end = m_core.mapAcrossReflows(since, m_selection->endLine, m_selection->endCol);
    setSelection(start && end ? std::optional(TerminalSelectionRange{start->first, start->second, end->first, end->second})
                              : std::nullopt);
}

void TerminalView::setSelection(std::optional<TerminalSelectionRange> selection)
{
    if (selection && (selection->endLine < selection->startLine
                      || (selection->endLine == selection->startLine && selection->endCol < selection->startCol))) {
        std::swap(selection->startLine, selection->endLine);
        std::swap(selection->startCol, selection->endCol);
    }
    if (selection == m_selection)
        return;
    m_selection = selection;
    viewport()->update();
    emit selectionChanged();
}

QString TerminalView::selectedText() const
{
    const auto guard = lockCore();
    if (!m_selection)
        return {};
    return m_core.text(m_selection->startLine, m_selection->startCol, m_selection->endLine, m_selection->endCol);
}

QPoint TerminalView::cellAt(QPointF point) const
{
    const int row = std::clamp(int(std::floor(point.y() / m_cell.height())), 0, rows() - 1);
    const int col = std::clamp(int(std::floor(point.x() / m_cell.width())), 0, cols() - 1);
    return {col, row};
}

void TerminalView::copy()
{
    const QString text = selectedText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void TerminalView::paste(QClipboard::Mode mode)
{
    const auto guard = lockCore();
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (mode == QClipboard::Selection && !clipboard->supportsSelection())
        return;
    const QString text = clipboard->text(mode);
    if (text.isEmpty())
        return;
    scrollToBottom();
    m_core.paste(text);
}

TerminalModifiers TerminalView::modifiersOf(Qt::KeyboardModifiers mods) const
{
    TerminalModifiers m = NoModifier;
    if (mods & Qt::ShiftModifier)
        m |= ShiftModifier;
    if (mods & Qt::AltModifier)
        m |= AltModifier;
    if (mods & Qt::ControlModifier)
        m |= ControlModifier;
    return m;
}

void TerminalView::keyPressEvent(QKeyEvent *event)
{
    const auto guard = lockCore();
    const auto mods = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // Tab and Shift+Tab belong to the program; Ctrl+Tab and Ctrl+Shift+Tab
    // move to the window's other controls, as in the desktop's other widgets
    // that take Tab, so the keyboard is never held in a terminal.
    if ((event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab)
        && (mods == Qt::ControlModifier || mods == (Qt::ControlModifier | Qt::ShiftModifier))) {
        QWidget::focusNextPrevChild(event->key() == Qt::Key_Tab && !(mods & Qt::ShiftModifier));
        return;
    }
    if (mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
        if (event->key() == Qt::Key_C) {
            copy();
            return;
        }
        if (event->key() == Qt::Key_V) {
            paste();
            return;
        }
    }
    if (mods == Qt::ShiftModifier && (event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown)
        && !m_core.isAlternateScreen()) {
        scrollLines(event->key() == Qt::Key_PageUp ? rows() - 1 : -(rows() - 1));
        return;
    }
    const auto press = terminalKeyPress(*event);
    if (!press) {
        event->ignore();
        return;
    }
    scrollToBottom();
    // Typing ends the highlight, as it changes what the highlight covers.
    setSelection(std::nullopt);
    // What the program answers (Ctrl+C's prompt) is what the user now waits for.
    m_feed->userInput();
    if (press->key)
        m_core.sendKey(*press->key, press->modifiers);
    else if (press->character)
        m_core.sendCharacter(press->character, press->modifiers);
    else
        m_core.sendText(event->text());
    event->accept();
}

bool TerminalView::event(QEvent *event)
{
    // Keys the terminal owns reach the program even where the window binds
    // them (Ctrl+W, Ctrl+R…); the window's own combinations stay shortcuts,
    // and so does every key its menu bar shows (Ctrl+Q, Ctrl+,, mnemonics).
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (terminalOwnsKey(key->key(), key->modifiers()) && !menuBarTakesKey(window(), key->key(), key->modifiers())) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

bool TerminalView::focusNextPrevChild(bool)
{
    return false; // Tab belongs to the terminal
}

bool TerminalView::reportMouse(QMouseEvent *event, bool pressed, bool release)
{
    const auto guard = lockCore();
    if (!isReportingMouse() || (event->modifiers() & Qt::ShiftModifier))
        return false;
    const QPoint cell = cellAt(event->position());
    const int screenRow = cell.y() - int(m_core.screenTopIndex() - viewportTop());
    if (screenRow < 0)
        return true; // over scrollback: nothing the program can place
    const TerminalModifiers mods = modifiersOf(event->modifiers());
    if (!pressed && !release) {
        m_core.sendMouseMove(screenRow, cell.x(), mods);
        return true;
    }
    int button = 0;
    switch (event->button()) {
    case Qt::LeftButton: button = 1; break;
    case Qt::MiddleButton: button = 2; break;
    case Qt::RightButton: button = 3; break;
    default: return true;
    }
    m_core.sendMouseButton(button, pressed, screenRow, cell.x(), mods);
    return true;
}

void TerminalView::mousePressEvent(QMouseEvent *event)
{
    const auto guard = lockCore();
    if (reportMouse(event, true, false))
        return;
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint cell = cellAt(event->position());
    const int col = std::clamp(int(std::lround(event->position().x() / m_cell.width())), 0, cols());
    m_selectionAnchor = std::make_pair(viewportTop() + cell.y(), col);
    setSelection(std::nullopt);
}

void TerminalView::mouseMoveEvent(QMouseEvent *event)
{
    const auto guard = lockCore();
    if (isReportingMouse() && !(event->modifiers() & Qt::ShiftModifier)) {
        const auto mode = m_core.mouseMode();
        if (mode == TerminalMouseMode::Move || (mode == TerminalMouseMode::Drag && event->buttons() != Qt::NoButton))
            reportMouse(event, false, false);
        return;
    }
    if (!m_selectionAnchor || !(event->buttons() & Qt::LeftButton))
        return;
    const QPoint cell = cellAt(event->position());
    const int col = std::clamp(int(std::lround(event->position().x() / m_cell.width())), 0, cols());
    const int64_t line = viewportTop() + cell.y();
    TerminalSelectionRange range{m_selectionAnchor->first, m_selectionAnchor->second, line, col};
    setSelection(range.startLine == range.endLine && range.startCol == range.endCol ? std::nullopt
                                                                                     : std::optional(range));
}

void TerminalView::mouseReleaseEvent(QMouseEvent *event)
{
    const auto guard = lockCore();
    if (reportMouse(event, false, true))
        return;
    m_selectionAnchor.reset();
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent *event)
{
    const auto guard = lockCore();
    if (reportMouse(event, true, false))
        return;
    // Select the run of non-blank characters under the pointer.
    const QPoint cell = cellAt(event->position());
    const int64_t line = viewportTop() + cell.y();
    const auto text = m_core.lineText(line);
    if (!text)
        return;
    int k = -1;
    for (int i = 0; i < text->characterCount(); ++i)
        if (text->columns[i] <= cell.x() && cell.x() < text->columns[i + 1])
            k = i;
    auto blankAt = [&](int i) { return text->text.at(text->charStarts[i]).isSpace(); };
    if (k < 0 || blankAt(k))
        return;
    int first = k, last = k;
    while (first > 0 && !blankAt(first - 1))
        --first;
    while (last + 1 < text->characterCount() && !blankAt(last + 1))
        ++last;
    setSelection(TerminalSelectionRange{line, text->columns[first], line, text->columns[last + 1]});
}

void TerminalView::wheelEvent(QWheelEvent *event)
{
    const auto guard = lockCore();
    m_wheelRemainder += event->angleDelta().y();
    const int notches = m_wheelRemainder / 120;
    m_wheelRemainder -= notches * 120;
    event->accept();
    if (notches == 0)
        return;
    if (isReportingMouse()) {
        const QPoint cell = cellAt(event->position());
        const int screenRow = std::max(0, cell.y() - int(m_core.screenTopIndex() - viewportTop()));
        for (int i = 0; i < std::abs(notches); ++i)
            m_core.sendMouseButton(notches > 0 ? 4 : 5, true, screenRow, cell.x(), modifiersOf(event->modifiers()));
        return;
    }
    if (m_core.isAlternateScreen()) {
        // A full-screen program without mouse reporting gets arrow keys.
        for (int i = 0; i < std::abs(notches) * WheelLines; ++i)
            m_core.sendKey(notches > 0 ? TerminalKey::Up : TerminalKey::Down);
        return;
    }
    scrollLines(notches * WheelLines);
}

void TerminalView::focusInEvent(QFocusEvent *event)
{
    const auto guard = lockCore();
    QAbstractScrollArea::focusInEvent(event);
    m_core.focusChanged(true);
    viewport()->update(cursorRect().toAlignedRect().adjusted(-2, -2, 2, 2));
}

void TerminalView::focusOutEvent(QFocusEvent *event)
{
    const auto guard = lockCore();
    QAbstractScrollArea::focusOutEvent(event);
    m_core.focusChanged(false);
    viewport()->update(cursorRect().toAlignedRect().adjusted(-2, -2, 2, 2));
}

void TerminalView::inputMethodEvent(QInputMethodEvent *event)
{
    const auto guard = lockCore();
    if (!event->commitString().isEmpty()) {
        scrollToBottom();
        m_core.sendText(event->commitString());
    }
    m_preedit = event->preeditString();
    viewport()->update();
    event->accept();
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImCursorRectangle:
        return cursorRect().toAlignedRect();
    case Qt::ImFont:
        return m_font;
    case Qt::ImEnabled:
        return true;
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}

QRectF TerminalView::cursorRect() const
{
    const auto guard = lockCore();
    const auto cursor = m_core.cursor();
    const int row = cursor.row + int(m_core.screenTopIndex() - viewportTop());
    return QRectF(cursor.col * m_cell.width(), row * m_cell.height(), m_cell.width(), m_cell.height());
}

void TerminalView::paintEvent(QPaintEvent *event)
{
    const auto guard = lockCore();
    QPainter painter(viewport());
    const QRect rect = event->rect();
    const QRgb background = m_core.reverseVideo() ? m_colors.foreground : m_colors.background;
    painter.fillRect(rect, QColor::fromRgb(background));
    const int first = std::max(0, int(std::floor(rect.top() / m_cell.height())));
    const int last = std::min(rows() - 1, int(std::floor(rect.bottom() / m_cell.height())));
    // Text runs wholly outside the columns to paint (and a cell beside them,
    // for overhangs) are left out: the clip would drop their pixels anyway.
    const int firstCol = std::max(0, int(std::floor(rect.left() / m_cell.width())) - 1);
    const int lastCol = int(std::floor(rect.right() / m_cell.width())) + 1;
    const int64_t top = viewportTop();
    for (int row = first; row <= last; ++row)
        drawRow(painter, row, top + row, firstCol, lastCol);
    drawCursor(painter);
    m_lastCursorRow = m_core.cursor().row;
    m_lastCursorCol = m_core.cursor().col;
    emit framePainted();
}

void TerminalView::drawRow(QPainter &painter, int visibleRow, int64_t lineIndex, int firstCol, int lastCol)
{
    const auto line = m_core.line(lineIndex);
    if (!line)
        return;
    const int count = std::min(line->count, cols());
    const qreal y = visibleRow * m_cell.height();
    const qreal w = m_cell.width();
    const qreal h = m_cell.height();

    int selFrom = 0, selTo = 0;
    if (m_selection && lineIndex >= m_selection->startLine && lineIndex <= m_selection->endLine) {
        selFrom = lineIndex == m_selection->startLine ? m_selection->startCol : 0;
        selTo = lineIndex == m_selection->endLine ? m_selection->endCol : cols();
    }
    auto selected = [&](int col) { return col >= selFrom && col < selTo; };

    struct Colours {
        QRgb fg, bg;
    };
    auto coloursOf = [&](const TerminalAttributes &a, bool isSelected) {
        QRgb fg = m_colors.resolve(a.fg, true);
        QRgb bg = m_colors.resolve(a.bg, false);
        if (a.has(TerminalAttributes::Reverse) != m_core.reverseVideo())
            std::swap(fg, bg);
        if (a.has(TerminalAttributes::Dim))
            fg = blend(fg, bg);
        if (isSelected)
            bg = m_colors.selection;
        return Colours{fg, bg};
    };
    const QRgb defaultBg = m_core.reverseVideo() ? m_colors.foreground : m_colors.background;

    // Backgrounds, one rectangle per run of one colour.
    for (int c = 0; c < cols();) {
        const bool inCells = c < count;
        const uint16_t attr = inCells ? line->cells[c].attr : 0;
        const bool sel = selected(c);
        int end = c + 1;
        while (end < cols() && (end < count ? line->cells[end].attr : 0) == attr && selected(end) == sel)
            ++end;
        const QRgb bg = coloursOf(m_core.attributes(attr), sel).bg;
        if (bg != defaultBg)
            painter.fillRect(QRectF(c * w, y, (end - c) * w, h), QColor::fromRgb(bg));
        c = end;
    }

    // An emoji sequence the engine keeps in several cells (a ZWJ sequence
    // such as 👩‍💻, whose parts it places one after another, or a flag's two
    // regional indicators) is shaped as one string, so that where the font
    // has one glyph for it, that glyph is drawn across those cells.
    // Returns the end of the sequence starting at column k.
    auto isRegional = [](const TerminalCell &cell) {
        return !cell.isCluster() && cell.code >= 0x1F1E6 && cell.code <= 0x1F1FF;
    };
    QString joined;
    auto joinedEnd = [&](int k) {
        const TerminalCell &first = line->cells[k];
        int next = k + std::max<int>(1, first.width);
        if (!first.isCluster() && !isRegional(first))
            return next;
        joined.clear();
        m_core.appendCellText(joined, first);
        if (isRegional(first)) {
            if (next < count && isRegional(line->cells[next])) {
                m_core.appendCellText(joined, line->cells[next]);
                next += std::max<int>(1, line->cells[next].width);
            }
            return next;
        }
        while (joined.endsWith(QChar(0x200D)) && next < count && line->cells[next].width != 0) {
            m_core.appendCellText(joined, line->cells[next]);
            next += line->cells[next].width;
        }
        return next;
    };

    // Text, one string per run of one rendition and of glyphs one cell wide.
    QString run;
    std::vector<quint32> glyphs;
    std::vector<QPointF> glyphPositions;
    for (int c = 0; c < count;) {
        const TerminalCell &cell = line->cells[c];
        if (cell.width == 0 || (isBlankCell(cell) && m_core.attributes(cell.attr).underline() == 0
                                && !m_core.attributes(cell.attr).has(TerminalAttributes::Strike))) {
            ++c;
            continue;
        }
        const TerminalAttributes &a = m_core.attributes(cell.attr);
        const bool sel = selected(c);
        int end = c;
        if (cell.width == 2) {
            end = joinedEnd(c);
        } else {
            while (end < count && line->cells[end].attr == cell.attr && line->cells[end].width == 1
                   && selected(end) == sel)
                ++end;
        }
        if (end <= firstCol || c > lastCol) {
            c = end;
            continue;
        }
        const Colours colours = coloursOf(a, sel);
        const QColor fg = QColor::fromRgb(colours.fg);
        if (!a.has(TerminalAttributes::Conceal)) {
            const bool bold = a.has(TerminalAttributes::Bold);
            const bool italic = a.has(TerminalAttributes::Italic);
            const int style = (bold ? 1 : 0) | (italic ? 2 : 0);
            painter.setFont(bold && italic ? m_boldItalicFont : bold ? m_boldFont : italic ? m_italicFont : m_font);
            painter.setPen(fg);
            // A glyph from a fallback font, or a character with combining
            // marks, advances by its own width, not a cell's: it is drawn at
            // its own cell so the rest of the run stays on the grid.
            int batchStart = c;
            run.clear();
            const CellGlyphs *cellGlyphs = this->cellGlyphs(style);
            glyphs.clear();
            glyphPositions.clear();
            auto flush = [&](int next) {
                if (!glyphs.empty()) {
                    QGlyphRun glyphRun;
                    glyphRun.setRawFont(cellGlyphs->font);
                    glyphRun.setRawData(glyphs.data(), glyphPositions.data(), int(glyphs.size()));
                    painter.drawGlyphRun(QPointF(0, 0), glyphRun);
                    glyphs.clear();
                    glyphPositions.clear();
                }
                if (!run.isEmpty())
                    painter.drawText(QPointF(batchStart * w, y + m_ascent), run);
                run.clear();
                batchStart = next;
            };
            for (int k = c; k < end; ++k) {
                const TerminalCell &cc = line->cells[k];
                if (cc.width == 0)
                    continue;
                if (cellGlyphs && cc.code < 0x100 && cc.width == 1) {
                    // Not a cluster: those have the top bit set.
                    if (const quint32 glyph = cellGlyphs->glyph[cc.code]) {
                        if (!run.isEmpty())
                            flush(k);
                        glyphs.push_back(glyph);
                        glyphPositions.emplace_back(k * w, y + m_ascent);
                        continue;
                    }
                }
                if (!cc.isCluster() && isTerminalDrawnGlyph(cc.code)) {
                    flush(k);
                    drawTerminalGlyph(painter, cc.code, QRectF(k * w, y, cc.width * w, h), fg);
                    flush(k + cc.width);
                    continue;
                }
                if (const int next = std::min(joinedEnd(k), end); next > k + cc.width) {
                    // Centred in its cells: an emoji font's glyph is rarely
                    // as wide as the cells the sequence takes.
                    flush(k);
                    const QFont textFont = painter.font();
                    if (const QString emoji = emojiFamily(); !emoji.isEmpty()) {
                        QFont font = textFont;
                        font.setFamilies({textFont.family(), emoji});
                        painter.setFont(font);
                    }
                    const qreal advance = painter.fontMetrics().horizontalAdvance(joined);
                    painter.drawText(QPointF(k * w + std::max<qreal>(0, ((next - k) * w - advance) / 2), y + m_ascent),
                                     joined);
                    painter.setFont(textFont);
                    flush(next);
                    k = next - 1;
                    continue;
                }
                if (cc.width == 1 && !cc.isCluster() && glyphFitsCell(style, cc.code)) {
                    if (!glyphs.empty())
                        flush(k);
                    m_core.appendCellText(run, cc);
                    continue;
                }
                flush(k);
                m_core.appendCellText(run, cc);
                flush(k + cc.width);
            }
            flush(end);
        }
        const qreal x0 = c * w, x1 = end * w;
        if (const int underline = a.underline()) {
            // An underline colour of its own (SGR 58) marks diagnostics in
            // editors; without one the underline takes the text's colour.
            const QColor colour = a.underlineColor.isDefault() ? fg : QColor::fromRgb(m_colors.resolve(a.underlineColor, true));
            painter.setPen(QPen(colour, 1));
            const qreal uy = y + m_ascent + 1.5;
            if (underline == TerminalAttributes::DottedUnderline || underline == TerminalAttributes::DashedUnderline) {
                // On whole pixels counted from the view's edge, so the pattern
                // runs on unbroken from one run of text to the next.
                const int row = int(std::floor(uy));
                const int left = int(std::lround(x0)), right = int(std::lround(x1));
                if (underline == TerminalAttributes::DottedUnderline) {
                    for (int x = left + (left & 1); x < right; x += 2)
                        painter.fillRect(QRect(x, row, 1, 1), colour);
                } else {
                    // A dash of half a cell in the middle of each cell.
                    for (int k = c; k < end; ++k) {
                        const int from = int(std::lround(k * w + w / 4)), to = int(std::lround(k * w + 3 * w / 4));
                        painter.fillRect(QRect(from, row, std::max(1, to - from), 1), colour);
                    }
                }
            } else if (underline == TerminalAttributes::CurlyUnderline) {
                // A wave of whole pixels (period 4, counted from the view's
                // edge like the dotted line): a smoothed path came out thinner
                // or thicker depending on the renderer's antialiasing.
                const int row = int(std::floor(uy));
                const int left = int(std::lround(x0)), right = int(std::lround(x1));
                for (int x = left; x < right; ++x) {
                    const int phase = x & 3;
                    painter.fillRect(QRect(x, row + (phase == 1 ? -1 : phase == 3 ? 1 : 0), 1, 1), colour);
                }
            } else {
                painter.drawLine(QPointF(x0, uy), QPointF(x1, uy));
                if (underline == TerminalAttributes::DoubleUnderline)
                    painter.drawLine(QPointF(x0, uy + 2), QPointF(x1, uy + 2));
            }
        }
        if (a.has(TerminalAttributes::Strike)) {
            painter.setPen(QPen(fg, 1));
            const qreal sy = y + h / 2;
            painter.drawLine(QPointF(x0, sy), QPointF(x1, sy));
        }
        c = end;
    }
}

void TerminalView::drawCursor(QPainter &painter)
{
    const auto cursor = m_core.cursor();
    const QRectF r = cursorRect();
    if (r.bottom() <= 0 || r.top() >= viewport()->height())
        return;
    if (!m_preedit.isEmpty()) {
        painter.setFont(m_font);
        const qreal width = std::max(r.width(), QFontMetricsF(m_font).horizontalAdvance(m_preedit));
        const QRectF area(r.topLeft(), QSizeF(width, r.height()));
        painter.fillRect(area, QColor::fromRgb(m_colors.background));
        painter.setPen(QColor::fromRgb(m_colors.foreground));
        painter.drawText(QPointF(r.left(), r.top() + m_ascent), m_preedit);
        painter.drawLine(QPointF(area.left(), area.bottom() - 1), QPointF(area.right(), area.bottom() - 1));
        return;
    }
    if (!cursor.visible)
        return;
    const QColor colour = QColor::fromRgb(m_colors.cursor);
    if (!hasFocus()) {
        painter.setPen(QPen(colour, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(r.adjusted(0.5, 0.5, -0.5, -0.5));
        return;
    }
    switch (cursor.shape) {
    case TerminalCursorShape::Underline:
        painter.fillRect(QRectF(r.left(), r.bottom() - 2, r.width(), 2), colour);
        return;
    case TerminalCursorShape::Bar:
        painter.fillRect(QRectF(r.left(), r.top(), 2, r.height()), colour);
        return;
    case TerminalCursorShape::Block:
        break;
    }
    const TerminalCell cell = m_core.cell(cursor.row, cursor.col);
    QRectF block = r;
    if (cell.width == 2)
        block.setWidth(2 * r.width());
    painter.fillRect(block, colour);
    if (!cell.isCluster() && isTerminalDrawnGlyph(cell.code)) {
        drawTerminalGlyph(painter, cell.code, block, QColor::fromRgb(m_colors.background));
    } else if (!isBlankCell(cell) && cell.width != 0) {
        QString text;
        m_core.appendCellText(text, cell);
        painter.setFont(m_font);
        painter.setPen(QColor::fromRgb(m_colors.background));
        painter.drawText(QPointF(r.left(), r.top() + m_ascent), text);
    }
}

} // namespace kestrow
