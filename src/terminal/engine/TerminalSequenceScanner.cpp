#include "terminal/engine/TerminalSequenceScanner.h"

#include <cstring>

namespace kestrow {

void TerminalSequenceScanner::reset()
{
    m_dim = m_conceal = m_savedDim = m_savedConceal = false;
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
    m_savedPlainCharsets = m_plainCharsets;
}

void TerminalSequenceScanner::restore()
{
    m_dim = m_savedDim;
    m_conceal = m_savedConceal;
    // Whether a restore brings back the character sets depends on the state
    // layer's version; assume the less plain of the two.
    m_plainCharsets &= m_savedPlainCharsets;
}

size_t TerminalSequenceScanner::scan(const char *data, size_t size, size_t pos, Effects &effects)
{
    while (pos < size) {
        if (m_state == State::Ground) {
            while (pos < size) {
                const auto b = static_cast<unsigned char>(data[pos]);
                if (b >= 0x20 && b < 0x7f) {
                    if (m_asciiRuns && m_utf8Remaining == 0 && textIsPlain()) {
                        size_t end = pos + 1;
                        while (end < size && static_cast<unsigned char>(data[end]) - 0x20u < 0x5fu)
                            ++end;
                        if (end - pos >= MinAsciiRun) {
                            effects.asciiRun = end - pos;
                            return pos;
                        }
                        pos = end;
                    } else {
                        ++pos;
                    }
                    m_utf8Remaining = 0;
                } else if (b == 0x1b) {
                    break;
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
            }
            if (pos == size)
                return size;
            ++pos;
            m_state = State::Escape;
            continue;
        }
        const auto c = static_cast<unsigned char>(data[pos++]);
        switch (m_state) {
        case State::Ground:
            break;
        case State::Escape:
            if (c == 0x1b)
                break;
            if (c == 0x18 || c == 0x1a) {
                m_state = State::Ground;
            } else if (c < 0x20) {
                // C0 controls run inside an escape without ending it.
            } else if (c == '[') {
                m_state = State::Csi;
                m_leader = m_intermediate = 0;
                m_paramCount = 0;
                m_paramStarted = m_nextIsSub = m_afterSeparator = false;
            } else if (c == ']' || c == 'P') {
                m_state = State::String;
                effects.stringStarted = true;
                return pos;
            } else if (c >= 0x20 && c <= 0x2f) {
                m_state = State::EscapeIntermediate;
                m_escapeIntermediate = char(c);
            } else {
                m_state = State::Ground;
                if (finishEscape(char(c), effects))
                    return pos;
            }
            break;
        case State::EscapeIntermediate:
            if (c == 0x1b) {
                m_state = State::Escape;
            } else if (c == 0x18 || c == 0x1a) {
                m_state = State::Ground;
            } else if (c >= 0x30 && c < 0x7f) {
                m_state = State::Ground;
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
            } else if (c >= 0x7f) {
                m_state = State::Ground;
            }
            break;
        case State::Csi:
            if (c == 0x1b) {
                m_state = State::Escape;
            } else if (c == 0x18 || c == 0x1a) {
                m_state = State::Ground;
            } else if (c < 0x20) {
                // executed by the terminal, the sequence goes on
            } else if (c >= '0' && c <= '9') {
                if (!m_paramStarted)
                    startParam(false);
                if (m_paramCount <= MaxParams) {
                    uint32_t &v = m_params[m_paramCount - 1];
                    if (v < 100000000u)
                        v = v * 10 + (c - '0');
                }
            } else if (c == ';' || c == ':') {
                if (!m_paramStarted)
                    startParam(true);
                m_paramStarted = false;
                m_nextIsSub = (c == ':');
                m_afterSeparator = true;
            } else if (c >= 0x3c && c <= 0x3f && m_paramCount == 0 && !m_paramStarted) {
                m_leader = char(c);
            } else if (c >= 0x20 && c <= 0x2f) {
                m_intermediate = char(c);
            } else if (c >= 0x40 && c <= 0x7e) {
                m_state = State::Ground;
                if (m_afterSeparator && !m_paramStarted)
                    startParam(true);
                if (finishCsi(char(c), effects))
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
            if (c == '\\') {
                m_state = State::Ground;
                effects.stringEnded = 1;
                return pos;
            }
            // Anything else ends the string and starts a new escape.
            m_state = State::Escape;
            effects.stringEnded = 2;
            return pos - 1;
        }
    }
    return pos;
}

bool TerminalSequenceScanner::finishEscape(char final, Effects &effects)
{
    switch (final) {
    case '7':
        save();
        return false;
    case '8': {
        const bool before[2] = {m_dim, m_conceal};
        restore();
        effects.penChanged = before[0] != m_dim || before[1] != m_conceal;
        return effects.penChanged;
    }
    case 'c': {
        const bool changed = m_dim || m_conceal;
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
    const int count = m_paramCount < MaxParams ? m_paramCount : MaxParams;
    if (final == 'm' && m_leader == 0 && m_intermediate == 0) {
        if (count == 0) {
            m_dim = m_conceal = false;
        }
        for (int i = 0; i < count; ++i) {
            if (m_isSubParam[i])
                continue;
            const uint32_t p = m_missing[i] ? 0 : m_params[i];
            switch (p) {
            case 0:
                m_dim = m_conceal = false;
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
            case 38:
            case 48:
            case 58:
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
                if (set)
                    save();
                else
                    restore();
                break;
            case 2004:
                m_bracketedPaste = set;
                break;
            case 69:
                m_leftRightMargins = set;
                break;
            default:
                break;
            }
        }
    } else if (final == 's' && m_leader == 0 && count == 0) {
        save();
    } else if (final == 'u' && m_leader == 0 && count == 0) {
        restore();
    } else if (final == 'J' && m_leader == 0 && count >= 1 && !m_missing[0] && m_params[0] == 3) {
        effects.clearScrollback = true;
        return true;
    }
    effects.penChanged = dimBefore != m_dim || concealBefore != m_conceal;
    return effects.penChanged;
}

} // namespace kestrow
