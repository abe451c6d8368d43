#include "vt/TerminalCore.h"

#include <vterm.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace kestrow {

namespace {

TerminalColor toColor(const VTermColor &c)
{
    if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c))
        return TerminalColor::defaultColor();
    if (VTERM_COLOR_IS_INDEXED(&c))
        return TerminalColor::indexed(c.indexed.idx);
    return TerminalColor::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

VTermModifier toVTermModifier(TerminalModifiers mods)
{
    int m = VTERM_MOD_NONE;
    if (mods & ShiftModifier)
        m |= VTERM_MOD_SHIFT;
    if (mods & AltModifier)
        m |= VTERM_MOD_ALT;
    if (mods & ControlModifier)
        m |= VTERM_MOD_CTRL;
    return VTermModifier(m);
}

VTermKey toVTermKey(TerminalKey key)
{
    switch (key) {
    case TerminalKey::Enter: return VTERM_KEY_ENTER;
    case TerminalKey::Tab: return VTERM_KEY_TAB;
    case TerminalKey::Backspace: return VTERM_KEY_BACKSPACE;
    case TerminalKey::Escape: return VTERM_KEY_ESCAPE;
    case TerminalKey::Up: return VTERM_KEY_UP;
    case TerminalKey::Down: return VTERM_KEY_DOWN;
    case TerminalKey::Left: return VTERM_KEY_LEFT;
    case TerminalKey::Right: return VTERM_KEY_RIGHT;
    case TerminalKey::Insert: return VTERM_KEY_INS;
    case TerminalKey::Delete: return VTERM_KEY_DEL;
    case TerminalKey::Home: return VTERM_KEY_HOME;
    case TerminalKey::End: return VTERM_KEY_END;
    case TerminalKey::PageUp: return VTERM_KEY_PAGEUP;
    case TerminalKey::PageDown: return VTERM_KEY_PAGEDOWN;
    case TerminalKey::KeypadEnter: return VTERM_KEY_KP_ENTER;
    default:
        return VTermKey(VTERM_KEY_FUNCTION(int(key) - int(TerminalKey::F1) + 1));
    }
}

// The length of an incomplete UTF-8 character at the end of `data` (libvterm
// also decodes the old five- and six-byte forms), or 0.
size_t incompleteUtf8Tail(const char *data, size_t size)
{
    for (size_t n = 1; n <= 5 && n <= size; ++n) {
        const auto b = static_cast<unsigned char>(data[size - n]);
        if (b >= 0x80 && b < 0xc0)
            continue;
        if (b < 0xc0 || b >= 0xfe)
            return 0;
        const size_t length = b >= 0xfc ? 6 : b >= 0xf8 ? 5 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
        return n < length ? n : 0;
    }
    return 0;
}

} // namespace

// libvterm's state layer calls these; each forwards to the core.
struct TerminalCoreCallbacks {
    static TerminalCore *core(void *user) { return static_cast<TerminalCore *>(user); }

    static int putglyph(VTermGlyphInfo *info, VTermPos pos, void *user)
    {
        auto &last = core(user)->m_lastChars;
        size_t n = 0;
        while (n + 1 < last.size() && info->chars[n])
            last[n] = info->chars[n], ++n;
        last[n] = 0;
        auto *c = core(user);
        c->m_lastWidth = info->width;
        // In insert mode libvterm shifts the line right by one cell before
        // every glyph; a wide one needs a second.
        if (info->width == 2 && c->m_insertShiftRow == pos.row && c->m_insertShiftCol == pos.col)
            c->scrollRect(pos.row, pos.row + 1, pos.col, c->m_insertShiftEnd, 0, -1);
        c->m_insertShiftRow = -1;
        core(user)->putGlyph(info->chars, info->width, pos.row, pos.col);
        return 1;
    }
    static int movecursor(VTermPos pos, VTermPos, int visible, void *user)
    {
        auto *c = core(user);
        c->m_insertShiftRow = -1;
        c->moveCursor(pos.row, pos.col);
        c->m_cursor.visible = visible;
        return 1;
    }
    static int scrollrect(VTermRect rect, int downward, int rightward, void *user)
    {
        auto *c = core(user);
        c->scrollRect(rect.start_row, rect.end_row, rect.start_col, rect.end_col, downward, rightward);
        c->m_insertShiftRow = -1;
        if (rect.end_row - rect.start_row == 1 && downward == 0 && rightward == -1) {
            c->m_insertShiftRow = rect.start_row;
            c->m_insertShiftCol = rect.start_col;
            c->m_insertShiftEnd = rect.end_col;
        }
        return 1;
    }
    static int moverect(VTermRect dest, VTermRect src, void *user)
    {
        core(user)->moveRect(dest.start_row, dest.start_col, src.start_row, src.start_col,
                             dest.end_row - dest.start_row, dest.end_col - dest.start_col);
        return 1;
    }
    static int erase(VTermRect rect, int, void *user)
    {
        core(user)->erase(rect.start_row, rect.end_row, rect.start_col, rect.end_col);
        return 1;
    }
    static int initpen(void *user)
    {
        auto *c = core(user);
        c->m_pen = TerminalAttributes{};
        c->m_penDirty = true;
        return 1;
    }
    static int setpenattr(VTermAttr attr, VTermValue *val, void *user)
    {
        auto *c = core(user);
        TerminalAttributes &pen = c->m_pen;
        switch (attr) {
        case VTERM_ATTR_BOLD: pen.setFlag(TerminalAttributes::Bold, val->boolean); break;
        case VTERM_ATTR_UNDERLINE: pen.setUnderline(val->number); break;
        case VTERM_ATTR_ITALIC: pen.setFlag(TerminalAttributes::Italic, val->boolean); break;
        case VTERM_ATTR_BLINK: pen.setFlag(TerminalAttributes::Blink, val->boolean); break;
        case VTERM_ATTR_REVERSE: pen.setFlag(TerminalAttributes::Reverse, val->boolean); break;
        case VTERM_ATTR_STRIKE: pen.setFlag(TerminalAttributes::Strike, val->boolean); break;
        case VTERM_ATTR_FOREGROUND: pen.fg = toColor(val->color); break;
        case VTERM_ATTR_BACKGROUND: pen.bg = toColor(val->color); break;
        default: return 1;
        }
        c->m_penDirty = true;
        return 1;
    }
    static int settermprop(VTermProp prop, VTermValue *val, void *user)
    {
        auto *c = core(user);
        switch (prop) {
        case VTERM_PROP_CURSORVISIBLE:
            c->m_cursor.visible = val->boolean;
            c->m_damage.cursorMoved = true;
            break;
        case VTERM_PROP_CURSORBLINK:
            c->m_cursor.blink = val->boolean;
            break;
        case VTERM_PROP_CURSORSHAPE:
            c->m_cursor.shape = val->number == VTERM_PROP_CURSORSHAPE_UNDERLINE ? TerminalCursorShape::Underline
                : val->number == VTERM_PROP_CURSORSHAPE_BAR_LEFT                 ? TerminalCursorShape::Bar
                                                                                 : TerminalCursorShape::Block;
            c->m_damage.cursorMoved = true;
            break;
        case VTERM_PROP_ALTSCREEN:
            if (bool(val->boolean) != c->m_altScreen) {
                c->m_altScreen = val->boolean;
                // Resizes on the alternate screen shift the main screen's
                // rows; a cursor restored on leaving it is shifted the same.
                c->m_restoreShift = c->m_altScreen ? 0 : c->m_mainShiftOnAlt;
                c->m_mainShiftOnAlt = 0;
                c->m_wrapRow = -1;
                c->m_markTarget.row = -1;
                c->damageAll();
            }
            break;
        case VTERM_PROP_TITLE:
            c->m_title = QString::fromUtf8(val->string);
            c->emitEvent(TerminalTitleChanged{c->m_title});
            break;
        case VTERM_PROP_ICONNAME:
            c->emitEvent(TerminalIconNameChanged{QString::fromUtf8(val->string)});
            break;
        case VTERM_PROP_REVERSE:
            c->m_reverseVideo = val->boolean;
            c->damageAll();
            break;
        case VTERM_PROP_MOUSE:
            c->m_mouseMode = val->number == VTERM_PROP_MOUSE_CLICK ? TerminalMouseMode::Click
                : val->number == VTERM_PROP_MOUSE_DRAG             ? TerminalMouseMode::Drag
                : val->number == VTERM_PROP_MOUSE_MOVE             ? TerminalMouseMode::Move
                                                                   : TerminalMouseMode::Off;
            break;
        default:
            break;
        }
        return 1;
    }
    static int bell(void *user)
    {
        core(user)->emitEvent(TerminalBell{});
        return 1;
    }
    static int resize(int rows, int cols, VTermPos *delta, void *user)
    {
        int deltaRow = 0;
        core(user)->resizeScreen(rows, cols, deltaRow);
        delta->row = deltaRow;
        return 1;
    }
    static int setlineinfo(int, const VTermLineInfo *newInfo, const VTermLineInfo *, void *user)
    {
        // Double-width and double-height lines are not drawn as such; text on
        // them wraps at half the width, which the ASCII fast path doesn't
        // model, so it stays off from then on.
        if (newInfo->doublewidth || newInfo->doubleheight) {
            auto *c = core(user);
            c->m_doubleWidthLines = true;
            c->m_scanner.setAsciiRunsEnabled(false);
        }
        return 1;
    }
    static int osc(const char *command, size_t len, void *user)
    {
        // OSC 52 ; selection ; base64 — a request to set a clipboard.
        QByteArrayView s(command, qsizetype(len));
        if (!s.startsWith("52;"))
            return 0;
        s = s.sliced(3);
        const auto semi = s.indexOf(';');
        if (semi < 0)
            return 1;
        const QByteArrayView data = s.sliced(semi + 1);
        if (data == "?")
            return 1; // reading the clipboard is never offered to the program
        auto decoded = QByteArray::fromBase64Encoding(data.toByteArray());
        if (!decoded)
            return 1;
        core(user)->emitEvent(TerminalClipboardRequest{QString::fromLatin1(s.first(semi)), *decoded});
        return 1;
    }
    static void output(const char *s, size_t len, void *user) { core(user)->m_pendingOutput.append(s, qsizetype(len)); }
};

namespace {

const VTermStateCallbacks stateCallbacks = {
    TerminalCoreCallbacks::putglyph,
    TerminalCoreCallbacks::movecursor,
    TerminalCoreCallbacks::scrollrect,
    TerminalCoreCallbacks::moverect,
    TerminalCoreCallbacks::erase,
    TerminalCoreCallbacks::initpen,
    TerminalCoreCallbacks::setpenattr,
    TerminalCoreCallbacks::settermprop,
    TerminalCoreCallbacks::bell,
    TerminalCoreCallbacks::resize,
    TerminalCoreCallbacks::setlineinfo,
};

const VTermParserCallbacks fallbackCallbacks = {
    nullptr, // text
    nullptr, // control
    nullptr, // escape
    nullptr, // csi
    TerminalCoreCallbacks::osc,
    nullptr, // dcs
    nullptr, // resize
};

int moveRectThunk(VTermRect dest, VTermRect src, void *user)
{
    return TerminalCoreCallbacks::moverect(dest, src, user);
}

int eraseRectThunk(VTermRect rect, int selective, void *user)
{
    return TerminalCoreCallbacks::erase(rect, selective, user);
}

} // namespace

TerminalCore::TerminalCore(int cols, int rows, OutputFunction output)
    : m_vt(nullptr, vterm_free)
    , m_probe(nullptr, vterm_free)
    , m_output(std::move(output))
    , m_cols(std::clamp(cols, 1, MaxCols))
    , m_rows(std::clamp(rows, 1, MaxRows))
    , m_main(m_rows, m_cols)
    , m_alt(m_rows, m_cols)
{
    m_vt.reset(vterm_new(m_rows, m_cols));
    vterm_set_utf8(m_vt.get(), 1);
    vterm_output_set_callback(m_vt.get(), TerminalCoreCallbacks::output, this);
    m_state = vterm_obtain_state(m_vt.get());
    vterm_state_set_callbacks(m_state, &stateCallbacks, this);
    vterm_state_set_unrecognised_fallbacks(m_state, &fallbackCallbacks, this);
    vterm_state_reset(m_state, 1);
    for (int r = 0; r < m_rows; ++r) {
        m_main.info(r).version = nextVersion();
        m_alt.info(r).version = nextVersion();
    }
    m_pendingOutput.clear();
}

TerminalCore::~TerminalCore() = default;

void TerminalCore::emitEvent(const TerminalEvent &event)
{
    // Delivered after the feed, so a handler may feed again.
    m_queuedEvents.push_back(event);
}

void TerminalCore::flushOutput()
{
    if (!m_pendingOutput.isEmpty()) {
        QByteArray out;
        out.swap(m_pendingOutput);
        if (m_output)
            m_output(out);
    }
    if (!m_queuedEvents.empty()) {
        std::vector<TerminalEvent> events;
        events.swap(m_queuedEvents);
        if (m_events)
            for (const auto &e : events)
                m_events(e);
    }
}

void TerminalCore::feed(QByteArrayView bytes)
{
    forgetExpandedLines();
    // An escape sequence left open by the last feed is fed again, whole, with
    // this one: libvterm parses a sequence split across writes differently
    // in places (ESC ( then "[…" becomes a CSI, whose parameters can then
    // overrun its buffer).
    if (!m_heldSequence.isEmpty()) {
        m_joinedFeed = m_heldSequence;
        m_joinedFeed.append(bytes);
        m_heldSequence.clear();
        bytes = m_joinedFeed;
    }
    const char *data = bytes.data();
    // A UTF-8 character cut off at the end waits for its rest like an open
    // sequence: libvterm would decode each piece as a replacement character.
    const size_t tail = incompleteUtf8Tail(data, size_t(bytes.size()));
    const QByteArray heldTail(data + bytes.size() - tail, qsizetype(tail));
    const auto size = size_t(bytes.size()) - tail;
    size_t start = 0;
    m_scanner.beginChunk();
    while (start < size) {
        TerminalSequenceScanner::Effects effects;
        const size_t next = m_scanner.scan(data, size, start, effects);
        if (m_holdingString && m_heldStringIgnored) {
            start = next;
            if (effects.stringEnded) {
                // An ESC that ended it starts a new escape for libvterm too.
                if (effects.stringEnded == 2)
                    writeToVterm("\x1b", 1);
                m_holdingString = m_heldStringIgnored = false;
            }
            continue;
        }
        if (m_holdingString) {
            // libvterm 0.1.4 hands on only the last fragment of a string that
            // arrives in pieces, so a string goes to it in one write.
            if (!m_heldStringOverflow) {
                if (size_t(m_heldString.size()) + (next - start) > MaxHeldString) {
                    m_heldStringOverflow = true;
                    m_heldString.clear();
                } else {
                    m_heldString.append(data + start, qsizetype(next - start));
                }
            }
            start = next;
            if (effects.stringEnded) {
                // libvterm gets the string in a clean form: its text, then ST,
                // or BEL, CAN or SUB as they came. An ESC followed by anything
                // but a backslash drops the string (CAN) and starts a new
                // escape; what libvterm 0.1.4 does with the bytes between such
                // an ESC and what follows reads memory it does not own.
                QByteArray &text = m_heldString;
                QByteArray end;
                if (m_heldStringOverflow) {
                    // Only the way it ended is known.
                    const char last = data[next - 1];
                    end = effects.stringEnded == 2 ? QByteArray("\x18\x1b")
                        : last == '\\'              ? QByteArray("\x1b\\")
                                                     : QByteArray(1, last);
                    text.clear();
                } else if (const qsizetype esc = text.indexOf('\x1b'); esc >= 0) {
                    text.truncate(esc);
                    end = effects.stringEnded == 1 ? QByteArray("\x1b\\") : QByteArray("\x18\x1b");
                } else if (!text.isEmpty()) {
                    end = text.right(1);
                    text.chop(1);
                }
                // libvterm runs controls inside a string and leaves them (and
                // NUL and DEL) out of its text; they are left out here, so the
                // text checked below is the text libvterm reads.
                text.removeIf([](char c) { return uchar(c) < 0x20 || c == 0x7f; });
                if (effects.stringEnded == 1 && m_heldStringIsDcs && text.startsWith("$q")
                           && !isKnownStatusRequest(text)) {
                    // libvterm answers a status request it doesn't know with a
                    // format that reads a missing argument; the answer ("not
                    // valid") is given here and libvterm sees an empty string.
                    m_pendingOutput.append("\x1bP0$r\x1b\\");
                    text.clear();
                }
                text.append(end);
                writeToVterm(m_heldString.constData(), size_t(m_heldString.size()));
                m_heldString.clear();
                m_holdingString = m_heldStringOverflow = false;
            }
            continue;
        }
        if (effects.sgrRewrite) {
            if (!effects.skipped)
                writeBeforeSequence(data, start, effects);
            if (m_vtermPenStale)
                syncVtermPen();
            writeSgrForLibvterm();
            if (effects.penChanged) {
                takeScannerPen();
                m_penDirty = true;
            }
            start = next;
            continue;
        }
        if (effects.skipped) {
            start = next;
            continue;
        }
        if (effects.markCandidate || effects.wideCandidate) {
            if (effects.sequenceStart > start)
                writeToVterm(data + start, effects.sequenceStart - start);
            const char *character = data + effects.sequenceStart;
            const size_t length = next - effects.sequenceStart;
            if (!(effects.markCandidate && joinMarkAtMargin(character, length))) {
                if (effects.wideCandidate)
                    writeWithoutAutowrap(character, length);
                else
                    writeToVterm(character, length);
            }
            start = next;
            continue;
        }
        if (effects.c1Text) {
            if (effects.sequenceStart > start)
                writeToVterm(data + start, effects.sequenceStart - start);
            start = next;
            continue;
        }
        if (effects.ignoredString) {
            // libvterm never sees it; where its ESC reached libvterm already
            // (it ended a string), CAN takes that back.
            if (effects.sequenceStart != TerminalSequenceScanner::NoStart && effects.sequenceStart >= start)
                writeBeforeSequence(data, start, effects);
            else
                vterm_input_write(m_vt.get(), "\x18", 1);
            start = next;
            m_holdingString = m_heldStringIgnored = true;
            continue;
        }
        if (effects.pending && effects.sequenceStart != TerminalSequenceScanner::NoStart
            && effects.sequenceStart >= start && size - effects.sequenceStart <= MaxHeldSequence) {
            writeBeforeSequence(data, start, effects);
            m_heldSequence = QByteArray(data + effects.sequenceStart, qsizetype(size - effects.sequenceStart));
            m_scanner.abandonSequence();
            start = size;
            continue;
        }
        if (effects.csiOverflow) {
            if (next > start)
                writeToVterm(data + start, next - start);
            vterm_input_write(m_vt.get(), "\x18", 1);
            start = next;
            continue;
        }
        if (effects.repeat > 0) {
            // libvterm's own REP repeats a character of no width (or none at
            // all) without end, and what it repeats can differ from what it
            // drew last; the core repeats the last character itself, as
            // text, at most a line's worth (more only costs time).
            if (effects.sequenceStart != TerminalSequenceScanner::NoStart && effects.sequenceStart >= start) {
                writeBeforeSequence(data, start, effects);
            } else {
                // Its parameters reached libvterm in an earlier feed: abandon them.
                if (next - 1 > start)
                    writeToVterm(data + start, next - 1 - start);
                vterm_input_write(m_vt.get(), "\x18", 1);
            }
            repeatLastCharacter(std::min<uint32_t>(effects.repeat, uint32_t(m_cols)));
            start = next;
            continue;
        }
        if (effects.sgr) {
            // Applied here; libvterm's own pen falls behind until a sequence
            // that reads it comes (see penRead).
            writeBeforeSequence(data, start, effects);
            applySgr();
            m_vtermPenStale = true;
            if (effects.penChanged) {
                takeScannerPen();
            }
            m_penDirty = true;
            start = next;
            continue;
        }
        if (effects.penRead && m_vtermPenStale && effects.sequenceStart != TerminalSequenceScanner::NoStart
            && effects.sequenceStart >= start) {
            if (effects.sequenceStart > start)
                writeToVterm(data + start, effects.sequenceStart - start);
            syncVtermPen();
            start = effects.sequenceStart;
        }
        if (effects.scrollRegion && effects.sequenceStart >= start) {
            // A region of one line (or none) is ignored, as xterm does;
            // libvterm would take it and home the cursor.
            const int top = m_scanner.paramCount() < 1 || m_scanner.param(0) == 0 ? 1 : int(m_scanner.param(0));
            const int bottom = m_scanner.paramCount() < 2 || m_scanner.param(1) == 0
                ? m_rows
                : std::min(int(m_scanner.param(1)), m_rows);
            if (top >= bottom) {
                writeBeforeSequence(data, start, effects);
                start = next;
                continue;
            }
        }
        if (effects.oldAltScreen && effects.sequenceStart >= start) {
            // Mode 47 switches screens like 1047, which libvterm knows.
            writeBeforeSequence(data, start, effects);
            QByteArray modes("\x1b[?");
            for (int i = 0; i < m_scanner.paramCount(); ++i) {
                if (i > 0)
                    modes += ';';
                if (!m_scanner.paramMissing(i))
                    modes += QByteArray::number(m_scanner.param(i) == 47 ? 1047u : m_scanner.param(i));
            }
            modes += data[next - 1];
            writeToVterm(modes.constData(), size_t(modes.size()));
            start = next;
        }
        if (effects.alignmentTest && effects.sequenceStart != TerminalSequenceScanner::NoStart
            && effects.sequenceStart >= start) {
            // Its "E"s are no last character for REP: libvterm keeps its own.
            if (effects.sequenceStart > start)
                writeToVterm(data + start, effects.sequenceStart - start);
            const auto lastChars = m_lastChars;
            writeToVterm(data + effects.sequenceStart, next - effects.sequenceStart);
            m_lastChars = lastChars;
            start = next;
        }
        if (next > start)
            writeToVterm(data + start, next - start);
        start = next;
        // Not insert mode's shift: the glyph that may follow gets its own.
        if (effects.shiftedRight)
            m_insertShiftRow = -1;
        if (m_restoreShift != 0) {
            if (effects.cursorRestored)
                shiftCursor(m_restoreShift);
            m_restoreShift = 0;
        }
        if (effects.cursorRestored)
            keepCursorOnScreen();
        if (effects.stringStarted) {
            m_holdingString = true;
            m_heldStringIsDcs = next > 0 && data[next - 1] == 'P';
            continue;
        }
        if (effects.asciiRun > 0) {
            start += writePlainRun(data + start, effects.asciiRun, size - start);
            continue;
        }
        if (effects.penChanged) {
            // Taken now: the scanner runs ahead of the state layer.
            takeScannerPen();
            m_penDirty = true;
        }
        if (effects.clearScrollback && !m_altScreen && m_scrollback.count() > 0) {
            m_scrollback.clear();
            damageAll();
        }
    }
    m_heldSequence.append(heldTail);
    flushOutput();
}

// Bytes of the program's output for libvterm. A sequence among them may set
// the scroll region (DECSTBM, a reset), so the one learnt is forgotten.
void TerminalCore::writeToVterm(const char *data, size_t size)
{
    if (m_regionKnown && std::memchr(data, 0x1b, size))
        m_regionKnown = false;
    vterm_input_write(m_vt.get(), data, size);
}

// Asks libvterm for its scroll region (DECRQSS), whose answer is not the
// program's to see.
bool TerminalCore::learnScrollRegion()
{
    const qsizetype mark = m_pendingOutput.size();
    static constexpr char query[] = "\x1bP$qr\x1b\\";
    vterm_input_write(m_vt.get(), query, sizeof query - 1);
    const QByteArray answer = m_pendingOutput.sliced(mark);
    m_pendingOutput.truncate(mark);
    // "1$r<top>;<bottom>r", in a DCS string.
    int top = 0;
    int bottom = 0;
    const qsizetype at = answer.indexOf("1$r");
    if (at < 0 || std::sscanf(answer.constData() + at, "1$r%d;%dr", &top, &bottom) != 2 || top < 1 || bottom < top
        || bottom > m_rows)
        return false;
    m_regionTop = top - 1;
    m_regionBottom = bottom;
    m_regionKnown = true;
    return true;
}

// The parts of the pen the scanner keeps for libvterm (see TerminalSequenceScanner).
void TerminalCore::takeScannerPen()
{
    m_dim = m_scanner.dim();
    m_conceal = m_scanner.conceal();
    m_underlineColor = m_scanner.underlineColor();
    m_underlineStyle = m_scanner.underlineStyle();
}

void TerminalCore::updatePen()
{
    m_penDirty = false;
    m_pen.setFlag(TerminalAttributes::Dim, m_dim);
    m_pen.setFlag(TerminalAttributes::Conceal, m_conceal);
    m_pen.underlineColor = m_underlineColor;
    // The state layer takes a dotted or dashed underline for a single one.
    const int underline = m_pen.underline();
    if (m_underlineStyle != 0 && underline != TerminalAttributes::NoUnderline)
        m_pen.setUnderline(m_underlineStyle);
    else if (underline == TerminalAttributes::DottedUnderline || underline == TerminalAttributes::DashedUnderline)
        m_pen.setUnderline(TerminalAttributes::SingleUnderline);
    // A reset and a colour come and go around every coloured word; most pens
    // are the one before.
    if (m_pen == m_internedPen)
        return;
    m_internedPen = m_pen;
    m_penId = m_attrs.intern(m_pen);
    if (m_pen.bg != m_eraseBg) {
        m_eraseBg = m_pen.bg;
        TerminalAttributes erase;
        erase.bg = m_pen.bg;
        m_eraseId = m_attrs.intern(erase);
    }
}

void TerminalCore::damageRows(int first, int last)
{
    damageCells(first, last, 0, m_cols - 1);
}

void TerminalCore::damageCells(int firstRow, int lastRow, int firstCol, int lastCol)
{
    firstCol = std::max(firstCol, 0);
    lastCol = std::min(lastCol, m_cols - 1);
    const bool none = m_damage.firstRow < 0;
    if (none || firstRow < m_damage.firstRow)
        m_damage.firstRow = firstRow;
    if (lastRow > m_damage.lastRow)
        m_damage.lastRow = lastRow;
    if (none || firstCol < m_damage.firstCol)
        m_damage.firstCol = firstCol;
    if (lastCol > m_damage.lastCol)
        m_damage.lastCol = lastCol;
}

TerminalDamage TerminalCore::takeDamage()
{
    TerminalDamage d = m_damage;
    m_damage = TerminalDamage{};
    return d;
}

void TerminalCore::putGlyph(const uint32_t *chars, int width, int row, int col)
{
    m_markTarget.row = -1;
    if (row < 0 || row >= m_rows || col < 0 || col >= m_cols)
        return;
    if (m_penDirty)
        updatePen();
    TerminalGrid &grid = activeGrid();
    // The state layer put this glyph on the next row with no cursor movement
    // in between: the row above wrapped into this one.
    if (col == 0 && m_wrapRow >= 0 && row == m_wrapRow + 1) {
        grid.info(m_wrapRow).wrapsToNext = true;
        touchRow(m_wrapRow);
    }
    TerminalCell *cells = grid.row(row);
    int w = std::clamp(width, 1, 2);
    if (col + w > m_cols)
        w = 1;
    grid.fillGap(row, col);
    const int extent = grid.extent(row);
    // Writing over half of a wide character blanks its other half.
    if (col < extent && cells[col].width == 0 && col > 0)
        cells[col - 1] = TerminalCell{0, cells[col - 1].attr, 1, 0};
    if (col < extent && cells[col].width == 2 && w == 1 && col + 1 < m_cols)
        cells[col + 1] = TerminalCell{0, cells[col + 1].attr, 1, 0};
    if (w == 2 && col + 2 < extent && cells[col + 1].width == 2)
        cells[col + 2] = TerminalCell{0, cells[col + 2].attr, 1, 0};

    uint32_t code = chars[0];
    if (chars[0] != 0 && chars[1] != 0) {
        size_t n = 0;
        while (n < VTERM_MAX_CHARS_PER_CELL && chars[n])
            ++n;
        const int index = m_clusters.intern(reinterpret_cast<const char32_t *>(chars), n);
        if (index >= 0)
            code = TerminalCell::ClusterBit | uint32_t(index);
    }
    cells[col] = TerminalCell{code, m_penId, uint8_t(w), 0};
    if (w == 2)
        cells[col + 1] = TerminalCell{0, m_penId, 0, 0};
    grid.noteWritten(row, col + w);
    grid.info(row).version = nextVersion();
    // The neighbours too: writing over half of a wide character blanks the
    // other half, and a glyph's overhang reaches into them.
    damageCells(row, col - 1, col + w + 1);

    if (col + w >= m_cols - 1) {
        m_wrapRow = row;
        m_wrapCol = col;
        m_wrapEnd = col + w;
    } else {
        m_wrapRow = -1;
    }
    m_markTarget = MarkTarget{row, col, col, grid.info(row).version};
}

void TerminalCore::moveCursor(int row, int col)
{
    if (m_wrapRow >= 0 && !(row == m_wrapRow && col >= m_wrapCol))
        m_wrapRow = -1;
    if (row != m_markTarget.row || col != m_markTarget.cursorCol)
        m_markTarget.row = -1;
    m_cursor.row = row;
    m_cursor.col = col;
    m_damage.cursorMoved = true;
}

void TerminalCore::pushToScrollback(const TerminalGrid &grid, int row)
{
    const auto &info = grid.info(row);
    m_scrollback.push(grid.row(row), std::min(info.extent, grid.cols()), info.wrapsToNext, info.version);
}

void TerminalCore::scrollRect(int startRow, int endRow, int startCol, int endCol, int downward, int rightward)
{
    TerminalGrid &grid = activeGrid();
    if (m_penDirty)
        updatePen();
    startRow = std::max(0, startRow);
    endRow = std::min(m_rows, endRow);
    if (startRow >= endRow)
        return;
    if (rightward == 0 && startCol <= 0 && endCol >= m_cols) {
        const int h = endRow - startRow;
        if (downward > 0 && startRow == 0 && !m_altScreen) {
            for (int r = 0; r < std::min(downward, h); ++r)
                pushToScrollback(grid, r);
        }
        grid.scrollRows(startRow, endRow, downward, m_eraseId);
        const int count = std::min(std::abs(downward), h);
        const int first = downward > 0 ? endRow - count : startRow;
        for (int r = first; r < first + count; ++r)
            touchRow(r);
        if (m_wrapRow >= startRow && m_wrapRow < endRow) {
            m_wrapRow -= downward;
            if (m_wrapRow < startRow || m_wrapRow >= endRow)
                m_wrapRow = -1;
        }
    } else {
        VTermRect rect{startRow, endRow, std::max(0, startCol), std::min(m_cols, endCol)};
        vterm_scroll_rect(rect, downward, rightward, moveRectThunk, eraseRectThunk, this);
        // Moving part of a row can split a wide character from its other half.
        for (int r = startRow; r < endRow; ++r)
            repairWideCharacters(r);
    }
    damageAll();
}

void TerminalCore::repairWideCharacters(int row)
{
    TerminalGrid &grid = activeGrid();
    TerminalCell *cells = grid.row(row);
    const int n = std::min(m_cols, grid.extent(row));
    for (int c = 0; c < n; ++c) {
        TerminalCell &cell = cells[c];
        if (cell.width == 2 && (c + 1 >= m_cols || cells[c + 1].width != 0))
            cell = TerminalCell{0, cell.attr, 1, 0};
        else if (cell.width == 0 && (c == 0 || cells[c - 1].width != 2))
            cell = TerminalCell{0, cell.attr, 1, 0};
    }
}

void TerminalCore::moveRect(int destRow, int destCol, int srcRow, int srcCol, int rows, int cols)
{
    TerminalGrid &grid = activeGrid();
    if (rows <= 0 || cols <= 0)
        return;
    auto copyRow = [&](int i) {
        const int dr = destRow + i, sr = srcRow + i;
        if (dr < 0 || dr >= m_rows || sr < 0 || sr >= m_rows)
            return;
        const int n = std::min({cols, m_cols - destCol, m_cols - srcCol});
        if (n <= 0 || destCol < 0 || srcCol < 0)
            return;
        grid.fillGap(sr, srcCol + n);
        grid.fillGap(dr, destCol);
        if (dr == sr) {
            TerminalCell *cells = grid.row(dr);
            std::memmove(cells + destCol, cells + srcCol, size_t(n) * sizeof(TerminalCell));
        } else {
            std::copy_n(grid.row(sr) + srcCol, n, grid.row(dr) + destCol);
        }
        grid.noteWritten(dr, destCol + n);
        grid.info(dr).version = nextVersion();
    };
    if (destRow > srcRow) {
        for (int i = rows - 1; i >= 0; --i)
            copyRow(i);
    } else {
        for (int i = 0; i < rows; ++i)
            copyRow(i);
    }
    damageRows(std::max(0, destRow), std::min(m_rows - 1, destRow + rows - 1));
}

void TerminalCore::erase(int startRow, int endRow, int startCol, int endCol)
{
    TerminalGrid &grid = activeGrid();
    if (m_penDirty)
        updatePen();
    startRow = std::max(0, startRow);
    endRow = std::min(m_rows, endRow);
    startCol = std::max(0, startCol);
    endCol = std::min(m_cols, endCol);
    if (startRow >= endRow || startCol >= endCol)
        return;
    for (int r = startRow; r < endRow; ++r) {
        TerminalCell *cells = grid.row(r);
        const int extent = grid.extent(r);
        if (startCol > 0 && startCol < extent && cells[startCol].width == 0)
            cells[startCol - 1] = TerminalCell{0, cells[startCol - 1].attr, 1, 0};
        if (endCol < extent && cells[endCol].width == 0)
            cells[endCol] = TerminalCell{0, cells[endCol].attr, 1, 0};
        grid.clearRow(r, m_eraseId, startCol, endCol);
        if (endCol == m_cols)
            grid.info(r).wrapsToNext = false;
        grid.info(r).version = nextVersion();
    }
    damageCells(startRow, endRow - 1, startCol - 1, endCol);
}

namespace {

bool rowIsBlank(const TerminalGrid &grid, int r)
{
    const TerminalCell *cells = grid.row(r);
    return std::all_of(cells, cells + grid.extent(r), [](const TerminalCell &c) { return c.isBlank(); });
}

int lastUsedRow(const TerminalGrid &grid)
{
    for (int r = grid.rows() - 1; r >= 0; --r)
        if (!rowIsBlank(grid, r))
            return r;
    return 0;
}

} // namespace

void TerminalCore::resizeScreen(int rows, int cols, int &deltaRow)
{
    rows = std::clamp(rows, 1, MaxRows);
    cols = std::clamp(cols, 1, MaxCols);
    auto resizeGrid = [&](TerminalGrid &grid, int cursorRow, bool withScrollback) {
        int delta = 0;
        const int oldRows = grid.rows();
        cursorRow = std::clamp(cursorRow, 0, oldRows - 1);
        if (rows < oldRows) {
            // Blank rows under the cursor go first, then rows at the top.
            int drop = oldRows - rows;
            int fromBottom = 0;
            for (int r = oldRows - 1; r > cursorRow && fromBottom < drop && rowIsBlank(grid, r); --r)
                ++fromBottom;
            // Never more than the rows above the cursor: libvterm moves the
            // cursor by the same amount and does not keep it on the screen.
            const int fromTop = std::min(drop - fromBottom, cursorRow);
            if (withScrollback)
                for (int r = 0; r < fromTop; ++r)
                    pushToScrollback(grid, r);
            grid.dropTopRows(fromTop);
            grid.resize(rows, cols);
            delta = -fromTop;
        } else {
            grid.resize(rows, cols);
            if (withScrollback && rows > oldRows) {
                const int pull = std::min(rows - oldRows, m_scrollback.count());
                grid.insertTopRows(pull);
                TerminalScrollback::Line line;
                for (int r = pull - 1; r >= 0; --r) {
                    if (!m_scrollback.popNewest(line))
                        break;
                    TerminalCell *cells = grid.row(r);
                    const int n = std::min(int(line.cells.size()), cols);
                    std::copy_n(line.cells.begin(), n, cells);
                    grid.noteWritten(r, n);
                    if (n > 0 && n < int(line.cells.size()) && cells[n - 1].width == 2)
                        cells[n - 1] = TerminalCell{0, cells[n - 1].attr, 1, 0};
                    grid.info(r).wrapsToNext = line.wrapsToNext;
                    grid.info(r).version = line.version;
                }
                delta = pull;
            }
        }
        for (int r = 0; r < grid.rows(); ++r)
            if (grid.info(r).version == 0)
                grid.info(r).version = nextVersion();
        return delta;
    };
    const int mainCursor = m_altScreen ? lastUsedRow(m_main) : m_cursor.row;
    const int altCursor = m_altScreen ? m_cursor.row : 0;
    int mainDelta = 0;
    if (cols != m_main.cols() && needsReflow(cols)) {
        VTermPos pos;
        vterm_state_get_cursorpos(m_state, &pos);
        int row = m_altScreen ? mainCursor : pos.row;
        int col = m_altScreen ? 0 : pos.col;
        mainDelta = reflowMain(rows, cols, row, col, !m_altScreen);
        if (!m_altScreen)
            m_cursorAfterReflow = std::pair{row, col};
    } else {
        mainDelta = resizeGrid(m_main, mainCursor, true);
    }
    const int altDelta = resizeGrid(m_alt, altCursor, false);
    m_rows = rows;
    m_cols = cols;
    deltaRow = m_altScreen ? altDelta : mainDelta;
    if (m_altScreen)
        m_mainShiftOnAlt += mainDelta;
    m_cursor.row = std::clamp(m_cursor.row + deltaRow, 0, rows - 1);
    m_cursor.col = std::clamp(m_cursor.col, 0, cols - 1);
    if (m_cursorAfterReflow)
        std::tie(m_cursor.row, m_cursor.col) = *m_cursorAfterReflow;
    m_wrapRow = -1;
    m_markTarget.row = -1;
    damageAll();
}

void TerminalCore::resize(int cols, int rows)
{
    cols = std::clamp(cols, 1, MaxCols);
    rows = std::clamp(rows, 1, MaxRows);
    if (cols == m_cols && rows == m_rows)
        return;
    forgetExpandedLines();
    m_regionKnown = false;
    vterm_set_size(m_vt.get(), rows, cols);
    if (m_rows != rows || m_cols != cols) {
        int delta = 0;
        resizeScreen(rows, cols, delta);
    }
    resetMarginsKeepingCursor();
    flushOutput();
}

void TerminalCore::repeatLastCharacter(uint32_t count)
{
    if (m_lastChars[0] == 0 || count == 0)
        return;
    // Up to the right margin and no further: repeating past it would wrap
    // (and, for a large count, scroll), which the cap on the count would cut
    // at an arbitrary place.
    VTermPos pos;
    vterm_state_get_cursorpos(m_state, &pos);
    int room = m_cols - std::clamp(pos.col, 0, m_cols);
    const bool wrapPending = m_wrapRow == pos.row && m_wrapEnd >= m_cols && pos.col == m_cols - 1;
    if (wrapPending)
        room = 0;
    count = std::min<uint32_t>(count, uint32_t(room / std::max(1, m_lastWidth)));
    if (count == 0)
        return;
    const QByteArray one = QString::fromUcs4(reinterpret_cast<const char32_t *>(m_lastChars.data())).toUtf8();
    const QByteArray text = one.repeated(qsizetype(count));
    vterm_input_write(m_vt.get(), text.constData(), size_t(text.size()));
}

// Hands libvterm the bytes before a sequence that it will not see whole
// (held for the next feed, or taken by the core). When that sequence's ESC cut
// another short, libvterm is told with CAN that the cut one is over, as the
// ESC would have told it; otherwise it would read what follows as the cut
// sequence's rest (a REP with nothing to repeat loops for ever).
void TerminalCore::writeBeforeSequence(const char *data, size_t start, const TerminalSequenceScanner::Effects &effects)
{
    if (effects.sequenceStart > start)
        writeToVterm(data + start, effects.sequenceStart - start);
    if (effects.cutsSequence)
        vterm_input_write(m_vt.get(), "\x18", 1);
}

// With autowrap off, a wide character that doesn't fit ends at the last
// column, as in xterm (libvterm would wrap it), and the cursor stays on that
// column, so what follows overwrites the character rather than its first
// half (libvterm leaves the cursor on its first cell).
void TerminalCore::writeWithoutAutowrap(const char *utf8, size_t size)
{
    VTermPos pos;
    vterm_state_get_cursorpos(m_state, &pos);
    const bool wide = m_cols >= 2 && pos.col >= m_cols - 2 && glyphWidth(utf8, size) == 2;
    if (wide && pos.col >= m_cols - 1)
        vterm_input_write(m_vt.get(), "\x1b[D", 3);
    writeToVterm(utf8, size);
    if (!wide)
        return;
    vterm_state_get_cursorpos(m_state, &pos);
    if (pos.row < 0 || pos.row >= m_rows || pos.col != m_cols - 2 || activeGrid().extent(pos.row) < m_cols
        || activeGrid().row(pos.row)[pos.col].width != 2)
        return;
    const MarkTarget target = m_markTarget;
    vterm_input_write(m_vt.get(), "\x1b[C", 3);
    // The character's combining marks still belong to it.
    if (target.row == pos.row && target.col == pos.col) {
        m_markTarget = target;
        m_markTarget.cursorCol = pos.col + 1;
    }
}

// A combining mark that libvterm would not join to the character before it:
// that character stands at the right margin and the cursor has stayed on it
// (a wrap pending, or autowrap off), and the mark came in a write of its own
// or after a sequence. libvterm would put the mark on the next row, or over
// the character; it is joined here as it would be in one write.
bool TerminalCore::joinMarkAtMargin(const char *utf8, size_t size)
{
    const MarkTarget target = m_markTarget;
    if (target.row < 0 || target.row >= m_rows || target.col >= m_cols)
        return false;
    VTermPos pos;
    vterm_state_get_cursorpos(m_state, &pos);
    TerminalGrid &grid = activeGrid();
    if (pos.row != target.row || pos.col != target.cursorCol || grid.info(target.row).version != target.version
        || target.col >= grid.extent(target.row))
        return false;
    if (!isCombiningMark(utf8, size))
        return false;
    TerminalCell &cell = grid.row(target.row)[target.col];
    std::u32string chars = cell.isCluster() ? m_clusters.at(cell.code & ~TerminalCell::ClusterBit)
                                            : std::u32string(1, char32_t(cell.code));
    if (cell.code == 0)
        return false;
    // As many as libvterm keeps in a cell; more are dropped.
    if (chars.size() < VTERM_MAX_CHARS_PER_CELL) {
        chars += QString::fromUtf8(utf8, qsizetype(size)).toStdU32String();
        const int index = m_clusters.intern(chars.data(), chars.size());
        if (index >= 0)
            cell.code = TerminalCell::ClusterBit | uint32_t(index);
    }
    const size_t n = std::min(chars.size(), m_lastChars.size() - 1);
    std::copy_n(chars.begin(), n, m_lastChars.begin());
    m_lastChars[n] = 0;
    grid.info(target.row).version = nextVersion();
    m_markTarget.version = grid.info(target.row).version;
    damageCells(target.row, target.col - 1, target.col + std::max<int>(cell.width, 1) + 1);
    return true;
}

bool TerminalCore::isCombiningMark(const char *utf8, size_t size)
{
    // libvterm's own reading: a combining mark joins the "x" before it on the
    // measuring terminal, leaving the cursor one cell on.
    char buf[16] = "\rx";
    if (size > sizeof buf - 2)
        return false;
    std::memcpy(buf + 2, utf8, size);
    VTerm *probe = measuringTerminal();
    vterm_input_write(probe, buf, size + 2);
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(probe), &pos);
    return pos.col == 1;
}

VTerm *TerminalCore::measuringTerminal()
{
    if (!m_probe) {
        m_probe.reset(vterm_new(1, 8));
        vterm_set_utf8(m_probe.get(), 1);
        vterm_state_reset(vterm_obtain_state(m_probe.get()), 1);
    }
    return m_probe.get();
}

int TerminalCore::glyphWidth(const char *utf8, size_t size)
{
    // libvterm's own width, from where a small terminal of its own leaves
    // the cursor.
    VTerm *probe = measuringTerminal();
    vterm_input_write(probe, "\r", 1);
    vterm_input_write(probe, utf8, size);
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(probe), &pos);
    return pos.col;
}

void TerminalCore::shiftCursor(int rows)
{
    VTermPos pos;
    vterm_state_get_cursorpos(m_state, &pos);
    const QByteArray move = "\x1b[" + QByteArray::number(std::clamp(pos.row + rows, 0, m_rows - 1) + 1) + ';'
        + QByteArray::number(std::clamp(pos.col, 0, m_cols - 1) + 1) + 'H';
    vterm_input_write(m_vt.get(), move.constData(), size_t(move.size()));
}

// libvterm restores a saved cursor as it was saved, also where a screen that
// shrank since has no cell, and would then write there.
void TerminalCore::keepCursorOnScreen()
{
    VTermPos pos;
    vterm_state_get_cursorpos(m_state, &pos);
    if (pos.row >= 0 && pos.row < m_rows && pos.col >= 0 && pos.col < m_cols)
        return;
    // In origin mode libvterm keeps the position inside the margins, which lie on the screen.
    const QByteArray move = "\x1b[" + QByteArray::number(std::clamp(pos.row, 0, m_rows - 1) + 1) + ';'
        + QByteArray::number(std::clamp(pos.col, 0, m_cols - 1) + 1) + 'H';
    vterm_input_write(m_vt.get(), move.constData(), size_t(move.size()));
}

// libvterm keeps a top or left margin that a smaller screen leaves outside it,
// and then scrolls a region of negative size over its line buffer. xterm
// resets the margins on every resize; so does this, with the cursor kept.
void TerminalCore::resetMarginsKeepingCursor()
{
    VTermPos pos;
    vterm_state_get_cursorpos(m_state, &pos);
    // A reflow moved the cursor with its text, columns too.
    if (m_cursorAfterReflow) {
        std::tie(pos.row, pos.col) = *m_cursorAfterReflow;
        m_cursorAfterReflow.reset();
    }
    pos.row = std::clamp(pos.row, 0, m_rows - 1);
    pos.col = std::clamp(pos.col, 0, m_cols - 1);
    QByteArray reset = "\x1b[r";
    if (m_scanner.leftRightMarginMode())
        reset += "\x1b[s";
    // With the margins gone, origin mode addresses the whole screen too.
    reset += "\x1b[" + QByteArray::number(pos.row + 1) + ';' + QByteArray::number(pos.col + 1) + 'H';
    vterm_input_write(m_vt.get(), reset.constData(), size_t(reset.size()));
}

TerminalCursor TerminalCore::cursor() const
{
    // libvterm moves the cursor without telling in a few places (resets,
    // resizes), so its position is asked for.
    TerminalCursor c = m_cursor;
    VTermPos pos;
    vterm_state_get_cursorpos(m_state, &pos);
    c.row = pos.row;
    c.col = pos.col;
    c.row = std::clamp(c.row, 0, m_rows - 1);
    c.col = std::clamp(c.col, 0, m_cols - 1);
    return c;
}

void TerminalCore::setCursorStyle(TerminalCursorShape shape, bool blink)
{
    VTermValue value{};
    value.number = shape == TerminalCursorShape::Underline ? VTERM_PROP_CURSORSHAPE_UNDERLINE
        : shape == TerminalCursorShape::Bar                ? VTERM_PROP_CURSORSHAPE_BAR_LEFT
                                                           : VTERM_PROP_CURSORSHAPE_BLOCK;
    vterm_state_set_termprop(m_state, VTERM_PROP_CURSORSHAPE, &value);
    value = {};
    value.boolean = blink;
    vterm_state_set_termprop(m_state, VTERM_PROP_CURSORBLINK, &value);
    flushOutput();
}

void TerminalCore::setScrollbackLimit(int lines)
{
    m_scrollback.setLimit(lines);
    forgetExpandedLines();
    damageAll();
}

void TerminalCore::sendKey(TerminalKey key, TerminalModifiers mods)
{
    vterm_keyboard_key(m_vt.get(), toVTermKey(key), toVTermModifier(mods));
    flushOutput();
}

void TerminalCore::sendCharacter(char32_t ch, TerminalModifiers mods)
{
    vterm_keyboard_unichar(m_vt.get(), uint32_t(ch), toVTermModifier(mods));
    flushOutput();
}

void TerminalCore::sendText(const QString &text)
{
    if (text.isEmpty())
        return;
    m_pendingOutput.append(text.toUtf8());
    flushOutput();
}

void TerminalCore::paste(const QString &text)
{
    if (text.isEmpty())
        return;
    QString normalised = text;
    normalised.replace(QLatin1String("\r\n"), QLatin1String("\r"));
    normalised.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    QByteArray bytes = normalised.toUtf8();
    // An end bracket inside the text would end a bracketed paste early and
    // let the rest run as typed commands.
    for (qsizetype at; (at = bytes.indexOf("\x1b[201~")) >= 0;)
        bytes.remove(at, 6);
    // The state layer adds the brackets when the program asked for them.
    vterm_keyboard_start_paste(m_vt.get());
    m_pendingOutput.append(bytes);
    vterm_keyboard_end_paste(m_vt.get());
    flushOutput();
}

void TerminalCore::sendMouseMove(int row, int col, TerminalModifiers mods)
{
    vterm_mouse_move(m_vt.get(), std::clamp(row, 0, m_rows - 1), std::clamp(col, 0, m_cols - 1),
                     toVTermModifier(mods));
    flushOutput();
}

void TerminalCore::sendMouseButton(int button, bool pressed, int row, int col, TerminalModifiers mods)
{
    vterm_mouse_move(m_vt.get(), std::clamp(row, 0, m_rows - 1), std::clamp(col, 0, m_cols - 1),
                     toVTermModifier(mods));
    vterm_mouse_button(m_vt.get(), button, pressed, toVTermModifier(mods));
    flushOutput();
}

void TerminalCore::focusChanged(bool focused)
{
    if (focused)
        vterm_state_focus_in(m_state);
    else
        vterm_state_focus_out(m_state);
    flushOutput();
}

} // namespace kestrow
