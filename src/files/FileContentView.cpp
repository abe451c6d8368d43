#include "files/FileContentView.h"

#include "files/ChangedFilesList.h"
#include "files/CodeTextView.h"
#include "files/DiffFileView.h"
#include "files/FileCopier.h"
#include "files/FileViewerModel.h"
#include "files/FileViewerStyle.h"
#include "files/HtmlFileView.h"
#include "files/ImageFileView.h"
#include "files/MarkdownFileView.h"
#include "files/PdfFileView.h"
#include "platform/UserDefaults.h"
#include "terminal/InterfaceColors.h"
#include "terminal/TerminalAppearance.h"
#include "terminal/Toast.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrow::files {

const QString FileContentView::wrapLinesKey = QStringLiteral("fileViewerWrapLines");

CopyAvailability copyAvailability(const FetchedFile &file)
{
    if (file.kind.kind == FileKind::Case::pdf || file.kind.kind == FileKind::Case::binary)
        return CopyAvailability::unsupported;
    if (file.size > FileContentView::kCopyLimit)
        return CopyAvailability::tooLarge;
    return CopyAvailability::available;
}

FileContentView::FileContentView(FileViewerModel *model, bool isCompact, std::shared_ptr<UserDefaults> defaults,
                                 QWidget *parent)
    : QWidget(parent), m_model(model), m_compact(isCompact),
      m_defaults(defaults ? std::move(defaults) : UserDefaults::standard())
{
    setObjectName(QStringLiteral("quorl.fileviewer.content"));
    style::fill(this, surfaceColor(1).resolve());
    m_outer = new QStackedLayout(this);
    m_noSelection = style::emptyState(QStringLiteral("doc.text.magnifyingglass"), QStringLiteral("Select a file"), this);
    m_outer->addWidget(m_noSelection);

    m_selected = new QWidget(this);
    auto *col = new QVBoxLayout(m_selected);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    m_header = new QWidget(m_selected);
    style::fill(m_header, surfaceColor(4).resolve());
    auto *row = new QHBoxLayout(m_header);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(8);
    m_close = style::symbolButton(QStringLiteral("xmark"), QStringLiteral("Close"), QStringLiteral("quorl.fileviewer.close"), m_header);
    row->addWidget(m_close);
    m_diffMark = new QLabel(m_header);
    m_diffMark->setPixmap(style::symbol(QStringLiteral("plus.forwardslash.minus"), style::secondary(this)).pixmap(16, 16));
    row->addWidget(m_diffMark);
    m_badge = new ChangeBadge(ChangedFile::Kind::modified, m_header);
    row->addWidget(m_badge);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    m_path = new PathLabel(QString(), m_header);
    m_path->setObjectName(QStringLiteral("quorl.fileviewer.path"));
    texts->addWidget(m_path);
    m_size = new QLabel(m_header);
    m_size->setFont(style::caption2(this));
    style::setTertiaryInk(m_size);
    texts->addWidget(m_size);
    row->addLayout(texts, 1);
    m_spinner = style::busyIndicator(m_header, true);
    row->addWidget(m_spinner);
    m_sourceButton = style::symbolButton(QStringLiteral("chevron.left.forwardslash.chevron.right"), QStringLiteral("Source"),
                                         QStringLiteral("quorl.fileviewer.source"), m_header);
    row->addWidget(m_sourceButton);
    m_wrapButton = style::symbolButton(QStringLiteral("arrow.right.to.line"), QStringLiteral("Wrap lines"),
                                       QStringLiteral("quorl.fileviewer.wrap"), m_header);
    row->addWidget(m_wrapButton);
    m_copyButton = style::symbolButton(QStringLiteral("doc.on.doc"), QStringLiteral("Copy contents"),
                                       QStringLiteral("quorl.fileviewer.copy"), m_header);
    row->addWidget(m_copyButton);
    m_fetchAgain = style::symbolButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Fetch again"),
                                       QStringLiteral("quorl.fileviewer.fetchagain"), m_header);
    row->addWidget(m_fetchAgain);
    col->addWidget(m_header);
    col->addWidget(style::divider(m_selected));

    m_bodyHost = new QWidget(m_selected);
    m_body = new QStackedLayout(m_bodyHost);
    m_errorPanel = style::emptyState(QStringLiteral("exclamationmark.triangle"), QString(), m_bodyHost, 36, &m_errorText);
    m_errorPanel->setObjectName(QStringLiteral("quorl.fileviewer.fileerror"));
    m_body->addWidget(m_errorPanel);
    m_progressPanel = new QWidget(m_bodyHost);
    auto *pcol = new QVBoxLayout(m_progressPanel);
    pcol->setSpacing(10);
    pcol->addStretch(1);
    pcol->addWidget(style::busyIndicator(m_progressPanel), 0, Qt::AlignCenter);
    m_progressText = new QLabel(m_progressPanel);
    m_progressText->setAlignment(Qt::AlignCenter);
    m_progressText->setFont(style::caption(this));
    pcol->addWidget(m_progressText);
    pcol->addStretch(1);
    m_body->addWidget(m_progressPanel);
    m_binary = style::emptyState(QStringLiteral("doc.zipper"), QStringLiteral("No preview for this file type."), m_bodyHost);
    m_binarySize = new QLabel(m_binary);
    m_binarySize->setAlignment(Qt::AlignCenter);
    m_binarySize->setFont(style::caption2(this));
    static_cast<QVBoxLayout *>(m_binary->layout())->insertWidget(3, m_binarySize);
    m_body->addWidget(m_binary);
    col->addWidget(m_bodyHost, 1);
    m_outer->addWidget(m_selected);

    m_toast = new ToastState(this);
    m_toastView = new ToastView(m_bodyHost);
    m_toastView->setState(m_toast);

    connect(m_close, &QToolButton::clicked, this, [this] {
        if (m_model)
            m_model->setSelection(std::nullopt);
    });
    connect(m_sourceButton, &QToolButton::clicked, this, [this] { setShowSource(!m_showSource); });
    connect(m_wrapButton, &QToolButton::clicked, this, [this] { m_defaults->setValue(wrapLinesKey, !wrapLines()); });
    connect(m_copyButton, &QToolButton::clicked, this, &FileContentView::copy);
    connect(m_fetchAgain, &QToolButton::clicked, this, [this] {
        if (m_model)
            m_model->reloadSelection();
    });
    connect(m_defaults.get(), &UserDefaults::valueChanged, this, [this](const QString &key) {
        if (key == wrapLinesKey)
            refresh();
    });
    connect(&TerminalAppearance::shared(), &TerminalAppearance::modeChanged, this, [this] {
        style::fill(this, surfaceColor(1).resolve());
        style::fill(m_header, surfaceColor(4).resolve());
    });
    if (m_model)
        connect(m_model, &FileViewerModel::changed, this, &FileContentView::refresh);
    refresh();
}

bool FileContentView::wrapLines() const
{
    return m_defaults->boolValue(wrapLinesKey).value_or(false);
}

void FileContentView::setShowSource(bool source)
{
    if (m_showSource == source)
        return;
    m_showSource = source;
    refresh();
}

QString FileContentView::readAccess() const
{
    if (!m_model || !m_model->service())
        return {};
    return m_model->service()->cache().sessionFolder();
}

QString FileContentView::progressText() const
{
    return m_progressText->text();
}

QWidget *FileContentView::currentBody() const
{
    if (m_outer->currentWidget() != m_selected)
        return m_noSelection;
    return m_body->currentWidget();
}

template <class T, class... A>
T *FileContentView::ensure(T *&slot, A &&...args)
{
    if (!slot) {
        slot = new T(std::forward<A>(args)..., m_bodyHost);
        m_body->addWidget(slot);
    }
    return slot;
}

void FileContentView::refresh()
{
    if (!m_model)
        return;
    const std::optional<Selection> &selection = m_model->selection();
    if (m_seenFirst && selection != m_lastSelection)
        m_showSource = false;
    m_seenFirst = true;
    m_lastSelection = selection;
    if (!selection) {
        m_outer->setCurrentWidget(m_noSelection);
        return;
    }
    m_outer->setCurrentWidget(m_selected);
    refreshHeader();
    refreshBody();
    m_toastView->raise();
}

void FileContentView::refreshHeader()
{
    const Selection &sel = *m_model->selection();
    const auto &file = m_model->openFile();
    m_close->setVisible(!m_compact);
    m_diffMark->setVisible(sel.kind == Selection::Case::diff);
    const ChangedFile *match = nullptr;
    if (sel.kind == Selection::Case::view) {
        for (const ChangedFile &c : m_model->changedFiles()) {
            if (sameText(c.path, sel.path)) {
                match = &c;
                break;
            }
        }
    }
    m_badge->setVisible(match != nullptr);
    if (match)
        m_badge->setKind(match->kind);
    m_path->setPath(sel.path);
    m_size->setVisible(file.has_value());
    if (file)
        m_size->setText(style::byteCount(file->size));
    m_spinner->setVisible(m_model->isFileLoading());
    const bool isView = sel.kind == Selection::Case::view;
    const FileKind::Case kind = file ? file->kind.kind : FileKind::Case::binary;
    const bool renderable = file && (kind == FileKind::Case::markdown || kind == FileKind::Case::html);
    m_sourceButton->setVisible(isView && renderable);
    const QString sourceSymbol = m_showSource ? QStringLiteral("doc.richtext") : QStringLiteral("chevron.left.forwardslash.chevron.right");
    style::setButtonSymbol(m_sourceButton, sourceSymbol, style::secondary(this));
    m_sourceButton->setToolTip(m_showSource ? QStringLiteral("Rendered") : QStringLiteral("Source"));
    m_sourceButton->setAccessibleName(m_sourceButton->toolTip());
    const bool codeBody = isView && file
        && (kind == FileKind::Case::text
            || (m_showSource && (kind == FileKind::Case::markdown || kind == FileKind::Case::html || kind == FileKind::Case::svg)));
    m_wrapButton->setVisible(codeBody);
    style::setButtonSymbol(m_wrapButton, wrapLines() ? QStringLiteral("text.justify.left") : QStringLiteral("arrow.right.to.line"),
                           style::secondary(this));
    m_wrapButton->setToolTip(wrapLines() ? QStringLiteral("Don't wrap lines") : QStringLiteral("Wrap lines"));
    m_wrapButton->setAccessibleName(m_wrapButton->toolTip());
    const bool copyShown = isView && file && !m_model->fileError();
    m_copyButton->setVisible(copyShown);
    if (copyShown) {
        const bool available = copyAvailability(*file) == CopyAvailability::available;
        style::setButtonSymbol(m_copyButton, QStringLiteral("doc.on.doc"),
                               available ? style::secondary(this) : [this] {
                                   QColor c = style::secondary(this);
                                   c.setAlphaF(c.alphaF() * 0.35f);
                                   return c;
                               }());
        m_copyButton->setAccessibleDescription(available ? QString() : QStringLiteral("Not available for this file"));
        m_copyButton->setProperty("dimmed", !available);
    }
    m_fetchAgain->setEnabled(!m_model->isFileLoading());
}

void FileContentView::refreshBody()
{
    const Selection &sel = *m_model->selection();
    if (const auto &error = m_model->fileError()) {
        m_errorText->setText(*error);
        m_body->setCurrentWidget(m_errorPanel);
        return;
    }
    const auto showProgress = [this] {
        const auto &p = m_model->fileProgress();
        if (!p || p->second < 1)
            m_progressText->setText(QStringLiteral("Fetching\u2026"));
        else
            m_progressText->setText(
                QStringLiteral("%1 of %2").arg(style::byteCount(p->first), style::byteCount(p->second)));
        m_body->setCurrentWidget(m_progressPanel);
    };
    if (sel.kind == Selection::Case::diff) {
        const auto &diff = m_model->openDiff();
        if (!diff)
            return showProgress();
        ensure(m_diff, m_defaults)->setDiff(*diff, m_compact);
        m_body->setCurrentWidget(m_diff);
        return;
    }
    const auto &file = m_model->openFile();
    if (!file)
        return showProgress();
    switch (file->kind.kind) {
    case FileKind::Case::text:
        ensure(m_code)->setFile(*file, file->kind.language);
        m_code->setWrap(wrapLines());
        m_body->setCurrentWidget(m_code);
        return;
    case FileKind::Case::markdown:
    case FileKind::Case::html:
    case FileKind::Case::svg:
        if (m_showSource) {
            ensure(m_code)->setFile(*file, file->kind.kind == FileKind::Case::markdown ? QStringLiteral("markdown")
                                                                                     : QStringLiteral("xml"));
            m_code->setWrap(wrapLines());
            m_body->setCurrentWidget(m_code);
        } else if (file->kind.kind == FileKind::Case::markdown) {
            ensure(m_markdown)->setFile(*file, readAccess());
            m_body->setCurrentWidget(m_markdown);
        } else {
            ensure(m_html)->setFile(*file, readAccess());
            m_body->setCurrentWidget(m_html);
        }
        return;
    case FileKind::Case::image:
        ensure(m_image)->setFile(*file);
        m_body->setCurrentWidget(m_image);
        return;
    case FileKind::Case::pdf:
        ensure(m_pdf)->setFile(*file);
        m_body->setCurrentWidget(m_pdf);
        return;
    case FileKind::Case::binary:
        m_binarySize->setText(style::byteCount(file->size));
        m_body->setCurrentWidget(m_binary);
        return;
    }
}

void FileContentView::copy()
{
    if (!m_model || !m_model->openFile())
        return;
    const FetchedFile file = *m_model->openFile();
    switch (copyAvailability(file)) {
    case CopyAvailability::unsupported: m_toast->show(QStringLiteral("Unsupported format")); return;
    case CopyAvailability::tooLarge: m_toast->show(QStringLiteral("Too large to copy (over 10 MB)")); return;
    case CopyAvailability::available: break;
    }
    if (m_copying)
        return;
    m_copying = true;
    QPointer<FileContentView> self(this);
    [](QPointer<FileContentView> self, FetchedFile file) -> QCoro::Task<> {
        auto copying = FileCopier::copy(file);
        auto outcome = co_await std::move(copying);
        if (!self)
            co_return;
        self->m_toast->show(outcome ? QStringLiteral("Copied") : QStringLiteral("Couldn't copy"));
        self->m_copying = false;
    }(self, file);
}

} // namespace kestrow::files
