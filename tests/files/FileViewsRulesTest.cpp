// The views' pure rules: line-number labels, theme colours, Markdown in safe
// mode, the session folder's path checks, link targets, image zoom, diff
// layout, copy limits and the tree's visible rows.
#include "files/CodeHighlighter.h"
#include "files/DiffFileView.h"
#include "files/DirectoryTreeList.h"
#include "files/FileContentView.h"
#include "files/FileViewerWeb.h"
#include "files/HtmlFileView.h"
#include "files/ImageFileView.h"
#include "files/MarkdownFileView.h"
#include "files/MarkdownRender.h"
#include "support/HeicSample.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrow::files {
namespace {

TEST(CodeLineNumbers, LabelEveryLineToTheWidthOfTheLineCount)
{
    struct Case {
        QString source;
        QString expected;
        int lines;
    };
    const QList<Case> cases = {
        {"", "1  ", 1},
        {"a", "1  a", 1},
        {"a\nb", "1  a\n2  b", 2},
        {"a\n", "1  a\n", 2},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n", " 1  1\n 2  2\n 3  3\n 4  4\n 5  5\n 6  6\n 7  7\n 8  8\n 9  9\n", 10},
        {"x\r\ny\r\n", "1  x\r\n2  y\r\n", 3},
    };
    for (const Case &c : cases) {
        const NumberedText n = withLineNumbers(c.source);
        EXPECT_EQ(n.text, c.expected) << c.source.toStdString();
        EXPECT_EQ(n.lineCount, c.lines) << c.source.toStdString();
    }
}

TEST(CodeTheme, ScopesTakeTheirRulesAndInnerScopesKeepOuterLooks)
{
    const CodeTheme theme = CodeTheme::parse(
        ".hljs{color:#abb2bf;background:#282c34}.hljs-comment,.hljs-quote{color:#5c6370;font-style:italic}"
        ".hljs-title,.hljs-title.class_{color:#e6c07b}.hljs-title.function_{color:#61aeee}"
        "/* a comment */ .hljs-strong{font-weight:700} .x .y{color:red}");
    EXPECT_EQ(theme.background(), QColor("#282c34"));
    EXPECT_EQ(theme.foreground(), QColor("#abb2bf"));
    EXPECT_EQ(theme.formatFor("comment").foreground().color(), QColor("#5c6370"));
    EXPECT_TRUE(theme.formatFor("quote").fontItalic());
    EXPECT_EQ(theme.formatFor("title").foreground().color(), QColor("#e6c07b"));
    EXPECT_EQ(theme.formatFor("title.function").foreground().color(), QColor("#61aeee"));
    EXPECT_EQ(theme.formatFor("strong").fontWeight(), QFont::Bold);
    EXPECT_FALSE(theme.formatFor("keyword").hasProperty(QTextFormat::ForegroundBrush));

    // A comment inside a function: the comment's colour over the function's.
    NumberedText numbered = withLineNumbers("f(/*c*/)\nnext");
    HighlightTokens tokens{"cpp", {"title.function", "comment"}, {{0, 8, 0}, {2, 7, 1}}};
    const CodeRender r = CodeHighlighter::dark().build(numbered, tokens);
    ASSERT_EQ(r.lineFormats.size(), 2);
    // Gutter, the function's range, then the comment within it, shifted past the label.
    ASSERT_EQ(r.lineFormats[0].size(), 3);
    EXPECT_EQ(r.lineFormats[0][2].start, 3 + 2);
    EXPECT_EQ(r.lineFormats[0][2].length, 5);
    EXPECT_EQ(r.lineFormats[1].size(), 1); // only its label
}

TEST(MarkdownRender, RendersTheGithubExtensionsAndLeavesRawHtmlOut)
{
    const QString html = markdownToHtml(
        "| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n- [ ] open\n\n~~gone~~ www.example.com\n\n"
        "<script>document.title='owned'</script>\n\n<img src=x onerror=alert(1)>\n\n[x](javascript:alert(1))\n");
    EXPECT_TRUE(html.contains("<table>"));
    EXPECT_TRUE(html.contains("type=\"checkbox\""));
    EXPECT_TRUE(html.contains("<del>gone</del>"));
    EXPECT_TRUE(html.contains("href=\"http://www.example.com\""));
    EXPECT_FALSE(html.contains("<script"));
    EXPECT_FALSE(html.contains("onerror"));
    EXPECT_FALSE(html.contains("javascript:"));
    const QString page = markdownPage(html, true, "#171717");
    EXPECT_TRUE(page.contains("script-src") == false && page.contains("default-src 'none'"));
}

TEST(SessionFolderScheme, ServesOnlyRegularFilesInsideTheFolder)
{
    QTemporaryDir dir;
    const QString root = dir.path() + "/session";
    QDir().mkpath(root + "/files/docs");
    QFile(root + "/files/docs/a.html").open(QIODevice::WriteOnly);
    QFile outside(dir.path() + "/secret.txt");
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    QFile::link(dir.path() + "/secret.txt", root + "/files/docs/link.txt");
    QFile::link(dir.path(), root + "/files/up");
    const QString canonical = QFileInfo(root).canonicalFilePath();
    struct Case {
        QString path;
        bool served;
    };
    for (const Case &c : QList<Case>{{"/files/docs/a.html", true},
                                     {"/files/docs/../docs/a.html", true},
                                     {"/files/docs/link.txt", false},
                                     {"/files/up/secret.txt", false},
                                     {"/../secret.txt", false},
                                     {"/files/docs", false},
                                     {"/files/docs/missing.png", false},
                                     {"/etc/passwd", false}}) {
        const QString resolved = SessionFolderSchemeHandler::resolve(root, c.path);
        EXPECT_EQ(!resolved.isEmpty(), c.served) << c.path.toStdString();
        if (c.served) {
            EXPECT_TRUE(resolved.startsWith(canonical + "/"));
        }
    }
    EXPECT_EQ(fileViewerUrl(root, root + "/files/docs/a.html").toString(), "kestrow-file:/files/docs/a.html");
    EXPECT_TRUE(fileViewerUrl(root, dir.path() + "/secret.txt").isEmpty());
}

TEST(FileViewerLinks, OnlyWebAndMailLinksLeaveTheApplication)
{
    for (const char *u : {"http://example.com", "https://example.com/x", "mailto:a@example.com"})
        EXPECT_TRUE(opensOutside(QUrl(u))) << u;
    for (const char *u : {"file:///etc/passwd", "javascript:alert(1)", "kestrow-file:/a.html", "ftp://x", "data:,x"})
        EXPECT_FALSE(opensOutside(QUrl(u))) << u;
}

TEST(ImageZoom, FitsOnlyByShrinkingAndClampsTheZoom)
{
    EXPECT_DOUBLE_EQ(imageFitFactor(4000, 3000, 800, 600), 0.2);
    EXPECT_DOUBLE_EQ(imageFitFactor(100, 50, 800, 600), 1.0);
    EXPECT_DOUBLE_EQ(imageFitFactor(0, 50, 800, 600), 1.0);
    EXPECT_DOUBLE_EQ(imageFitFactor(100, 50, 0, 600), 1.0);
    EXPECT_DOUBLE_EQ(clampedImageZoom(2, 0.2), 0.4);
    EXPECT_DOUBLE_EQ(clampedImageZoom(50, 1.0), 20.0);
    EXPECT_DOUBLE_EQ(clampedImageZoom(0.01, 1.0), 0.05);
}

TEST(ImageFiles, AHeicPhotoOpensUprightBesideTheFormatsQtReads)
{
    const QByteArray heic = kestrow::test::encodeHeic(64, 32, heif_orientation_rotate_90_cw);
    if (heic.isEmpty())
        GTEST_SKIP() << "this libheif cannot encode HEVC";
    QTemporaryDir dir;
    auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    EXPECT_EQ(decodeImageFile(write("photo.heic", heic)).size(), QSize(32, 64));
    QImage png(5, 7, QImage::Format_RGB32);
    png.fill(Qt::red);
    png.save(dir.filePath("dot.png"));
    EXPECT_EQ(decodeImageFile(dir.filePath("dot.png")).size(), QSize(5, 7));
    EXPECT_TRUE(decodeImageFile(write("cut.heic", heic.left(200))).isNull());
    EXPECT_TRUE(decodeImageFile(write("text.png", "not an image")).isNull());
}

TEST(DiffLayout, CompactAndUnknownValuesPickTheirLayout)
{
    EXPECT_EQ(effectiveDiffStyle(true, "side-by-side"), DiffStyle::unified);
    EXPECT_EQ(effectiveDiffStyle(false, "line-by-line"), DiffStyle::unified);
    EXPECT_EQ(effectiveDiffStyle(false, "side-by-side"), DiffStyle::sideBySide);
    EXPECT_EQ(effectiveDiffStyle(false, "sideways"), DiffStyle::sideBySide);
    EXPECT_EQ(diffStyleRawValue(DiffStyle::unified), "line-by-line");
    EXPECT_EQ(diffStyleTitle(DiffStyle::sideBySide), "Side by side");
}

TEST(CopyRules, PdfAndBinaryAreUnsupportedAndTenMegabytesIsTheLimit)
{
    FetchedFile f;
    f.kind = FileKind::text("cpp");
    f.size = 10485760;
    EXPECT_EQ(copyAvailability(f), CopyAvailability::available);
    f.size = 10485761;
    EXPECT_EQ(copyAvailability(f), CopyAvailability::tooLarge);
    f.size = 1;
    f.kind = FileKind::of(FileKind::Case::pdf);
    EXPECT_EQ(copyAvailability(f), CopyAvailability::unsupported);
    f.kind = FileKind::of(FileKind::Case::binary);
    EXPECT_EQ(copyAvailability(f), CopyAvailability::unsupported);
}

TEST(Notices, CountsReadInTheSingularOnlyForOne)
{
    EXPECT_EQ(MarkdownFileView::noticeText(1), "1 image could not be fetched.");
    EXPECT_EQ(MarkdownFileView::noticeText(2), "2 images could not be fetched.");
    EXPECT_TRUE(HtmlFileView::noticeText(1).endsWith("1 referenced resource could not be fetched."));
    EXPECT_TRUE(HtmlFileView::noticeText(5).endsWith("5 referenced resources could not be fetched."));
}

TEST(DirectoryTreeRows, CollapsedFoldersHideTheirChildrenButKeepTheirExpansion)
{
    auto node = [](QString path, bool dir, QList<DirectoryTreeNode> children = {}) {
        DirectoryTreeNode n;
        n.entry = RemoteEntry{path, dir, false};
        n.children = children;
        return n;
    };
    const QList<DirectoryTreeNode> roots = {
        node("a", true, {node("a/b", true, {node("a/b/c.txt", false)}), node("a/d.txt", false)}),
        node("z.txt", false)};
    auto names = [&](const QSet<QString> &expanded) {
        QStringList out;
        for (const auto &r : DirectoryTreeList::visibleRows(roots, 0, expanded))
            out << QString("%1:%2").arg(r.node->entry.path).arg(r.depth);
        return out;
    };
    EXPECT_EQ(names({}), QStringList({"a:0", "z.txt:0"}));
    EXPECT_EQ(names({"a/b"}), QStringList({"a:0", "z.txt:0"}));
    EXPECT_EQ(names({"a", "a/b"}), QStringList({"a:0", "a/b:1", "a/b/c.txt:2", "a/d.txt:1", "z.txt:0"}));
}

} // namespace
} // namespace kestrow::files
