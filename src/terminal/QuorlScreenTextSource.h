#pragma once

#include "terminal/QuorlScreenDocument.h"
#include "terminal/TerminalTextSource.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrow {

// The text of a quorl pane: the pane's terminal shows only the screen quorl
// draws, so the rows come from a history rebuilt from successive screens
// (`QuorlScreenDocument`). A pane row continues when it fills its last column;
// the engine's wrap flag is not read. Without its view the source keeps
// answering from the document.
class QuorlScreenTextSource : public TerminalTextSource {
public:
    static constexpr int64_t DefaultLimit = 3000;

    explicit QuorlScreenTextSource(TerminalViewProvider terminal, int64_t limit = DefaultLimit);

    const QuorlScreenDocument &document() const { return m_document; }
    // Rows read from the engine by the last refresh (for tests).
    int lastConvertedRows() const { return m_lastConverted; }

    const TerminalTextLines &lines() const override { return m_document; }
    int64_t viewportTop() const override { return m_document.viewportTop(); }
    int64_t rows() const override { return m_document.rows(); }
    int64_t cols() const override { return m_document.cols(); }
    int64_t lineForVisibleRow(int64_t row) const override;
    std::optional<int64_t> visibleRowForLine(int64_t line) const override;
    // Reads the screen (only rows whose engine line changed are converted)
    // and feeds it to the document; true when that reset the document.
    bool refresh() override;

private:
    // An engine line as read: its version is both its identity and its
    // generation (it changes with the content and is unique across lines).
    struct CacheEntry {
        uint64_t version = 0;
        TerminalTextLine line;
    };

    int64_t displayOffset() const;

    TerminalViewProvider m_terminal;
    QuorlScreenDocument m_document;
    std::vector<std::optional<CacheEntry>> m_cache;
    std::vector<TerminalTextLine> m_screen;
    int m_lastConverted = 0;
};

} // namespace kestrow
