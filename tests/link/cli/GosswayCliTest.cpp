// The `gossway` command-line tool as a user runs it: its version, its key
// files (private, never replaced, refused in a folder others can reach), and
// its argument checks.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

struct Outcome {
    int code = -1;
    QString out;
    QString err;
};

class GosswayCli : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(data.isValid()); }

    Outcome run(const QStringList &args, const QStringList &extraEnv = {})
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", data.path());
        for (const QString &e : extraEnv)
            env.insert(e.section('=', 0, 0), e.section('=', 1));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(KESTROW_GOSSWAY_TOOL), args);
        EXPECT_TRUE(p.waitForFinished(60000));
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }

    QString keys() const { return data.path() + "/gossway/keys"; }

    static unsigned mode(const QString &path)
    {
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        return st.st_mode & 0777;
    }

    QTemporaryDir data;
};

// A short address: the server's keys and region 5 of the relay map.
const QString kShortAddress =
    "qvpGFwWCABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fIGFrWCAoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9AQUJDREVGR2FxWCBQ"
    "UVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub2FpBQ";

} // namespace

TEST_F(GosswayCli, PrintsItsVersion)
{
    for (const char *arg : {"version", "--version"}) {
        const Outcome r = run({arg});
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_TRUE(r.out.startsWith("gossway 0.1.0 (bridge ")) << r.out.toStdString();
        EXPECT_TRUE(r.out.endsWith(")\n"));
    }
}

TEST_F(GosswayCli, CreatesPrivateKeyFilesAndNeverReplacesOne)
{
    const Outcome made = run({"key", "create", "work"});
    ASSERT_EQ(made.code, 0) << made.err.toStdString();
    const QString file = keys() + "/work.private.json";
    EXPECT_EQ(mode(keys()), 0700u);
    EXPECT_EQ(mode(file), 0600u);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    EXPECT_TRUE(QJsonDocument::fromJson(before).isObject()) << "the library's key-file JSON";
    EXPECT_TRUE(made.out.contains("nodekey:"));
    // Only the key file is left in the folder.
    EXPECT_EQ(QDir(keys()).entryList(QDir::Files | QDir::Hidden), QStringList{"work.private.json"});

    const Outcome again = run({"key", "create", "work"});
    EXPECT_NE(again.code, 0);
    EXPECT_TRUE(again.err.contains("exists already"));
    f.seek(0);
    EXPECT_EQ(f.readAll(), before);

    run({"key", "create", "client-default"});
    const Outcome listed = run({"key", "list"});
    EXPECT_EQ(listed.code, 0);
    const QStringList lines = listed.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2) << listed.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith("client-default") && lines[0].contains("nodekey:") && lines[0].endsWith("(default)"));
    EXPECT_TRUE(lines[1].startsWith("work") && lines[1].contains(made.out.section(' ', -1).trimmed()));
}

TEST_F(GosswayCli, RefusesAKeyFolderOthersCanReach)
{
    QDir().mkpath(keys());
    ASSERT_EQ(::chmod(QFile::encodeName(keys()).constData(), 0755), 0);
    const Outcome made = run({"key", "create", "work"});
    EXPECT_NE(made.code, 0);
    EXPECT_TRUE(made.err.contains("can be reached by other users")) << made.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(keys() + "/work.private.json"));
    const Outcome ssh = run({"ssh", "user@example.com"});
    EXPECT_NE(ssh.code, 0);
    EXPECT_TRUE(ssh.err.contains("can be reached by other users"));
}

TEST_F(GosswayCli, ChecksItsArguments)
{
    struct Case {
        QStringList args;
        const char *err;
    } cases[] = {
        {{}, "Usage: gossway ssh"},
        {{"key", "create", "../escape"}, "a key name is"},
        {{"key", "create", "a b"}, "a key name is"},
        {{"ssh", "-p", "70000", "host"}, "invalid port"},
        {{"ssh", "--key=../x", "host"}, "invalid key name"},
        {{"ssh", "-x", "host"}, "unknown option"},
        {{"ssh", "user@"}, "invalid destination"},
        {{"frobnicate"}, "Usage:"},
        {{"serve"}, "Usage: gossway serve"},
        {{"serve", "--allow=nodekey:1234", "22"}, "“nodekey:1234” is not a Gossway public key: write nodekey: followed by 64"},
        {{"serve", "--allow=" + QString(64, 'a'), "22"}, "is not a Gossway public key"},
        {{"serve", "--allow=nodekey:" + QString(63, 'a') + "g", "22"}, "is not a Gossway public key"},
        {{"serve", "--allow", "nodekey:x", "22"}, "write --allow=nodekey:… with the key after an equals sign"},
        {{"serve", "70000"}, "“70000” is not a port: give a number from 1 to 65535, or no-auth-ssh."},
        {{"serve", "ssh"}, "“ssh” is not a port"},
        {{"serve", "--ssh-authorized-keys", "22"}, "--ssh-authorized-keys belongs to gossway serve no-auth-ssh"},
        {{"serve", "22", "23"}, "give one port or no-auth-ssh"},
        {{"serve", "--frob", "22"}, "unknown option --frob"},
    };
    for (const Case &c : cases) {
        const Outcome r = run(c.args);
        EXPECT_NE(r.code, 0) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(c.err)) << c.args.join(' ').toStdString() << ": " << r.err.toStdString();
    }
    const Outcome help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.startsWith("Usage: gossway ssh [-p port] [user@]<qv-address or DNS name> [command]\n"));
}

TEST_F(GosswayCli, SshWithoutTheDefaultKeySaysWhichFileIsMissing)
{
    QDir().mkpath(keys());
    ::chmod(QFile::encodeName(keys()).constData(), 0700);
    const Outcome r = run({"ssh", "me@host.example.com", "true"});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.err.contains("client-default.private.json")) << r.err.toStdString();
}

TEST_F(GosswayCli, SaysADestinationThatIsNoLinkAddressIsNone)
{
    const Outcome r = run({"ssh", "bogus-address"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "gossway: bogus-address is not a link address (qv…) nor a DNS name that publishes one\n");
}

// A short address (region 5 of the relay map) and the relay-map flags: the
// map is fetched from the flag's address, over HTTPS only.
TEST_F(GosswayCli, FetchesTheRelayMapFromTheFlagsHttpsAddressOnly)
{
    ASSERT_EQ(run({"key", "create", "client-default"}).code, 0);
    const QString shortAddress = kShortAddress;
    const Outcome fetched = run({"--relay-map=https://127.0.0.1:1/map", "ssh", shortAddress});
    EXPECT_EQ(fetched.code, 1);
    EXPECT_TRUE(fetched.err.contains("fetching the relay map for region 5: Get \"https://127.0.0.1:1/map\""))
        << fetched.err.toStdString();

    const Outcome plain = run({"--relay-map=http://relay.example/map", "ssh", shortAddress});
    EXPECT_EQ(plain.code, 1);
    EXPECT_EQ(plain.err, "gossway: the relay map address http://relay.example/map uses plain http://; relay maps are "
                         "fetched over HTTPS only, so use its https:// address\n");
    EXPECT_FALSE(fetched.err.contains("No relay map was given")) << fetched.err.toStdString();

    const Outcome noCA = run({"--ca-file=" + data.path() + "/none.pem", "version"});
    EXPECT_EQ(noCA.code, 1);
    EXPECT_EQ(noCA.err, "gossway: can't read the CA file " + data.path() + "/none.pem: No such file or directory\n");
}

// With no relay map given, the built-in address is a placeholder under
// .invalid, a name that never exists: the tool says so at once, with how to
// give the map of one's own relay, instead of retrying for twenty seconds.
TEST_F(GosswayCli, SshWithNoRelayMapSaysHowToGiveOneAtOnce)
{
    ASSERT_EQ(run({"key", "create", "client-default"}).code, 0);
    QElapsedTimer clock;
    clock.start();
    const Outcome builtIn = run({"ssh", kShortAddress}, {"GOSSWAY_DERPMAP_URL="});
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(builtIn.code, 1);
    EXPECT_TRUE(builtIn.err.startsWith("gossway: fetching the relay map for region 5: ")) << builtIn.err.toStdString();
    EXPECT_TRUE(builtIn.err.contains(".invalid, which never exists. No relay map was given")) << builtIn.err.toStdString();
    EXPECT_TRUE(builtIn.err.endsWith("No relay map was given, so the built-in one was asked for: give your relay's map "
                                     "with --relay-map=URL before the command (gossway --relay-map=URL ssh ...) or in "
                                     "GOSSWAY_DERPMAP_URL.\n"))
        << builtIn.err.toStdString();
}

// A FIFO as the CA file once hung `gossway serve`; a CA file others can
// change would let them choose whom the link trusts. Both are refused before
// anything starts, with the reason.
TEST_F(GosswayCli, RefusesACaFileThatIsNoRegularFileOrThatOthersCanChange)
{
    const QString fifo = data.path() + "/ca.fifo";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString shared = data.path() + "/shared.pem";
    QFile pem(shared);
    ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
    pem.write("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
    pem.close();
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0666), 0);

    const Outcome fromFifo = run({"--ca-file=" + fifo, "serve", "22"});
    EXPECT_EQ(fromFifo.code, 1);
    EXPECT_EQ(fromFifo.err,
              "gossway: the CA file " + fifo + " is not a regular file; give a PEM file of CA certificates\n");
    const Outcome writable = run({"--ca-file=" + shared, "serve", "22"});
    EXPECT_EQ(writable.code, 1);
    EXPECT_EQ(writable.err, "gossway: the CA file " + shared
                                + " can be changed by other users, who could make the link trust any server; make it "
                                  "writable only by you (chmod go-w " + shared + ")\n");
}

TEST_F(GosswayCli, ServeSaysSoWhenNoRelayIsReachable)
{
    const Outcome r = run({"serve", "22"}, {"GOSSWAY_DERPMAP_URL=https://127.0.0.1:9/derpmap.json"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.startsWith("gossway serve: no relay is reachable, so no address could be made: ")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("Check that your relay runs")) << r.err.toStdString();
    // Nothing half-made is left to stand for an address.
    EXPECT_FALSE(QFileInfo::exists(keys() + "/server.identity.json"));
}

// A relay map served with a certificate from a CA this computer does not
// trust, as a relay with a private CA is before --ca-file names it: the
// sentence says to give the CA file, since nothing is wrong with the relay.
TEST_F(GosswayCli, ServeNamesTheCaFileWhenTheRelayMapsCertificateIsNotTrusted)
{
    const QString cert = data.path() + "/relay.crt";
    const QString key = data.path() + "/relay.key";
    QProcess make;
    make.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                           key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                           "subjectAltName=IP:127.0.0.1"});
    ASSERT_TRUE(make.waitForFinished(60000));
    ASSERT_EQ(make.exitCode(), 0) << make.readAllStandardError().toStdString();

    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    QProcess server;
    server.start("openssl", {"s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + QString::number(port), "-cert",
                             cert, "-key", key});
    ASSERT_TRUE(server.waitForStarted(60000));
    bool listening = false;
    for (int i = 0; i < 600 && !listening; ++i) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        listening = s.waitForConnected(100);
        if (!listening)
            QThread::msleep(100);
    }
    ASSERT_TRUE(listening) << server.readAllStandardError().toStdString();

    const Outcome r =
        run({"serve", "22"}, {"GOSSWAY_DERPMAP_URL=https://127.0.0.1:" + QString::number(port) + "/derpmap.json"});
    // `gossway ssh` says the same of the relay map it fetches.
    ASSERT_EQ(run({"key", "create", "client-default"}).code, 0);
    const Outcome ssh = run({"ssh", kShortAddress},
                            {"GOSSWAY_DERPMAP_URL=https://127.0.0.1:" + QString::number(port) + "/derpmap.json"});
    server.kill();
    EXPECT_EQ(ssh.code, 1);
    EXPECT_TRUE(ssh.err.endsWith("is not trusted here: if it comes from a private CA, give that CA's certificate with "
                                 "--ca-file=PATH before the command (gossway --ca-file=PATH ssh ...).\n"))
        << ssh.err.toStdString();
    EXPECT_EQ(ssh.err.count("gossway: "), 1) << ssh.err.toStdString();
    server.waitForFinished(10000);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.startsWith("gossway serve: no relay is reachable, so no address could be made: "))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("is not trusted here: if it comes from a private CA, give that CA's certificate with "
                               "--ca-file=PATH before the command"))
        << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("Check that your relay runs")) << r.err.toStdString();
}
