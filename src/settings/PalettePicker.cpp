#include "settings/PalettePicker.h"

#include "terminal/InterfaceColors.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace kestrow {

namespace {

QColor toColor(RGB rgb) { return QColor(rgb.r, rgb.g, rgb.b); }

constexpr int kSwatch = 11;
constexpr int kSwatchGap = 2;

} // namespace

PalettePreviewRow::PalettePreviewRow(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PalettePreviewRow::setPalette(const TerminalPalette &palette)
{
    m_palette = palette;
    update();
}

QSize PalettePreviewRow::sizeHint() const
{
    return QSize(10 + 24 + 8 + 16 * (kSwatch + kSwatchGap) + 10, 7 + std::max(kSwatch, fontMetrics().height()) + 7);
}

void PalettePreviewRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath outline;
    outline.addRoundedRect(box, 6, 6);
    p.fillPath(outline, toColor(m_palette.background));
    p.setPen(QPen(adaptiveInk(0.12).resolve(), 1));
    p.drawPath(outline);

    QFont sample = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    sample.setPointSizeF(font().pointSizeF() * 0.92);
    sample.setWeight(QFont::DemiBold);
    p.setFont(sample);
    p.setPen(toColor(m_palette.foreground));
    const QFontMetrics fm(sample);
    const int textWidth = fm.horizontalAdvance(QStringLiteral("Aa"));
    p.drawText(QRect(10, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Aa"));

    int x = 10 + textWidth + 8;
    const int y = (height() - kSwatch) / 2;
    p.setPen(Qt::NoPen);
    for (const RGB &c : m_palette.ansi) {
        QPainterPath swatch;
        swatch.addRoundedRect(QRectF(x, y, kSwatch, kSwatch), 2, 2);
        p.fillPath(swatch, toColor(c));
        x += kSwatch + kSwatchGap;
    }
}

PalettePicker::PalettePicker(QString title, TerminalPalette::Mode mode, std::function<QString()> read,
                             std::function<void(const QString &)> store, QWidget *parent)
    : QWidget(parent), m_title(std::move(title)), m_mode(mode), m_read(std::move(read)), m_store(std::move(store))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    auto *caption = new QLabel(m_title, this);
    caption->setTextFormat(Qt::PlainText);
    row->addWidget(caption);
    m_current = new QLabel(tr("(current)"), this);
    QFont small = m_current->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    m_current->setFont(small);
    m_current->setForegroundRole(QPalette::PlaceholderText);
    row->addWidget(m_current);
    row->addStretch();
    m_combo = new QComboBox(this);
    m_combo->setObjectName(mode == TerminalPalette::Mode::dark ? QStringLiteral("settings.terminal.paletteDark")
                                                               : QStringLiteral("settings.terminal.paletteLight"));
    m_combo->setAccessibleName(m_title);
    for (const TerminalPalette &p : TerminalPalette::palettes(mode))
        m_combo->addItem(p.name, p.id);
    caption->setBuddy(m_combo);
    row->addWidget(m_combo);
    layout->addLayout(row);

    m_preview = new PalettePreviewRow(this);
    layout->addWidget(m_preview);

    connect(m_combo, &QComboBox::activated, this, [this](int index) {
        const QString id = m_combo->itemData(index).toString();
        if (m_store)
            m_store(id);
        refresh();
    });
    refresh();
    setCurrent(false);
}

void PalettePicker::refresh()
{
    const TerminalPalette &resolved = TerminalPalette::resolve(m_mode, m_read ? std::optional(m_read()) : std::nullopt);
    const QSignalBlocker block(m_combo);
    m_combo->setCurrentIndex(m_combo->findData(resolved.id));
    m_preview->setPalette(resolved);
}

void PalettePicker::setCurrent(bool current)
{
    m_current->setVisible(current);
    m_combo->setAccessibleDescription(current ? tr("In use now") : QString());
}

bool PalettePicker::isCurrentShown() const { return !m_current->isHidden(); }

QString PalettePicker::selectedId() const { return m_combo->currentData().toString(); }

} // namespace kestrow
