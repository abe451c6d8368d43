#pragma once

#include <QWidget>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QTimer;
class QToolButton;

namespace kestrow::files {

// The find bar of the code and PDF views: a field, the match count, previous
// and next, "Match Case", and Done. Ctrl+F on its host opens it (and selects
// its text); Return or F3 or Ctrl+G goes to the next match, Shift with them
// to the previous one; Escape closes it. The host does the search and tells
// the bar what it found.
class FindBar : public QWidget {
    Q_OBJECT
public:
    // Installs the bar's keys on `host` (the view the bar serves).
    explicit FindBar(QWidget *host, QWidget *parent = nullptr);

    QString query() const;
    bool matchCase() const;
    QLineEdit *field() const { return m_field; }

    void open();
    void close();

    // What the host found: none while it searches; `current` is 0-based.
    void showSearching();
    void showMatches(int current, int total, bool more);

Q_SIGNALS:
    // The text (after a short pause in typing) or the case choice changed; an
    // empty text: nothing to find.
    void queryChanged();
    void next();
    void previous();
    void closed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QLineEdit *m_field = nullptr;
    QLabel *m_count = nullptr;
    QToolButton *m_previous = nullptr;
    QToolButton *m_next = nullptr;
    QCheckBox *m_case = nullptr;
    QTimer *m_pause = nullptr; // typing: one search after a short pause, not one per key
};

// Where text search starts again: the match after (or before) `from` among
// `starts`, wrapping around; none when there are none.
std::optional<int> nextMatch(const QList<qsizetype> &starts, qsizetype from, bool forward);

} // namespace kestrow::files
