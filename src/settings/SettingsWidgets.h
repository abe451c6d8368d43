#pragma once

#include <QFrame>
#include <QString>

class QLabel;
class QVBoxLayout;

namespace kestrow {

// One section of a grouped form: a caption over a rounded box of rows, and an
// optional footer note under it.
class SettingsGroup : public QWidget {
    Q_OBJECT
public:
    explicit SettingsGroup(const QString &caption, QWidget *parent = nullptr);

    void addRow(QWidget *row);
    // Lines under the box; verbatim text.
    QLabel *addFooter(const QString &text);
    QLabel *caption() const { return m_caption; }

private:
    QLabel *m_caption = nullptr;
    QFrame *m_box = nullptr;
    QVBoxLayout *m_rows = nullptr;
    QVBoxLayout *m_footer = nullptr;
};

// The application's separate windows read as windows to assistive technology
// (a plain top-level widget reads as an unnamed filler).
void installWindowAccessibility();

} // namespace kestrow
