#pragma once

#include "files/CodeHighlighter.h"
#include "files/FileRecords.h"

#include <QPlainTextEdit>
#include <QWidget>
#include <optional>

class QLabel;
class QStackedLayout;

namespace kestrow::files {

// Read-only, selectable source text with a line-number gutter, highlighted off
// the main thread by the shared highlighter of the current appearance. Files
// over 1 MiB are shown plain under a caption. A render is keyed by the local
// copy and the appearance: another file or a switch between light and dark
// renders again; a new language or wrap setting alone does not.
class CodeTextView : public QWidget {
    Q_OBJECT
public:
    // The largest file that is highlighted.
    static constexpr qint64 kHighlightLimit = 1048576;
    // Large texts show their first lines highlighted first, then the rest.
    static constexpr qsizetype kPrefixThreshold = 65536;
    static constexpr int kPrefixLines = 200;

    explicit CodeTextView(QWidget *parent = nullptr);

    void setFile(const FetchedFile &file, std::optional<QString> language);
    void setWrap(bool wrap);
    bool wrap() const { return m_wrap; }

    bool isRendered() const { return m_rendered; }
    bool tooLargeToHighlight() const { return m_tooLarge; }
    bool isFullyHighlighted() const { return m_fullyFormatted; }
    QPlainTextEdit *textView() const { return m_text; }
    // The text on screen (labels included).
    QString text() const;

Q_SIGNALS:
    // The text was put on screen (possibly with only its first lines formatted).
    void rendered();
    // Every line carries its final formats.
    void finished();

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
    void display(const CodeRender &render, const CodeHighlighter &highlighter);
    void applyFormats(const CodeRender &render, int fromLine);
    void applyWrap();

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
};

} // namespace kestrow::files
