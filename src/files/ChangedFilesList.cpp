#include "files/ChangedFilesList.h"

#include "files/FileViewerModel.h"
#include "files/FileViewerStyle.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrow::files {

// ---------------------------------------------------------------------------
// PathLabel

PathLabel::PathLabel(QString path, QWidget *parent) : QWidget(parent), m_path(std::move(path))
{
    setFont(style::monospaced(style::callout(this)));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(m_path);
}

void PathLabel::setPath(const QString &path)
{
    m_path = path;
    setAccessibleName(path);
    updateGeometry();
    update();
}

QString PathLabel::folder() const
{
    const qsizetype slash = m_path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : m_path.left(slash);
}

QString PathLabel::name() const
{
    const qsizetype slash = m_path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? m_path : m_path.mid(slash + 1);
}

QSize PathLabel::sizeHint() const
{
    QFont bold = font();
    bold.setWeight(QFont::DemiBold);
    const QString f = folder();
    const int w = (f.isEmpty() ? 0 : QFontMetrics(font()).horizontalAdvance(f + QLatin1Char('/')))
        + QFontMetrics(bold).horizontalAdvance(name());
    return {w + 2, QFontMetrics(bold).height()};
}

QSize PathLabel::minimumSizeHint() const
{
    return {20, sizeHint().height()};
}

void PathLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QFont bold = font();
    bold.setWeight(QFont::DemiBold);
    const QFontMetrics fm(font());
    const QFontMetrics bm(bold);
    const QString f = folder();
    QString head = f.isEmpty() ? QString() : f + QLatin1Char('/');
    QString n = name();
    const int avail = width();
    int nameWidth = bm.horizontalAdvance(n);
    if (nameWidth > avail) {
        // Even the name does not fit: keep its end.
        n = bm.elidedText(n, Qt::ElideLeft, avail);
        head.clear();
        nameWidth = bm.horizontalAdvance(n);
    } else if (!head.isEmpty() && fm.horizontalAdvance(head) + nameWidth > avail) {
        head = fm.elidedText(head, Qt::ElideLeft, avail - nameWidth);
    }
    const int baseline = (height() + bm.ascent() - bm.descent()) / 2;
    int x = 0;
    if (!head.isEmpty()) {
        p.setFont(font());
        p.setPen(style::secondary(this));
        p.drawText(x, baseline, head);
        x += fm.horizontalAdvance(head);
    }
    p.setFont(bold);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(x, baseline, n);
}

// ---------------------------------------------------------------------------
// ChangeBadge

ChangeBadge::ChangeBadge(ChangedFile::Kind kind, QWidget *parent) : QWidget(parent), m_kind(kind)
{
    setFixedSize(18, 18);
    setAccessibleName(label(kind));
}

void ChangeBadge::setKind(ChangedFile::Kind kind)
{
    m_kind = kind;
    setAccessibleName(label(kind));
    update();
}

QString ChangeBadge::letter(ChangedFile::Kind kind)
{
    switch (kind) {
    case ChangedFile::Kind::modified: return QStringLiteral("M");
    case ChangedFile::Kind::added: return QStringLiteral("A");
    case ChangedFile::Kind::deleted: return QStringLiteral("D");
    case ChangedFile::Kind::renamed: return QStringLiteral("R");
    case ChangedFile::Kind::untracked: return QStringLiteral("?");
    case ChangedFile::Kind::conflicted: return QStringLiteral("!");
    }
    return {};
}

QString ChangeBadge::label(ChangedFile::Kind kind)
{
    switch (kind) {
    case ChangedFile::Kind::modified: return QStringLiteral("Modified");
    case ChangedFile::Kind::added: return QStringLiteral("Added");
    case ChangedFile::Kind::deleted: return QStringLiteral("Deleted");
    case ChangedFile::Kind::renamed: return QStringLiteral("Renamed");
    case ChangedFile::Kind::untracked: return QStringLiteral("Untracked");
    case ChangedFile::Kind::conflicted: return QStringLiteral("Conflicted");
    }
    return {};
}

QColor ChangeBadge::color(ChangedFile::Kind kind)
{
    switch (kind) {
    case ChangedFile::Kind::modified: return QColor(255, 204, 0);
    case ChangedFile::Kind::added:
    case ChangedFile::Kind::untracked: return QColor(52, 199, 89);
    case ChangedFile::Kind::deleted:
    case ChangedFile::Kind::conflicted: return QColor(255, 59, 48);
    case ChangedFile::Kind::renamed: return QColor(0, 122, 255);
    }
    return Qt::gray;
}

void ChangeBadge::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fillColor = color(m_kind);
    fillColor.setAlphaF(0.25f);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, 18, 18), 4, 4);
    p.fillPath(path, fillColor);
    QFont f = style::monospaced(style::caption2(this));
    f.setBold(true);
    p.setFont(f);
    p.setPen(color(m_kind).darker(m_kind == ChangedFile::Kind::modified ? 130 : 100));
    p.drawText(QRect(0, 0, 18, 18), Qt::AlignCenter, letter(m_kind));
}

// ---------------------------------------------------------------------------
// ChangedFilesList

namespace {

class ChangedRow : public QWidget {
public:
    ChangedRow(const ChangedFile &entry, QWidget *parent) : QWidget(parent), entry(entry)
    {
        setAutoFillBackground(true);
        setCursor(Qt::PointingHandCursor);
    }
    ChangedFile entry;
    std::function<void()> onClick;

protected:
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onClick)
            onClick();
    }
};

} // namespace

ChangedFilesList::ChangedFilesList(FileViewerModel *model, bool isCompact, QWidget *parent)
    : QWidget(parent), m_model(model), m_compact(isCompact)
{
    setObjectName(QStringLiteral("quorl.fileviewer.changes"));
    setAccessibleName(tr("Changed files"));
    setFocusPolicy(Qt::StrongFocus);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto *header = new QWidget(this);
    auto *hrow = new QHBoxLayout(header);
    hrow->setContentsMargins(12, 6, 12, 6);
    m_count = new QLabel(header);
    m_count->setObjectName(QStringLiteral("quorl.fileviewer.changes.count"));
    QFont cf = style::caption(this);
    cf.setWeight(QFont::DemiBold);
    m_count->setFont(cf);
    hrow->addWidget(m_count);
    m_noHead = new QLabel(QStringLiteral("\u00B7 no commits yet, diffs unavailable"), header);
    m_noHead->setFont(style::caption2(this));
    style::setSecondaryInk(m_noHead);
    hrow->addWidget(m_noHead);
    hrow->addStretch(1);
    col->addWidget(header);
    col->addWidget(style::divider(this));
    m_empty = style::emptyState(QStringLiteral("checkmark.circle"), QStringLiteral("The work tree matches HEAD."), this, 30);
    col->addWidget(m_empty, 1);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_rowsHost = new QWidget(m_scroll);
    m_rowsHost->setAutoFillBackground(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_rowsLayout = new QVBoxLayout(m_rowsHost);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(0);
    m_rowsLayout->addStretch(1);
    m_scroll->setWidget(m_rowsHost);
    col->addWidget(m_scroll, 1);
    if (m_model)
        connect(m_model, &FileViewerModel::changed, this, &ChangedFilesList::refresh);
    refresh();
}

QString ChangedFilesList::headerText() const
{
    return m_count->text();
}

int ChangedFilesList::rowCount() const
{
    return int(m_rows.size());
}

void ChangedFilesList::open(FileViewerModel *model, const ChangedFile &entry, bool preferDiff)
{
    if (preferDiff && entry.canDiff) {
        model->setSelection(Selection::diff(entry.path));
        return;
    }
    if (entry.kind == ChangedFile::Kind::deleted)
        return;
    model->setSelection(Selection::view(entry.path));
}

void ChangedFilesList::refresh()
{
    if (!m_model)
        return;
    const QList<ChangedFile> &changed = m_model->changedFiles();
    m_count->setText(changed.isEmpty() ? QStringLiteral("No changes")
                                       : QStringLiteral("%1 changed").arg(QString::number(changed.size())));
    const auto &mode = m_model->mode();
    m_noHead->setVisible(mode && mode->kind == FileViewerMode::Case::git && !mode->hasHead);
    m_empty->setVisible(changed.isEmpty());
    m_scroll->setVisible(!changed.isEmpty());
    if (changed != m_shown)
        rebuildRows();
    paintRows();
}

void ChangedFilesList::rebuildRows()
{
    const QString currentPath = m_current >= 0 && m_current < m_shown.size() ? m_shown[m_current].path : QString();
    for (QWidget *row : m_rows)
        delete row;
    m_rows.clear();
    m_shown = m_model->changedFiles();
    m_current = -1;
    for (qsizetype i = 0; i < m_shown.size(); ++i) {
        const ChangedFile &entry = m_shown[i];
        auto *row = new ChangedRow(entry, m_rowsHost);
        auto *r = new QHBoxLayout(row);
        r->setContentsMargins(12, 2, 8, 2);
        r->setSpacing(8);
        r->addWidget(new ChangeBadge(entry.kind, row));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(new PathLabel(entry.path, row));
        if (entry.kind == ChangedFile::Kind::renamed) {
            auto *was = new QLabel(row);
            was->setTextFormat(Qt::PlainText);
            was->setFont(style::caption2(this));
            style::setTertiaryInk(was);
            const QString text = QStringLiteral("was ") + entry.from;
            was->setText(QFontMetrics(was->font()).elidedText(text, Qt::ElideMiddle, 240));
            was->setToolTip(text);
            texts->addWidget(was);
        }
        r->addLayout(texts, 1);
        r->addSpacing(4);
        auto *diff = style::symbolButton(QStringLiteral("plus.forwardslash.minus"), QStringLiteral("Show diff"),
                                         QStringLiteral("quorl.fileviewer.diff.") + entry.path, row);
        // Screen readers go from button to button: each names its file.
        diff->setAccessibleName(QStringLiteral("Show diff of ") + entry.path);
        diff->setEnabled(entry.canDiff);
        auto *file = style::symbolButton(QStringLiteral("doc.text"), QStringLiteral("Show file"),
                                         QStringLiteral("quorl.fileviewer.view.") + entry.path, row);
        file->setAccessibleName(QStringLiteral("Show file ") + entry.path);
        file->setEnabled(entry.kind != ChangedFile::Kind::deleted);
        r->addWidget(diff);
        r->addWidget(file);
        QPointer<FileViewerModel> model = m_model;
        connect(diff, &QToolButton::clicked, this, [model, entry] {
            if (model)
                open(model, entry, true);
        });
        connect(file, &QToolButton::clicked, this, [model, entry] {
            if (model)
                open(model, entry, false);
        });
        const int index = int(i);
        row->onClick = [this, index] {
            if (index >= m_shown.size() || !m_model)
                return;
            m_current = index;
            open(m_model, m_shown[index], m_shown[index].canDiff);
            setFocus(Qt::MouseFocusReason);
        };
        row->setObjectName(QStringLiteral("quorl.fileviewer.changed.") + entry.path);
        m_rowsLayout->insertWidget(m_rowsLayout->count() - 1, row);
        m_rows.append(row);
        if (!currentPath.isEmpty() && entry.path == currentPath)
            m_current = index;
    }
}

QString ChangedFilesList::highlightedPath() const
{
    if (m_compact || !m_model || !m_model->selection())
        return {};
    return m_model->selection()->path;
}

void ChangedFilesList::paintRows()
{
    const QString selected = highlightedPath();
    QColor highlight = style::accent(this);
    highlight.setAlphaF(0.18f);
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        QWidget *row = m_rows[i];
        const bool on = !selected.isEmpty() && sameText(m_shown[i].path, selected);
        QPalette p = row->palette();
        QColor bg = on ? highlight : QColor(Qt::transparent);
        if (i == m_current && hasFocus()) {
            QColor ring = style::accent(this);
            ring.setAlphaF(on ? 0.28f : 0.10f);
            bg = ring;
        }
        p.setColor(QPalette::Window, bg);
        row->setPalette(p);
    }
}

void ChangedFilesList::setCurrentRow(int row)
{
    if (m_rows.isEmpty())
        return;
    m_current = std::clamp(row, 0, int(m_rows.size()) - 1);
    m_scroll->ensureWidgetVisible(m_rows[m_current], 0, 0);
    paintRows();
}

void ChangedFilesList::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Down:
        setCurrentRow(m_current < 0 ? 0 : m_current + 1);
        return;
    case Qt::Key_Up:
        setCurrentRow(m_current < 0 ? 0 : m_current - 1);
        return;
    case Qt::Key_Home:
        setCurrentRow(0);
        return;
    case Qt::Key_End:
        setCurrentRow(int(m_rows.size()) - 1);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (m_model && m_current >= 0 && m_current < m_shown.size())
            open(m_model, m_shown[m_current], m_shown[m_current].canDiff);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void ChangedFilesList::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    if (m_current < 0 && !m_rows.isEmpty())
        m_current = 0;
    paintRows();
}

void ChangedFilesList::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    paintRows();
}

} // namespace kestrow::files
