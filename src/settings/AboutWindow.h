#pragma once

#include "settings/Credits.h"

#include <QPointer>
#include <QWidget>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace kestrow {

class UpdateChecker;

// The about window: the application's icon, name, version line and copyright,
// then the credits of the build grouped by kind, each opening its licence page.
// Alt+click on the version line opens the release-track menu on builds that
// update themselves.
class AboutWindow : public QWidget {
    Q_OBJECT
public:
    // `checker` none: the version line without a track; `resourceRoot` is
    // where the credits are looked up.
    explicit AboutWindow(UpdateChecker *checker = nullptr, QString resourceRoot = QStringLiteral(":/"),
                         QWidget *parent = nullptr);

    const std::optional<Credits> &credits() const { return m_credits; }
    QString versionText() const;
    // Pushes an entry's licence page; `back` returns to the list.
    void showLicense(const CreditEntry &entry);
    void back();

    QStackedWidget *stack() const { return m_stack; }

private:
    QWidget *makeHeader(QWidget *parent);
    QWidget *makeList();
    QPushButton *addLicenseBar(QWidget *page, QVBoxLayout *outer, const CreditEntry &entry);
    void addLicenseFacts(QWidget *content, QVBoxLayout *column, const CreditEntry &entry);
    void addLicenseText(QWidget *content, QVBoxLayout *column, const CreditEntry &entry);
    void refreshVersion();
    void versionClicked(Qt::KeyboardModifiers modifiers);

    QPointer<UpdateChecker> m_checker;
    QString m_resourceRoot;
    std::optional<Credits> m_credits;
    QStackedWidget *m_stack = nullptr;
    QWidget *m_listPage = nullptr;
    QPushButton *m_version = nullptr;
    QList<QPushButton *> m_versionButtons;
};

} // namespace kestrow
