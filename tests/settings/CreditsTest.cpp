// The credits file's format, where it is looked up, and the licence texts.
#include "settings/Credits.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

class CreditsFiles : public ::testing::Test {
protected:
    void write(const QString &relative, const QByteArray &bytes)
    {
        const QString path = root.path() + u'/' + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QString base() const { return root.path() + u'/'; }

    QTemporaryDir root;
};

QByteArray entry(const char *id, const char *section, const char *extra = "")
{
    return QStringLiteral(R"({"id":"%1","section":"%2","name":"N-%1","version":"1.0","license":"MIT",)"
                          R"("url":"https://example.com/%1","licenseFile":"%1.txt"%3})")
        .arg(QLatin1String(id), QLatin1String(section), QLatin1String(extra))
        .toUtf8();
}

QByteArray file(const QList<QByteArray> &entries)
{
    return "{\"generatedAt\":\"2026-12-16T00:00:00Z\",\"entries\":[" + entries.join(',') + "]}";
}

} // namespace

TEST_F(CreditsFiles, AFileInTheCreditsFolderWinsOverOneAtTheTopLevel)
{
    write("credits/credits.json", file({entry("a", "debian")}));
    write("credits.json", file({entry("b", "debian")}));
    auto credits = Credits::load(base());
    ASSERT_TRUE(credits);
    ASSERT_EQ(credits->entries.size(), 1);
    EXPECT_EQ(credits->entries.first().id, QStringLiteral("a"));
}

TEST_F(CreditsFiles, NoFileAtEitherPlaceGivesNoCredits) { EXPECT_FALSE(Credits::load(base())); }

TEST(CreditsDecoding, AcceptsOrRejectsTheWholeFile)
{
    struct Case {
        const char *what;
        QByteArray json;
        bool decodes;
    } cases[] = {
        {"empty entries", file({}), true},
        {"null and missing copyright", file({entry("a", "web", R"(,"copyright":null)"), entry("b", "web")}), true},
        {"extra keys at both levels", "{\"x\":1,\"generatedAt\":\"t\",\"entries\":[" + entry("a", "link", R"(,"z":[1])") + "]}", true},
        {"unknown section", file({entry("a", "debian"), entry("b", "npm")}), false},
        {"url null", file({QByteArray(R"({"id":"a","section":"web","name":"n","version":"1","license":"MIT","url":null,"licenseFile":"a"})")}), false},
        {"url missing", file({QByteArray(R"({"id":"a","section":"web","name":"n","version":"1","license":"MIT","licenseFile":"a"})")}), false},
        {"url empty", file({QByteArray(R"({"id":"a","section":"web","name":"n","version":"1","license":"MIT","url":"","licenseFile":"a"})")}), false},
        {"copyright of the wrong kind", file({entry("a", "web", R"(,"copyright":3)")}), false},
        {"no generatedAt", "{\"entries\":[]}", false},
        {"entries not a list", "{\"generatedAt\":\"t\",\"entries\":{}}", false},
        {"not JSON", "credits", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Credits::decode(c.json).has_value(), c.decodes) << c.what;
}

TEST(CreditsDecoding, KeepsEveryFieldAndGroupsInFileOrder)
{
    auto credits = Credits::decode(file({entry("a", "web", R"(,"note":"n","copyright":"c")"), entry("b", "debian"),
                                         entry("c", "web"), entry("d", "quorl")}));
    ASSERT_TRUE(credits);
    const CreditEntry &a = credits->entries.first();
    EXPECT_EQ(a.section, CreditSection::web);
    EXPECT_EQ(a.note, QStringLiteral("n"));
    EXPECT_EQ(a.copyright, QStringLiteral("c"));
    EXPECT_EQ(a.url, QUrl(QStringLiteral("https://example.com/a")));
    QStringList web;
    for (const CreditEntry &e : credits->entriesIn(CreditSection::web))
        web << e.id;
    EXPECT_EQ(web, (QStringList{"a", "c"}));
    EXPECT_TRUE(credits->entriesIn(CreditSection::link).isEmpty());
    EXPECT_EQ(creditSectionCaption(CreditSection::web), QStringLiteral("Bundled web assets"));
}

TEST(CreditsDecoding, ShortensPreReleaseVersionsOnly)
{
    struct Case {
        const char *version;
        const char *shown;
    } cases[] = {{"2.1.0-pre.20250104", "2.1.0-pre"}, {"3.0.0", "3.0.0"}, {"1-pre.a-pre.b", "1-pre"}, {"1.0-pre", "1.0-pre"}};
    for (const Case &c : cases) {
        CreditEntry e;
        e.version = QString::fromLatin1(c.version);
        EXPECT_EQ(e.shortVersion(), QString::fromLatin1(c.shown)) << c.version;
    }
}

TEST_F(CreditsFiles, LicenceTextsAreLookedUpInOrderAndReadWithReplacements)
{
    write("credits/licenses/both.txt", "from licenses");
    write("credits/both.txt", "from credits");
    write("LICENSE", "no dot");
    write("credits/bad.txt", QByteArray("ok \xff end"));
    CreditEntry e;
    e.licenseFile = QStringLiteral("both.txt");
    EXPECT_EQ(Credits::licenseText(e, base()), QStringLiteral("from licenses"));
    e.licenseFile = QStringLiteral("LICENSE");
    EXPECT_EQ(Credits::licenseText(e, base()), QStringLiteral("no dot"));
    e.licenseFile = QStringLiteral("bad.txt");
    EXPECT_EQ(Credits::licenseText(e, base()), QStringLiteral("ok \uFFFD end"));
    e.licenseFile = QStringLiteral("missing.txt");
    EXPECT_FALSE(Credits::licenseText(e, base()));
    e.licenseFile = QStringLiteral("../outside.txt");
    EXPECT_FALSE(Credits::licenseText(e, base()));
}
