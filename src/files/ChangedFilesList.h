#pragma once

#include "files/FileRecords.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace kestrow::files {

class FileViewerModel;

// A path as its folder, then "/" in the secondary colour, then the name in
// semibold; monospaced, cut at the head so the name stays visible.
class PathLabel : public QWidget {
    Q_OBJECT
public:
    explicit PathLabel(QString path = {}, QWidget *parent = nullptr);
    void setPath(const QString &path);
    const QString &path() const { return m_path; }
    QString folder() const;
    QString name() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_path;
};

// The coloured one-letter badge of a change kind.
class ChangeBadge : public QWidget {
    Q_OBJECT
public:
    explicit ChangeBadge(ChangedFile::Kind kind, QWidget *parent = nullptr);
    void setKind(ChangedFile::Kind kind);
    static QString letter(ChangedFile::Kind kind);
    static QString label(ChangedFile::Kind kind);
    static QColor color(ChangedFile::Kind kind);
    QSize sizeHint() const override { return {18, 18}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ChangedFile::Kind m_kind;
};

// The git changes of the work tree, one row per changed path, each opening
// its diff or the file. Up and Down move between rows, Return opens one as a
// click does.
class ChangedFilesList : public QWidget {
    Q_OBJECT
public:
    ChangedFilesList(FileViewerModel *model, bool isCompact, QWidget *parent = nullptr);

    // What a row opens: its diff when preferred and possible, else the file
    // (nothing for a deleted file).
    static void open(FileViewerModel *model, const ChangedFile &entry, bool preferDiff);

    QString headerText() const;
    int rowCount() const;
    int currentRow() const { return m_current; }
    void setCurrentRow(int row);
    // The path of the row that shows highlighted (the model's selection).
    QString highlightedPath() const;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void refresh();
    void rebuildRows();
    void paintRows();

    QPointer<FileViewerModel> m_model;
    bool m_compact;
    QLabel *m_count = nullptr;
    QLabel *m_noHead = nullptr;
    QWidget *m_empty = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_rowsHost = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QList<ChangedFile> m_shown;
    QList<QWidget *> m_rows;
    int m_current = -1;
};

} // namespace kestrow::files
