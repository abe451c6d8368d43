#pragma once

// Spaces grouped by a real git repository for the navigation views' tests:
// w1 "main" is the repository's primary checkout, w3 "feat" its linked
// worktree (branch "feature"), w2 "other" a plain space. A second linked
// worktree (branch "spare") exists on disk but is not open.
#include "ScreenTestSupport.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>

namespace kestrow::test {

// Runs a command; true when it exits with 0.
inline bool run(const QString &program, const QStringList &args, const QString &dir = {})
{
    QProcess p;
    if (!dir.isEmpty())
        p.setWorkingDirectory(dir);
    p.start(program, args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The shell lines that make the repository under `root`: repo, repo-feature
// and repo-spare.
inline QString repositoryScript(const QString &root)
{
    const QString r = root + "/repo";
    return QStringLiteral("set -e; git init -q -b trunk '%1'; cd '%1'; "
                          "git -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m init; "
                          "git worktree add -q -b feature '%2' 2>/dev/null; git worktree add -q -b spare '%3' 2>/dev/null")
        .arg(r, root + "/repo-feature", root + "/repo-spare");
}

inline void seedRepositoryWorkspaces(QuorlStandIn &standIn, const QString &root)
{
    seedTwoWorkspaces(standIn);
    QJsonObject s = standIn.state();
    QJsonArray workspaces = s.value("workspaces").toArray();
    QJsonObject w1 = workspaces.at(0).toObject();
    w1.insert("checkout_path", root + "/repo");
    workspaces.replace(0, w1);
    workspaces.append(QJsonObject{{"workspace_id", "w3"}, {"label", "feat"}, {"number", 3}, {"active_tab_id", "t4"},
                                  {"focused", false}, {"checkout_path", root + "/repo-feature"}});
    s.insert("workspaces", workspaces);
    QJsonArray tabs = s.value("tabs").toArray();
    tabs.append(QJsonObject{{"tab_id", "t4"}, {"workspace_id", "w3"}, {"number", 1}, {"focused", true}});
    s.insert("tabs", tabs);
    QJsonArray panes = s.value("panes").toArray();
    panes.append(QJsonObject{{"pane_id", "p5"}, {"tab_id", "t4"}, {"workspace_id", "w3"}, {"focused", true},
                             {"cwd", root + "/repo-feature"}});
    s.insert("panes", panes);
    standIn.setState(s);
}

// The visible alert of that name anywhere under `root`.
inline QDialog *openAlert(QWidget *root, const QString &name)
{
    for (QDialog *d : root->findChildren<QDialog *>(name))
        if (d->isVisible())
            return d;
    return nullptr;
}

// Fills the open name prompt and confirms it.
inline bool answerNamePrompt(QWidget *root, const QString &text, QString *title = nullptr, QString *initial = nullptr)
{
    QDialog *alert = nullptr;
    if (!waitUntil([&] { return (alert = openAlert(root, "quorl.namePrompt")) != nullptr; }))
        return false;
    auto *field = alert->findChild<QLineEdit *>("quorl.namePrompt.field");
    if (title)
        *title = alert->findChild<QLabel *>("quorl.namePrompt.title")->text();
    if (initial)
        *initial = field->text();
    field->setText(text);
    alert->findChild<QPushButton *>("quorl.namePrompt.confirm")->click();
    return true;
}

// Confirms the open confirmation after checking its title.
inline bool confirmPrompt(QWidget *root, QString *title)
{
    QDialog *alert = nullptr;
    if (!waitUntil([&] { return (alert = openAlert(root, "quorl.confirmPrompt")) != nullptr; }))
        return false;
    *title = alert->findChild<QLabel *>("quorl.confirmPrompt.title")->text();
    alert->findChild<QPushButton *>("quorl.confirmPrompt.confirm")->click();
    return true;
}

// Opens a widget's context menu and gives the texts of its items.
inline QMenu *openContextMenu(QWidget *widget)
{
    QContextMenuEvent event(QContextMenuEvent::Mouse, widget->rect().center(),
                            widget->mapToGlobal(widget->rect().center()));
    QCoreApplication::sendEvent(widget, &event);
    QMenu *menu = nullptr;
    waitUntil([&] {
        for (QMenu *m : widget->window()->findChildren<QMenu *>())
            if (m->isVisible())
                menu = m;
        return menu != nullptr;
    });
    return menu;
}

inline QStringList itemTexts(const QMenu *menu)
{
    QStringList out;
    for (QAction *a : menu->actions())
        if (!a->isSeparator())
            out << a->text().section(QStringLiteral("  "), 1);
    return out;
}

inline bool trigger(QMenu *menu, const QString &text)
{
    for (QAction *a : menu->actions())
        if (a->text().section(QStringLiteral("  "), 1) == text) {
            menu->close();
            a->trigger();
            return true;
        }
    return false;
}

// Whether the stand-in received exactly these words (after any session words).
inline bool received(const QList<QStringList> &log, const QStringList &words)
{
    for (const QStringList &argv : log)
        if (argv.size() >= words.size() && argv.mid(argv.size() - words.size()) == words)
            return true;
    return false;
}

} // namespace kestrow::test
