#include "settings/SettingsWidgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QVBoxLayout>

namespace kestrow {

SettingsGroup::SettingsGroup(const QString &caption, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    m_caption = new QLabel(caption, this);
    m_caption->setTextFormat(Qt::PlainText);
    QFont f = m_caption->font();
    f.setWeight(QFont::DemiBold);
    m_caption->setFont(f);
    m_caption->setVisible(!caption.isEmpty());
    layout->addWidget(m_caption);
    m_box = new QFrame(this);
    m_box->setObjectName(QStringLiteral("settingsGroupBox"));
    m_box->setFrameShape(QFrame::StyledPanel);
    m_box->setAutoFillBackground(true);
    m_box->setBackgroundRole(QPalette::Base);
    m_rows = new QVBoxLayout(m_box);
    m_rows->setContentsMargins(10, 8, 10, 8);
    m_rows->setSpacing(8);
    layout->addWidget(m_box);
    m_footer = new QVBoxLayout;
    m_footer->setSpacing(4);
    m_footer->setContentsMargins(4, 0, 4, 0);
    layout->addLayout(m_footer);
}

void SettingsGroup::addRow(QWidget *row)
{
    row->setParent(m_box);
    m_rows->addWidget(row);
}

QLabel *SettingsGroup::addFooter(const QString &text)
{
    auto *label = new QLabel(text, this);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont f = label->font();
    f.setPointSizeF(f.pointSizeF() * 0.9);
    label->setFont(f);
    label->setForegroundRole(QPalette::PlaceholderText);
    m_footer->addWidget(label);
    return label;
}

namespace {

QAccessibleInterface *windowFactory(const QString &key, QObject *object)
{
    if ((key == QLatin1String("kestrow::AboutWindow") || key == QLatin1String("kestrow::SettingsWindow"))
        && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

} // namespace

void installWindowAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(windowFactory);
        return true;
    }();
    (void)installed;
}

} // namespace kestrow
