#pragma once

#include "quorl/QuorlRecords.h"
#include "quorl/session/QuorlVersionChoice.h"

#include <QList>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QPushButton;

namespace kestrow {

// The screens that stand where a workspace will be while the session asks
// a question first. They decide nothing: each draws its inputs and hands a
// click to the function its caller passed, once per click, on the main
// thread. Host values (names, folders, paths, versions) are plain text.

// Which quorl session of the host to open, when it runs more than one.
class QuorlSessionPicker : public QWidget {
    Q_OBJECT
public:
    QuorlSessionPicker(QList<QuorlSessionInfo> sessions, std::function<void(const QString &)> onSelect,
                       std::function<void()> onDisconnect, QWidget *parent = nullptr);

    // Running only when quorl says so; absent counts as stopped.
    static bool isRunning(const QuorlSessionInfo &session);
    // Flagged as default, or named exactly "default".
    static bool isDefault(const QuorlSessionInfo &session);

    const QList<QuorlSessionInfo> &sessions() const { return m_sessions; }

private:
    QWidget *makeRow(const QuorlSessionInfo &session, QWidget *parent);

    QList<QuorlSessionInfo> m_sessions;
    std::function<void(const QString &)> m_onSelect;
    std::function<void()> m_onDisconnect;
};

// quorl was not found on a host reached over SSH.
class QuorlMissingView : public QWidget {
    Q_OBJECT
public:
    QuorlMissingView(QStringList searchedPaths, std::function<void()> onPlainTerminal,
                     std::function<void()> onDisconnect, QWidget *parent = nullptr);

    // The folders quorl is looked for in on a host, as the user writes them,
    // then the session's own quorl folder when it has one.
    static QStringList searchedPaths(const std::optional<QString> &quorlBinDir);
    // The address behind the "Learn more" link.
    static QString siteAddress();

private:
    std::function<void()> m_onPlainTerminal;
    std::function<void()> m_onDisconnect;
};

// On this computer: the installed quorl is older than the built-in one.
class QuorlVersionChoiceView : public QWidget {
    Q_OBJECT
public:
    QuorlVersionChoiceView(QuorlVersionChoice::Question question,
                           std::function<void(QuorlVersionChoice::Pick)> onChoose,
                           std::function<void()> onDisconnect, QWidget *parent = nullptr);

    const QuorlVersionChoice::Question &question() const { return m_question; }

private:
    QuorlVersionChoice::Question m_question;
    std::function<void(QuorlVersionChoice::Pick)> m_onChoose;
    std::function<void()> m_onDisconnect;
    QPushButton *m_installed = nullptr;
};

} // namespace kestrow
