#include "workspace/QuorlProtocolMismatchView.h"

#include "workspace/ScreenText.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kestrow::workspace {

QuorlProtocolMismatchView::QuorlProtocolMismatchView(QuorlMismatchGuidance::Guidance guidance,
                                                     std::function<void()> onRetry, QWidget *parent)
    : QWidget(parent), m_guidance(std::move(guidance)), m_onRetry(std::move(onRetry))
{
    setObjectName(QStringLiteral("quorl.mismatch"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    outer->addWidget(scroll);

    auto *page = new QWidget(scroll);
    auto *pageRow = new QHBoxLayout(page);
    pageRow->setContentsMargins(0, 0, 0, 0);
    auto *column = new QWidget(page);
    // At most 560 wide inside its padding, leading-aligned; the rest stays empty.
    column->setMaximumWidth(560 + 2 * 28);
    pageRow->addWidget(column, 1);
    pageRow->addStretch(0);
    scroll->setWidget(page);

    auto *stack = new QVBoxLayout(column);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(18);

    addHeader(column, stack);
    addSteps(column, stack);
    QLabel *detail = plainLabel(column, m_guidance.detail, TextStyle::footnote, Ink::tertiary);
    detail->setObjectName(QStringLiteral("quorl.mismatch.detail"));
    makeSelectable(detail);
    stack->addWidget(detail);

    addRetry(column, stack);
    stack->addStretch(1);
}

// The symbol and title, then the host's summary lines.
void QuorlProtocolMismatchView::addHeader(QWidget *column, QVBoxLayout *stack)
{
    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(symbolLabel(column, QStringLiteral("arrow.triangle.2.circlepath"), 30, QColor(255, 149, 0)));
    QLabel *title = plainLabel(column, m_guidance.title, TextStyle::title3);
    title->setObjectName(QStringLiteral("quorl.mismatch.title"));
    header->addWidget(title, 1);
    stack->addLayout(header);

    if (!m_guidance.summary.isEmpty()) {
        auto *summary = new QVBoxLayout;
        summary->setSpacing(4);
        for (const QString &line : m_guidance.summary) {
            QLabel *l = plainLabel(column, line, TextStyle::monospacedFootnote, Ink::secondary);
            l->setObjectName(QStringLiteral("quorl.mismatch.summary"));
            makeSelectable(l);
            summary->addWidget(l);
        }
        stack->addLayout(summary);
    }
}

// The numbered steps, each with its command to copy.
void QuorlProtocolMismatchView::addSteps(QWidget *column, QVBoxLayout *stack)
{
    for (qsizetype i = 0; i < m_guidance.steps.size(); ++i) {
        const QuorlMismatchGuidance::Step &step = m_guidance.steps.at(i);
        auto *block = new QVBoxLayout;
        block->setSpacing(6);
        // One argument call: the step text comes from the host.
        QLabel *text = plainLabel(column, tr("%1. %2").arg(QString::number(i + 1), step.text), TextStyle::body);
        text->setObjectName(QStringLiteral("quorl.mismatch.step.") + QString::number(i));
        block->addWidget(text);
        if (step.command) {
            QLabel *command = plainLabel(column, *step.command, TextStyle::monospacedBody);
            command->setObjectName(QStringLiteral("quorl.mismatch.command.") + QString::number(i));
            command->setWordWrap(false);
            makeSelectable(command);
            command->setContentsMargins(10, 6, 10, 6);
            command->setAutoFillBackground(false);
            command->setStyleSheet(QStringLiteral("QLabel { background-color: rgba(128, 128, 128, 46); "
                                                  "border-radius: 6px; }"));
            block->addWidget(command, 0, Qt::AlignLeft);
        }
        stack->addLayout(block);
    }
}

void QuorlProtocolMismatchView::addRetry(QWidget *column, QVBoxLayout *stack)
{
    m_retry = new QPushButton(tr("Retry"), column);
    m_retry->setObjectName(QStringLiteral("quorl.mismatch.retry"));
    m_retry->setDefault(true);
    m_retry->setAutoDefault(true);
    connect(m_retry, &QPushButton::clicked, this, [this] {
        if (m_onRetry)
            m_onRetry();
    });
    auto *retryRow = new QHBoxLayout;
    retryRow->setContentsMargins(0, 6, 0, 0);
    retryRow->addWidget(m_retry);
    retryRow->addStretch(1);
    stack->addLayout(retryRow);
}

} // namespace kestrow::workspace
