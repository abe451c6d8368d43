#pragma once

// Two computers' sync folders joined by Debian's syncthing: two instances
// with their own homes, introduced to each other here, with no discovery,
// relays or other traffic beyond the addresses given. Each end listens on
// 127.0.0.1 unless told otherwise, and may run inside a network namespace
// of its own (`ip netns exec`), as a computer of its own would.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace kestrow::test {

// How soon a change is seen: the file watcher's delay and the full rescan
// besides, in seconds (syncthing's own smallest values are 1).
struct SyncthingTiming {
    int watcherDelayS = 1;
    int rescanIntervalS = 2;
};

class SyncthingPair {
public:
    // One computer's end. The caller fills in the first four fields.
    struct End {
        QString home;   // syncthing's own folder
        QString folder; // the folder it shares, made if missing (0700)
        QString listenHost = QStringLiteral("127.0.0.1");
        QString netns; // none: this process's network namespace

        QString deviceId;
        quint16 listenPort = 0;
        quint16 guiPort = 0;
        std::unique_ptr<QProcess> process;
    };
    using Timing = SyncthingTiming;

    static QString executable() { return QStandardPaths::findExecutable(QStringLiteral("syncthing")); }

    SyncthingPair() = default;
    SyncthingPair(const SyncthingPair &) = delete;
    SyncthingPair &operator=(const SyncthingPair &) = delete;
    ~SyncthingPair() { stop(); }

    // Makes both identities and starts both instances, each told of the
    // other; none, or why it could not.
    std::optional<QString> start(Timing timing = {})
    {
        m_syncthing = executable();
        if (m_syncthing.isEmpty())
            return QStringLiteral("syncthing is not installed (scripts/setup.sh installs it)");
        for (End *e : {&a, &b})
            if (auto why = prepare(*e))
                return why;
        for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}})
            if (auto why = launch(*self, *other, timing))
                return why;
        return std::nullopt;
    }

    void stop()
    {
        for (End *e : {&a, &b}) {
            if (e->process && e->process->state() != QProcess::NotRunning) {
                e->process->terminate();
                if (!e->process->waitForFinished(10000))
                    e->process->kill();
                e->process->waitForFinished(5000);
            }
        }
    }

    // What both instances said, for a failure message.
    std::string logs()
    {
        std::string text;
        for (End *e : {&a, &b})
            if (e->process)
                text += "--- syncthing " + e->deviceId.left(7).toStdString() + "\n" + e->process->readAll().toStdString();
        return text;
    }

    End a, b;

private:
    static quint16 freePort()
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        return server.serverPort();
    }

    static QProcessEnvironment environment(const End &e)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), QFileInfo(e.home).path());
        env.insert(QStringLiteral("STNODEFAULTFOLDER"), QStringLiteral("1"));
        env.insert(QStringLiteral("STNOUPGRADE"), QStringLiteral("1"));
        env.insert(QStringLiteral("STNORESTART"), QStringLiteral("1"));
        return env;
    }

    std::optional<QString> prepare(End &e)
    {
        // The folder with the marker syncthing expects in a shared folder.
        if (!QDir().mkpath(e.folder + QStringLiteral("/.stfolder")))
            return QStringLiteral("cannot make ") + e.folder;
        ::chmod(QFile::encodeName(e.folder).constData(), 0700);
        QProcess generate;
        generate.setProcessEnvironment(environment(e));
        generate.start(m_syncthing, {QStringLiteral("generate"), QStringLiteral("--home=") + e.home,
                                     QStringLiteral("--no-default-folder")});
        if (!generate.waitForFinished(60000))
            return QStringLiteral("syncthing generate did not finish");
        const QString out = QString::fromUtf8(generate.readAllStandardOutput() + generate.readAllStandardError());
        const auto match = QRegularExpression(QStringLiteral("Device ID: ([A-Z0-9-]+)")).match(out);
        if (!match.hasMatch())
            return QStringLiteral("syncthing generate said: ") + out;
        e.deviceId = match.captured(1);
        e.listenPort = freePort();
        e.guiPort = freePort();
        return std::nullopt;
    }

    static QString config(const End &self, const End &other, Timing timing)
    {
        const QString device = QStringLiteral(
            "<device id=\"%1\" name=\"%2\" compression=\"metadata\" introducer=\"false\">"
            "<address>tcp://%3:%4</address><autoAcceptFolders>false</autoAcceptFolders></device>\n");
        return QStringLiteral(
                   "<configuration version=\"36\">\n"
                   "<folder id=\"kestrow-sync\" label=\"Kestrow\" path=\"%1\" type=\"sendreceive\" "
                   "rescanIntervalS=\"%4\" fsWatcherEnabled=\"true\" fsWatcherDelayS=\"%5\" ignorePerms=\"false\">"
                   "<filesystemType>basic</filesystemType><device id=\"%2\"></device><device id=\"%3\"></device>"
                   "<minDiskFree unit=\"%\">0</minDiskFree></folder>\n")
                   .arg(self.folder, self.deviceId, other.deviceId, QString::number(timing.rescanIntervalS),
                        QString::number(timing.watcherDelayS))
               + device.arg(self.deviceId, QStringLiteral("self"), self.listenHost, QString::number(self.listenPort))
               + device.arg(other.deviceId, QStringLiteral("other"), other.listenHost, QString::number(other.listenPort))
               + QStringLiteral("<gui enabled=\"true\" tls=\"false\"><address>127.0.0.1:%1</address>"
                                "<apikey>kestrow-test</apikey></gui>\n"
                                "<options><listenAddress>tcp://%2:%3</listenAddress>"
                                "<globalAnnounceEnabled>false</globalAnnounceEnabled>"
                                "<localAnnounceEnabled>false</localAnnounceEnabled>"
                                "<relaysEnabled>false</relaysEnabled><natEnabled>false</natEnabled>"
                                "<stunKeepaliveStartS>0</stunKeepaliveStartS><stunServer></stunServer>"
                                "<startBrowser>false</startBrowser><urAccepted>-1</urAccepted>"
                                "<autoUpgradeIntervalH>0</autoUpgradeIntervalH>"
                                "<crashReportingEnabled>false</crashReportingEnabled>"
                                "<reconnectionIntervalS>1</reconnectionIntervalS>"
                                // Full priority: a lowered one waits behind the
                                // rest of a busy test machine.
                                "<setLowPriority>false</setLowPriority>"
                                "<minHomeDiskFree unit=\"%\">0</minHomeDiskFree></options>\n"
                                "</configuration>\n")
                     .arg(QString::number(self.guiPort), self.listenHost, QString::number(self.listenPort));
    }

    std::optional<QString> launch(End &self, const End &other, Timing timing)
    {
        QFile file(self.home + QStringLiteral("/config.xml"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QStringLiteral("cannot write ") + file.fileName();
        file.write(config(self, other, timing).toUtf8());
        file.close();
        QStringList args{QStringLiteral("serve"),     QStringLiteral("--home=") + self.home,
                         QStringLiteral("--no-browser"), QStringLiteral("--no-restart"),
                         QStringLiteral("--no-upgrade"), QStringLiteral("--logflags=0")};
        QString program = m_syncthing;
        if (!self.netns.isEmpty()) {
            // `ip` enters the namespace and becomes syncthing (same process).
            args.prepend(program);
            args = QStringList{QStringLiteral("netns"), QStringLiteral("exec"), self.netns} + args;
            program = QStringLiteral("ip");
        }
        self.process = std::make_unique<QProcess>();
        self.process->setProcessEnvironment(environment(self));
        self.process->setProcessChannelMode(QProcess::MergedChannels);
        self.process->start(program, args);
        if (!self.process->waitForStarted(30000))
            return QStringLiteral("syncthing did not start");
        return std::nullopt;
    }

    QString m_syncthing;
};

} // namespace kestrow::test
