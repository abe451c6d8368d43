#pragma once

#include "connections/SavedConnection.h"

#include <QColor>
#include <QLabel>
#include <QList>
#include <QString>
#include <QWidget>

namespace kestrow {

// The label of one saved connection in the connection list: a kind icon, the
// name, and a caption with the address, a transport tag and key badges.
class SavedConnectionLabel : public QWidget {
    Q_OBJECT
public:
    // What the label shows, worked out apart from any widget.
    struct Content {
        enum class Icon { Computer, Link, BookmarkFilled, Bookmark };
        Icon icon = Icon::Bookmark;
        QColor iconColor;
        QString name;
        QList<QString> captionTexts; // in order: tag, dot, host, port; or the This Mac text
        bool keyBadge = false;
        bool agentBadge = false;

        bool operator==(const Content &) const = default;

        // The caption line as one text for assistive technology: the items
        // as shown (a port right after its host), then the agent badge's label.
        QString spokenCaption() const;
    };
    static Content contentFor(const SavedConnection &saved, bool hasCredentials);

    SavedConnectionLabel(const SavedConnection &saved, bool hasCredentials, QWidget *parent = nullptr);

    const Content &content() const { return m_content; }

private:
    Content m_content;
};

// A small orange key: agent forwarding is on for the connection.
class AgentForwardingBadge : public QLabel {
    Q_OBJECT
public:
    explicit AgentForwardingBadge(QWidget *parent = nullptr);
};

// A one-line label that shortens its text in the middle.
class MiddleElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit MiddleElidedLabel(QString text, QWidget *parent = nullptr);
    QString fullText() const { return m_full; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateElided();
    QString m_full;
};

} // namespace kestrow
