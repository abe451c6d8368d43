#pragma once

#include "quorl/QuorlRecords.h"

#include <QDialog>
#include <QPointer>
#include <optional>

class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace kestrow {
class QuorlSession;
}

namespace kestrow::workspace {

class PromptPresenceModifier;

// The sheet "Open Worktree": lists the linked git worktrees of the
// repository whose primary checkout is `primary` (as quorl reports them) and
// opens one as a space, or switches to the space it is already open in.
// Loads once when first shown; opened with open(), never exec().
class WorktreePicker : public QDialog {
    Q_OBJECT
public:
    enum class State { loading, failed, empty, listed };

    WorktreePicker(QuorlSession *session, QuorlWorkspace primary, QWidget *parent);

    State state() const;
    const std::optional<QString> &opening() const { return m_opening; }
    const std::optional<QString> &loadError() const { return m_loadError; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void load();
    void pick(const QuorlWorktree &worktree);
    void refresh();

    QPointer<QuorlSession> m_session;
    QuorlWorkspace m_primary;
    std::optional<QuorlWorktreeList> m_list;
    std::optional<QString> m_loadError;
    std::optional<QString> m_opening;
    bool m_loadStarted = false;

    QStackedWidget *m_content = nullptr;
    QWidget *m_progress = nullptr;
    QWidget *m_rowsPage = nullptr;
    QVBoxLayout *m_rows = nullptr;
    QWidget *m_emptyPage = nullptr;
    QWidget *m_errorPage = nullptr;
    QLabel *m_errorText = nullptr;
};

} // namespace kestrow::workspace
