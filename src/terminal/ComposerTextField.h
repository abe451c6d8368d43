#pragma once

#include "connections/ComposerKeyGuide.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>

class QToolButton;

namespace kestrow {

// The composer's text editor. Return (and keypad Enter) alone or with Shift
// breaks no line and sends nothing: it only commits what an input method is
// composing. Shift+Return inserts the line break; Ctrl+Return is left to the
// composer's Send shortcut. One to eight lines high, then it scrolls.
class ComposerTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ComposerTextEdit(QWidget *parent = nullptr);

    // Lines the field shows at most before it scrolls.
    static constexpr int kMaxLines = 8;
    // The height for the current text: one to kMaxLines lines.
    int fittingHeight() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void fitHeight();
};

// The key guide shown from the field's help button: its heading, the key
// rows of an environment and the three notes. "input.prompt.guide".
class ComposerKeyGuideView : public QWidget {
    Q_OBJECT
public:
    explicit ComposerKeyGuideView(ComposerKeyGuide::Environment environment, QWidget *parent = nullptr);

    static const QString heading;
    static const QString subheading;
    static const QStringList notes;
};

// The composer's text field: the editor ("input.prompt") and its help button
// ("input.prompt.help"), which opens the key guide in a popup under itself.
// A non-empty selection in the field takes part in the one-selection rule of
// the terminals (the shared TerminalSelectionArbiter). Main thread only.
class ComposerTextField : public QWidget {
    Q_OBJECT
public:
    ComposerTextField(ComposerKeyGuide::Environment keyGuide, double pointSize, QWidget *parent = nullptr);
    ~ComposerTextField() override;

    QString text() const;
    void setText(const QString &text);
    ComposerTextEdit *editor() const { return m_edit; }
    QToolButton *helpButton() const { return m_help; }

    void setPointSize(double pointSize);

    bool showsKeyGuide() const { return m_guide != nullptr; }
    void setShowsKeyGuide(bool shows);
    ComposerKeyGuideView *keyGuide() const { return m_guide; }

    // Puts the keyboard in the editor.
    void focusField();
    bool fieldHasFocus() const;

    // Turns what an input method is composing into typed text.
    static void commitMarkedText();

Q_SIGNALS:
    void textChanged();
    void showsKeyGuideChanged(bool shows);

private:
    void selectionChanged();
    void collapseSelection();

    ComposerKeyGuide::Environment m_environment;
    ComposerTextEdit *m_edit;
    QToolButton *m_help = nullptr;
    QPointer<ComposerKeyGuideView> m_guide;
    bool m_settingText = false;
};

} // namespace kestrow
