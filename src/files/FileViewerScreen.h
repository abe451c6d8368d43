#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

class QLabel;
class QStackedLayout;
class QToolButton;

namespace kestrow {
class QuorlSession;
class UserDefaults;
}

namespace kestrow::files {

class ChangedFilesList;
class DirectoryTreeList;
class FileContentView;
class FileViewerModel;

// One workspace's file viewer: a top bar with the workspace's name, the
// sidebar with the changed files or the directory tree (or a narrow strip
// when hidden), and the open-file pane.
class FileViewerScreen : public QWidget {
    Q_OBJECT
public:
    static const QString listVisibleKey; // "fileViewerListVisible"

    struct Options {
        bool isCompact = false;
        std::shared_ptr<UserDefaults> defaults; // the standard store when none
        // The workspace's screen buttons and the minimize button, made by the
        // workspace screen; placed at the trailing end of the top bar.
        QWidget *screenButtons = nullptr;
        QWidget *minimizeButton = nullptr;
    };

    FileViewerScreen(QuorlSession *session, std::shared_ptr<FileViewerModel> model, Options options,
                     QWidget *parent = nullptr);
    ~FileViewerScreen() override;

    bool listVisible() const;
    void setListVisible(bool visible);
    QString title() const;
    QString folderTitle() const;
    FileContentView *contentView() const { return m_content; }
    ChangedFilesList *changesList() const { return m_changes; }
    DirectoryTreeList *directoryList() const { return m_tree; }
    FileViewerModel *model() const { return m_model.get(); }

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    void refreshTitle();
    void refreshSidebar();
    void recolor();

    QPointer<QuorlSession> m_session;
    std::shared_ptr<FileViewerModel> m_model;
    Options m_options;
    QWidget *m_topBar = nullptr;
    QLabel *m_modeIcon = nullptr;
    QLabel *m_title = nullptr;
    QWidget *m_sidebar = nullptr;
    QWidget *m_strip = nullptr;
    QWidget *m_sidebarHeader = nullptr;
    QLabel *m_headerIcon = nullptr;
    QLabel *m_folderTitle = nullptr;
    QLabel *m_rootPath = nullptr;
    QWidget *m_headerSpinner = nullptr;
    QToolButton *m_modeButton = nullptr;
    QToolButton *m_refresh = nullptr;
    QToolButton *m_listToggle = nullptr;
    QToolButton *m_stripToggle = nullptr;
    QStackedLayout *m_sidebarContent = nullptr;
    QWidget *m_errorPanel = nullptr;
    QLabel *m_errorText = nullptr;
    QWidget *m_locating = nullptr;
    ChangedFilesList *m_changes = nullptr;
    DirectoryTreeList *m_tree = nullptr;
    FileContentView *m_content = nullptr;
};

} // namespace kestrow::files
