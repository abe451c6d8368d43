// References in HTML, CSS and Markdown text: which are collected, where they
// resolve, that none leaves the viewed root, and the root-relative rewrite.
#include "files/HtmlResources.h"

#include <gtest/gtest.h>

namespace kestrow::files {
namespace {

const QString kDir = "/srv/site/docs";
const QString kRoot = "/srv/site";

QStringList paths(const QList<ResourceReference> &refs)
{
    QStringList out;
    for (const auto &r : refs)
        out.append(r.remotePath);
    return out;
}

TEST(ResourceReferences, RelativeParentAndRootRelativeReferencesResolveUnderTheRoot)
{
    const auto refs = htmlReferences(
        R"(<img src="img/a.png"><link rel="stylesheet" href="../css/main.css"><img src='/logo.svg'>
           <script src=app.js></script><img src="style.css?v=3#top"><img src="?only"><img src="#frag">)",
        kDir, kRoot);
    ASSERT_EQ(refs.size(), 5);
    EXPECT_EQ(refs[0], (ResourceReference{"img/a.png", "/srv/site/docs/img/a.png", false}));
    EXPECT_EQ(refs[1], (ResourceReference{"../css/main.css", "/srv/site/css/main.css", true}));
    EXPECT_EQ(refs[2].remotePath, "/srv/site/logo.svg");
    EXPECT_EQ(refs[3].remotePath, "/srv/site/docs/app.js");
    EXPECT_EQ(refs[4], (ResourceReference{"style.css?v=3#top", "/srv/site/docs/style.css", true}));
}

TEST(ResourceReferences, AReferenceThatClimbsOutOfTheRootIsRefused)
{
    const auto refs = htmlReferences(
        R"(<img src="../../../../home/u/.ssh/id_ed25519"><img src="../../etc/passwd"><img src="/../../x.png">
           <img src="ok.png">)",
        kDir, kRoot);
    EXPECT_EQ(paths(refs), QStringList{"/srv/site/docs/ok.png"});
    // resolveReference itself clamps at "/"; the collector is what keeps the root.
    EXPECT_EQ(resolveReference("../../../../x.png", kDir, kRoot), "/x.png");
    EXPECT_TRUE(cssReferences("a{background:url(../../../etc/shadow)}", kDir, kRoot).isEmpty());
    EXPECT_TRUE(markdownReferences("![k](../../../root/key.png)", kDir, kRoot).isEmpty());
}

TEST(ResourceReferences, ExternalReferencesAreSkippedInAnyCaseButFtpIsRelative)
{
    for (const char *r : {"https://x/a.png", "HTTP://x", "//cdn/x.js", "data:image/png;base64,AA", "mailto:a@b",
                          "JavaScript:void(0)", "blob:x", "file:///etc/passwd", "tel:1", "about:blank", "#top"})
        EXPECT_TRUE(isExternalReference(r)) << r;
    EXPECT_EQ(resolveReference("ftp:x.png", kDir, kRoot), "/srv/site/docs/ftp:x.png");
}

TEST(ResourceReferences, PercentEscapesDecodeOnlyWhenValid)
{
    EXPECT_EQ(resolveReference("img%20one.png", kDir, kRoot), "/srv/site/docs/img one.png");
    EXPECT_EQ(resolveReference("100%.png", kDir, kRoot), "/srv/site/docs/100%.png");
}

TEST(ResourceReferences, SrcsetCandidatesTheFirstAttributeOfATagAndNoAnchors)
{
    EXPECT_EQ(paths(htmlReferences(R"(<img srcset="a.png 1x, b.png 2x">)", kDir, kRoot)),
              QStringList({"/srv/site/docs/a.png", "/srv/site/docs/b.png"}));
    EXPECT_EQ(paths(htmlReferences(R"(<img src="s.png" srcset="t.png 2x">)", kDir, kRoot)),
              QStringList({"/srv/site/docs/s.png"}));
    EXPECT_TRUE(htmlReferences(R"(<a href="page.html">x</a>)", kDir, kRoot).isEmpty());
    EXPECT_EQ(htmlReferences(R"(<!-- <img src="c.png"> -->)", kDir, kRoot).size(), 1);
}

TEST(ResourceReferences, DuplicatesKeepTheirFirstRawAndTheListStopsAtThreeHundred)
{
    const auto dup = htmlReferences(R"(<img src="a.png"><img src="./a.png"><img src="a.png?x">)", kDir, kRoot);
    ASSERT_EQ(dup.size(), 1);
    EXPECT_EQ(dup[0].raw, "a.png");
    QString many;
    for (int i = 0; i < 1000; ++i)
        many += QString("<img src=\"i%1.png\">").arg(i);
    const auto refs = htmlReferences(many, kDir, kRoot);
    ASSERT_EQ(refs.size(), 300);
    EXPECT_EQ(refs.last().remotePath, "/srv/site/docs/i299.png");
}

TEST(ResourceReferences, MarkdownImagesThenEmbeddedTagsAndNoStylesheetFlag)
{
    const auto refs = markdownReferences(
        "![a](pic.png \"Title\") <link href=\"s.css\"> ![b](<two.png>)", kDir, kRoot);
    EXPECT_EQ(paths(refs), QStringList({"/srv/site/docs/pic.png", "/srv/site/docs/two.png", "/srv/site/docs/s.css"}));
    EXPECT_FALSE(refs[2].isCSS);
}

TEST(ResourceReferences, CssUrlsComeBeforeImports)
{
    const auto refs = cssReferences("@import \"base.css\"; @font-face{src:url(font.woff2)}", kDir, kRoot);
    EXPECT_EQ(paths(refs), QStringList({"/srv/site/docs/font.woff2", "/srv/site/docs/base.css"}));
    EXPECT_TRUE(refs[1].isCSS);
}

TEST(RootRelativeRewrite, ValuesBeginningWithOneSlashBecomeRelativeToTheCopy)
{
    struct Case {
        QString text, dir, root, expected;
    };
    const Case cases[] = {
        {R"h(<img src="/img/a.png"><div style="background:url(/fonts/f.woff)"></div>)h", kDir, kRoot,
         R"h(<img src="../img/a.png"><div style="background:url(../fonts/f.woff)"></div>)h"},
        {R"(<script src="//cdn/x.js"></script><img src="img/a.png">)", kDir, kRoot,
         R"(<script src="//cdn/x.js"></script><img src="img/a.png">)"},
        {R"(<img src="/img/a.png">)", kRoot, kRoot, R"(<img src="img/a.png">)"},
        {R"(<img src="/a.png">)", "/home/u", "/", R"(<img src="../../a.png">)"},
        {R"(<img src="/a.png">)", "/elsewhere", kRoot, R"(<img src="/a.png">)"},
        {"<img src=/x,url(/y)", kRoot, kRoot, "<img src=x,url(/y)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rewriteRootRelativeReferences(c.text, c.dir, c.root), c.expected) << c.text.toStdString();
    EXPECT_EQ(rootRelativePrefix("/srv/site/docs/api", kRoot), "../..");
}

TEST(RemotePaths, NormalisingDropsDotsEmptySegmentsAndClampsAtTheTop)
{
    EXPECT_EQ(normalizeRemotePath(""), "/");
    EXPECT_EQ(normalizeRemotePath("/a//b/./c/../d/"), "/a/b/d");
    EXPECT_EQ(normalizeRemotePath("/../../x"), "/x");
    EXPECT_TRUE(isUnderRoot("/srv/site", "/srv/site"));
    EXPECT_FALSE(isUnderRoot("/srv/sitefoo/a", "/srv/site"));
    EXPECT_TRUE(isUnderRoot("/anything", "/"));
}

} // namespace
} // namespace kestrow::files
