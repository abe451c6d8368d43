#include "settings/keys/KeyViewParts.h"

#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

namespace kestrow::keyview {

namespace {

QPixmap paint(Symbol which, const QColor &color, int size)
{
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QPen pen(color, s / 9.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (which) {
    case Symbol::Key:
    case Symbol::IdentityKey: {
        // A ring with a bit; the identity key adds a head above the ring.
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const QPointF ring(s * 0.3, s * 0.62);
        p.drawEllipse(ring, s * 0.18, s * 0.18);
        p.drawLine(QPointF(s * 0.48, s * 0.62), QPointF(s * 0.92, s * 0.62));
        p.drawLine(QPointF(s * 0.8, s * 0.62), QPointF(s * 0.8, s * 0.8));
        p.drawLine(QPointF(s * 0.68, s * 0.62), QPointF(s * 0.68, s * 0.76));
        if (which == Symbol::IdentityKey) {
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(QPointF(s * 0.3, s * 0.18), s * 0.13, s * 0.13);
        }
        break;
    }
    case Symbol::StoredSeal: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(s / 2, s / 2), s * 0.46, s * 0.46);
        p.setPen(QPen(Qt::white, s / 8.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath tick;
        tick.moveTo(s * 0.28, s * 0.52);
        tick.lineTo(s * 0.44, s * 0.68);
        tick.lineTo(s * 0.72, s * 0.34);
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
        break;
    }
    case Symbol::Warning: {
        QPainterPath triangle;
        triangle.moveTo(s * 0.5, s * 0.06);
        triangle.lineTo(s * 0.96, s * 0.9);
        triangle.lineTo(s * 0.04, s * 0.9);
        triangle.closeSubpath();
        p.setPen(QPen(color, s / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(color);
        p.drawPath(triangle);
        p.setPen(QPen(Qt::white, s / 9.0, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.5, s * 0.36), QPointF(s * 0.5, s * 0.6));
        p.drawPoint(QPointF(s * 0.5, s * 0.76));
        break;
    }
    case Symbol::Check: {
        p.setPen(pen);
        QPainterPath tick;
        tick.moveTo(s * 0.18, s * 0.52);
        tick.lineTo(s * 0.42, s * 0.76);
        tick.lineTo(s * 0.84, s * 0.26);
        p.drawPath(tick);
        break;
    }
    case Symbol::Lock: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(s * 0.18, s * 0.45, s * 0.64, s * 0.5), s * 0.08, s * 0.08);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(s * 0.3, s * 0.1, s * 0.4, s * 0.6), 0, 180 * 16);
        p.drawLine(QPointF(s * 0.3, s * 0.4), QPointF(s * 0.3, s * 0.47));
        p.drawLine(QPointF(s * 0.7, s * 0.4), QPointF(s * 0.7, s * 0.47));
        break;
    }
    }
    return pixmap;
}

} // namespace

QIcon symbol(Symbol which, const QColor &color)
{
    QIcon icon;
    for (int size : {12, 16, 20, 24, 32, 48})
        icon.addPixmap(paint(which, color, size));
    return icon;
}

QColor storedColor() { return QColor(0x34, 0xa8, 0x53); }
QColor warningColor() { return QColor(0xf0, 0x8c, 0x00); }

QString escaped(const QString &data) { return data.toHtmlEscaped(); }

QString code(const QString &data)
{
    return QStringLiteral("<code style=\"font-family: monospace\">") + data.toHtmlEscaped() + QStringLiteral("</code>");
}

QString codeSpans(const QString &caption)
{
    QString out;
    const QStringList parts = caption.split(u'`');
    for (int i = 0; i < parts.size(); ++i)
        out += (i % 2 == 1 && i + 1 < parts.size()) ? code(parts[i]) : escaped(parts[i]);
    return out;
}

QLabel *sectionHeader(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

void softenSelection(QWidget *list)
{
    QPalette p = list->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        QColor tint = p.color(group, QPalette::Highlight);
        tint.setAlphaF(0.22f);
        p.setColor(group, QPalette::Highlight, tint);
        p.setColor(group, QPalette::HighlightedText, p.color(group, QPalette::Text));
    }
    list->setPalette(p);
}

void makeSecondary(QLabel *label)
{
    // A role, not a colour: it follows the palette when the theme changes.
    label->setForegroundRole(QPalette::PlaceholderText);
}

QLabel *sectionFooter(const QString &html, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::RichText);
    label->setText(html);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    makeSecondary(label);
    return label;
}

QString storageHelp(KeychainPresence::State state, const QString &problem)
{
    switch (state) {
    case KeychainPresence::State::Stored: return QObject::tr("Private key stored in the login keyring");
    case KeychainPresence::State::Missing: return QObject::tr("Private key missing from the login keyring");
    case KeychainPresence::State::Unavailable: return problem;
    case KeychainPresence::State::Unknown: return {};
    }
    return {};
}

void showStorageMarker(QLabel *marker, KeychainPresence::State state, const QString &problem)
{
    const QString help = storageHelp(state, problem);
    marker->setToolTip(help);
    marker->setAccessibleName(help);
    switch (state) {
    case KeychainPresence::State::Stored:
        marker->setPixmap(symbol(Symbol::StoredSeal, storedColor()).pixmap(16, 16));
        break;
    case KeychainPresence::State::Missing:
    case KeychainPresence::State::Unavailable:
        marker->setPixmap(symbol(Symbol::Warning, warningColor()).pixmap(16, 16));
        break;
    case KeychainPresence::State::Unknown: marker->clear(); break;
    }
}

EditorFrame editorFrame(QWidget *dialog)
{
    auto *outer = new QVBoxLayout(dialog);
    auto *title = sectionHeader(dialog->windowTitle(), dialog);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    title->setFont(titleFont);
    outer->addWidget(title);

    auto *scroll = new QScrollArea(dialog);
    // The form's controls take the focus; the area itself would be a stop
    // without a name that shows nothing.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *form = new QWidget(scroll);
    auto *layout = new QVBoxLayout(form);
    layout->setSpacing(6);
    scroll->setWidget(form);
    outer->addWidget(scroll, 1);
    return {outer, form, layout};
}

QLineEdit *nameField(const EditorFrame &frame, const QString &name, const QString &placeholder)
{
    frame.layout->addWidget(sectionHeader(QLineEdit::tr("Name"), frame.form));
    auto *field = new QLineEdit(name, frame.form);
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(QLineEdit::tr("Name"));
    frame.layout->addWidget(field);
    frame.layout->addSpacing(8);
    return field;
}

void openAlert(QPointer<QMessageBox> &slot, QWidget *parent, QMessageBox::Icon icon, const QString &title,
               const QString &message, Qt::TextFormat format)
{
    if (slot)
        slot->close();
    slot = new QMessageBox(icon, title, message, QMessageBox::NoButton, parent);
    slot->setTextFormat(format);
    slot->addButton(QMessageBox::tr("OK"), QMessageBox::RejectRole);
    slot->setAttribute(Qt::WA_DeleteOnClose);
    slot->setWindowModality(Qt::WindowModal);
    slot->open();
}

QListWidgetItem *menuRow(QListWidget *list, const QPoint &at, QPoint &where)
{
    where = at;
    if (QListWidgetItem *item = list->itemAt(at))
        return item;
    QListWidgetItem *item = list->currentItem();
    if (item)
        where = list->visualItemRect(item).center();
    return item;
}

bool handleListKey(QEvent *event, const std::function<void()> &deleteSelection, const std::function<void()> &openMenu)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace) {
        deleteSelection();
        return true;
    }
    if (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier) {
        openMenu();
        return true;
    }
    return false;
}

void openRowsOnClick(QListWidget *list, QObject *context, const std::function<void(QListWidgetItem *)> &open)
{
    QObject::connect(list, &QListWidget::itemClicked, context, [open](QListWidgetItem *item) {
        if (QApplication::keyboardModifiers() & (Qt::ControlModifier | Qt::ShiftModifier))
            return;
        open(item);
    });
    QObject::connect(list, &QListWidget::itemActivated, context, open);
}

QFont monospaced(QFont base, qreal scale)
{
    base.setFamily(QStringLiteral("monospace"));
    base.setStyleHint(QFont::Monospace);
    base.setPointSizeF(base.pointSizeF() * scale);
    return base;
}

namespace {

class LineBreakKeeper : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            return false; // the text box's own new line
        if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
            return false;
        if (key->text() != QLatin1String("\n"))
            return false;
        auto *field = qobject_cast<QPlainTextEdit *>(watched);
        if (!field || field->isReadOnly())
            return false;
        field->insertPlainText(QStringLiteral("\n"));
        return true;
    }
};

} // namespace

void keepTypedLineBreaks(QPlainTextEdit *field)
{
    field->installEventFilter(new LineBreakKeeper(field));
}

QSet<int> deletePositions(const QListWidget *list)
{
    QSet<int> positions;
    for (QListWidgetItem *item : list->selectedItems())
        positions.insert(list->row(item));
    if (positions.isEmpty() && list->currentItem())
        positions.insert(list->currentRow());
    return positions;
}

} // namespace kestrow::keyview
