#include "files/FindBar.h"

#include "files/FileViewerStyle.h"

#include <QAction>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace kestrow::files {

FindBar::FindBar(QWidget *host, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("quorl.fileviewer.find"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(6);
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("quorl.fileviewer.find.field"));
    m_field->setPlaceholderText(tr("Find"));
    m_field->setAccessibleName(tr("Find"));
    m_field->setClearButtonEnabled(true);
    m_field->installEventFilter(this);
    row->addWidget(m_field, 1);
    m_count = new QLabel(this);
    m_count->setObjectName(QStringLiteral("quorl.fileviewer.find.count"));
    m_count->setTextFormat(Qt::PlainText);
    m_count->setFont(style::caption(this));
    row->addWidget(m_count);
    auto arrow = [this, row](Qt::ArrowType type, const QString &name, const QString &help) {
        auto *b = new QToolButton(this);
        b->setObjectName(name);
        b->setArrowType(type);
        b->setAutoRaise(true);
        b->setToolTip(help);
        b->setAccessibleName(help);
        row->addWidget(b);
        return b;
    };
    m_previous = arrow(Qt::UpArrow, QStringLiteral("quorl.fileviewer.find.previous"), tr("Previous Match"));
    m_next = arrow(Qt::DownArrow, QStringLiteral("quorl.fileviewer.find.next"), tr("Next Match"));
    m_case = new QCheckBox(tr("Match Case"), this);
    m_case->setObjectName(QStringLiteral("quorl.fileviewer.find.case"));
    row->addWidget(m_case);
    auto *done = new QToolButton(this);
    done->setObjectName(QStringLiteral("quorl.fileviewer.find.done"));
    done->setText(tr("Done"));
    done->setAutoRaise(true);
    row->addWidget(done);

    m_pause = new QTimer(this);
    m_pause->setSingleShot(true);
    m_pause->setInterval(150);
    connect(m_pause, &QTimer::timeout, this, &FindBar::queryChanged);
    connect(m_field, &QLineEdit::textChanged, m_pause, qOverload<>(&QTimer::start));
    connect(m_case, &QCheckBox::toggled, this, &FindBar::queryChanged);
    connect(m_previous, &QToolButton::clicked, this, &FindBar::previous);
    connect(m_next, &QToolButton::clicked, this, &FindBar::next);
    connect(done, &QToolButton::clicked, this, &FindBar::close);

    // The keys work wherever the focus is inside the view.
    auto key = [host](const QList<QKeySequence> &keys, auto &&run) {
        auto *a = new QAction(host);
        a->setShortcuts(keys);
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        QObject::connect(a, &QAction::triggered, host, run);
        host->addAction(a);
    };
    key({QKeySequence::Find}, [this] { open(); });
    key({QKeySequence(Qt::Key_F3), QKeySequence(QStringLiteral("Ctrl+G"))}, [this] {
        open();
        Q_EMIT next();
    });
    key({QKeySequence(QStringLiteral("Shift+F3")), QKeySequence(QStringLiteral("Ctrl+Shift+G"))}, [this] {
        open();
        Q_EMIT previous();
    });
    hide();
    showMatches(0, 0, false);
}

QString FindBar::query() const
{
    return m_field->text();
}

bool FindBar::matchCase() const
{
    return m_case->isChecked();
}

void FindBar::open()
{
    show();
    m_field->setFocus(Qt::ShortcutFocusReason);
    m_field->selectAll();
}

void FindBar::close()
{
    if (isHidden())
        return;
    m_pause->stop();
    hide();
    Q_EMIT closed();
}

void FindBar::showSearching()
{
    m_count->setText(tr("Searching…"));
}

void FindBar::showMatches(int current, int total, bool more)
{
    const QLocale locale;
    if (m_field->text().isEmpty())
        m_count->clear();
    else if (total == 0)
        m_count->setText(tr("No matches"));
    else
        m_count->setText(tr("%1 of %2%3").arg(locale.toString(current + 1), locale.toString(total),
                                              more ? QStringLiteral("+") : QString()));
    m_previous->setEnabled(total > 0);
    m_next->setEnabled(total > 0);
}

bool FindBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (key->modifiers() & Qt::ShiftModifier)
                Q_EMIT previous();
            else
                Q_EMIT next();
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            close();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

std::optional<int> nextMatch(const QList<qsizetype> &starts, qsizetype from, bool forward)
{
    if (starts.isEmpty())
        return std::nullopt;
    if (forward) {
        const auto at = std::upper_bound(starts.begin(), starts.end(), from);
        return at == starts.end() ? 0 : int(at - starts.begin());
    }
    const auto at = std::lower_bound(starts.begin(), starts.end(), from);
    return at == starts.begin() ? int(starts.size()) - 1 : int(at - starts.begin()) - 1;
}

} // namespace kestrow::files
