#pragma once

#include "terminal/TerminalPalette.h"

#include <QWidget>
#include <functional>

class QComboBox;
class QLabel;

namespace kestrow {

// A strip that shows one palette: "Aa" in its foreground and a swatch per
// ANSI colour on its background. Hidden from assistive technology: the
// picker above it says which palette it is.
class PalettePreviewRow : public QWidget {
    Q_OBJECT
public:
    explicit PalettePreviewRow(QWidget *parent = nullptr);
    void setPalette(const TerminalPalette &palette);
    const TerminalPalette &shownPalette() const { return m_palette; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    TerminalPalette m_palette;
};

// Chooses the built-in palette of one mode. The shown choice is derived from
// the stored id (an unknown id shows the mode's fallback and writes nothing);
// a pick stores the palette's id at once through `store`.
class PalettePicker : public QWidget {
    Q_OBJECT
public:
    PalettePicker(QString title, TerminalPalette::Mode mode, std::function<QString()> read,
                  std::function<void(const QString &)> store, QWidget *parent = nullptr);

    // Reads the stored id again (the setting changed elsewhere).
    void refresh();
    void setCurrent(bool current);

    QComboBox *combo() const { return m_combo; }
    PalettePreviewRow *preview() const { return m_preview; }
    bool isCurrentShown() const;
    QString selectedId() const;

private:
    QString m_title;
    TerminalPalette::Mode m_mode;
    std::function<QString()> m_read;
    std::function<void(const QString &)> m_store;
    QComboBox *m_combo = nullptr;
    QLabel *m_current = nullptr;
    PalettePreviewRow *m_preview = nullptr;
};

} // namespace kestrow
