#pragma once

#include "vt/TerminalCell.h"

#include <cstddef>
#include <cstdint>

namespace kestrow {

// A small escape-sequence recogniser that runs beside libvterm's parser over
// the same bytes. It picks out what libvterm 0.1.4's state layer parses but
// drops: SGR 2/22 (dim), SGR 8/28 (conceal), SGR 58/59 (underline colour),
// SGR 4:4/4:5 (dotted and dashed underlines, which it reads as single),
// ED 3 (clear scrollback), and
// tracks bracketed-paste mode (2004), which the state layer keeps private.
// The pen extras follow DECSC/DECRC, 1048/1049, DECSTR and RIS like the pen.
//
// scan() stops just after a sequence with an effect on rendering, so the
// caller can hand libvterm exactly the bytes before it and apply the effect
// in order with the glyphs around it.
//
// It also finds runs of printable ASCII, with the line ends between them,
// that the core may write itself instead of passing them glyph by glyph
// through the state layer. For that it
// follows what changes how such text lands: insert mode, left/right
// margins, autowrap, origin mode (libvterm clamps the cursor into the margins after any
// CSI sequence then), character-set designations and libvterm's UTF-8 decoder.
class TerminalSequenceScanner {
public:
    struct Effects {
        bool penChanged = false;
        bool clearScrollback = false;
        // A run of printable ASCII, carriage returns and line feeds of at
        // least MinAsciiRun bytes starts at the returned offset and is
        // `asciiRun` bytes long.
        size_t asciiRun = 0;
        // An OSC or DCS string began just before the returned offset, or the
        // string ended there: 1 with its terminator, 2 with the ESC of a new
        // sequence as its last byte.
        bool stringStarted = false;
        int stringEnded = 0;
        // A whole SGR sequence the core may apply itself (params()), from
        // `sequenceStart` to the returned offset.
        bool sgr = false;
        // A sequence that makes libvterm read its own pen (cursor save, a
        // string that may be a DECRQSS), or one still open at the end of the
        // chunk, starts at `sequenceStart` (NoStart: in an earlier chunk).
        bool penRead = false;
        size_t sequenceStart = NoStart;
        // A CSI sequence grew past what libvterm 0.1.4 can hold (16
        // parameters; more overrun its buffer): its parse is to be abandoned
        // at the returned offset (CAN), and what follows is `skipped`.
        bool csiOverflow = false;
        // Bytes up to the returned offset are the rest of such a sequence and
        // must not reach libvterm.
        bool skipped = false;
        // REP (repeat the last character) with this count, ending at the
        // returned offset; libvterm repeats a zero-width character as often as
        // asked, so the core caps the count.
        uint32_t repeat = 0;
        // The chunk ended inside an escape or CSI sequence.
        bool pending = false;
        // The sequence at `sequenceStart` began inside another (its ESC cut
        // that one short): libvterm, given only the bytes before it, would be
        // left inside the cut sequence and read what comes next as its rest.
        bool cutsSequence = false;
        // DECALN (ESC # 8): libvterm fills the screen with "E" through the
        // glyph callback but keeps its last character for REP as it was.
        bool alignmentTest = false;
        // A C1 control encoded in UTF-8 (U+0080–U+009F) from `sequenceStart`
        // to the returned offset: libvterm would draw it with a width of -1,
        // stepping back over the character before it. It is not drawn.
        bool c1Text = false;
        // An APC, PM or SOS string (ESC _, ESC ^, ESC X) began at
        // `sequenceStart`: libvterm doesn't know these and would print their
        // text; the core swallows them up to their end (stringEnded).
        bool ignoredString = false;
        // A DECSTBM (scroll region) from `sequenceStart`; the core ignores
        // one whose top is not above its bottom, which libvterm accepts.
        bool scrollRegion = false;
        // A mode sequence that sets or resets mode 47 (the old alternate
        // screen, unknown to libvterm), from `sequenceStart`.
        bool oldAltScreen = false;
        // An SGR the core hands to libvterm rewritten (params()): one longer
        // than libvterm holds (its bytes were `skipped`), or one with a
        // colour in the colon form, from `sequenceStart`.
        bool sgrRewrite = false;
        // With autowrap off, a character from U+1100 up (which may be wide)
        // from `sequenceStart` to the returned offset: libvterm wraps a wide
        // one at the last column anyway.
        bool wideCandidate = false;
        // A character from U+0300 up at the start of text (at the start of a
        // write, or after a control or a sequence), from `sequenceStart` to
        // the returned offset. libvterm joins a combining mark there to the
        // character before only if that character moved the cursor on; at
        // the right margin (a wrap pending, or no autowrap) it comes loose.
        bool markCandidate = false;
        // ICH or SR: libvterm shifted part of a row right the way insert
        // mode does before a glyph, but for no glyph.
        bool shiftedRight = false;
        // A saved cursor came back (DECRC, CSI u, 1048/1049 reset); it may lie
        // outside a screen that shrank since it was saved.
        bool cursorRestored = false;
    };
    static constexpr size_t NoStart = size_t(-1);
    static constexpr size_t MinAsciiRun = 6;

    // Whether the core may also look for ASCII runs and take SGR sequences.
    void setAsciiRunsEnabled(bool enabled) { m_asciiRuns = enabled; }
    void setSgrEnabled(bool enabled) { m_sgr = enabled; }
    // The core passed these text bytes (0x80 and up) on itself.
    void skipText(const char *data, size_t size);
    // The core holds back an unfinished sequence to scan it again, whole,
    // with the next chunk; nothing of it has taken effect yet.
    void abandonSequence() { m_state = State::Ground; }
    // A new chunk: offsets of the last one mean nothing now.
    void beginChunk() { m_seqStart = NoStart; }

    // Parameters of the last CSI sequence.
    int paramCount() const { return m_paramCount < MaxParams ? m_paramCount : MaxParams; }
    uint32_t param(int i) const { return m_missing[i] ? 0 : m_params[i]; }
    bool paramMissing(int i) const { return m_missing[i]; }
    bool paramIsSub(int i) const { return m_isSubParam[i]; }

    // Scans data[pos, size). Returns the offset just past the first sequence
    // with an effect (and reports it), or `size` when there was none.
    size_t scan(const char *data, size_t size, size_t pos, Effects &effects);

    bool dim() const { return m_dim; }
    bool conceal() const { return m_conceal; }
    TerminalColor underlineColor() const { return m_underlineColor; }
    // 4 (dotted) or 5 (dashed) while the pen's underline is one of those;
    // 0 when the state layer's own underline applies.
    int underlineStyle() const { return m_underlineStyle; }
    bool bracketedPaste() const { return m_bracketedPaste; }
    // Left/right margin mode (DECLRMM), in which CSI s sets the margins.
    bool leftRightMarginMode() const { return m_leftRightMargins; }
    void reset();

private:
    enum class State : uint8_t { Ground, Escape, EscapeIntermediate, Csi, CsiIgnore, String, StringEscape };
    // Parameters past these are dropped.
    static constexpr int MaxParams = 64;

    bool finishCsi(char final, Effects &effects);
    bool sgrIsPlain() const;
    bool hasColonColour() const;
    bool hasUnderlineColour() const;
    void applyUnderlineColour(int i, int count);
    bool finishEscape(char final, Effects &effects);
    void startParam(bool missing);
    bool textIsPlain() const
    {
        return !m_insert && !m_leftRightMargins && !m_origin && !m_noAutowrap && m_plainCharsets == 0xf;
    }
    void resetModes();
    void save();
    void restore();

    State m_state = State::Ground;
    // CSI being collected.
    char m_leader = 0;
    char m_intermediate = 0;
    int m_paramCount = 0;
    bool m_paramStarted = false;
    bool m_nextIsSub = false;
    int m_separators = 0;
    bool m_afterSeparator = false;
    uint32_t m_params[MaxParams] = {};
    bool m_isSubParam[MaxParams] = {};
    bool m_missing[MaxParams] = {};

    bool m_dim = false;
    bool m_conceal = false;
    bool m_savedDim = false;
    bool m_savedConceal = false;
    TerminalColor m_underlineColor;
    TerminalColor m_savedUnderlineColor;
    int m_underlineStyle = 0;
    int m_savedUnderlineStyle = 0;
    bool m_bracketedPaste = false;

    bool m_asciiRuns = true;
    bool m_sgr = true;
    size_t m_seqStart = NoStart;
    bool m_seqHadControl = false;
    // The current sequence's ESC arrived inside another sequence.
    bool m_cutSequence = false;
    uint8_t m_utf8Remaining = 0;
    char m_escapeIntermediate = 0;
    bool m_insert = false;
    bool m_leftRightMargins = false;
    // Origin mode as far as it is known; resets leave it on.
    bool m_origin = false;
    bool m_savedOrigin = false;
    // Autowrap turned off (DECAWM); text then piles up in the last column.
    bool m_noAutowrap = false;
    // Bit n: G n is designated US-ASCII.
    uint8_t m_plainCharsets = 0xf;
    uint8_t m_savedPlainCharsets = 0xf;
};

} // namespace kestrow
