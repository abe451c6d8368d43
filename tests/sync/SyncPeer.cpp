// A second computer for the sync tests, in a process of its own: sync over
// the folder given, sharing one Gossway key (and blocking one key) as this
// device. Each snapshot it sees is printed as one line:
//   keys=<id,...> blocks=<public key,...> macs=<id,...>
// A line "withdraw" on standard input empties its key list, as deleting the
// key would; "quit" ends it.
#include "link/app/GosswayKeyManager.h"
#include "platform/FolderKeyValueStore.h"
#include "platform/UserDefaults.h"
#include "sync/CloudSync.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QSocketNotifier>
#include <QTextStream>
#include <cstdio>
#include <unistd.h>

using namespace kestrow;

namespace {

void print(const CloudSnapshot &s)
{
    QStringList keys, blocks, macs;
    for (const auto &k : s.keys)
        keys << cloudUuidText(k.id);
    for (const auto &b : s.blocks)
        blocks << b.publicKey;
    for (const auto &m : s.macs)
        macs << cloudUuidText(m.id);
    const QByteArray line = QStringLiteral("keys=%1 blocks=%2 macs=%3\n")
                                .arg(keys.join(u','), blocks.join(u','), macs.join(u','))
                                .toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: sync_peer <folder> <key id> <node key> <node key to block>\n");
        return 2;
    }
    GosswayKey key;
    key.id = QUuid::fromString(args[2]);
    key.name = QStringLiteral("peer");
    key.publicKey = args[3];
    key.createdAt = QDateTime::currentDateTimeUtc();

    auto keyDefaults = UserDefaults::inMemory();
    keyDefaults->setValue(QLatin1String(GosswayKeyManager::saveKey), QJsonArray{key.toJson()});
    GosswayKeyManager keys(keyDefaults);

    FolderKeyValueStore::Options options;
    options.rescanInterval = std::chrono::seconds(2);
    auto store = std::make_shared<FolderKeyValueStore>(args[1], options);
    if (store->problem()) {
        std::fprintf(stderr, "%s\n", qPrintable(*store->problem()));
        return 1;
    }
    CloudSyncServices services;
    services.hasPrivateKey = [](const QUuid &) -> Result<bool> { return true; };
    services.log = [](const QString &line) { std::fprintf(stderr, "%s\n", qPrintable(line)); };
    services.underTests = false;
    services.keyDebounce = std::chrono::milliseconds(50);
    CloudSync sync(store, UserDefaults::inMemory(), CloudDevice{"Peer", "Linux"}, services);
    sync.addSnapshotObserver(print);
    sync.start(&keys);
    sync.block(args[4], QStringLiteral("blocked by the peer"), QStringLiteral("Peer"));
    print(sync.snapshot());

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        const QByteArray command = n > 0 ? QByteArray(buffer, n).trimmed() : QByteArray("quit");
        if (command == "withdraw") {
            keyDefaults->setValue(QLatin1String(GosswayKeyManager::saveKey), QJsonArray());
            keys.load();
        } else {
            app.quit();
        }
    });
    const int result = app.exec();
    store->waitForWrites();
    return result;
}
