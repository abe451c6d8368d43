#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <optional>

class QWidget;

namespace kestrow::workspace {

// The text styles of the workspace screens, as sizes relative to the
// application font (body).
enum class TextStyle { body, headline, subheadline, title3, footnote, caption, monospacedFootnote, monospacedBody };
// Hierarchical foreground: primary is the palette's text colour, the others
// fade it.
enum class Ink { primary, secondary, tertiary };

// A word-wrapped label that shows `text` as plain text (host text is never
// read as markup).
QLabel *plainLabel(QWidget *parent, const QString &text, TextStyle style, Ink ink = Ink::primary);
// A one-line label of plain text that shows as much as fits, with an
// ellipsis where it shortens (`mode`), and asks for its full width.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(QString text, Qt::TextElideMode mode, QWidget *parent = nullptr);
    const QString &fullText() const { return m_full; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void elide();
    QString m_full;
    Qt::TextElideMode m_mode;
};

// An ElidedLabel in a text style.
ElidedLabel *elidedLabel(QWidget *parent, const QString &text, TextStyle style, Ink ink = Ink::primary,
                         Qt::TextElideMode mode = Qt::ElideRight);

// Lets the user select the label's text and copy it.
void makeSelectable(QLabel *label);
// A symbol image: a glyph standing for the named symbol at `size` points,
// the name kept in the "symbol" property.
QLabel *symbolLabel(QWidget *parent, const QString &name, int size, std::optional<QColor> colour = std::nullopt);
// The glyph drawn for a symbol name.
QString symbolGlyph(const QString &name);
// Sets a widget's text colour to the ink over its palette.
void applyInk(QWidget *widget, Ink ink);

} // namespace kestrow::workspace
