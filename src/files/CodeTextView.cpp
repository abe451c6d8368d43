#include "files/CodeTextView.h"

#include "files/FileViewerStyle.h"
#include "files/FindBar.h"
#include "files/HostReplies.h"
#include "terminal/TerminalAppearance.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFuture>
#include <QAbstractTextDocumentLayout>
#include <QLabel>
#include <QPlainTextDocumentLayout>
#include <QPointer>
#include <QStackedLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <qcorofuture.h>
#include <utility>

namespace kestrow::files {

namespace {

std::optional<QString> readText(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError)
        return std::nullopt;
    return decodeTextFile(bytes);
}

// The end of the first `lines` lines (after their line feed), or the whole text.
qsizetype prefixEnd(const QString &text, int lines)
{
    qsizetype at = 0;
    for (int i = 0; i < lines; ++i) {
        const qsizetype p = text.indexOf(QLatin1Char('\n'), at);
        if (p < 0)
            return text.size();
        at = p + 1;
    }
    return at;
}

// Takes a document out of sight and empties it a slice per turn of the event
// loop, then deletes it: clearing or deleting the text of a large file in one
// piece held the window up for as long as feeding a good part of it did.
class DocumentDrain : public QObject {
public:
    explicit DocumentDrain(QTextDocument *doc) : QObject(QCoreApplication::instance()), m_doc(doc)
    {
        m_doc->setParent(this);
        // Nothing on screen follows it any more, and the editor's viewport,
        // its layout's paint device, may go before it.
        m_doc->disconnect();
        m_doc->documentLayout()->disconnect();
        m_doc->documentLayout()->setPaintDevice(nullptr);
        // Without undo, the document rewrites its whole text buffer whenever
        // enough of it has been removed (a copy of tens of megabytes every
        // few slices); with undo the removed pieces simply stay until the end.
        m_doc->setUndoRedoEnabled(true);
        QTimer::singleShot(0, this, [this] { drain(); });
    }

private:
    void drain()
    {
        QElapsedTimer clock;
        clock.start();
        // Whole lines from the end, so no block is split and then joined.
        while (m_doc->blockCount() > 1 && clock.elapsed() < CodeTextView::kSliceBudgetMs) {
            QTextCursor cursor(m_doc);
            cursor.movePosition(QTextCursor::End);
            const QTextBlock from = m_doc->findBlock(std::max(0, cursor.position() - int(CodeTextView::kSliceChars)));
            cursor.setPosition(std::max(0, from.position() - 1), QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        }
        if (m_doc->blockCount() > 1) {
            QTimer::singleShot(0, this, [this] { drain(); });
            return;
        }
        deleteLater();
    }

    QTextDocument *m_doc;
};

// A document the size of a large file goes to a drain; a small one is cleared
// at once.
constexpr int kDrainBlocks = 2000;

} // namespace

CodeTextView::CodeTextView(QWidget *parent) : QWidget(parent)
{
    m_feedTimer.setSingleShot(true);
    m_feedTimer.setInterval(0);
    connect(&m_feedTimer, &QTimer::timeout, this, &CodeTextView::feedSlices);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    m_caption = style::notice(this);
    m_caption->setText(QStringLiteral("Shown without syntax highlighting (over 1 MB)."));
    m_caption->setAlignment(Qt::AlignCenter);
    m_caption->setContentsMargins(10, 3, 10, 3);
    m_caption->hide();
    outer->addWidget(m_caption);
    m_find = new FindBar(this, this);
    outer->addWidget(m_find);
    connect(m_find, &FindBar::queryChanged, this, [this] { (void)search(); });
    connect(m_find, &FindBar::next, this, [this] { goToMatch(true); });
    connect(m_find, &FindBar::previous, this, [this] { goToMatch(false); });
    connect(m_find, &FindBar::closed, this, [this] {
        ++m_findGeneration;
        m_searching = false;
        m_matches.clear();
        m_currentMatch.reset();
        m_selectionPending = false;
        m_text->setFocus();
    });
    auto *body = new QWidget(this);
    m_stack = new QStackedLayout(body);
    m_spinnerPage = new QWidget(body);
    auto *spin = new QVBoxLayout(m_spinnerPage);
    spin->addStretch(1);
    spin->addWidget(style::busyIndicator(m_spinnerPage), 0, Qt::AlignCenter);
    spin->addStretch(1);
    m_text = new QPlainTextEdit(body);
    m_text->setReadOnly(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->setObjectName(QStringLiteral("quorl.fileviewer.code"));
    m_text->setAccessibleName(tr("File contents"));
    m_text->document()->setDocumentMargin(7);
    m_text->document()->setUndoRedoEnabled(false);
    // Lines take their formats as they come into view.
    connect(m_text, &QPlainTextEdit::updateRequest, this, [this] { formatVisibleLines(); });
    m_stack->addWidget(m_spinnerPage);
    m_stack->addWidget(m_text);
    outer->addWidget(body, 1);
    applyWrap();
    connect(&TerminalAppearance::shared(), &TerminalAppearance::modeChanged, this, &CodeTextView::appearanceChanged);
}

TerminalPalette::Mode CodeTextView::currentMode() const
{
    return TerminalAppearance::shared().mode();
}

QString CodeTextView::text() const
{
    return m_text->toPlainText();
}

void CodeTextView::setFile(const FetchedFile &file, std::optional<QString> language)
{
    m_language = std::move(language);
    m_size = file.size;
    // A screen reader names the text after the file it shows.
    const QString name = file.remotePath.section(u'/', -1, -1, QString::SectionSkipEmpty);
    m_text->setAccessibleName(name.isEmpty() ? tr("File contents") : tr("Contents of %1").arg(name));
    const RenderKey key{file.localPath, currentMode()};
    if (m_key && *m_key == key)
        return;
    m_key = key;
    startRender();
}

void CodeTextView::appearanceChanged()
{
    if (!m_key || m_key->mode == currentMode())
        return;
    m_key->mode = currentMode();
    startRender();
}

void CodeTextView::setWrap(bool wrap)
{
    if (wrap == m_wrap)
        return;
    m_wrap = wrap;
    applyWrap();
}

void CodeTextView::applyWrap()
{
    m_text->setLineWrapMode(m_wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    m_text->setWordWrapMode(m_wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
}

void CodeTextView::startRender()
{
    const quint64 generation = ++m_generation;
    // The slices of the file before stop here.
    m_feedTimer.stop();
    m_rendered = false;
    m_fullyFormatted = false;
    m_finalRender = false;
    // The editor keeps the text it has until the new render replaces it. The
    // render of a large file (its text and a format list for each of its
    // lines) is freed on a worker: hundreds of thousands of small frees.
    if (m_render.text.size() > kPrefixThreshold)
        QThreadPool::globalInstance()->start([old = std::exchange(m_render, CodeRender{})] { (void)old; });
    else
        m_render = CodeRender{};
    m_fedTo = 0;
    m_lineFormatted.clear();
    m_stack->setCurrentWidget(m_spinnerPage);
    const CodeHighlighter &h = CodeHighlighter::forMode(m_key->mode);
    style::fill(this, h.backgroundColor());
    m_tooLarge = m_size >= kHighlightLimit + 1;
    m_caption->setVisible(m_tooLarge);
    (void)render(generation, *m_key, m_size, m_language);
}

QCoro::Task<> CodeTextView::render(quint64 generation, RenderKey key, qint64 size, std::optional<QString> language)
{
    QPointer<CodeTextView> self(this);
    const CodeHighlighter &h = CodeHighlighter::forMode(key.mode);
    const bool allowed = size < kHighlightLimit + 1;
    QFuture<std::optional<QString>> read = QtConcurrent::run(readText, key.path);
    const std::optional<QString> text = co_await read;
    if (!self || m_generation != generation)
        co_return;
    if (!text) {
        // An unreadable copy shows an empty text without a gutter.
        display(CodeRender{}, h, true);
        co_return;
    }
    const bool wantsTokens = allowed && language != QStringLiteral("plaintext");
    if (wantsTokens && text->size() > kPrefixThreshold) {
        // The first screen highlighted at once, the whole file behind it.
        HighlightEngine &engine = HighlightEngine::shared();
        QCoro::Task<QSet<QString>> names = engine.languages();
        const QSet<QString> known = co_await std::move(names);
        if (!self || m_generation != generation)
            co_return;
        if (!language || known.contains(*language)) {
            const QString prefix = text->left(prefixEnd(*text, kPrefixLines));
            QCoro::Task<std::optional<HighlightTokens>> firstRun = engine.highlight(prefix, language);
            std::optional<HighlightTokens> first = co_await std::move(firstRun);
            if (!self || m_generation != generation)
                co_return;
            const QString whole = *text;
            QFuture<NumberedText> numbering = QtConcurrent::run([whole] { return withLineNumbers(whole); });
            const NumberedText numbered = co_await numbering;
            if (!self || m_generation != generation)
                co_return;
            const CodeHighlighter *hp = &h;
            if (first) {
                QFuture<CodeRender> early = QtConcurrent::run([hp, numbered, first] {
                    return hp->build(numbered, first, kPrefixLines);
                });
                const CodeRender r = co_await early;
                if (!self || m_generation != generation)
                    co_return;
                display(r, h, false);
            }
            std::optional<QString> chosen = language;
            if (!chosen && first && !first->language.isEmpty())
                chosen = first->language;
            std::optional<HighlightTokens> all;
            if (chosen || !first)
                {
                QCoro::Task<std::optional<HighlightTokens>> allRun = engine.highlight(whole, chosen);
                all = co_await std::move(allRun);
            }
            if (!self || m_generation != generation)
                co_return;
            QFuture<CodeRender> full = QtConcurrent::run([hp, numbered, all] { return hp->build(numbered, all); });
            const CodeRender r = co_await full;
            if (!self || m_generation != generation)
                co_return;
            display(r, h, true);
            co_return;
        }
    }
    const std::optional<QString> chosenLanguage = allowed ? language : std::nullopt;
    QCoro::Task<CodeRender> plainRun = h.highlight(*text, chosenLanguage, allowed);
    const CodeRender r = co_await std::move(plainRun);
    if (!self || m_generation != generation)
        co_return;
    display(r, h, true);
}

void CodeTextView::display(const CodeRender &render, const CodeHighlighter &highlighter, bool final)
{
    // Both renders of one file are built from the same numbered text, which
    // they share: comparing the strings' data tells whether only the formats
    // changed without reading megabytes on this thread.
    const bool sameText = m_rendered && render.text.size() == m_render.text.size()
        && (render.text.isSharedWith(m_render.text) || render.text.isEmpty());
    m_finalRender = final;
    if (sameText) {
        m_render.lineFormats = render.lineFormats;
        m_render.gutter = render.gutter;
        m_render.highlighted = render.highlighted;
        m_render.formattedLines = render.formattedLines;
        std::fill(m_lineFormatted.begin(), m_lineFormatted.end(), false);
        formatVisibleLines();
        finishIfDone();
        return;
    }
    QPalette p = m_text->palette();
    p.setColor(QPalette::Base, highlighter.backgroundColor());
    p.setColor(QPalette::Window, highlighter.backgroundColor());
    p.setColor(QPalette::Text, render.baseColor.isValid() ? render.baseColor : highlighter.textColor());
    m_text->setPalette(p);
    m_text->setFont(highlighter.font());
    m_render = render;
    m_fedTo = 0;
    m_lineFormatted.assign(size_t(std::max<qsizetype>(render.lineCount, render.lineFormats.size())), false);
    replaceDocument();
    // The first slice (the first screen) at once, the rest one slice per turn.
    feedSlices();
    m_stack->setCurrentWidget(m_text);
    formatVisibleLines();
    m_rendered = true;
    Q_EMIT rendered();
    // Another text: the find bar's matches are found again in it.
    if (m_find->isVisible() && !m_find->query().isEmpty())
        (void)search();
    finishIfDone();
}

TextMatches findInText(const QString &text, const QString &query, Qt::CaseSensitivity cs, int gutter,
                       qsizetype most)
{
    TextMatches found;
    if (query.isEmpty())
        return found;
    // The line of each match, followed forward once: its number label is
    // not the file's text.
    qsizetype lineStart = 0;
    qsizetype nextFeed = gutter > 0 ? text.indexOf(QLatin1Char('\n')) : -1;
    for (qsizetype at = text.indexOf(query, 0, cs); at >= 0; at = text.indexOf(query, at + 1, cs)) {
        while (nextFeed >= 0 && nextFeed < at) {
            lineStart = nextFeed + 1;
            nextFeed = text.indexOf(QLatin1Char('\n'), lineStart);
        }
        if (at - lineStart < gutter) {
            at = lineStart + gutter - 1;
            continue;
        }
        if (found.starts.size() == most) {
            found.cut = true;
            break;
        }
        found.starts.append(at);
    }
    return found;
}

QCoro::Task<> CodeTextView::search()
{
    const quint64 generation = ++m_findGeneration;
    m_matches.clear();
    m_currentMatch.reset();
    m_selectionPending = false;
    const QString query = m_find->query();
    if (query.isEmpty()) {
        m_searching = false;
        m_find->showMatches(0, 0, false);
        co_return;
    }
    // Off the main thread: a log of tens of megabytes takes a while to scan.
    m_searching = true;
    m_find->showSearching();
    const QString text = m_render.text;
    const Qt::CaseSensitivity cs = m_find->matchCase() ? Qt::CaseSensitive : Qt::CaseInsensitive;
    const int gutter = m_render.gutter.length;
    QPointer<CodeTextView> self(this);
    QFuture<TextMatches> running =
        QtConcurrent::run([text, query, cs, gutter] { return findInText(text, query, cs, gutter, kMaxMatches); });
    const TextMatches found = co_await running;
    if (!self || m_findGeneration != generation)
        co_return;
    m_searching = false;
    m_matches = found.starts;
    m_matchesCut = found.cut;
    m_matchLength = query.size();
    // The first match from where the reader is.
    const qsizetype from = m_text->textCursor().selectionStart();
    m_currentMatch = nextMatch(m_matches, from - 1, true);
    selectCurrentMatch();
}

void CodeTextView::goToMatch(bool forward)
{
    if (m_searching || m_matches.isEmpty())
        return;
    const qsizetype from = m_currentMatch ? m_matches.at(*m_currentMatch) : m_text->textCursor().selectionStart();
    m_currentMatch = nextMatch(m_matches, from, forward);
    selectCurrentMatch();
}

void CodeTextView::selectCurrentMatch()
{
    m_find->showMatches(m_currentMatch.value_or(0), int(m_matches.size()), m_matchesCut);
    m_selectionPending = false;
    if (!m_currentMatch)
        return;
    const qsizetype start = m_matches.at(*m_currentMatch);
    // A match the feeding has not reached yet is selected once it has.
    if (start + m_matchLength > m_fedTo) {
        m_selectionPending = true;
        return;
    }
    QTextCursor cursor(m_text->document());
    cursor.setPosition(int(start));
    cursor.setPosition(int(start + m_matchLength), QTextCursor::KeepAnchor);
    m_text->setTextCursor(cursor);
    m_text->ensureCursorVisible();
}

CodeTextView::~CodeTextView()
{
    if (m_text->document()->blockCount() > kDrainBlocks)
        new DocumentDrain(m_text->document());
}

void CodeTextView::replaceDocument()
{
    QTextDocument *old = m_text->document();
    if (old->blockCount() <= kDrainBlocks) {
        m_text->clear();
        return;
    }
    auto *fresh = new QTextDocument(m_text);
    fresh->setDocumentLayout(new QPlainTextDocumentLayout(fresh));
    fresh->setDefaultFont(old->defaultFont());
    fresh->setDefaultTextOption(old->defaultTextOption());
    fresh->setDocumentMargin(old->documentMargin());
    fresh->setUndoRedoEnabled(false);
    // The editor deletes a document it owns when it gets another; the drain
    // takes this one first.
    new DocumentDrain(old);
    m_text->setDocument(fresh);
    applyWrap();
}

void CodeTextView::feedSlices()
{
    m_feedTimer.stop();
    const QString &text = m_render.text;
    QElapsedTimer clock;
    clock.start();
    QTextCursor cursor(m_text->document());
    const bool first = m_fedTo == 0;
    // The editor answers each change of the document's size by laying out the
    // last screenful of lines again, for its scroll bar's range, and each
    // change of text by painting: after every slice, that was most of the
    // feeding's time, and a window that holds a web view composes every paint
    // through OpenGL. It hears of the size a few times a second, and paints
    // only when the new lines are in view.
    QAbstractTextDocumentLayout *layout = m_text->document()->documentLayout();
    const QTextBlock lastShown = m_text->cursorForPosition(m_text->viewport()->rect().bottomRight()).block();
    const bool endInView = !lastShown.next().isValid() || !lastShown.next().next().isValid();
    const bool wasBlocked = layout->blockSignals(true);
    do {
        if (m_fedTo >= text.size())
            break;
        // Whole lines: each slice ends after a line feed (or at the end).
        qsizetype end = std::min(text.size(), m_fedTo + kSliceChars);
        if (end < text.size()) {
            const qsizetype feed = text.indexOf(QLatin1Char('\n'), end - 1);
            end = feed < 0 ? text.size() : feed + 1;
        }
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QStringView(text).mid(m_fedTo, end - m_fedTo).toString());
        m_fedTo = end;
    } while (!first && clock.elapsed() < kSliceBudgetMs);
    layout->blockSignals(wasBlocked);
    const bool done = m_fedTo >= text.size();
    if (first || done || !m_sizeTold.isValid() || m_sizeTold.elapsed() >= kSizeNoticeMs) {
        Q_EMIT layout->documentSizeChanged(layout->documentSize());
        m_sizeTold.start();
    }
    if (first || endInView)
        Q_EMIT layout->update();
    if (first)
        m_text->moveCursor(QTextCursor::Start);
    formatVisibleLines();
    if (m_selectionPending && m_currentMatch && m_matches.at(*m_currentMatch) + m_matchLength <= m_fedTo)
        selectCurrentMatch();
    if (m_fedTo < text.size()) {
        m_feedTimer.start();
        return;
    }
    if (!first)
        finishIfDone();
}

void CodeTextView::formatVisibleLines()
{
    if (m_lineFormatted.empty() || !m_text->isVisible())
        return;
    QTextDocument *doc = m_text->document();
    const QRect area = m_text->viewport()->rect();
    QTextBlock block = m_text->cursorForPosition(area.topLeft()).block();
    const QTextBlock last = m_text->cursorForPosition(area.bottomRight()).block();
    int from = -1, to = -1;
    for (; block.isValid(); block = block.next()) {
        const int i = block.blockNumber();
        if (i < int(m_lineFormatted.size()) && !m_lineFormatted[size_t(i)]) {
            if (i < m_render.lineFormats.size())
                block.layout()->setFormats(m_render.lineFormats[i]);
            else if (m_render.gutter.length > 0)
                block.layout()->setFormats({m_render.gutter});
            m_lineFormatted[size_t(i)] = true;
            if (from < 0)
                from = block.position();
            to = block.position() + block.length();
        }
        if (block == last)
            break;
    }
    if (from >= 0)
        doc->markContentsDirty(from, to - from);
}

void CodeTextView::finishIfDone()
{
    if (!m_finalRender || m_fullyFormatted || m_fedTo < m_render.text.size())
        return;
    m_fullyFormatted = true;
    Q_EMIT finished();
}

void CodeTextView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    formatVisibleLines();
}

} // namespace kestrow::files
