// Attachments copied into the user's private uploads folder on this computer,
// and what becomes of images before they go.
#include "ssh/FileUploads.h"
#include "ssh/SSHSession.h"
#include "ssh/SSHSessionError.h"
#include "terminal/UploadImages.h"
#include "support/AsyncTest.h"
#include "support/HeicSample.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThreadPool>
#include <QtConcurrent>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrow {
namespace {

using test::encodeHeic;
using test::runTask;

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

mode_t modeOf(const QString &path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

QByteArray randomBytes(qsizetype n)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator(42).fillRange(reinterpret_cast<quint32 *>(b.data()), n / 4);
    return b;
}

TEST(UploadNames, KeepLettersMarksDigitsDotsUnderscoresAndDashesAndTurnTheRestIntoUnderscores)
{
    const struct {
        QString in, out;
    } rows[] = {
        {"report 2.pdf", "report_2.pdf"},
        {"Über mich.txt", "Über_mich.txt"},
        {"e\u0301t\u00e9-2_b.md", "e\u0301t\u00e9-2_b.md"},
        {"../etc/passwd", ".._etc_passwd"},
        {"/ \t*", "____"},
        {"写真 😀.png", "写真__.png"},
        {"", "file"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(safeUploadName(r.in), r.out) << r.in.toStdString();
}

TEST(UploadNames, StampTheLocalTimeAndNumberLaterAttemptsBeforeTheExtension)
{
    const QDateTime at(QDate(2026, 3, 5), QTime(14, 3, 9));
    EXPECT_EQ(uploadStamp(at), "20260305-140309");
    const struct {
        const char *name;
        int attempt;
        const char *file;
    } rows[] = {
        {"report 2.pdf", 1, "20260305-140309-report_2.pdf"},
        {"report 2.pdf", 2, "20260305-140309-report_2-2.pdf"},
        {"archive.tar.gz", 3, "20260305-140309-archive.tar-3.gz"},
        {"notes", 2, "20260305-140309-notes-2"},
        {".env", 2, "20260305-140309-.env-2"},
        {"", 2, "20260305-140309-file-2"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(uploadFileName(r.name, at, r.attempt), r.file) << r.name << " " << r.attempt;
    UploadNames names("/tmp/x", "a.txt", at);
    ASSERT_TRUE(names.next());
    EXPECT_EQ(names.path(), "/tmp/x/20260305-140309-a.txt");
    ASSERT_TRUE(names.next());
    EXPECT_EQ(names.fileName(), "20260305-140309-a-2.txt");
    EXPECT_EQ(uploadFolderPath("/tmp/", 1000), "/tmp/kestrow-uploads-1000");
    EXPECT_EQ(uploadFolderPath("/", 0), "/kestrow-uploads-0");
}

class LocalUploadTest : public ::testing::Test {
protected:
    QString folder() const { return uploadFolderPath(base.path(), ::geteuid()); }
    Result<QString> upload(const QByteArray &bytes, const QString &name)
    {
        return runTask(uploadData(HostLink(LocalHost::current()), bytes, name, base.path()));
    }
    // A file the user picked, in a folder of its own.
    QString picked(const QString &name, const QByteArray &bytes)
    {
        QFile f(pickedFolder.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }
    QTemporaryDir base;
    QTemporaryDir pickedFolder;
};

TEST_F(LocalUploadTest, AnAttachmentArrivesByteExactAsANewPrivateFileInAPrivateFolder)
{
    const QByteArray pdf = "%PDF-1.7\n" + randomBytes(4096) + "\n%%EOF\n";
    auto path = upload(pdf, "report 2.pdf");
    ASSERT_TRUE(path) << path.error().message.toStdString();
    EXPECT_EQ(QFileInfo(*path).path(), folder());
    EXPECT_TRUE(QFileInfo(*path).fileName().endsWith("-report_2.pdf"));
    EXPECT_EQ(readAll(*path), pdf);
    EXPECT_EQ(modeOf(*path), 0600u);
    EXPECT_EQ(modeOf(folder()), 0700u);
}

TEST_F(LocalUploadTest, TheSameNameTwiceInOneSecondKeepsBothCopies)
{
    auto first = upload("first", "a.txt");
    auto second = upload("second", "a.txt");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(readAll(*first), "first");
    EXPECT_EQ(readAll(*second), "second");
}

TEST_F(LocalUploadTest, ALargeFileArrivesWhole)
{
    const QByteArray big = randomBytes(20 * 1024 * 1024);
    auto path = upload(big, "big.bin");
    ASSERT_TRUE(path) << path.error().message.toStdString();
    EXPECT_TRUE(readAll(*path) == big);
}

TEST_F(LocalUploadTest, AFolderThatIsALinkSomeoneElsesOrOpenToOthersIsRefusedAndNothingIsWritten)
{
    QTemporaryDir elsewhere;
    ::chmod(QFile::encodeName(elsewhere.path()).constData(), 0700);
    struct Case {
        const char *what;
        std::function<void(const QString &)> plant;
    };
    const Case cases[] = {
        {"a link to a private folder",
         [&](const QString &at) { ASSERT_EQ(::symlink(QFile::encodeName(elsewhere.path()), QFile::encodeName(at)), 0); }},
        {"a folder open to others",
         [](const QString &at) { ASSERT_EQ(::mkdir(QFile::encodeName(at).constData(), 0777), 0);
                                 ::chmod(QFile::encodeName(at).constData(), 0777); }},
        {"a plain file", [](const QString &at) { QFile f(at); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); }},
        {"another user's folder",
         [](const QString &at) {
             ASSERT_EQ(::mkdir(QFile::encodeName(at).constData(), 0700), 0);
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(QFile::encodeName(at).constData(), 65534, 65534), 0);
             }
         }},
    };
    for (const auto &c : cases) {
        if (std::string(c.what) == "another user's folder" && ::geteuid() != 0)
            continue; // only root can hand a folder to someone else
        QTemporaryDir dir;
        const QString at = uploadFolderPath(dir.path(), ::geteuid());
        c.plant(at);
        auto r = runTask(uploadData(HostLink(LocalHost::current()), "secret", "a.txt", dir.path()));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().code, UploadErrors::NotPrivate) << c.what;
        EXPECT_EQ(r.error().message, QStringLiteral("The uploads folder “%1” isn’t a private folder of yours, so nothing was uploaded.").arg(at));
        EXPECT_TRUE(QDir(elsewhere.path()).isEmpty()) << c.what;
    }
}

TEST_F(LocalUploadTest, APickedFileKeepsItsNameAndAnUnreadableOneFailsWithTheReadError)
{
    const QString source = picked("report 2.pdf", "pdf bytes");
    auto path = runTask(uploadFile(HostLink(LocalHost::current()), source, base.path()));
    ASSERT_TRUE(path) << path.error().message.toStdString();
    EXPECT_TRUE(path->endsWith("-report_2.pdf"));
    EXPECT_EQ(readAll(*path), "pdf bytes");

    auto missing = runTask(uploadFile(HostLink(LocalHost::current()), pickedFolder.filePath("gone.pdf"), base.path()));
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().message.isEmpty());
}

// Reading the picked file and writing the copy wait on the disk: they run on
// the pool for blocking calls, so work that holds Qt's global pool (every
// thread of it busy) does not hold an upload back.
TEST_F(LocalUploadTest, UploadsGoOnWhileEveryThreadOfTheGlobalPoolIsBusy)
{
    const QString source = picked("notes.txt", "notes");
    test::GlobalPoolHold full;
    std::optional<Result<QString>> fromData;
    std::optional<Result<QString>> fromFile;
    auto data = test::resultInto(uploadData(HostLink(LocalHost::current()), "bytes", "a.txt", base.path()), fromData);
    auto file = test::resultInto(uploadFile(HostLink(LocalHost::current()), source, base.path()), fromFile);
    ASSERT_TRUE(test::waitUntil([&] { return fromData.has_value() && fromFile.has_value(); },
                                std::chrono::seconds(20)))
        << "the uploads wait for the global pool";
    ASSERT_TRUE(*fromData) << fromData->error().message.toStdString();
    ASSERT_TRUE(*fromFile) << fromFile->error().message.toStdString();
    EXPECT_EQ(readAll(**fromFile), "notes");
}

TEST_F(LocalUploadTest, WithoutALinkBothUploadsFailAsNotConnectedAndWriteNothing)
{
    SSHSession session;
    auto data = runTask(session.uploadData("x", "a.txt"));
    auto file = runTask(session.uploadFile(base.filePath("a.txt")));
    for (const auto &r : {data, file}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Not connected.");
        EXPECT_EQ(r.error().code, int(SSHSessionError::notConnected));
    }
    auto direct = runTask(uploadData(std::nullopt, "x", "a.txt", base.path()));
    ASSERT_FALSE(direct);
    EXPECT_FALSE(QFileInfo::exists(folder()));
}

QByteArray encode(const QImage &image, const char *format)
{
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    image.save(&b, format);
    return out;
}

TEST(UploadImages, JpegAndPngGoAsTheyAreOtherImagesBecomeBoundedJpegsAndTheRestGoesAsBin)
{
    QImage wide(3000, 1500, QImage::Format_RGB32);
    wide.fill(Qt::darkCyan);
    const QByteArray png = encode(wide, "png"), jpeg = encode(wide, "jpeg"), bmp = encode(wide, "bmp");

    auto p = prepareImageForUpload(png);
    EXPECT_EQ(p.fileExtension, "png");
    EXPECT_EQ(p.bytes, png);
    auto j = prepareImageForUpload(jpeg);
    EXPECT_EQ(j.fileExtension, "jpg");
    EXPECT_EQ(j.bytes, jpeg);

    auto converted = prepareImageForUpload(bmp);
    EXPECT_EQ(converted.fileExtension, "jpg");
    QImage back = QImage::fromData(converted.bytes, "jpeg");
    EXPECT_EQ(back.size(), QSize(2048, 1024));

    auto text = prepareImageForUpload("just some text\n");
    EXPECT_EQ(text.fileExtension, "bin");
    EXPECT_EQ(text.bytes, "just some text\n");
}

TEST(UploadImages, AHeicPhotoBecomesAnUprightJpegOfAtMost2048Pixels)
{
    const QByteArray heic = encodeHeic(2200, 1100, heif_orientation_rotate_90_cw);
    if (heic.isEmpty())
        GTEST_SKIP() << "this libheif cannot encode HEVC";
    auto prepared = prepareImageForUpload(heic);
    EXPECT_EQ(prepared.fileExtension, "jpg");
    EXPECT_EQ(QImage::fromData(prepared.bytes, "jpeg").size(), QSize(1024, 2048));
    auto thumb = imageThumbnail(heic, 240);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->size(), QSize(120, 240));

    auto broken = prepareImageForUpload(heic.left(200));
    EXPECT_EQ(broken.fileExtension, "bin");
    EXPECT_EQ(broken.bytes, heic.left(200));
}

TEST(UploadImages, ThumbnailsShrinkToTheLargestSideButNeverGrow)
{
    QImage tall(300, 600, QImage::Format_RGB32);
    tall.fill(Qt::red);
    auto thumb = imageThumbnail(encode(tall, "png"), 240);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->size(), QSize(120, 240));
    auto small = imageThumbnail(encode(tall, "png"), 2048);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), QSize(300, 600));
    EXPECT_FALSE(imageThumbnail("no image", 240));
}

} // namespace
} // namespace kestrow
