// Stand-ins for the key managers until src/settings/keys provides them; this
// file is only built while that folder has no KeySections.h.
#include "settings/SettingsSections.h"

#include <QLabel>
#include <QVBoxLayout>

namespace kestrow {

namespace {

QWidget *standIn(const QString &title, QWidget *parent)
{
    auto *page = new QWidget(parent);
    auto *layout = new QVBoxLayout(page);
    auto *label = new QLabel(QObject::tr("%1 are managed here.").arg(title), page);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return page;
}

} // namespace

QWidget *makeSshKeysSection(QWidget *parent) { return standIn(QObject::tr("SSH keys"), parent); }
QWidget *makeGosswayKeysSection(QWidget *parent) { return standIn(QObject::tr("Gossway keys"), parent); }

} // namespace kestrow
