#pragma once

#include <QObject>
#include <QProcess>
#include <QString>

namespace kestrow {

// Signals the end of a process, whether it ran or could not start.
class ProcessEnd : public QObject
{
    Q_OBJECT
public:
    explicit ProcessEnd(QProcess *process) : QObject(process)
    {
        connect(process, &QProcess::finished, this, [this] { finish(); });
        connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError e) {
            if (e == QProcess::FailedToStart) {
                failedToStart = true;
                startError = process->errorString();
                finish();
            }
        });
    }
    bool done = false;
    bool failedToStart = false;
    QString startError;

Q_SIGNALS:
    void ended();

private:
    void finish()
    {
        if (done)
            return;
        done = true;
        Q_EMIT ended();
    }
};

} // namespace kestrow
