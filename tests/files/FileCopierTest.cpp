// Copying a fetched file to the clipboard: text kinds as text, images as their
// bytes plus a PNG rendition, PDF and binary files refused.
#include "files/FileCopier.h"
#include "support/AsyncTest.h"

#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrow::files {
namespace {

using kestrow::test::runTask;

class FileCopierTest : public ::testing::Test {
protected:
    FetchedFile file(const QString &name, const QByteArray &bytes, FileKind kind)
    {
        const QString path = dir.path() + "/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return FetchedFile{"/remote/" + name, path, bytes.size(), kind, 0, std::nullopt};
    }
    static QByteArray encoded(const char *format)
    {
        QImage image(4, 3, QImage::Format_RGB32);
        image.fill(Qt::red);
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, format);
        return out;
    }
    QTemporaryDir dir;
};

TEST_F(FileCopierTest, TextKindsGoAsTextWithInvalidBytesReplaced)
{
    QGuiApplication::clipboard()->setText("before");
    ASSERT_TRUE(runTask(FileCopier::copy(file("a.txt", "a\xff" "b", FileKind::text("plaintext")))));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString("a") + QChar(0xFFFD) + "b");
    ASSERT_TRUE(runTask(FileCopier::copy(file("l.svg", "<svg/>", FileKind::of(FileKind::Case::svg)))));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "<svg/>");
    ASSERT_TRUE(runTask(FileCopier::copy(file("e.md", "", FileKind::of(FileKind::Case::markdown)))));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
}

TEST_F(FileCopierTest, ImagesGoAsTheirBytesWithAPngRenditionWhenNotPng)
{
    const QByteArray png = encoded("PNG");
    ASSERT_TRUE(runTask(FileCopier::copy(file("p.png", png, FileKind::of(FileKind::Case::image)))));
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->data("image/png"), png);
    const QByteArray jpeg = encoded("JPEG");
    ASSERT_TRUE(runTask(FileCopier::copy(file("j.jpg", jpeg, FileKind::of(FileKind::Case::image)))));
    data = QGuiApplication::clipboard()->mimeData();
    EXPECT_EQ(data->data("image/jpeg"), jpeg);
    EXPECT_TRUE(QImage::fromData(data->data("image/png"), "PNG").size() == QSize(4, 3));
}

TEST_F(FileCopierTest, PdfBinaryEmptyImagesAndMissingCopiesFailAndLeaveTheClipboard)
{
    QGuiApplication::clipboard()->setText("kept");
    const std::pair<FetchedFile, FileCopier::Failure> cases[] = {
        {file("d.pdf", "%PDF", FileKind::of(FileKind::Case::pdf)), FileCopier::Failure::unsupported},
        {file("b.bin", "\0\1", FileKind::of(FileKind::Case::binary)), FileCopier::Failure::unsupported},
        {file("e.png", "", FileKind::of(FileKind::Case::image)), FileCopier::Failure::unreadable},
        {FetchedFile{"/r/x.txt", dir.path() + "/absent.txt", 1, FileKind::text(std::nullopt), 0, std::nullopt},
         FileCopier::Failure::unreadable},
    };
    for (const auto &[f, failure] : cases) {
        auto r = runTask(FileCopier::copy(f));
        ASSERT_FALSE(r) << f.remotePath.toStdString();
        EXPECT_EQ(r.error(), failure);
    }
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
}

} // namespace
} // namespace kestrow::files
