// The host's replies become records: locate lines, git's porcelain v2 status,
// find's typed NUL listing, the tree built from it, and file kinds.
#include "files/HostReplies.h"

#include <QLocale>
#include <gtest/gtest.h>

namespace kestrow::files {
namespace {

using Kind = ChangedFile::Kind;

QByteArray nul(std::initializer_list<const char *> records)
{
    QByteArray out;
    for (const char *r : records) {
        out += r;
        out += '\0';
    }
    return out;
}

TEST(LocateReply, EachSituationGivesItsModeOrSentence)
{
    struct Case {
        QString reply;
        FileViewerMode expected;
    };
    const QString unexpected = "Unexpected reply while locating the working directory.";
    const Case cases[] = {
        {"MODE=git\nROOT=/srv/app\nHEAD=1\n", FileViewerMode::git("/srv/app", true)},
        {"MODE=git\nROOT=/srv/app\nHEAD=0\n", FileViewerMode::git("/srv/app", false)},
        {"MODE=git\nROOT=/srv/app\n", FileViewerMode::git("/srv/app", false)},
        {"MODE=git\nROOT=\n", FileViewerMode::unavailable("The repository root could not be read.")},
        {"MODE=dir\n", FileViewerMode::unavailable("The working directory could not be read.")},
        {"MODE=dir\nROOT=/a=b\n", FileViewerMode::directory("/a=b")},
        {"MODE=dir\nROOT=/x\nROOT=/y\n", FileViewerMode::directory("/y")},
        {"MODE=missing\n", FileViewerMode::unavailable("The pane's working directory no longer exists on the host.")},
        {"", FileViewerMode::unavailable(unexpected)},
        {"MODE=other\nROOT=/x\n", FileViewerMode::unavailable(unexpected)},
        {"garbage\n\n\nMODE=dir\nROOT= spaced \n", FileViewerMode::directory(" spaced ")},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(parseLocateReply(c.reply) == c.expected) << c.reply.toStdString();
}

TEST(GitStatus, ChangeKindsFollowTheXYField)
{
    const std::pair<const char *, Kind> cases[] = {
        {"AM", Kind::added}, {"MM", Kind::modified}, {".M", Kind::modified}, {"M.", Kind::modified},
        {"AD", Kind::deleted}, {".D", Kind::deleted}, {"D.", Kind::deleted}, {"", Kind::modified},
    };
    for (const auto &[xy, kind] : cases)
        EXPECT_EQ(gitChangeKind(xy), kind) << xy;
}

TEST(GitStatus, RecordsOfEachShapeBecomeChangedFilesSortedByPath)
{
    const QByteArray out = nul({
        "# branch.oid abc",
        "1 .M N... 100644 100644 100644 aaa bbb with space.txt",
        "1 .M N... 100644",
        "2 R. N... 100644 100644 100644 aaa bbb R100 new.txt",
        "old.txt",
        "2 RD N... 100644 100644 000000 aaa bbb R100 gone.txt",
        "was.txt",
        "u UU N... 100644 100644 100644 100644 aaa bbb ccc both.txt",
        "? untracked.txt",
        "? ",
        "! ignored.txt",
        "1 A. N... 000000 100644 100644 000 aaa added.txt",
    });
    const QList<ChangedFile> files = parseGitStatus(out, true);
    const QList<ChangedFile> expected = {
        {"added.txt", Kind::added, {}, false},
        {"both.txt", Kind::conflicted, {}, false},
        {"gone.txt", Kind::deleted, {}, true},
        {"new.txt", Kind::renamed, "old.txt", true},
        {"untracked.txt", Kind::untracked, {}, false},
        {"with space.txt", Kind::modified, {}, true},
    };
    EXPECT_EQ(files, expected);
}

TEST(GitStatus, WithoutHeadNothingOffersADiffAndALastRenameIsDropped)
{
    const QList<ChangedFile> files =
        parseGitStatus(nul({"1 .M N... 1 1 1 a b m.txt", "2 R. N... 1 1 1 a b R100 last.txt"}), false);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].path, "m.txt");
    EXPECT_FALSE(files[0].canDiff);
}

TEST(Listing, RecordsBecomeEntriesInOutputOrder)
{
    const QByteArray out = nul({"d./src", "f./src/main.c", "l./link", "f./.hidden", "x./odd", "d.", "f", "f./"});
    const Listing l = parseListing(out, false);
    const QList<RemoteEntry> expected = {
        {"src", true, false}, {"src/main.c", false, false}, {"link", false, true}, {".hidden", false, false}};
    EXPECT_EQ(l.entries, expected);
    EXPECT_FALSE(l.cut);
}

TEST(Listing, ACutOutputLosesItsIncompleteLastRecordAnUncutOneKeepsIt)
{
    const QByteArray out = QByteArray("f./a") + '\0' + "f./partial";
    EXPECT_EQ(parseListing(out, true).entries.size(), 1);
    EXPECT_TRUE(parseListing(out, true).cut);
    EXPECT_EQ(parseListing(out, false).entries.size(), 2);
}

TEST(Listing, TheEntryLimitCutsAtTwoHundredThousand)
{
    QByteArray exact;
    for (int i = 0; i < kListingEntryLimit; ++i)
        exact += "f./" + QByteArray::number(i) + '\0';
    const Listing atLimit = parseListing(exact, false);
    EXPECT_EQ(atLimit.entries.size(), kListingEntryLimit);
    EXPECT_FALSE(atLimit.cut);
    const Listing over = parseListing(exact + "f./one-more" + '\0', false);
    EXPECT_EQ(over.entries.size(), kListingEntryLimit);
    EXPECT_TRUE(over.cut);
}

TEST(DirectoryTreeBuild, DirectoriesComeFirstThenNamesCaseInsensitively)
{
    const QList<RemoteEntry> entries = {
        {"b", false, false}, {"C", false, false}, {"z", true, false},
        {"z/one", false, false}, {"z/two", false, false}, {"z/sub", true, false}, {"z/sub/x", false, false},
    };
    const DirectoryTree tree = buildDirectoryTree(entries, true);
    ASSERT_EQ(tree.roots.size(), 3);
    EXPECT_EQ(tree.roots[0].entry.path, "z");
    EXPECT_EQ(tree.roots[1].entry.path, "b");
    EXPECT_EQ(tree.roots[2].entry.path, "C");
    EXPECT_EQ(tree.roots[0].descendantCount, 4);
    EXPECT_EQ(tree.roots[0].children[0].entry.path, "z/sub");
    EXPECT_EQ(tree.roots[1].descendantCount, 0);
    EXPECT_EQ(tree.total, 7);
    EXPECT_TRUE(tree.truncated);
}

TEST(DirectoryTreeBuild, AnEntryWhoseParentWasNotListedIsARoot)
{
    const DirectoryTree tree = buildDirectoryTree({{"a/b", true, false}, {"a/b/c", false, false}}, false);
    ASSERT_EQ(tree.roots.size(), 1);
    EXPECT_EQ(tree.roots[0].entry.path, "a/b");
    ASSERT_EQ(tree.roots[0].children.size(), 1);
    EXPECT_EQ(tree.roots[0].children[0].entry.path, "a/b/c");
    const DirectoryTree empty = buildDirectoryTree({}, true);
    EXPECT_TRUE(empty.roots.isEmpty());
    EXPECT_EQ(empty.total, 0);
    EXPECT_TRUE(empty.truncated);
}

TEST(ContentTest, TextIsNulFreeUtf8AllowingACutSequenceAtTheEnd)
{
    QByteArray cutEmoji(8190, 'a');
    cutEmoji += "\xF0\x9F\x98\x80"; // 8194 bytes: the 8192-byte window ends inside the emoji
    QByteArray nulAt8191(8192, 'a');
    nulAt8191[8191] = '\0';
    QByteArray nulAt8192(8193, 'a');
    nulAt8192[8192] = '\0';
    struct Case {
        QByteArray bytes;
        bool text;
    };
    const Case cases[] = {
        {cutEmoji, true},       {nulAt8191, false}, {nulAt8192, true}, {QByteArray(), true},
        {"\xff", true},         {"\xff\xfe\xfd", true}, {"plain text\n", true},
        // Text in another encoding is still text; control characters or a zero byte make a binary.
        {"caf\xe9 cr\xe8me br\xfbl\xe9e\n", true}, {"\xff" "abcd", true},
        {QByteArray("\xff\xfeh\0i\0\n\0", 8), true}, {QByteArray("\xfe\xff\0h\0i", 6), true},
        {"\x89PNG\r\n\x1a\n\x01\x02\x03\x04", false}, {"\xe9\x01\x02\x03\x04\x05\x06", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isLikelyText(c.bytes), c.text) << c.bytes.left(16).toHex().toStdString();
}

TEST(ContentTest, ATextFileIsReadInItsEncoding)
{
    struct Case {
        QByteArray bytes;
        QString text;
    };
    const Case cases[] = {
        {"caf\xc3\xa9\n", QString::fromUtf8("caf\xc3\xa9\n")},
        {"\xef\xbb\xbf" "caf\xc3\xa9", QString::fromUtf8("caf\xc3\xa9")},
        {"caf\xe9 cr\xe8me", QString::fromUtf8("caf\xc3\xa9 cr\xc3\xa8me")},
        {QByteArray("\xff\xfe" "c\0\xe9\0", 6), QString::fromUtf8("c\xc3\xa9")},
        {QByteArray("\xfe\xff\0c\0\xe9", 6), QString::fromUtf8("c\xc3\xa9")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decodeTextFile(c.bytes), c.text) << c.bytes.toHex().toStdString();
}

TEST(FileKinds, TheExtensionDecidesFirstThenTheContent)
{
    struct Case {
        QString path;
        QByteArray head;
        FileKind kind;
    };
    const Case cases[] = {
        {"/r/README.md", "x", FileKind::of(FileKind::Case::markdown)},
        {"/r/index.HTM", "x", FileKind::of(FileKind::Case::html)},
        {"/r/logo.svg", "x", FileKind::of(FileKind::Case::svg)},
        {"/r/photo.JPG", QByteArray(10, '\0'), FileKind::of(FileKind::Case::image)},
        {"/r/doc.pdf", "x", FileKind::of(FileKind::Case::pdf)},
        {"/r/CMakeLists.txt", "x", FileKind::text("cmake")},
        {"/r/.bashrc", "x", FileKind::text("plaintext")},
        {"/r/README", "x", FileKind::text("plaintext")},
        {"/r/main.h", "x", FileKind::text("c")},
        {"/r/app.vue", "x", FileKind::text("xml")},
        {"/r/data.unknownext", "x", FileKind::text(std::nullopt)},
        {"/r/blob.bin", QByteArray("a\0b", 3), FileKind::of(FileKind::Case::binary)},
        {"/r/Makefile", "all:", FileKind::text("makefile")},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(detectFileKind(c.path, c.head) == c.kind) << c.path.toStdString();
    EXPECT_FALSE(FileKind::text(std::nullopt) == FileKind::text("plaintext"));
}

TEST(DiffOutput, TwoMebibytesAreKeptAndBinaryNoticesAreSeenAtLineStarts)
{
    const QByteArray exact(kDiffKept, 'a');
    EXPECT_FALSE(diffDocument("f", exact).truncated);
    const DiffDocument over = diffDocument("f", exact + 'b');
    EXPECT_TRUE(over.truncated);
    EXPECT_EQ(over.text.size(), kDiffKept);
    EXPECT_TRUE(diffDocument("x.png", "Binary files a/x.png and b/x.png differ\n").isBinary);
    EXPECT_TRUE(diffDocument("x.png", "diff --git a b\nBinary files a/x.png and b/x.png differ\n").isBinary);
    EXPECT_FALSE(diffDocument("x.png", "note: Binary files differ\n").isBinary);
}

TEST(Records, IdentityEqualityAndHashingFollowTheirFields)
{
    EXPECT_FALSE(FileViewerMode::git("/r", true) == FileViewerMode::git("/r", false));
    EXPECT_FALSE(Selection::view("a") == Selection::diff("a"));
    EXPECT_NE(qHash(Selection::view("a")), qHash(Selection::diff("a")));
    const ChangedFile m{"p", Kind::modified, {}, true};
    const ChangedFile a{"p", Kind::added, {}, false};
    EXPECT_FALSE(m == a);
    EXPECT_EQ(m.id(), a.id());
    // "é" precomposed and decomposed are the same text.
    EXPECT_TRUE(Selection::view(QString::fromUtf8("\xC3\xA9")) == Selection::view(QString::fromUtf8("e\xCC\x81")));
}

} // namespace
} // namespace kestrow::files
