#include "files/FileCopier.h"

#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QMimeDatabase>
#include <QtConcurrent/QtConcurrentRun>
#include <qcorofuture.h>

namespace kestrow::files::FileCopier {

namespace {

struct ReadOutcome {
    bool ok = false;
    QByteArray bytes;
    QByteArray png; // empty when the bytes do not decode as an image
};

ReadOutcome readFile(const QString &path, bool image)
{
    ReadOutcome out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    out.bytes = f.readAll();
    if (f.error() != QFileDevice::NoError)
        return out;
    out.ok = true;
    if (image) {
        QImage decoded;
        if (decoded.loadFromData(out.bytes)) {
            QBuffer buffer(&out.png);
            buffer.open(QIODevice::WriteOnly);
            if (!decoded.save(&buffer, "PNG"))
                out.png.clear();
        }
    }
    return out;
}

} // namespace

QCoro::Task<std::expected<void, Failure>> copy(FetchedFile file)
{
    const FileKind::Case kind = file.kind.kind;
    if (kind == FileKind::Case::pdf || kind == FileKind::Case::binary)
        co_return std::unexpected(Failure::unsupported);
    const bool image = kind == FileKind::Case::image;
    QFuture<ReadOutcome> read = QtConcurrent::run(readFile, file.localPath, image);
    ReadOutcome outcome = co_await read;
    if (!outcome.ok || (image && outcome.bytes.isEmpty()))
        co_return std::unexpected(Failure::unreadable);
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!image) {
        clipboard->setText(QString::fromUtf8(outcome.bytes));
        co_return std::expected<void, Failure>{};
    }
    const QString suffix = QFileInfo(file.localPath).suffix();
    const QList<QMimeType> types = QMimeDatabase().mimeTypesForFileName(QStringLiteral("x.") + suffix);
    QString type = QStringLiteral("application/octet-stream");
    if (!suffix.isEmpty() && !types.isEmpty() && !types.first().isDefault())
        type = types.first().name();
    auto *data = new QMimeData;
    data->setData(type, outcome.bytes);
    if (!outcome.png.isEmpty() && type != QLatin1String("image/png"))
        data->setData(QStringLiteral("image/png"), outcome.png);
    clipboard->setMimeData(data);
    co_return std::expected<void, Failure>{};
}

} // namespace kestrow::files::FileCopier
