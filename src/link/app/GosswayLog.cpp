#include "link/app/GosswayLog.h"

#include "platform/AtomicFile.h"
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

namespace kestrow {

namespace {

// Dates are stored as seconds since 2001-01-01 00:00:00 UTC.
constexpr qint64 referenceEpochSeconds = 978307200;

double toReferenceSeconds(const QDateTime &date)
{
    return static_cast<double>(date.toMSecsSinceEpoch()) / 1000.0 - referenceEpochSeconds;
}

QDateTime fromReferenceSeconds(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(std::llround((seconds + referenceEpochSeconds) * 1000.0), Qt::UTC);
}

QString ensureFolder(const QString &filePath)
{
    (void)Paths::makePrivateFolder(QFileInfo(filePath).absolutePath());
    return filePath;
}

} // namespace

GosswayLog::Entry GosswayLog::Entry::make(qint64 handle, QString line)
{
    return Entry{QUuid::createUuid(), QDateTime::currentDateTimeUtc(), handle, std::move(line)};
}

GosswayLog::GosswayLog(bool persistent, QString filePath, std::chrono::milliseconds saveDelay, QObject *parent)
    : QObject(parent), m_persistent(persistent), m_filePath(std::move(filePath)), m_savePool(new QThreadPool)
{
    // One writer at a time, so saves reach the file in the order they were made.
    m_savePool->setMaxThreadCount(1);
    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(saveDelay);
    connect(&m_saveTimer, &QTimer::timeout, this, [this] {
        const QList<Entry> snapshot = std::move(m_snapshot);
        m_snapshot.clear();
        const QString path = m_filePath;
        auto writes = m_writes;
        (void)QtConcurrent::run(m_savePool.get(), [snapshot, path, writes] {
            save(snapshot, path);
            ++*writes;
        });
    });
    if (m_persistent)
        load();
}

GosswayLog::~GosswayLog()
{
    // A save already handed to the writer finishes; a pending one is dropped.
    m_savePool->waitForDone();
}

GosswayLog &GosswayLog::shared()
{
    static GosswayLog *log = new GosswayLog(true);
    return *log;
}

QString GosswayLog::defaultFilePath()
{
    QString dir = Paths::dataDir();
    if (dir.isEmpty())
        dir = QDir::tempPath() + QStringLiteral("/Kestrow");
    return dir + QStringLiteral("/gossway-log.json");
}

void GosswayLog::setEntries(QList<Entry> entries)
{
    m_entries = std::move(entries);
    emit entriesChanged();
}

void GosswayLog::load()
{
    const QFileInfo info(ensureFolder(m_filePath));
    AtomicFile::removeLeftovers(info.absolutePath(), info.fileName());
    QFile file(m_filePath);
    QList<Entry> loaded;
    if (file.open(QIODevice::ReadOnly)) {
        if (auto decoded = decode(file.readAll()))
            loaded = std::move(*decoded);
    }
    if (!loaded.isEmpty())
        loaded.append(Entry::make(0, QStringLiteral("\u2014 app launched \u2014")));
    setEntries(std::move(loaded));
}

QString GosswayLog::cutLine(const QString &line)
{
    if (line.toUtf8().size() <= maxLineBytes)
        return line;
    constexpr qsizetype budget = maxLineBytes - 3;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, line);
    qsizetype start = 0;
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype next = finder.position();
        const qsizetype size = QStringView(line).mid(start, next - start).toUtf8().size();
        if (bytes + size > budget)
            break;
        bytes += size;
        end = next;
        start = next;
    }
    return line.left(end) + QStringLiteral("\u2026");
}

void GosswayLog::append(Entry entry)
{
    if (entry.line.toUtf8().size() > maxLineBytes)
        entry = Entry{QUuid::createUuid(), entry.date, entry.handle, cutLine(entry.line)};
    m_entries.append(std::move(entry));
    if (m_entries.size() > maxEntries)
        m_entries.remove(0, m_entries.size() - maxEntries);
    emit entriesChanged();
    scheduleSave();
}

void GosswayLog::clear()
{
    setEntries({});
    scheduleSave();
}

void GosswayLog::scheduleSave()
{
    if (!m_persistent)
        return;
    m_snapshot = m_entries;
    m_saveTimer.start();
}

QByteArray GosswayLog::encode(const QList<Entry> &entries)
{
    QJsonArray array;
    for (const Entry &e : entries) {
        QJsonObject o;
        o.insert(QStringLiteral("id"), e.id.toString(QUuid::WithoutBraces).toUpper());
        o.insert(QStringLiteral("date"), toReferenceSeconds(e.date));
        o.insert(QStringLiteral("handle"), e.handle);
        o.insert(QStringLiteral("line"), e.line);
        array.append(o);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<GosswayLog::Entry>> GosswayLog::decode(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    QList<Entry> out;
    for (const QJsonValue &v : doc.array()) {
        const QJsonObject o = v.toObject();
        const QJsonValue id = o.value(QStringLiteral("id"));
        const QJsonValue date = o.value(QStringLiteral("date"));
        const QJsonValue handle = o.value(QStringLiteral("handle"));
        const QJsonValue line = o.value(QStringLiteral("line"));
        if (!v.isObject() || !id.isString() || !date.isDouble() || !handle.isDouble() || !line.isString())
            return std::nullopt;
        const QUuid uuid = QUuid::fromString(id.toString());
        const double h = handle.toDouble();
        if (uuid.isNull() || std::trunc(h) != h || !std::isfinite(date.toDouble()))
            return std::nullopt;
        out.append(Entry{uuid, fromReferenceSeconds(date.toDouble()), handle.toInteger(), line.toString()});
    }
    return out;
}

void GosswayLog::save(const QList<Entry> &entries, const QString &filePath)
{
    (void)AtomicFile::write(ensureFolder(filePath), encode(entries), 0600);
}

void gosswayLogCallback(int64_t handle, const char *line)
{
    if (!line)
        return;
    GosswayLog::Entry entry = GosswayLog::Entry::make(handle, QString::fromUtf8(line));
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app, [entry = std::move(entry)]() mutable { GosswayLog::shared().append(std::move(entry)); },
        Qt::QueuedConnection);
}

} // namespace kestrow
