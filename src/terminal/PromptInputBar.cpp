#include "terminal/PromptInputBar.h"

#include "connections/ComposerKeyGuide.h"
#include "platform/BlockingPool.h"
#include "terminal/UploadImages.h"
#include "terminal/ComposerIcons.h"
#include "terminal/ComposerParts.h"
#include "terminal/ComposerTextField.h"
#include "terminal/InterfaceColors.h"

#include <QBuffer>
#include <QClipboard>
#include <QCoroFuture>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScrollArea>
#include <QShortcut>
#include <QStringDecoder>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace kestrow {

using namespace composer;

namespace {

QString plural(int n, const QString &word)
{
    return QStringLiteral("%1 %2%3").arg(n).arg(word, n == 1 ? QString() : QStringLiteral("s"));
}

// Pasted text as strict UTF-8; none when it is not.
std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

struct ConvertedImage {
    PreparedUpload upload;
    std::optional<QImage> thumbnail;
};

} // namespace

PromptInputBar::PromptInputBar(QWidget *content, PromptInputHooks hooks, double terminalPointSize, QWidget *parent)
    : QWidget(parent), m_hooks(std::move(hooks)), m_content(content), m_terminalPointSize(terminalPointSize)
{
    setObjectName(QStringLiteral("input.bar"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    if (m_content) {
        m_content->setParent(this);
        stack->addWidget(m_content, 1);
        m_content->show();
    }
    buildStrip();
    buildPanel();
    stack->addWidget(m_strip);
    stack->addWidget(m_panelArea);
    showMode();
    refresh();
}

PromptInputBar::~PromptInputBar() = default;

void PromptInputBar::buildStrip()
{
    m_strip = new Surface(3, this);
    m_strip->setObjectName(QStringLiteral("input.strip"));
    auto *column = new QVBoxLayout(m_strip);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *divider = new QFrame(m_strip);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("color: rgba(128,128,128,70); background: rgba(128,128,128,70);"));
    column->addWidget(divider);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(8);
    auto *prompt = new QToolButton(m_strip);
    prompt->setObjectName(QStringLiteral("input.mode.prompt"));
    prompt->setText(tr("Prompt"));
    prompt->setToolTip(tr("Write a prompt and send it whole"));
    prompt->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    prompt->setFont(scaledFont(this, 0.85));
    const int side = QFontMetrics(prompt->font()).height();
    // The button is drawn by the style in the widget palette, so its symbol is too.
    QColor symbol = prompt->palette().color(QPalette::ButtonText);
    symbol.setAlphaF(0.7f);
    prompt->setIcon(composerIcon(ComposerIcon::textBubble, symbol, side));
    prompt->setIconSize(QSize(side, side));
    prompt->setFocusPolicy(Qt::TabFocus);
    connect(prompt, &QToolButton::clicked, this, [this] {
        writeMode(TerminalInputMode::prompt);
        writeKeyboardRequested(false);
    });
    row->addWidget(prompt);
    row->addStretch(1);
    column->addLayout(row);
}

void PromptInputBar::buildPanel()
{
    auto *area = new PanelArea(this);
    m_panelArea = area;
    m_panelArea->setObjectName(QStringLiteral("input.panelArea"));
    auto *areaLayout = new QVBoxLayout(m_panelArea);
    areaLayout->setContentsMargins(12, 14, 12, 10);
    m_panel = new Panel(m_panelArea);
    m_panel->setObjectName(QStringLiteral("input.panel"));
    area->panel = m_panel;
    areaLayout->addWidget(m_panel);

    auto *column = new QVBoxLayout(m_panel);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    buildAttachmentChips(column);
    m_field = new ComposerTextField(ComposerKeyGuide::Environment::Mac, m_terminalPointSize + 1, m_panel);
    connect(m_field, &ComposerTextField::textChanged, this, &PromptInputBar::refresh);
    connect(m_field, &ComposerTextField::showsKeyGuideChanged, this, [this](bool shows) {
        // Closing the key guide hands the keyboard back to the field.
        if (!shows && m_mode == TerminalInputMode::prompt)
            focusComposer();
    });
    column->addWidget(m_field);

    auto *row = new QHBoxLayout;
    row->setSpacing(14);
    buildAttachButton(row);
    buildActionRow(row);
    column->addLayout(row);

    buildShortcuts();
    buildCloseButton();
}

// The attachments as chips in a row above the text, shown while there are some.
void PromptInputBar::buildAttachmentChips(QVBoxLayout *column)
{
    m_chipScroller = new QScrollArea(m_panel);
    m_chipScroller->setObjectName(QStringLiteral("input.attachments"));
    m_chipScroller->setFrameShape(QFrame::NoFrame);
    m_chipScroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_chipScroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_chipScroller->setWidgetResizable(true);
    m_chipScroller->setFixedHeight(Chip::kSide + 8);
    m_chipScroller->viewport()->setAutoFillBackground(false);
    m_chipRow = new QWidget;
    m_chipRow->setObjectName(QStringLiteral("input.attachments.row"));
    m_chipRow->setAutoFillBackground(false);
    m_chipScroller->setStyleSheet(QStringLiteral("QScrollArea, QWidget#input\\.attachments\\.row,"
                                                 " QWidget#qt_scrollarea_viewport { background: transparent; }"));
    auto *chips = new QHBoxLayout(m_chipRow);
    chips->setContentsMargins(0, 4, 4, 0);
    chips->setSpacing(10);
    chips->addStretch(1);
    m_chipScroller->setWidget(m_chipRow);
    m_chipScroller->hide(); // only while there are attachments
    column->addWidget(m_chipScroller);
}

// "+" with its menu: files or photos.
void PromptInputBar::buildAttachButton(QHBoxLayout *row)
{
    auto *attach = new RoundButton(32, m_panel);
    m_attach = attach;
    m_attach->setObjectName(QStringLiteral("input.attach"));
    m_attach->setToolTip(tr("Attach files or photos; they are uploaded to the host when you send"));
    m_attach->setAccessibleName(tr("Attach"));
    m_attach->setIcon(composerIcon(ComposerIcon::plus, primaryInk(), 22));
    m_attach->setIconSize(QSize(22, 22));
    m_attach->setPopupMode(QToolButton::InstantPopup);
    m_attach->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    auto *menu = new QMenu(m_attach);
    menu->setObjectName(QStringLiteral("input.attach.menu"));
    QAction *files = menu->addAction(composerIcon(ComposerIcon::document, palette().color(QPalette::WindowText), 16),
                                     tr("Attach Files…"));
    files->setObjectName(QStringLiteral("input.attach.files"));
    connect(files, &QAction::triggered, this, &PromptInputBar::showFilePicker);
    QAction *photos = menu->addAction(composerIcon(ComposerIcon::photo, palette().color(QPalette::WindowText), 16),
                                      tr("Attach Photos…"));
    photos->setObjectName(QStringLiteral("input.attach.photos"));
    connect(photos, &QAction::triggered, this, &PromptInputBar::showPhotoPicker);
    m_attach->setMenu(menu);
    row->addWidget(m_attach);
}

// Paste, the upload's progress and status, and Send.
void PromptInputBar::buildActionRow(QHBoxLayout *row)
{
    auto *paste = new RoundButton(32, m_panel);
    m_paste = paste;
    m_paste->setObjectName(QStringLiteral("input.paste"));
    m_paste->setToolTip(tr("Paste an image as an attachment, or text into the prompt"));
    m_paste->setAccessibleName(tr("Paste"));
    paste->fill = surfaceColor(12).resolve();
    m_paste->setIcon(composerIcon(ComposerIcon::paste, primaryInk(), 18));
    m_paste->setIconSize(QSize(18, 18));
    connect(m_paste, &QToolButton::clicked, this, &PromptInputBar::pasteFromClipboard);
    row->addWidget(m_paste);

    m_spinner = new QProgressBar(m_panel);
    m_spinner->setObjectName(QStringLiteral("input.busy"));
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedSize(36, 8);
    row->addWidget(m_spinner);
    m_status = new QLabel(m_panel);
    m_status->setObjectName(QStringLiteral("input.status"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    row->addWidget(m_status, 1);

    auto *send = new RoundButton(36, m_panel);
    m_send = send;
    m_send->setObjectName(QStringLiteral("input.send"));
    m_send->setToolTip(tr("Send (%1)").arg(QKeySequence(ComposerKeyGuide::sendShortcut()).toString(
        QKeySequence::NativeText)));
    m_send->setAccessibleName(tr("Send"));
    m_send->setIconSize(QSize(20, 20));
    connect(m_send, &QToolButton::clicked, this, &PromptInputBar::sendPrompt);
    row->addWidget(m_send);
}

void PromptInputBar::buildShortcuts()
{
    // Ctrl+Return (and keypad Enter) sends while the keyboard is in the panel;
    // with Send disabled it does nothing, and never breaks the line.
    for (const QKeyCombination key :
         {ComposerKeyGuide::sendShortcut(), QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Enter),
          QKeyCombination(Qt::ControlModifier, Qt::Key_Enter)}) {
        auto *shortcut = new QShortcut(QKeySequence(key), m_panel);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, &PromptInputBar::sendPrompt);
    }

    // Escape closes the composer, as its close button does; the text stays.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), m_panelArea);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (m_field->showsKeyGuide()) {
            m_field->setShowsKeyGuide(false);
            return;
        }
        writeMode(TerminalInputMode::keyboard);
        writeKeyboardRequested(true);
    });
}

// The close button over the panel's corner.
void PromptInputBar::buildCloseButton()
{
    m_close = new RoundButton(26, m_panelArea);
    auto *close = static_cast<RoundButton *>(m_close);
    m_close->setObjectName(QStringLiteral("input.prompt.close"));
    m_close->setToolTip(tr("Close the composer"));
    m_close->setAccessibleName(tr("Close"));
    close->fill = surfaceColor(11).resolve();
    close->ring = adaptiveInk(0.15).resolve();
    m_close->setIcon(composerIcon(ComposerIcon::xmark, primaryInk(), 14));
    m_close->setIconSize(QSize(14, 14));
    connect(m_close, &QToolButton::clicked, this, [this] {
        writeMode(TerminalInputMode::keyboard);
        writeKeyboardRequested(true);
    });
    // Over the panel's top-leading corner, 8 px out.
    struct Follow : QObject {
        QWidget *panel;
        QWidget *button;
        Follow(QWidget *p, QWidget *b) : QObject(b), panel(p), button(b) { p->installEventFilter(this); }
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Move || e->type() == QEvent::Resize || e->type() == QEvent::Show) {
                button->move(panel->geometry().topLeft() - QPoint(8, 8));
                button->raise();
            }
            return false;
        }
    };
    new Follow(m_panel, m_close);
}

// --- bindings

void PromptInputBar::setMode(TerminalInputMode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    showMode();
}

void PromptInputBar::setKeyboardRequested(bool requested)
{
    m_keyboardRequested = requested;
}

void PromptInputBar::writeMode(TerminalInputMode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    showMode();
    Q_EMIT modeChanged(mode);
}

void PromptInputBar::writeKeyboardRequested(bool requested)
{
    if (requested == m_keyboardRequested)
        return;
    m_keyboardRequested = requested;
    Q_EMIT keyboardRequestedChanged(requested);
}

void PromptInputBar::showMode()
{
    const bool prompt = m_mode == TerminalInputMode::prompt;
    m_strip->setVisible(!prompt);
    m_panelArea->setVisible(prompt);
    if (prompt) {
        focusComposer();
    } else {
        m_field->setShowsKeyGuide(false);
        if (m_field->fieldHasFocus())
            m_field->editor()->clearFocus();
    }
}

void PromptInputBar::focusComposer()
{
    if (m_mode == TerminalInputMode::prompt)
        m_field->focusField();
}

// --- state

QString PromptInputBar::text() const
{
    return m_field->text();
}

void PromptInputBar::setText(const QString &text)
{
    m_field->setText(text);
}

bool PromptInputBar::canSend() const
{
    return !m_busy && (!m_field->text().trimmed().isEmpty() || !m_attachments.isEmpty());
}

void PromptInputBar::setBusy(std::optional<QString> busy)
{
    m_busy = std::move(busy);
    refresh();
}

void PromptInputBar::setError(std::optional<QString> error)
{
    m_error = std::move(error);
    refresh();
}

void PromptInputBar::refresh()
{
    const bool idle = !m_busy;
    m_attach->setEnabled(idle);
    m_paste->setEnabled(idle);
    const bool sendable = canSend();
    m_send->setEnabled(sendable);
    auto *send = static_cast<RoundButton *>(m_send);
    send->fill = sendable ? QColor::fromRgbF(0.55f, 0.97f, 0.35f) : surfaceColor(10).resolve();
    m_send->setIcon(composerIcon(ComposerIcon::arrowUp, sendable ? QColor(Qt::black) : secondaryInk(this), 20));
    for (QToolButton *b : {m_attach, m_paste})
        b->setIcon(composerIcon(b == m_attach ? ComposerIcon::plus : ComposerIcon::paste,
                                idle ? primaryInk() : secondaryInk(this),
                                b == m_attach ? 22 : 18));

    m_spinner->setVisible(m_busy.has_value());
    QPalette p = m_status->palette();
    if (m_busy) {
        m_status->setText(*m_busy);
        m_status->setMaximumHeight(QWIDGETSIZE_MAX);
        p.setColor(QPalette::WindowText, secondaryInk(this));
    } else if (m_error) {
        m_status->setText(*m_error);
        m_status->setMaximumHeight(2 * m_status->fontMetrics().lineSpacing() + 2);
        p.setColor(QPalette::WindowText, QColor(220, 50, 47));
    } else {
        m_status->clear();
    }
    m_status->setPalette(p);
    update();
    Q_EMIT stateChanged();
}

void PromptInputBar::rebuildChips()
{
    auto *row = static_cast<QHBoxLayout *>(m_chipRow->layout());
    while (row->count() > 1) {
        QLayoutItem *item = row->takeAt(0);
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    int at = 0;
    for (const PendingAttachment &a : m_attachments)
        row->insertWidget(at++, makeChip(a));
    m_chipScroller->setVisible(!m_attachments.isEmpty());
    refresh();
}

QWidget *PromptInputBar::makeChip(const PendingAttachment &attachment)
{
    // The chip plus room for the remove button to stand out at its corner.
    auto *holder = new QWidget(m_chipRow);
    holder->setFixedSize(Chip::kSide + 4, Chip::kSide + 4);
    auto *chip = new Chip(attachment, holder);
    chip->move(0, 4);
    auto *remove = new RoundButton(24, holder);
    remove->setObjectName(QStringLiteral("input.attachment.remove"));
    remove->fill = contrastFill(0.75).resolve();
    remove->setIcon(composerIcon(ComposerIcon::xmark, primaryInk(), 12));
    remove->setIconSize(QSize(12, 12));
    remove->setToolTip(plainToolTip(tr("Remove %1").arg(attachment.name)));
    remove->setAccessibleName(tr("Remove %1").arg(attachment.name));
    remove->move(holder->width() - remove->width(), 0);
    const QUuid id = attachment.id;
    connect(remove, &QToolButton::clicked, this, [this, id] { removeAttachment(id); });
    return holder;
}

// --- operations

void PromptInputBar::removeAttachment(const QUuid &id)
{
    const qsizetype removed = m_attachments.removeIf([&](const PendingAttachment &a) { return a.id == id; });
    if (removed)
        rebuildChips();
}

void PromptInputBar::addFiles(const Result<QStringList> &picked)
{
    if (!picked) {
        setError(picked.error().message);
        return;
    }
    for (const QString &path : *picked) {
        PendingAttachment a;
        a.name = QFileInfo(path).fileName();
        a.kind = PendingAttachment::File{path};
        m_attachments.append(std::move(a));
    }
    rebuildChips();
}

void PromptInputBar::showFilePicker()
{
    if (m_busy)
        return;
    auto *dialog = new QFileDialog(window(), tr("Attach Files"));
    dialog->setObjectName(QStringLiteral("input.filePicker"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList &paths) { addFiles(paths); });
    m_picker = dialog;
    dialog->open();
}

void PromptInputBar::showPhotoPicker()
{
    if (m_busy)
        return;
    auto *dialog = new QFileDialog(window(), tr("Attach Photos"));
    dialog->setObjectName(QStringLiteral("input.photoPicker"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setNameFilter(tr("Images (*.png *.jpg *.jpeg *.gif *.heic *.heif *.webp *.bmp *.tif *.tiff)"));
    connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList &picked) {
        const QStringList paths = picked.mid(0, kPhotoPickLimit);
        if (paths.isEmpty())
            return;
        // Read on the pool for blocking calls (the disk may keep it waiting);
        // a file that cannot be read is skipped.
        importImages(int(paths.size()), [paths]() -> QCoro::Task<QList<QByteArray>> {
            QFuture<QList<QByteArray>> read = BlockingPool::run([paths] {
                QList<QByteArray> out;
                for (const QString &path : paths) {
                    QFile f(path);
                    if (!f.open(QIODevice::ReadOnly))
                        continue;
                    QByteArray bytes = f.readAll();
                    if (f.error() == QFileDevice::NoError && !bytes.isEmpty())
                        out.append(std::move(bytes));
                }
                return out;
            });
            QList<QByteArray> loaded = co_await read;
            co_return loaded;
        });
    });
    m_picker = dialog;
    dialog->open();
}

void PromptInputBar::importImages(int count, ImageLoader loader)
{
    setError(std::nullopt);
    setBusy(tr("Reading %1…").arg(plural(count, QStringLiteral("image"))));
    [](QPointer<PromptInputBar> self, int count, ImageLoader loader) -> QCoro::Task<void> {
        QList<QByteArray> loaded = co_await loader();
        if (!self)
            co_return;
        for (const QByteArray &bytes : std::as_const(loaded)) {
            QFuture<ConvertedImage> converting = QtConcurrent::run([bytes] {
                ConvertedImage c{prepareImageForUpload(bytes), std::nullopt};
                c.thumbnail = imageThumbnail(c.upload.bytes, 240);
                return c;
            });
            ConvertedImage converted = co_await converting;
            if (!self)
                co_return;
            PendingAttachment a;
            a.name = QStringLiteral("photo-%1.%2").arg(self->m_attachments.size() + 1).arg(converted.upload.fileExtension);
            a.kind = PendingAttachment::Data{std::move(converted.upload.bytes)};
            a.thumbnail = std::move(converted.thumbnail);
            self->m_attachments.append(std::move(a));
            self->rebuildChips();
        }
        if (const int missing = count - int(loaded.size()); missing > 0)
            self->setError(tr("%1 could not be read.").arg(plural(missing, QStringLiteral("image"))));
        self->setBusy(std::nullopt);
        self->focusComposer();
    }(this, count, std::move(loader));
}

void PromptInputBar::pasteFromClipboard()
{
    if (const QMimeData *mime = QGuiApplication::clipboard()->mimeData())
        handlePaste(mime);
}

void PromptInputBar::handlePaste(const QMimeData *mime)
{
    if (!mime || m_busy)
        return;
    // An image wins over text carried beside it, as one pasted item.
    QByteArray imageBytes;
    const QStringList formats = mime->formats();
    const QString png = QStringLiteral("image/png");
    QString format = formats.contains(png) ? png : QString();
    for (qsizetype i = 0; format.isEmpty() && i < formats.size(); ++i)
        if (formats[i].startsWith(QLatin1String("image/")))
            format = formats[i];
    if (!format.isEmpty())
        imageBytes = mime->data(format);
    if (imageBytes.isEmpty() && mime->hasImage()) {
        const QImage image = qvariant_cast<QImage>(mime->imageData());
        QBuffer buffer(&imageBytes);
        buffer.open(QIODevice::WriteOnly);
        if (image.isNull() || !image.save(&buffer, "PNG"))
            imageBytes.clear();
    }
    if (!format.isEmpty() || mime->hasImage()) {
        importImages(1, [imageBytes]() -> QCoro::Task<QList<QByteArray>> {
            QList<QByteArray> out;
            if (!imageBytes.isEmpty())
                out.append(imageBytes);
            co_return out;
        });
        return;
    }
    if (!mime->hasText())
        return;
    QByteArray raw = mime->data(QStringLiteral("text/plain;charset=utf-8"));
    if (raw.isEmpty())
        raw = mime->data(QStringLiteral("text/plain"));
    const std::optional<QString> pasted = strictUtf8(raw);
    if (!pasted || pasted->isEmpty())
        return;
    const QString current = text();
    setText(current.isEmpty() ? *pasted : current + u'\n' + *pasted);
    focusComposer();
}

void PromptInputBar::sendPrompt()
{
    if (!canSend())
        return;
    setError(std::nullopt);
    ComposerTextField::commitMarkedText();
    // The composer looks empty while the attachments go up.
    const QString takenText = text();
    const QList<PendingAttachment> taken = std::exchange(m_attachments, {});
    setText(QString());
    rebuildChips();
    [](QPointer<PromptInputBar> self, PromptInputHooks hooks, QString takenText,
       QList<PendingAttachment> taken) -> QCoro::Task<void> {
        QStringList paths;
        const qsizetype n = taken.size();
        for (qsizetype i = 0; i < n; ++i) {
            const PendingAttachment &a = taken[i];
            self->setBusy(tr("Uploading %1/%2: %3…").arg(i + 1).arg(n).arg(a.name));
            Result<QString> path = std::unexpected(Error(tr("The host can’t take attachments.")));
            if (const auto *file = std::get_if<PendingAttachment::File>(&a.kind)) {
                if (hooks.upload)
                    path = co_await hooks.upload(file->path);
            } else if (hooks.uploadData) {
                path = co_await hooks.uploadData(std::get<PendingAttachment::Data>(a.kind).bytes, a.name);
            }
            if (!self)
                co_return;
            if (!path) {
                // Everything comes back, followed by what was typed meanwhile.
                const QString typed = self->text();
                QString restored = takenText;
                if (!typed.isEmpty())
                    restored = restored.isEmpty() ? typed : restored + u'\n' + typed;
                self->m_attachments = taken + self->m_attachments;
                self->setText(restored);
                self->rebuildChips();
                self->setError(tr("Upload failed: %1").arg(path.error().message));
                self->setBusy(std::nullopt);
                self->focusComposer();
                co_return;
            }
            paths.append(*path);
        }
        QStringList parts{takenText.trimmed()};
        parts += paths;
        parts.removeAll(QString());
        if (hooks.send)
            hooks.send(parts.join(u' '));
        self->setBusy(std::nullopt);
        self->focusComposer();
    }(this, m_hooks, takenText, taken);
}

} // namespace kestrow
