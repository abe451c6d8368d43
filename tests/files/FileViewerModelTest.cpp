// The file viewer model over a real tree: what it lists, how it filters, and
// what a selection opens, on This Computer and over SSH (bash and fish).
#include "FilesHostSupport.h"

#include "files/FileViewerModel.h"

#include <QDirIterator>
#include <QFileInfo>

namespace kestrow::files::test {
namespace {

using kestrow::test::waitUntil;

class FileViewerModelTest : public FilesHostTest {
protected:
    std::unique_ptr<FileViewerModel> makeModel(std::optional<QString> *directory, qint64 limit = 100 * 1048576)
    {
        return std::make_unique<FileViewerModel>(
            "w1", service, FileViewerModel::directoryFrom([directory] { return *directory; }),
            [limit] { return limit; });
    }

    static bool settled(const FileViewerModel &m) { return !m.isLoading() && !m.hasListTask(); }
};

TEST_P(FileViewerModelTest, WithoutAWorkingDirectoryTheModelSaysSoAndStaysUnloaded)
{
    std::optional<QString> directory;
    auto model = makeModel(&directory);
    model->reload();
    ASSERT_TRUE(waitUntil([&] { return settled(*model); }));
    EXPECT_EQ(model->error(), "The working directory of this workspace is unknown. Focus a pane and refresh.");
    EXPECT_FALSE(model->mode());
    EXPECT_FALSE(model->loaded());
}

TEST_P(FileViewerModelTest, AWorkTreeShowsItsChangesAndForcedDirectoryModeItsWholeTree)
{
    const QString repo = makeChangedRepository(base);
    handOver();
    std::optional<QString> directory = repo + "/sub dir";
    auto model = makeModel(&directory);
    model->reload();
    ASSERT_TRUE(waitUntil([&] { return settled(*model); }));
    ASSERT_FALSE(model->error()) << model->error()->toStdString();
    ASSERT_TRUE(model->mode());
    EXPECT_EQ(model->mode()->kind, FileViewerMode::Case::git);
    EXPECT_TRUE(model->showsChanges());
    EXPECT_TRUE(model->loaded());
    QByteArray porcelain;
    runIn(repo, "git", {"-c", "safe.directory=*", "status", "--porcelain", "-z", "--untracked-files=all"}, &porcelain);
    QSet<QString> expected;
    const QList<QByteArray> records = porcelain.split('\0');
    for (qsizetype i = 0; i < records.size(); ++i) {
        if (records[i].size() < 4)
            continue;
        expected.insert(QString::fromUtf8(records[i].mid(3)));
        if (records[i][0] == 'R')
            ++i;
    }
    QSet<QString> changed;
    for (const ChangedFile &f : model->changedFiles())
        changed.insert(f.path);
    EXPECT_EQ(changed, expected);

    model->setForcedDirectoryMode(true);
    EXPECT_FALSE(model->showsChanges());
    ASSERT_TRUE(waitUntil([&] { return settled(*model); }));
    ASSERT_TRUE(model->tree());
    int onDisk = 0;
    QDirIterator it(repo, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++onDisk;
    }
    EXPECT_EQ(model->entries().size(), onDisk);
    EXPECT_EQ(model->tree()->total, onDisk);
    EXPECT_FALSE(model->tree()->truncated);
    // Directories first: ".git" and "sub dir" before any file.
    ASSERT_GE(model->tree()->roots.size(), 3);
    EXPECT_TRUE(model->tree()->roots[0].entry.isDirectory);
    EXPECT_TRUE(model->tree()->roots[1].entry.isDirectory);
    EXPECT_FALSE(model->tree()->roots[2].entry.isDirectory);
}

TEST_P(FileViewerModelTest, TheNameFilterIgnoresCaseAndDiacritics)
{
    const QString root = base + "/names";
    ASSERT_TRUE(QDir().mkpath(root + "/readme dir"));
    for (const QString &n : {QString("README.md"), QString("ReadMe.txt"), QString::fromUtf8("r\xC3\xA9" "adme"),
                             QString("other.txt"), QString("readme dir/inner.txt")})
        ASSERT_TRUE(writeFile(root + "/" + n, "x"));
    handOver();
    std::optional<QString> directory = root;
    auto model = makeModel(&directory);
    model->reload();
    ASSERT_TRUE(waitUntil([&] { return settled(*model); }));
    ASSERT_TRUE(model->mode());
    EXPECT_EQ(model->mode()->kind, FileViewerMode::Case::directory);
    model->setQuery("  readme ");
    ASSERT_TRUE(waitUntil([&] { return model->filtered().has_value(); }));
    QSet<QString> names;
    for (const RemoteEntry &e : *model->filtered())
        names.insert(e.path);
    EXPECT_EQ(names, (QSet<QString>{"README.md", "ReadMe.txt", QString::fromUtf8("r\xC3\xA9" "adme"), "readme dir"}));
    model->setQuery("   ");
    EXPECT_FALSE(model->filtered());
    model->setQuery("a/b");
    ASSERT_TRUE(waitUntil([&] { return model->filtered().has_value(); }));
    EXPECT_TRUE(model->filtered()->isEmpty());
}

TEST(FileNameFilter, ATextWithASlashIsLookedForInThePathAndAnyOtherInTheName)
{
    const QList<RemoteEntry> entries = {
        {"docs", true}, {"docs/guide.md", false}, {"docs/api", true}, {"docs/api/Index.html", false},
        {"src/docs.cpp", false}, {"README.md", false},
    };
    struct Case {
        const char *query;
        QStringList paths;
    };
    const Case cases[] = {
        {"docs", {"docs", "src/docs.cpp"}},
        {"docs/", {"docs", "docs/guide.md", "docs/api", "docs/api/Index.html"}},
        {" DOCS/API ", {"docs/api", "docs/api/Index.html"}},
        {"api/index", {"docs/api/Index.html"}},
        {"/guide", {"docs/guide.md"}},
        {"src/docs.c", {"src/docs.cpp"}},
        {"a/b", {}},
    };
    for (const Case &c : cases) {
        QStringList found;
        for (const RemoteEntry &e : FileViewerModel::filterEntries(entries, QString::fromUtf8(c.query)))
            found << e.path;
        EXPECT_EQ(found.join(", ").toStdString(), c.paths.join(", ").toStdString()) << c.query;
    }
}

TEST_P(FileViewerModelTest, SelectionsOpenFilesAndDiffs)
{
    const QString repo = makeChangedRepository(base);
    writeFile(repo + "/notes.md", "# Notes\n![a](missing-one.png) ![b](missing-two.png)\n");
    handOver();
    std::optional<QString> directory = repo;
    auto model = makeModel(&directory);
    model->reload();
    ASSERT_TRUE(waitUntil([&] { return settled(*model); }));

    // A local fetch may finish before setSelection returns, so look for the
    // loading state among the reports rather than after the call.
    bool saidLoading = false;
    const auto watch = QObject::connect(model.get(), &FileViewerModel::changed,
                                        [&] { saidLoading = saidLoading || model->isFileLoading(); });
    model->setSelection(Selection::view("mod.txt"));
    QObject::disconnect(watch);
    EXPECT_TRUE(saidLoading);
    ASSERT_TRUE(waitUntil([&] { return !model->isFileLoading(); }));
    ASSERT_TRUE(model->openFile()) << model->fileError().value_or("").toStdString();
    QFile local(model->openFile()->localPath);
    ASSERT_TRUE(local.open(QIODevice::ReadOnly));
    EXPECT_EQ(local.readAll(), "one\nTWO changed\nthree\n");
    EXPECT_FALSE(model->fileProgress());

    model->setSelection(Selection::diff("mod.txt"));
    EXPECT_FALSE(model->openFile());
    ASSERT_TRUE(waitUntil([&] { return !model->isFileLoading(); }));
    ASSERT_TRUE(model->openDiff());
    EXPECT_TRUE(model->openDiff()->text.contains("+TWO changed"));

    model->setSelection(Selection::diff("not/changed.txt"));
    ASSERT_TRUE(waitUntil([&] { return !model->isFileLoading(); }));
    EXPECT_EQ(model->fileError(), "not/changed.txt was not found on the host.");

    // A Markdown file is shown at once, then replaced by its render copy.
    int opened = 0;
    QObject::connect(model.get(), &FileViewerModel::changed, [&] {
        if (model->openFile() && model->openFile()->failedResources == 2)
            ++opened;
    });
    model->setSelection(Selection::view("notes.md"));
    ASSERT_TRUE(waitUntil([&] { return !model->isFileLoading(); }));
    ASSERT_TRUE(model->openFile());
    EXPECT_EQ(model->openFile()->kind.kind, FileKind::Case::markdown);
    EXPECT_EQ(model->openFile()->failedResources, 2);
    EXPECT_FALSE(model->openFile()->renderPath);
    EXPECT_GE(opened, 1);

    // Locating another mode clears the selection and what it opened.
    directory = base;
    model->reload();
    ASSERT_TRUE(waitUntil([&] { return settled(*model); }));
    EXPECT_FALSE(model->selection());
    EXPECT_FALSE(model->openFile());
}

TEST_P(FileViewerModelTest, AFolderThatVanishedIsUnavailableWithItsReason)
{
    const QString gone = base + "/soon gone";
    ASSERT_TRUE(QDir().mkpath(gone));
    handOver();
    std::optional<QString> directory = gone;
    auto model = makeModel(&directory);
    model->reload();
    ASSERT_TRUE(waitUntil([&] { return settled(*model); }));
    ASSERT_TRUE(model->loaded());
    ASSERT_TRUE(QDir(gone).removeRecursively());
    model->reload();
    ASSERT_TRUE(waitUntil([&] { return settled(*model); }));
    ASSERT_TRUE(model->mode());
    EXPECT_EQ(model->mode()->kind, FileViewerMode::Case::unavailable);
    EXPECT_EQ(model->error(), "The pane's working directory no longer exists on the host.");
    EXPECT_FALSE(model->showsChanges());
}

// How the model's runs and fields behave; the road does not matter here.
class FileViewerModelRules : public FileViewerModelTest {};

TEST_P(FileViewerModelRules, ASecondReloadSupersedesTheFirst)
{
    const QString a = base + "/a", b = base + "/b";
    ASSERT_TRUE(QDir().mkpath(a + "/only-in-a"));
    ASSERT_TRUE(QDir().mkpath(b + "/only-in-b"));
    std::optional<QString> directory = a;
    auto model = makeModel(&directory);
    model->reload();
    directory = b;
    model->reload();
    EXPECT_TRUE(model->isLoading());
    ASSERT_TRUE(waitUntil([&] { return settled(*model); }));
    ASSERT_EQ(model->entries().size(), 1);
    EXPECT_EQ(model->entries()[0].path, "only-in-b");
    EXPECT_TRUE(model->loaded());
}

TEST_P(FileViewerModelRules, RelocatingTheSameModeKeepsTheSelectionAndADirectoryModeTurnsTheSwitchOff)
{
    const QString repo = makeChangedRepository(base);
    std::optional<QString> directory = repo;
    auto model = makeModel(&directory);
    model->reload();
    ASSERT_TRUE(waitUntil([&] { return settled(*model); }));
    model->setExpandedDirectories({"sub dir"});
    model->setSelection(Selection::view("mod.txt"));
    ASSERT_TRUE(waitUntil([&] { return !model->isFileLoading(); }));
    model->reload();
    ASSERT_TRUE(waitUntil([&] { return settled(*model); }));
    EXPECT_EQ(model->selection(), Selection::view("mod.txt"));
    EXPECT_TRUE(model->openFile());
    EXPECT_EQ(model->expandedDirectories(), QSet<QString>{"sub dir"});

    model->setForcedDirectoryMode(true);
    ASSERT_TRUE(waitUntil([&] { return settled(*model); }));
    model->setForcedDirectoryMode(true); // the same value: nothing starts
    EXPECT_FALSE(model->isLoading());
    directory = base;
    model->reload();
    ASSERT_TRUE(waitUntil([&] { return settled(*model); }));
    EXPECT_FALSE(model->forcedDirectoryMode());
    EXPECT_FALSE(model->selection());
    EXPECT_TRUE(model->expandedDirectories().isEmpty());
}

TEST_P(FileViewerModelRules, TheSizeLimitIsReadAtEachLoad)
{
    ASSERT_TRUE(writeFile(base + "/two.bin", QByteArray(2 * 1048576, 'b')));
    std::optional<QString> directory = base;
    qint64 limit = 1048576;
    auto model = std::make_unique<FileViewerModel>(
        "w1", service, FileViewerModel::directoryFrom([&] { return directory; }), [&] { return limit; });
    model->setSelection(Selection::view("two.bin")); // no mode yet: nothing loads
    EXPECT_FALSE(model->isFileLoading());
    model->reload();
    ASSERT_TRUE(waitUntil([&] { return settled(*model); }));
    EXPECT_FALSE(model->selection()); // cleared when the mode was adopted
    model->setSelection(Selection::view("two.bin"));
    ASSERT_TRUE(waitUntil([&] { return !model->isFileLoading(); }));
    EXPECT_EQ(model->fileError(), "This file is 2.1 MB, above the 1 MB limit, so it was not fetched. You can "
                                  "change the limit in Settings.");
    limit = 3 * 1048576;
    model->reloadSelection();
    ASSERT_TRUE(waitUntil([&] { return !model->isFileLoading(); }));
    EXPECT_FALSE(model->fileError());
    ASSERT_TRUE(model->openFile());
    EXPECT_EQ(model->openFile()->size, 2 * 1048576);
}

INSTANTIATE_TEST_SUITE_P(ThisComputer, FileViewerModelRules, ::testing::Values(Road::thisComputer), roadName);

INSTANTIATE_TEST_SUITE_P(Roads, FileViewerModelTest,
                         ::testing::Values(Road::thisComputer, Road::sshBash, Road::sshFish), roadName);

} // namespace
} // namespace kestrow::files::test
