#include "settings/keys/GosswayKeyRow.h"

#include "settings/keys/KeyViewParts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kestrow {

using namespace keyview;

GosswayKeyRow::GosswayKeyRow(const GosswayKey &key, KeychainPresence::State stored, const QString &problem,
                             QWidget *parent)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(12);

    const QColor tint = palette().color(QPalette::Highlight);
    auto *icon = new QLabel(this);
    icon->setPixmap(symbol(Symbol::IdentityKey, tint).pixmap(20, 20));
    row->addWidget(icon, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto *nameLine = new QHBoxLayout();
    nameLine->setSpacing(6);
    auto *name = new QLabel(key.name, this);
    name->setTextFormat(Qt::PlainText);
    nameLine->addWidget(name);
    if (key.isDefault) {
        auto *badge = new QLabel(tr("DEFAULT"), this);
        badge->setTextFormat(Qt::PlainText);
        QFont f = badge->font();
        f.setPointSizeF(f.pointSizeF() * 0.72);
        f.setWeight(QFont::DemiBold);
        badge->setFont(f);
        QColor fill = tint;
        fill.setAlphaF(0.15f);
        const int height = QFontMetrics(f).height() + 2;
        badge->setStyleSheet(QStringLiteral("QLabel { background-color: rgba(%1,%2,%3,%4); border-radius: %5px;"
                                            " padding: 1px 5px; }")
                                 .arg(fill.red())
                                 .arg(fill.green())
                                 .arg(fill.blue())
                                 .arg(fill.alpha())
                                 .arg(height / 2));
        nameLine->addWidget(badge);
    }
    nameLine->addStretch();
    texts->addLayout(nameLine);

    auto *shortKey = new QLabel(shortPublicKey(key.publicKey), this);
    shortKey->setTextFormat(Qt::PlainText);
    QFont mono = font();
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSizeF(mono.pointSizeF() * 0.85);
    shortKey->setFont(mono);
    makeSecondary(shortKey);
    texts->addWidget(shortKey);
    row->addLayout(texts, 1);

    auto *marker = new QLabel(this);
    marker->setFixedSize(18, 18);
    showStorageMarker(marker, stored, problem);
    row->addWidget(marker, 0, Qt::AlignVCenter);
}

QString GosswayKeyRow::shortPublicKey(const QString &publicKey)
{
    static const QString prefix = QStringLiteral("nodekey:");
    const QString body = publicKey.startsWith(prefix) ? publicKey.mid(prefix.size()) : publicKey;
    if (body.size() >= 17)
        return prefix + body.left(6) + QChar(0x2026) + body.right(5);
    return publicKey;
}

QString GosswayKeyRow::spokenText(const GosswayKey &key, KeychainPresence::State stored, const QString &problem)
{
    QStringList parts{key.name};
    if (key.isDefault)
        parts << tr("DEFAULT");
    parts << shortPublicKey(key.publicKey);
    if (const QString help = storageHelp(stored, problem); !help.isEmpty())
        parts << help;
    return parts.join(QStringLiteral(", "));
}

} // namespace kestrow
