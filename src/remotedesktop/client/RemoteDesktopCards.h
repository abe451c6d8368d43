#pragma once

#include <QFrame>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrow {

class UserDefaults;

// Asks for the remote desktop password, with the choice to remember it
// (the setting "rustdesk.rememberPassword", on by default).
class RemoteDesktopPasswordCard : public QFrame {
    Q_OBJECT
public:
    RemoteDesktopPasswordCard(QString host, std::optional<QString> error,
                              std::function<void(QString, bool)> submit, std::function<void()> cancel,
                              std::shared_ptr<UserDefaults> defaults, QWidget *parent = nullptr);
    // A new error empties the field and gives it the focus again.
    void setError(std::optional<QString> error);
    void submitNow();

protected:
    void showEvent(QShowEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    std::function<void(QString, bool)> m_submit;
    std::shared_ptr<UserDefaults> m_defaults;
    std::optional<QString> m_error;
    QLineEdit *m_field;
    QLabel *m_errorLabel;
    QCheckBox *m_remember;
    QPushButton *m_connect;
};

// Asks for a two-factor code; the code is sent without surrounding spaces and tabs.
class RemoteDesktopCodeCard : public QFrame {
    Q_OBJECT
public:
    RemoteDesktopCodeCard(QString host, std::optional<QString> error, std::function<void(QString)> submit,
                          std::function<void()> cancel, QWidget *parent = nullptr);
    void setError(std::optional<QString> error);
    void submitNow();
    // Spaces and tabs off both ends; line breaks stay.
    static QString trimmedCode(const QString &code);

protected:
    void showEvent(QShowEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    std::function<void(QString)> m_submit;
    std::optional<QString> m_error;
    QLineEdit *m_field;
    QLabel *m_errorLabel;
    QPushButton *m_verify;
};

} // namespace kestrow
