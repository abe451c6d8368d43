#pragma once

#include "files/CodeHighlighter.h"
#include "files/FileRecords.h"

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>
#include <optional>
#include <vector>

class QLabel;
class QStackedLayout;

namespace kestrow::files {

class FindBar;

// The starts of `query` in `text` (none for an empty query), at most `most`;
// matches inside a line's number label (the first `gutter` characters after
// each line feed, and of the text) are left out. Plain work for a worker.
struct TextMatches {
    QList<qsizetype> starts;
    bool cut = false; // more matches than `most`
};
TextMatches findInText(const QString &text, const QString &query, Qt::CaseSensitivity cs, int gutter,
                       qsizetype most);

// Read-only, selectable source text with a line-number gutter, highlighted off
// the main thread by the shared highlighter of the current appearance. Files
// over 1 MiB are shown plain under a caption. A render is keyed by the local
// copy and the appearance: another file or a switch between light and dark
// renders again; a new language or wrap setting alone does not.
//
// Reading, numbering and highlighting run on worker threads. The text reaches
// the editor in slices of bounded time, one per turn of the event loop, the
// first screen first, so a file of any size never holds the window up; each
// line takes its formats when it first comes into view.
class CodeTextView : public QWidget {
    Q_OBJECT
public:
    // The largest file that is highlighted.
    static constexpr qint64 kHighlightLimit = 1048576;
    // Large texts show their first lines highlighted first, then the rest.
    static constexpr qsizetype kPrefixThreshold = 65536;
    static constexpr int kPrefixLines = 200;
    // Text put into the editor per slice, and the time one turn of the event
    // loop may spend on slices.
    static constexpr qsizetype kSliceChars = 8192;
    static constexpr int kSliceBudgetMs = 10;
    // While the text is fed, how often the scroll bar learns its new range.
    static constexpr int kSizeNoticeMs = 250;
    // The most matches a search keeps.
    static constexpr qsizetype kMaxMatches = 100000;

    explicit CodeTextView(QWidget *parent = nullptr);
    ~CodeTextView() override;

    void setFile(const FetchedFile &file, std::optional<QString> language);
    void setWrap(bool wrap);
    bool wrap() const { return m_wrap; }

    bool isRendered() const { return m_rendered; }
    bool tooLargeToHighlight() const { return m_tooLarge; }
    bool isFullyHighlighted() const { return m_fullyFormatted; }
    QPlainTextEdit *textView() const { return m_text; }
    // The text on screen (labels included).
    QString text() const;
    // The whole text is in the editor (not only its first slices).
    bool isComplete() const { return m_rendered && m_fedTo >= m_render.text.size(); }

    // Find: the bar, the matches of its text and the one selected.
    FindBar *findBar() const { return m_find; }
    bool isSearching() const { return m_searching; }
    qsizetype matchCount() const { return m_matches.size(); }
    std::optional<int> currentMatch() const { return m_currentMatch; }

Q_SIGNALS:
    // The text was put on screen (possibly with only its first lines formatted).
    void rendered();
    // Every line carries its final formats.
    void finished();

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct RenderKey {
        QString path;
        TerminalPalette::Mode mode;
        friend bool operator==(const RenderKey &, const RenderKey &) = default;
    };
    TerminalPalette::Mode currentMode() const;
    void appearanceChanged();
    void startRender();
    QCoro::Task<> render(quint64 generation, RenderKey key, qint64 size, std::optional<QString> language);
    // Puts `render` on screen: a new text starts feeding the editor; the same
    // text with other formats only replaces the formats. `final`: no later
    // render of this file follows.
    void display(const CodeRender &render, const CodeHighlighter &highlighter, bool final);
    // Gives the editor an empty document; a large one is emptied off screen,
    // a slice per turn.
    void replaceDocument();
    void feedSlices();
    void formatVisibleLines();
    void finishIfDone();
    void applyWrap();
    QCoro::Task<> search();
    void goToMatch(bool forward);
    void selectCurrentMatch();

    std::optional<RenderKey> m_key;
    std::optional<QString> m_language;
    qint64 m_size = 0;
    bool m_wrap = false;
    bool m_rendered = false;
    bool m_tooLarge = false;
    bool m_fullyFormatted = false;
    quint64 m_generation = 0;
    QStackedLayout *m_stack = nullptr;
    QWidget *m_spinnerPage = nullptr;
    QPlainTextEdit *m_text = nullptr;
    QLabel *m_caption = nullptr;
    // What is being shown: the text fed up to m_fedTo, and the lines that
    // carry their formats.
    CodeRender m_render;
    qsizetype m_fedTo = 0;
    std::vector<bool> m_lineFormatted;
    bool m_finalRender = false;
    // The next slice waits for a turn of the event loop through a timer, not
    // a posted call: posted calls run back to back with the paints posted
    // beside them, before the loop looks at input and timers again.
    QTimer m_feedTimer;
    QElapsedTimer m_sizeTold;

    FindBar *m_find = nullptr;
    quint64 m_findGeneration = 0;
    bool m_searching = false;
    QList<qsizetype> m_matches;
    bool m_matchesCut = false;
    qsizetype m_matchLength = 0;
    std::optional<int> m_currentMatch;
    bool m_selectionPending = false; // the current match lies beyond the text fed so far
};

} // namespace kestrow::files
