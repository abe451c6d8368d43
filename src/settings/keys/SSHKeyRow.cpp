#include "settings/keys/SSHKeyRow.h"

#include "settings/keys/KeyViewParts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kestrow {

using namespace keyview;

SSHKeyRow::SSHKeyRow(const SSHKey &key, KeychainPresence::State stored, const QString &problem, QWidget *parent)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(12);

    auto *icon = new QLabel(this);
    icon->setPixmap(symbol(Symbol::Key, palette().color(QPalette::Highlight)).pixmap(20, 20));
    row->addWidget(icon, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto *name = new QLabel(key.name, this);
    name->setTextFormat(Qt::PlainText);
    texts->addWidget(name);

    auto *detail = new QHBoxLayout();
    detail->setSpacing(6);
    QFont caption = font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    const auto captionLabel = [&](const QString &text) {
        auto *label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        label->setFont(caption);
        makeSecondary(label);
        return label;
    };
    detail->addWidget(captionLabel(key.keyType.toUpper()));
    if (key.hasPassphrase) {
        auto *lock = new QLabel(this);
        lock->setPixmap(symbol(Symbol::Lock, palette().color(QPalette::WindowText)).pixmap(10, 10));
        detail->addWidget(lock);
        detail->addWidget(captionLabel(tr("Passphrase")));
    }
    if (key.fingerprint) {
        auto *fingerprint = captionLabel(QString());
        fingerprint->setFont([&] {
            QFont mono = caption;
            mono.setFamily(QStringLiteral("monospace"));
            mono.setStyleHint(QFont::Monospace);
            return mono;
        }());
        const QFontMetrics metrics(fingerprint->font());
        // Truncated in the middle so both ends of the digest stay readable.
        fingerprint->setText(metrics.elidedText(*key.fingerprint, Qt::ElideMiddle, 240));
        fingerprint->setToolTip(*key.fingerprint);
        detail->addWidget(fingerprint, 1);
    }
    detail->addStretch();
    texts->addLayout(detail);
    row->addLayout(texts, 1);

    m_marker = new QLabel(this);
    m_marker->setFixedSize(18, 18);
    showStorageMarker(m_marker, stored, problem);
    row->addWidget(m_marker, 0, Qt::AlignVCenter);
}

QString SSHKeyRow::spokenText(const SSHKey &key, KeychainPresence::State stored, const QString &problem)
{
    QStringList parts{key.name, key.keyType.toUpper()};
    if (key.hasPassphrase)
        parts << tr("Passphrase");
    if (key.fingerprint)
        parts << *key.fingerprint;
    if (const QString help = storageHelp(stored, problem); !help.isEmpty())
        parts << help;
    return parts.join(QStringLiteral(", "));
}

} // namespace kestrow
