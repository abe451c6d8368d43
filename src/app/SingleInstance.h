#pragma once

#include "core/Result.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

class QLockFile;

namespace kestrow {

// One Kestrow per user: the first start holds a lock file and listens on a
// local socket beside it; a later start hands its arguments to the first over
// that socket and exits. Start-up clean-ups (the file-viewer cache purge)
// rely on this.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        Primary,    // this process holds the lock and listens
        HandedOver, // the running instance took the request
        Failed,     // neither: `errorText()` says why
    };

    // `folder` holds the lock and the socket; the default is "Kestrow" in the
    // user's runtime folder.
    explicit SingleInstance(QString folder = QString(), QObject *parent = nullptr);
    ~SingleInstance() override;

    // Blocks for at most a few seconds (only before any window exists).
    Outcome claim(const QStringList &arguments);

    QString errorText() const { return m_error; }
    QString socketPath() const;
    QString lockPath() const;

    static Result<QString> defaultFolder();

signals:
    // A later start's arguments (program name first), on the main thread.
    void requestReceived(const QStringList &arguments);

private:
    bool checkFolder();
    bool listen();
    bool handOver(const QStringList &arguments);
    void acceptConnection();

    QString m_folder;
    QString m_error;
    std::unique_ptr<QLockFile> m_lock;
    int m_listenFd = -1;
};

} // namespace kestrow
