#include "vt/TerminalSequenceScanner.h"

#include <cstring>

namespace kestrow {

namespace {

// End of the run of printable ASCII (0x20–0x7e) from `pos`, eight bytes at a
// time: a byte below 0x20 borrows into its top bit when 0x20 is taken away,
// one of 0x7f or more has its top bit set before or after adding 1.
size_t printableEnd(const char *data, size_t pos, size_t size)
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    while (pos + 8 <= size) {
        uint64_t x;
        std::memcpy(&x, data + pos, 8);
        if (((x - 0x20 * ones) | x | (x + ones)) & (0x80 * ones))
            break;
        pos += 8;
    }
    while (pos < size && static_cast<unsigned char>(data[pos]) - 0x20u < 0x5fu)
        ++pos;
    return pos;
}

// Printable ASCII with the carriage returns and line feeds between lines:
// what a program that only prints lines sends.
size_t plainEnd(const char *data, size_t pos, size_t size)
{
    while (pos < size) {
        pos = printableEnd(data, pos, size);
        if (pos < size && (data[pos] == '\r' || data[pos] == '\n'))
            ++pos;
        else
            break;
    }
    return pos;
}

bool utf8Continues(const char *data, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if ((static_cast<unsigned char>(data[i]) & 0xc0) != 0x80)
            return false;
    return true;
}

} // namespace

void TerminalSequenceScanner::reset()
{
    m_dim = m_conceal = m_savedDim = m_savedConceal = false;
    m_underlineColor = m_savedUnderlineColor = TerminalColor::defaultColor();
    m_underlineStyle = m_savedUnderlineStyle = 0;
    resetModes();
}

void TerminalSequenceScanner::resetModes()
{
    // Insert mode, margins and character sets stay as they were: whether a
    // reset clears them depends on the state layer's version, and keeping
    // them only costs the fast path until the program sets them again.
    m_bracketedPaste = false;
}

void TerminalSequenceScanner::startParam(bool missing)
{
    if (m_paramCount < MaxParams) {
        m_params[m_paramCount] = 0;
        m_missing[m_paramCount] = missing;
        m_isSubParam[m_paramCount] = m_nextIsSub;
    }
    ++m_paramCount;
    m_paramStarted = !missing;
}

void TerminalSequenceScanner::save()
{
    m_savedDim = m_dim;
    m_savedConceal = m_conceal;
    m_savedUnderlineColor = m_underlineColor;
    m_savedUnderlineStyle = m_underlineStyle;
    m_savedPlainCharsets = m_plainCharsets;
    m_savedOrigin = m_origin;
}

void TerminalSequenceScanner::restore()
{
    m_dim = m_savedDim;
    m_conceal = m_savedConceal;
    m_underlineColor = m_savedUnderlineColor;
    m_underlineStyle = m_savedUnderlineStyle;
    // Whether a restore brings back the character sets depends on the state
    // layer's version; assume the less plain of the two.
    m_plainCharsets &= m_savedPlainCharsets;
    m_origin = m_origin || m_savedOrigin;
}

void TerminalSequenceScanner::skipText(const char *data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if (b >= 0xc0)
            m_utf8Remaining = b >= 0xfc ? 5 : b >= 0xf8 ? 4 : b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : 1;
        else if (m_utf8Remaining > 0)
            --m_utf8Remaining;
    }
}

size_t TerminalSequenceScanner::scan(const char *data, size_t size, size_t pos, Effects &effects)
{
    // The caller hands libvterm what comes before the returned offset in a
    // write of its own, so text from here on starts anew for libvterm.
    bool afterText = false;
    while (pos < size) {
        if (m_state == State::Ground) {
            while (pos < size) {
                const auto b = static_cast<unsigned char>(data[pos]);
                const bool lineEnd = b == '\r' || b == '\n';
                if ((b >= 0x20 && b < 0x7f) || lineEnd) {
                    if (m_asciiRuns && m_utf8Remaining == 0 && textIsPlain()) {
                        size_t end = plainEnd(data, pos, size);
                        if (end - pos >= MinAsciiRun) {
                            effects.asciiRun = end - pos;
                            return pos;
                        }
                        pos = end;
                    } else {
                        ++pos;
                    }
                    afterText = data[pos - 1] != '\r' && data[pos - 1] != '\n';
                    // libvterm's decoder keeps a UTF-8 sequence open across a line end.
                    if (!lineEnd)
                        m_utf8Remaining = 0;
                    continue;
                }
                const size_t length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
                const bool whole = b >= 0xc0 && b < 0xf8 && pos + length <= size && utf8Continues(data + pos + 1, length - 1);
                if (b == 0x1b) {
                    break;
                } else if (b == 0xc2 && pos + 1 < size && static_cast<unsigned char>(data[pos + 1]) < 0xa0
                           && static_cast<unsigned char>(data[pos + 1]) >= 0x80) {
                    m_utf8Remaining = 0;
                    effects.c1Text = true;
                    effects.sequenceStart = pos;
                    return pos + 2;
                } else if (whole && ((b >= 0xcc && !afterText) || (m_noAutowrap && b >= 0xe1))) {
                    m_utf8Remaining = 0;
                    effects.markCandidate = b >= 0xcc && !afterText;
                    effects.wideCandidate = m_noAutowrap && b >= 0xe1;
                    effects.sequenceStart = pos;
                    return pos + length;
                } else if (b >= 0xc0) {
                    m_utf8Remaining = b >= 0xfc ? 5 : b >= 0xf8 ? 4 : b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : 1;
                    ++pos;
                } else if (b >= 0x80) {
                    if (m_utf8Remaining > 0)
                        --m_utf8Remaining;
                    ++pos;
                } else {
                    ++pos; // C0 control
                }
                afterText = b >= 0x80;
            }
            if (pos == size)
                return size;
            m_seqStart = pos++;
            m_seqHadControl = false;
            m_cutSequence = false;
            m_state = State::Escape;
            continue;
        }
        const auto c = static_cast<unsigned char>(data[pos++]);
        switch (m_state) {
        case State::Ground:
            break;
        case State::Escape:
            if (c == 0x1b) {
                m_seqStart = pos - 1;
                m_seqHadControl = false;
                m_cutSequence = true;
                break;
            }
            if (c == 0x18 || c == 0x1a) {
                m_state = State::Ground;
            } else if (c < 0x20) {
                // C0 controls run inside an escape without ending it.
                m_seqHadControl = true;
            } else if (c == '[') {
                m_state = State::Csi;
                m_leader = m_intermediate = 0;
                m_paramCount = 0;
                m_separators = 0;
                m_paramStarted = m_nextIsSub = m_afterSeparator = false;
            } else if (c == ']' || c == 'P') {
                m_state = State::String;
                effects.stringStarted = true;
                effects.penRead = true;
                effects.sequenceStart = m_seqStart;
                return pos;
            } else if (c == '_' || c == '^' || c == 'X') {
                m_state = State::String;
                effects.stringStarted = true;
                effects.ignoredString = true;
                effects.sequenceStart = m_seqStart;
                effects.cutsSequence = m_cutSequence;
                return pos;
            } else if (c >= 0x20 && c <= 0x2f) {
                m_state = State::EscapeIntermediate;
                m_escapeIntermediate = char(c);
            } else if (c >= 0x7f) {
                // libvterm passes over DEL and bytes from 0x80 inside an escape.
            } else {
                m_state = State::Ground;
                if (finishEscape(char(c), effects))
                    return pos;
            }
            break;
        case State::EscapeIntermediate:
            if (c == 0x1b) {
                m_state = State::Escape;
                m_seqStart = pos - 1;
                m_seqHadControl = false;
                m_cutSequence = true;
            } else if (c == 0x18 || c == 0x1a) {
                m_state = State::Ground;
            } else if (c == '[' || c == ']' || c == 'P') {
                // libvterm drops the intermediates and opens a CSI, OSC or
                // DCS here, so this does too.
                m_state = State::Escape;
                --pos;
            } else if (c >= 0x30 && c < 0x7f) {
                m_state = State::Ground;
                if (m_escapeIntermediate == '#' && c == '8') {
                    effects.alignmentTest = true;
                    effects.sequenceStart = m_seqStart;
                    return pos;
                }
                // Character-set designation: ESC ( ) * + final.
                const int set = m_escapeIntermediate == '(' ? 0
                    : m_escapeIntermediate == ')'           ? 1
                    : m_escapeIntermediate == '*'           ? 2
                    : m_escapeIntermediate == '+'           ? 3
                                                            : -1;
                if (set >= 0) {
                    if (c == 'B')
                        m_plainCharsets |= uint8_t(1 << set);
                    else
                        m_plainCharsets &= uint8_t(~(1 << set));
                }
            } else if (c >= 0x20 && c <= 0x2f) {
                m_escapeIntermediate = char(c);
            }
            break;
        case State::Csi: {
            // Parameters, the bulk of a sequence, in a tight loop.
            unsigned char d = c;
            for (;;) {
                if (unsigned(d - '0') < 10u) {
                    if (!m_paramStarted)
                        startParam(false);
                    // A parameter's digits are summed in a register: the
                    // bytes are chars, which may alias this scanner, so a
                    // member summed byte by byte is stored and loaded again
                    // at each of them.
                    const bool kept = m_paramCount <= MaxParams;
                    uint32_t v = kept ? m_params[m_paramCount - 1] : 0;
                    for (;;) {
                        if (v < 100000000u)
                            v = v * 10 + (d - '0');
                        if (pos == size || unsigned(static_cast<unsigned char>(data[pos]) - '0') >= 10u)
                            break;
                        d = static_cast<unsigned char>(data[pos++]);
                    }
                    if (kept)
                        m_params[m_paramCount - 1] = v;
                } else if (d == ';' || d == ':') {
                    if (++m_separators >= 16) {
                        m_state = State::CsiIgnore;
                        effects.csiOverflow = true;
                        return pos - 1;
                    }
                    if (!m_paramStarted)
                        startParam(true);
                    m_paramStarted = false;
                    m_nextIsSub = (d == ':');
                    m_afterSeparator = true;
                } else {
                    break;
                }
                if (pos == size) {
                    effects.penRead = true;
                    effects.pending = true;
                    effects.sequenceStart = m_seqStart;
                    effects.cutsSequence = m_cutSequence;
                    return size;
                }
                d = static_cast<unsigned char>(data[pos++]);
            }
            if (d == 0x1b) {
                m_state = State::Escape;
                m_seqStart = pos - 1;
                m_seqHadControl = false;
                m_cutSequence = true;
            } else if (d == 0x18 || d == 0x1a) {
                m_state = State::Ground;
            } else if (d < 0x20) {
                // executed by the terminal, the sequence goes on
                m_seqHadControl = true;
            } else if (d >= 0x3c && d <= 0x3f && m_paramCount == 0 && !m_paramStarted) {
                m_leader = char(d);
            } else if (d >= 0x20 && d <= 0x2f) {
                m_intermediate = char(d);
            } else if (d >= 0x40 && d <= 0x7e) {
                m_state = State::Ground;
                if (m_afterSeparator && !m_paramStarted)
                    startParam(true);
                if (finishCsi(char(d), effects))
                    return pos;
            } else if (d >= 0x80) {
                // libvterm ends the sequence on such a byte; nothing of it runs.
                m_state = State::Ground;
            }
            break;
        }
        case State::CsiIgnore:
            // The rest of an overlong sequence, up to its final byte. Its
            // parameters are still collected: an SGR goes to libvterm again
            // in pieces it can hold.
            if (unsigned(c - '0') < 10u) {
                if (!m_paramStarted)
                    startParam(false);
                if (m_paramCount <= MaxParams) {
                    uint32_t &v = m_params[m_paramCount - 1];
                    if (v < 100000000u)
                        v = v * 10 + (c - '0');
                }
                break;
            }
            if (c == ';' || c == ':') {
                if (!m_paramStarted)
                    startParam(true);
                m_paramStarted = false;
                m_nextIsSub = (c == ':');
                m_afterSeparator = true;
                break;
            }
            if (c == 0x1b) {
                m_state = State::Ground;
                effects.skipped = true;
                return pos - 1;
            }
            if (c >= 0x20 && c <= 0x2f)
                m_intermediate = char(c);
            if (c == 0x18 || c == 0x1a || (c >= 0x40 && c <= 0x7e)) {
                m_state = State::Ground;
                effects.skipped = true;
                if (c == 'm' && m_leader == 0 && m_intermediate == 0) {
                    if (m_afterSeparator && !m_paramStarted)
                        startParam(true);
                    finishCsi('m', effects);
                    effects.sgr = effects.penRead = false;
                    effects.sgrRewrite = true;
                    effects.sequenceStart = NoStart;
                    effects.cutsSequence = false;
                }
                return pos;
            }
            break;
        case State::String:
            if (c == 0x07 || c == 0x18 || c == 0x1a) {
                m_state = State::Ground;
                effects.stringEnded = 1;
                return pos;
            }
            if (c == 0x1b)
                m_state = State::StringEscape;
            break;
        case State::StringEscape:
            // libvterm keeps an ESC pending over NUL, DEL and C0 controls
            // other than CAN, SUB and BEL: ESC, NUL, backslash still ends the string.
            if (c == 0x1b || c == 0x7f || (c < 0x20 && c != 0x07 && c != 0x18 && c != 0x1a))
                break;
            if (c == '\\') {
                m_state = State::Ground;
                effects.stringEnded = 1;
                return pos;
            }
            // Anything else ends the string and starts a new escape.
            m_state = State::Escape;
            m_seqStart = NoStart;
            effects.stringEnded = 2;
            return pos - 1;
        }
    }
    if (m_state == State::Escape || m_state == State::EscapeIntermediate || m_state == State::Csi) {
        effects.penRead = true;
        effects.pending = true;
        effects.sequenceStart = m_seqStart;
        effects.cutsSequence = m_cutSequence;
    }
    if (m_state == State::CsiIgnore)
        effects.skipped = true;
    return pos;
}

bool TerminalSequenceScanner::finishEscape(char final, Effects &effects)
{
    switch (final) {
    case '7':
        save();
        effects.penRead = true;
        effects.sequenceStart = m_seqStart;
        return true;
    case '8': {
        const bool before[2] = {m_dim, m_conceal};
        const TerminalColor underlineBefore = m_underlineColor;
        const int styleBefore = m_underlineStyle;
        restore();
        effects.penChanged = before[0] != m_dim || before[1] != m_conceal || underlineBefore != m_underlineColor
            || styleBefore != m_underlineStyle;
        effects.cursorRestored = true;
        return true;
    }
    case 'c': {
        const bool changed = m_dim || m_conceal || !m_underlineColor.isDefault() || m_underlineStyle != 0;
        m_utf8Remaining = 0;
        reset();
        effects.penChanged = changed;
        return changed;
    }
    default:
        return false;
    }
}

bool TerminalSequenceScanner::finishCsi(char final, Effects &effects)
{
    const bool dimBefore = m_dim;
    const bool concealBefore = m_conceal;
    const TerminalColor underlineBefore = m_underlineColor;
    const int styleBefore = m_underlineStyle;
    effects.cutsSequence = m_cutSequence;
    const int count = m_paramCount < MaxParams ? m_paramCount : MaxParams;
    if (final == 'm' && m_leader == 0 && m_intermediate == 0) {
        if (count == 0) {
            m_dim = m_conceal = false;
            m_underlineColor = TerminalColor::defaultColor();
            m_underlineStyle = 0;
        }
        for (int i = 0; i < count; ++i) {
            if (m_isSubParam[i])
                continue;
            const uint32_t p = m_missing[i] ? 0 : m_params[i];
            switch (p) {
            case 0:
                m_dim = m_conceal = false;
                m_underlineColor = TerminalColor::defaultColor();
                m_underlineStyle = 0;
                break;
            case 4: {
                // 4:4 dotted and 4:5 dashed; any other form is the state
                // layer's (single, double, curly or none).
                const bool sub = i + 1 < count && m_isSubParam[i + 1] && !m_missing[i + 1];
                const uint32_t style = sub ? m_params[i + 1] : 1;
                m_underlineStyle = style == 4 || style == 5 ? int(style) : 0;
                break;
            }
            case 21:
            case 24:
                m_underlineStyle = 0;
                break;
            case 2:
                m_dim = true;
                break;
            case 22:
                m_dim = false;
                break;
            case 8:
                m_conceal = true;
                break;
            case 28:
                m_conceal = false;
                break;
            case 59:
                m_underlineColor = TerminalColor::defaultColor();
                break;
            case 58:
                applyUnderlineColour(i, count);
                [[fallthrough]];
            case 38:
            case 48:
                // Extended colour in the semicolon form skips its arguments.
                if (i + 1 < count && !m_isSubParam[i + 1]) {
                    if (m_params[i + 1] == 5)
                        i += 2;
                    else if (m_params[i + 1] == 2)
                        i += 4;
                }
                break;
            default:
                break;
            }
        }
    } else if (final == 'p' && m_intermediate == '!' && m_leader == 0) {
        m_dim = m_conceal = false;
        m_underlineColor = TerminalColor::defaultColor();
        m_underlineStyle = 0;
    } else if ((final == 'h' || final == 'l') && m_leader == 0 && m_intermediate == 0) {
        for (int i = 0; i < count; ++i)
            if (!m_missing[i] && m_params[i] == 4)
                m_insert = final == 'h';
    } else if ((final == 'h' || final == 'l') && m_leader == '?') {
        const bool set = final == 'h';
        for (int i = 0; i < count; ++i) {
            if (m_missing[i])
                continue;
            switch (m_params[i]) {
            case 1048:
            case 1049:
                if (set) {
                    save();
                    effects.penRead = true;
                    effects.sequenceStart = m_seqStart;
                } else {
                    restore();
                    effects.cursorRestored = true;
                }
                break;
            case 2004:
                m_bracketedPaste = set;
                break;
            case 47:
                if (!m_seqHadControl && m_seqStart != NoStart && m_intermediate == 0) {
                    effects.oldAltScreen = true;
                    effects.sequenceStart = m_seqStart;
                }
                break;
            case 69:
                m_leftRightMargins = set;
                break;
            case 7:
                m_noAutowrap = !set;
                break;
            case 6:
                // In origin mode libvterm clamps the cursor into the margins
                // after every CSI sequence, so SGR has to reach it; its pen
                // is brought up to date first.
                if (set) {
                    m_origin = true;
                    effects.penRead = true;
                    effects.sequenceStart = m_seqStart;
                } else {
                    m_origin = false;
                }
                break;
            default:
                break;
            }
        }
    } else if (final == 's' && m_leader == 0) {
        if (count == 0)
            save();
        effects.penRead = true;
        effects.sequenceStart = m_seqStart;
        return true;
    } else if (final == 'u' && m_leader == 0 && count == 0) {
        restore();
        effects.cursorRestored = true;
    } else if (final == 'b' && m_leader == 0 && m_intermediate == 0) {
        effects.repeat = count == 0 || m_missing[0] || m_params[0] == 0 ? 1 : m_params[0];
        effects.sequenceStart = m_seqStart;
        return true;
    } else if (m_leader == 0 && (final == '@' || (final == 'A' && m_intermediate == ' '))) {
        effects.shiftedRight = true;
        return true;
    } else if (final == 'r' && m_leader == 0 && m_intermediate == 0 && !m_seqHadControl && m_seqStart != NoStart) {
        effects.scrollRegion = true;
        effects.sequenceStart = m_seqStart;
        return true;
    } else if (final == 'J' && m_leader == 0 && count >= 1 && !m_missing[0] && m_params[0] == 3) {
        effects.clearScrollback = true;
        return true;
    }
    effects.penChanged = dimBefore != m_dim || concealBefore != m_conceal || underlineBefore != m_underlineColor
        || styleBefore != m_underlineStyle;
    if (final == 'm' && m_leader == 0 && m_intermediate == 0) {
        if (m_sgr && !m_origin && !m_seqHadControl && m_seqStart != NoStart && sgrIsPlain()) {
            effects.sgr = true;
        } else if (!m_seqHadControl && m_seqStart != NoStart && (hasColonColour() || hasUnderlineColour())) {
            // libvterm misreads the colour-space id of the colon form, and
            // reads an underline colour's arguments as renditions of their
            // own (5 blinks, 0 resets): it gets the sequence without them.
            effects.sgrRewrite = true;
            effects.sequenceStart = m_seqStart;
            return true;
        } else {
            // libvterm announces attributes from its own pen here.
            effects.penRead = true;
        }
        effects.sequenceStart = m_seqStart;
        return true;
    }
    return effects.penChanged || effects.penRead || effects.cursorRestored || effects.oldAltScreen;
}

bool TerminalSequenceScanner::hasColonColour() const
{
    const int count = paramCount();
    for (int i = 0; i + 1 < count; ++i) {
        const uint32_t p = m_missing[i] ? 0 : m_params[i];
        if ((p == 38 || p == 48 || p == 58) && !m_isSubParam[i] && m_isSubParam[i + 1])
            return true;
    }
    return false;
}

bool TerminalSequenceScanner::hasUnderlineColour() const
{
    const int count = paramCount();
    for (int i = 0; i < count; ++i) {
        const uint32_t p = m_missing[i] ? 0 : m_params[i];
        if ((p == 58 || p == 59) && !m_isSubParam[i])
            return true;
    }
    return false;
}

void TerminalSequenceScanner::applyUnderlineColour(int i, int count)
{
    // 58;5;n and 58;2;r;g;b, or with colons 58:5:n, 58:2:r:g:b and
    // 58:2:id:r:g:b (the colour-space id, usually empty, before the colour).
    // A colour with a part out of range leaves the underline colour as it was.
    if (i + 1 >= count || m_missing[i + 1])
        return;
    const bool colon = m_isSubParam[i + 1];
    int subs = 0;
    while (colon && i + 1 + subs < count && m_isSubParam[i + 1 + subs])
        ++subs;
    const int available = colon ? subs - 1 : count - i - 2;
    auto part = [&](int k) -> int {
        return m_missing[k] ? 0 : m_params[k] > 255 ? -1 : int(m_params[k]);
    };
    if (m_params[i + 1] == 5 && available >= 1) {
        if (const int index = part(i + 2); index >= 0)
            m_underlineColor = TerminalColor::indexed(uint8_t(index));
    } else if (m_params[i + 1] == 2 && available >= 3) {
        const int r = colon && subs >= 5 ? i + 3 : i + 2;
        const int red = part(r), green = part(r + 1), blue = part(r + 2);
        if (red >= 0 && green >= 0 && blue >= 0)
            m_underlineColor = TerminalColor::rgb(uint8_t(red), uint8_t(green), uint8_t(blue));
    }
}

bool TerminalSequenceScanner::sgrIsPlain() const
{
    // The forms whose meaning is plain and the same in every libvterm: at
    // most 16 parameters, no sub-parameters, complete extended colours.
    const int count = m_paramCount;
    if (count > 16)
        return false;
    for (int i = 0; i < count; ++i) {
        if (m_isSubParam[i] || (!m_missing[i] && m_params[i] > 65535))
            return false;
    }
    for (int i = 0; i < count; ++i) {
        const uint32_t p = m_missing[i] ? 0 : m_params[i];
        if (p != 38 && p != 48 && p != 58)
            continue;
        if (i + 1 >= count || m_missing[i + 1])
            return false;
        const int n = m_params[i + 1] == 5 ? 1 : m_params[i + 1] == 2 ? 3 : -1;
        if (n < 0 || i + 1 + n >= count)
            return false;
        for (int k = i + 2; k <= i + 1 + n; ++k)
            if (m_missing[k] || m_params[k] > 255)
                return false;
        i += 1 + n;
    }
    return true;
}

} // namespace kestrow
