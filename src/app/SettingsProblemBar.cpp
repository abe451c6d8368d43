#include "app/SettingsProblemBar.h"

#include "platform/UserDefaults.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

namespace kestrow {

SettingsProblemBar::SettingsProblemBar(std::shared_ptr<UserDefaults> defaults, QWidget *parent)
    : QFrame(parent), m_defaults(std::move(defaults))
{
    setObjectName(QStringLiteral("main.settingsProblem"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    QPalette warning = palette();
    warning.setColor(QPalette::Window, QColor(0xfff4ce));
    warning.setColor(QPalette::WindowText, QColor(0x3b2f00));
    setPalette(warning);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 6, 6, 6);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("main.settingsProblem.text"));
    // The text names paths from the file system.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_text, 1);
    auto *close = new QToolButton(this);
    close->setObjectName(QStringLiteral("main.settingsProblem.close"));
    close->setText(QStringLiteral("Close"));
    close->setAccessibleName(QStringLiteral("Close"));
    layout->addWidget(close, 0, Qt::AlignTop);
    connect(close, &QToolButton::clicked, this, [this] {
        m_dismissed = m_text->text();
        hide();
    });

    if (m_defaults)
        connect(m_defaults.get(), &UserDefaults::problemChanged, this, &SettingsProblemBar::refresh);
    refresh();
}

void SettingsProblemBar::refresh()
{
    const QString problem = m_defaults ? m_defaults->problem() : QString();
    m_text->setText(problem);
    setVisible(!problem.isEmpty() && problem != m_dismissed);
}

} // namespace kestrow
