// The roads of TerminalCore that bypass libvterm's glyph-by-glyph work:
// ASCII runs written straight into the grid, SGR applied by the core, and
// what keeps libvterm's own state in line with them.
#include "vt/TerminalCore.h"

#include <vterm.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kestrow {

namespace {

char *appendDecimal(char *p, int v)
{
    char digits[12];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

} // namespace

bool TerminalCore::isKnownStatusRequest(const QByteArray &held)
{
    // DECRQSS requests libvterm 0.1.4 answers: SGR, DECSCUSR, DECSCA, DECSTBM,
    // DECSLRM. `held` is "$q", the request and the string's terminator.
    QByteArray request = held.mid(2);
    for (const char *end : {"\x1b\\", "\x07", "\x18", "\x1a", "\x1b"})
        if (request.endsWith(end)) {
            request.chop(qsizetype(std::strlen(end)));
            break;
        }
    return request == "m" || request == " q" || request == "\"q" || request == "r" || request == "s";
}

void TerminalCore::setAsciiFastPathEnabled(bool enabled)
{
    m_scanner.setAsciiRunsEnabled(enabled && !m_doubleWidthLines);
    m_scanner.setSgrEnabled(enabled);
    m_asciiFastPath = enabled;
}

void TerminalCore::applySgr()
{
    // The plain forms only (TerminalSequenceScanner::sgrIsPlain), with
    // libvterm's meaning; dim, conceal and the underline colour come from
    // the scanner.
    TerminalAttributes &pen = m_pen;
    const int count = m_scanner.paramCount();
    for (int i = 0; i < std::max(count, 1); ++i) {
        const uint32_t p = count == 0 ? 0 : m_scanner.param(i);
        switch (p) {
        case 0: pen = TerminalAttributes{}; break;
        case 1: pen.setFlag(TerminalAttributes::Bold, true); break;
        case 3: pen.setFlag(TerminalAttributes::Italic, true); break;
        case 4: pen.setUnderline(1); break;
        case 5: pen.setFlag(TerminalAttributes::Blink, true); break;
        case 7: pen.setFlag(TerminalAttributes::Reverse, true); break;
        case 9: pen.setFlag(TerminalAttributes::Strike, true); break;
        case 21: pen.setUnderline(2); break;
        case 22: pen.setFlag(TerminalAttributes::Bold, false); break;
        case 23: pen.setFlag(TerminalAttributes::Italic, false); break;
        case 24: pen.setUnderline(0); break;
        case 25: pen.setFlag(TerminalAttributes::Blink, false); break;
        case 27: pen.setFlag(TerminalAttributes::Reverse, false); break;
        case 29: pen.setFlag(TerminalAttributes::Strike, false); break;
        case 39: pen.fg = TerminalColor::defaultColor(); break;
        case 49: pen.bg = TerminalColor::defaultColor(); break;
        case 58:
            i += m_scanner.param(i + 1) == 5 ? 2 : 4;
            break;
        case 38:
        case 48: {
            TerminalColor &target = p == 38 ? pen.fg : pen.bg;
            if (m_scanner.param(i + 1) == 5) {
                target = TerminalColor::indexed(uint8_t(m_scanner.param(i + 2)));
                i += 2;
            } else {
                target = TerminalColor::rgb(uint8_t(m_scanner.param(i + 2)), uint8_t(m_scanner.param(i + 3)),
                                            uint8_t(m_scanner.param(i + 4)));
                i += 4;
            }
            break;
        }
        default:
            if (p >= 30 && p <= 37)
                pen.fg = TerminalColor::indexed(uint8_t(p - 30));
            else if (p >= 40 && p <= 47)
                pen.bg = TerminalColor::indexed(uint8_t(p - 40));
            else if (p >= 90 && p <= 97)
                pen.fg = TerminalColor::indexed(uint8_t(p - 90 + 8));
            else if (p >= 100 && p <= 107)
                pen.bg = TerminalColor::indexed(uint8_t(p - 100 + 8));
            break;
        }
    }
}

void TerminalCore::syncVtermPen()
{
    // Tell libvterm the pen it missed, so what it saves and reports is right.
    QByteArray sgr("\x1b[0");
    const TerminalAttributes &pen = m_pen;
    if (pen.has(TerminalAttributes::Bold))
        sgr += ";1";
    if (pen.has(TerminalAttributes::Italic))
        sgr += ";3";
    if (pen.underline() == 1 || pen.underline() >= 4)
        sgr += ";4";
    else if (pen.underline() == 2)
        sgr += ";21";
    else if (pen.underline() == 3)
        sgr += ";4:3";
    if (pen.has(TerminalAttributes::Blink))
        sgr += ";5";
    if (pen.has(TerminalAttributes::Reverse))
        sgr += ";7";
    if (pen.has(TerminalAttributes::Strike))
        sgr += ";9";
    auto colour = [&](TerminalColor c, const char *prefix) {
        if (c.kind() == TerminalColor::Indexed) {
            sgr += prefix;
            sgr += ";5;" + QByteArray::number(c.index());
        } else if (c.kind() == TerminalColor::Rgb) {
            const uint32_t v = c.rgbValue();
            sgr += prefix;
            sgr += ";2;" + QByteArray::number(v >> 16) + ';' + QByteArray::number((v >> 8) & 0xff) + ';'
                + QByteArray::number(v & 0xff);
        }
    };
    // libvterm keeps 16 parameters of a sequence; the colours go in a second.
    sgr += "m\x1b[39";
    colour(pen.fg, ";38");
    colour(pen.bg, ";48");
    sgr += 'm';
    vterm_input_write(m_vt.get(), sgr.constData(), size_t(sgr.size()));
    m_vtermPenStale = false;
}

void TerminalCore::writeSgrForLibvterm()
{
    // The scanner's last SGR as libvterm reads it right: colours in the
    // semicolon form (a colon form's colour-space id left out), in sequences
    // of at most 16 parameters, which applied one after another mean the same.
    const TerminalSequenceScanner &sc = m_scanner;
    const int count = sc.paramCount();
    auto number = [&](int i) { return sc.paramMissing(i) ? QByteArray() : QByteArray::number(sc.param(i)); };
    // The underline colour (58, 59) is the scanner's; libvterm doesn't know it.
    std::vector<std::pair<QByteArray, int>> groups; // text, parameter count
    bool dropped = false;
    for (int i = 0; i < count; ++i) {
        if (sc.paramIsSub(i))
            continue;
        int subs = 0;
        while (i + 1 + subs < count && sc.paramIsSub(i + 1 + subs))
            ++subs;
        const uint32_t p = sc.paramMissing(i) ? 0 : sc.param(i);
        if (p == 58 || p == 59) {
            dropped = true;
            if (p == 58 && subs == 0 && i + 1 < count && !sc.paramMissing(i + 1)
                && (sc.param(i + 1) == 5 || sc.param(i + 1) == 2))
                i += sc.param(i + 1) == 5 ? 2 : 4;
        } else if ((p == 38 || p == 48) && subs > 0) {
            const uint32_t kind = sc.param(i + 1);
            if (kind == 5 && subs >= 2) {
                groups.push_back({number(i) + ";5;" + number(i + 2), 3});
            } else if (kind == 2 && subs >= 4) {
                // With four or more, the first is the colour-space id.
                const int r = subs >= 5 ? i + 3 : i + 2;
                groups.push_back({number(i) + ";2;" + number(r) + ';' + number(r + 1) + ';' + number(r + 2), 5});
            }
        } else if (subs > 0) {
            // A group goes to libvterm in one sequence, so it must fit in
            // 16 parameters; libvterm reads one sub-parameter at most (4:3).
            const int kept = std::min(subs, 15);
            QByteArray g = number(i);
            for (int k = 1; k <= kept; ++k)
                g += ':' + number(i + k);
            groups.push_back({g, kept + 1});
        } else if ((p == 38 || p == 48) && i + 1 < count && !sc.paramMissing(i + 1)
                   && (sc.param(i + 1) == 5 || sc.param(i + 1) == 2)) {
            const int n = sc.param(i + 1) == 5 ? 3 : 5;
            QByteArray g = number(i);
            for (int k = 1; k < n && i + k < count; ++k)
                g += ';' + number(i + k);
            groups.push_back({g, n});
            i += n - 1;
        } else {
            groups.push_back({number(i), 1});
        }
        i += subs;
    }
    if (groups.empty() && dropped)
        return;
    if (groups.empty())
        groups.push_back({QByteArray(), 1});
    QByteArray out;
    int inSequence = 0;
    for (const auto &[text, n] : groups) {
        if (inSequence > 0 && inSequence + n > 16) {
            out += 'm';
            inSequence = 0;
        }
        out += inSequence == 0 ? QByteArray("\x1b[") : QByteArray(";");
        out += text;
        inSequence += n;
    }
    out += 'm';
    vterm_input_write(m_vt.get(), out.constData(), size_t(out.size()));
}

void TerminalCore::writeCells(int row, int col, const char *text, int count)
{
    // What the glyph callback would do for each of these characters, none of
    // which reaches the right margin.
    if (m_penDirty)
        updatePen();
    m_insertShiftRow = -1;
    m_markTarget.row = -1;
    TerminalGrid &grid = activeGrid();
    if (col == 0 && m_wrapRow >= 0 && row == m_wrapRow + 1) {
        grid.info(m_wrapRow).wrapsToNext = true;
        touchRow(m_wrapRow);
    }
    TerminalCell *cells = grid.row(row);
    const int end = col + count;
    grid.fillGap(row, col);
    const int extent = grid.extent(row);
    // Writing over half of a wide character blanks its other half.
    if (col < extent && cells[col].width == 0 && col > 0)
        cells[col - 1] = TerminalCell{0, cells[col - 1].attr, 1, 0};
    if (end - 1 < extent && cells[end - 1].width == 2)
        cells[end] = TerminalCell{0, cells[end].attr, 1, 0};
    const uint16_t attr = m_penId;
    for (int i = 0; i < count; ++i)
        cells[col + i] = TerminalCell{uint8_t(text[i]), attr, 1, 0};
    grid.noteWritten(row, end);
    grid.info(row).version = nextVersion();
    damageCells(row, col - 1, end + 1);
    if (end - 1 >= m_cols - 2) {
        m_wrapRow = row;
        m_wrapCol = end - 1;
        m_wrapEnd = end;
    } else {
        m_wrapRow = -1;
    }
    m_lastChars[0] = uint8_t(text[count - 1]);
    m_lastChars[1] = 0;
    m_lastWidth = 1;
}

size_t TerminalCore::writeAsciiRun(const char *text, size_t length, size_t available)
{
    // The run is written here up to, not including, the last column, and
    // libvterm's cursor is put where it would have ended up. The run's last
    // byte always goes through the state layer, so its pending-wrap flag,
    // its combining-character memory and its last-character memory stay its
    // own.
    // libvterm doesn't tell whether a wrap is pending; it can be only when
    // the cursor is in one of the last two columns (after a wide character),
    // so the fast path starts left of them.
    VTermPos pos;
    vterm_state_get_cursorpos(m_state, &pos);
    size_t k = 0;
    if (pos.row >= 0 && pos.row < m_rows && pos.col >= 0 && pos.col < m_cols - 2)
        k = std::min(length - 1, size_t(m_cols - 1 - pos.col));
    if (k > 0) {
        writeCells(pos.row, pos.col, text, int(k));
        // Cursor forward: relative, so origin mode and the scroll region
        // don't enter into it, and it stops at the same column the glyphs
        // would have left the cursor in. It goes to libvterm in one write
        // with the run's last byte.
        char buf[16];
        char *p = buf;
        *p++ = '\x1b';
        *p++ = '[';
        p = appendDecimal(p, int(k));
        *p++ = 'C';
        *p++ = text[k];
        // Text right after the run (combining marks above all) has to reach
        // libvterm in the same write as the character before it: it joins
        // marks to a character at the right margin only within one write.
        size_t tail = 0;
        if (k + 1 == length) {
            while (k + 1 + tail < available && static_cast<unsigned char>(text[k + 1 + tail]) >= 0x80)
                ++tail;
        }
        if (tail == 0) {
            vterm_input_write(m_vt.get(), buf, size_t(p - buf));
            return k + 1;
        }
        m_scratch.assign(buf, p);
        m_scratch.append(text + k + 1, tail);
        vterm_input_write(m_vt.get(), m_scratch.data(), m_scratch.size());
        m_scanner.skipText(text + k + 1, tail);
        return k + 1 + tail;
    }
    vterm_input_write(m_vt.get(), text, 1);
    return k + 1;
}

size_t TerminalCore::writePlainRun(const char *text, size_t length, size_t available)
{
    // Lines of plain text (a log, `yes`, a build's output) are written here,
    // line ends included, and libvterm is only told where the cursor ended
    // up: one cursor position for the whole run instead of a glyph callback
    // a character and a scroll callback a line. What could take libvterm's
    // own state elsewhere goes through it as before: text that reaches the
    // right margin (its pending-wrap flag), the run's last text (its
    // combining-character memory), and a line feed away from the first
    // column (newline mode would move the cursor).
    VTermPos pos;
    vterm_state_get_cursorpos(m_state, &pos);
    int row = pos.row;
    int col = pos.col;
    const bool usable = m_cols >= 3 && row >= 0 && row < m_rows && col >= 0 && col < m_cols;
    bool moved = false;
    // The end of the text that starts at `from`: the next line end, or the run's.
    auto textEnd = [&](size_t from) {
        size_t e = from + 1;
        while (e < length && text[e] != '\r' && text[e] != '\n')
            ++e;
        return e;
    };
    size_t i = 0;
    while (usable && i < length) {
        const char b = text[i];
        if (b == '\r') {
            // A carriage return from the last two columns also ends a pending
            // wrap, as libvterm's does: the cursor moves.
            if (col != 0) {
                col = 0;
                m_insertShiftRow = -1;
                moveCursor(row, col);
                moved = true;
            }
            ++i;
            continue;
        }
        if (b == '\n') {
            if (col != 0 || (!m_regionKnown && !learnScrollRegion()))
                break;
            if (row == m_regionBottom - 1) {
                scrollRect(m_regionTop, m_regionBottom, 0, m_cols, 1, 0);
                m_insertShiftRow = -1;
            } else if (row < m_rows - 1) {
                ++row;
                m_insertShiftRow = -1;
                moveCursor(row, col);
                moved = true;
            }
            ++i;
            continue;
        }
        const size_t e = textEnd(i);
        const int n = int(e - i);
        if (e == length || col >= m_cols - 2 || col + n > m_cols - 1)
            break;
        writeCells(row, col, text + i, n);
        col += n;
        moveCursor(row, col);
        moved = true;
        i = e;
    }
    if (moved) {
        // An absolute position: the fast path is off in origin mode. It also
        // ends a wrap libvterm still had pending from before the run.
        char buf[32];
        char *p = buf;
        *p++ = '\x1b';
        *p++ = '[';
        p = appendDecimal(p, row + 1);
        *p++ = ';';
        p = appendDecimal(p, col + 1);
        *p++ = 'H';
        vterm_input_write(m_vt.get(), buf, size_t(p - buf));
    }
    if (i == length)
        return i;
    if (text[i] == '\r' || text[i] == '\n') {
        if (i > 0)
            return i;
        // Nothing here could be written without libvterm.
        writeToVterm(text, 1);
        return 1;
    }
    return i + writeAsciiRun(text + i, textEnd(i) - i, available - i);
}

} // namespace kestrow
