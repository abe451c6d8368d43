#include "update/UpdateFeed.h"

#include <gtest/gtest.h>

using namespace kestrow;

namespace {

const QString kFolder = "https://updates.example/Kestrow/beta/";

std::expected<UpdateFeed, FeedDecodeError> decode(const char *json, const QString &folder = kFolder)
{
    return decodeFeed(QByteArray(json), folder);
}

TEST(UpdateFeed, documentsAreAcceptedOrRejectedByTheFeedRules)
{
    struct Row {
        const char *json;
        const char *error; // describe() of the error, or nullptr when accepted
    };
    const std::vector<Row> rows = {
        {R"({"build":"101"})", nullptr},
        {R"({"build":101})", "invalidJSON"},
        {R"({"version":"1"})", "invalidJSON"},
        {R"({"build":"   "})", "invalidJSON"},
        {R"({"build":null})", "invalidJSON"},
        {R"([1])", "invalidJSON"},
        {R"(not json)", "invalidJSON"},
        {R"({"build":" \t101\t "})", nullptr},
        {"{\"build\":\"101\\n\"}", "buildNotNumeric(\"101\n\")"},
        {R"({"build":"+101"})", "buildNotNumeric(\"+101\")"},
        {R"({"build":"1.2"})", "buildNotNumeric(\"1.2\")"},
        {"{\"build\":\"\xd9\xa1\xd9\xa0\xd9\xa1\"}", nullptr},
        {R"({"build":"1","bytes":"5"})", "invalidJSON"},
        {R"({"build":"1","bytes":5.5})", "invalidJSON"},
        {R"({"build":"1","bytes":5})", nullptr},
        {R"({"build":"1","url":""})", nullptr},
        {R"({"build":"1","url":"https://updates.example/Kestrow/beta/k.tar.gz"})", nullptr},
        {R"({"build":"1","url":"HTTPS://Updates.Example:443/Kestrow/beta/k.tar.gz"})", nullptr},
        {R"({"build":"1","url":"https://evil.example/Kestrow/beta/k.tar.gz"})", "disallowedURL(\"https://evil.example/Kestrow/beta/k.tar.gz\")"},
        {R"({"build":"1","url":"https://updates.example/Kestrow/other/k"})", "disallowedURL(\"https://updates.example/Kestrow/other/k\")"},
        {R"({"build":"1","url":"https://updates.example/Kestrow/beta/../other/k"})", "disallowedURL(\"https://updates.example/Kestrow/beta/../other/k\")"},
        {R"({"build":"1","url":"https://updates.example/Kestrow/beta/%2e%2e/other/k"})", "disallowedURL(\"https://updates.example/Kestrow/beta/%2e%2e/other/k\")"},
        {R"({"build":"1","url":"https://updates.example/Kestrow/beta/.%2E/other/k"})", "disallowedURL(\"https://updates.example/Kestrow/beta/.%2E/other/k\")"},
        {R"({"build":"1","url":"https://updates.example/Kestrow/beta/./k"})", "disallowedURL(\"https://updates.example/Kestrow/beta/./k\")"},
        {R"({"build":"1","url":"https://updates.example/Kestrow/beta/a%2f..%2fb"})", "disallowedURL(\"https://updates.example/Kestrow/beta/a%2f..%2fb\")"},
        {R"({"build":"1","url":"https://me@updates.example/Kestrow/beta/k"})", "disallowedURL(\"https://me@updates.example/Kestrow/beta/k\")"},
        {R"({"build":"1","url":"https://updates.example.evil/Kestrow/beta/k"})", "disallowedURL(\"https://updates.example.evil/Kestrow/beta/k\")"},
        {R"({"build":"1","install":"itms-services://?action=download-manifest&url=https://updates.example/Kestrow/beta/m.plist"})", nullptr},
        {R"({"build":"1","install":"itms-services://?action=download-manifest&url=https%3A%2F%2Fupdates.example%2FKestrow%2Fbeta%2Fm.plist"})",
         "disallowedURL(\"itms-services://?action=download-manifest&url=https%3A%2F%2Fupdates.example%2FKestrow%2Fbeta%2Fm.plist\")"},
        {R"({"build":"1","url":"https://evil.example/a","page":"https://evil.example/b"})", "disallowedURL(\"https://evil.example/a\")"},
        {R"({"build":"1","page":"https://evil.example/b"})", "disallowedURL(\"https://evil.example/b\")"},
    };
    for (const Row &row : rows) {
        const auto result = decode(row.json);
        if (row.error == nullptr)
            EXPECT_TRUE(result.has_value()) << row.json << " gave " << result.error().describe().toStdString();
        else
            EXPECT_EQ(result ? QString("accepted") : result.error().describe(), QString::fromUtf8(row.error)) << row.json;
    }
}

TEST(UpdateFeed, aDecodedFeedKeepsItsFieldsAndLeavesOutWhatIsAbsent)
{
    const auto feed = decode(R"({"version":"2.0","build":" 120 ","date":"2026-03-01T10:00:00Z","bytes":42,
                                "url":"https://updates.example/Kestrow/beta/k.tar.gz","extra":1})");
    ASSERT_TRUE(feed.has_value());
    EXPECT_EQ(feed->version, "2.0");
    EXPECT_EQ(feed->build, "120");
    ASSERT_TRUE(feed->date.has_value());
    EXPECT_EQ(feed->date->toSecsSinceEpoch(), 1772359200);
    EXPECT_EQ(feed->bytes, 42);
    EXPECT_EQ(feed->label(), "2.0 (120)");

    for (const char *date : {"2026-03-01T10:00:00.5Z", "2026-03-01 10:00:00Z", "yesterday", "2026-03-01T10:00:00+01:00x"}) {
        const auto f = decodeFeed(QByteArray(R"({"build":"1","date":")") + date + "\"}", kFolder);
        ASSERT_TRUE(f.has_value());
        EXPECT_FALSE(f->date.has_value()) << date;
        EXPECT_EQ(f->version, "?");
    }
    const auto offset = decode(R"({"build":"1","date":"2026-03-01T11:00:00+01:00"})");
    ASSERT_TRUE(offset && offset->date);
    EXPECT_EQ(offset->date->toSecsSinceEpoch(), 1772359200);
}

TEST(UpdateFeed, eachDistributionAndTrackHasItsFeedFolder)
{
    const UpdateHosts hosts{"https://u.example/", "https://d.example/"};
    struct Row {
        AppDistribution distribution;
        ReleaseTrack track;
        const char *url;
    };
    const std::vector<Row> rows = {
        {AppDistribution::ota, ReleaseTrack::makePublic(), "https://u.example/ios.json"},
        {AppDistribution::ota, ReleaseTrack::makeBeta(), "https://u.example/ios.json"},
        {AppDistribution::ota, ReleaseTrack::makeBranch("f-1"), "https://u.example/branch/f-1/ios.json"},
        {AppDistribution::developerID, ReleaseTrack::makePublic(), "https://d.example/kestrow/mac.json"},
        {AppDistribution::developerID, ReleaseTrack::makeBeta(), "https://u.example/Kestrow/beta/mac.json"},
        {AppDistribution::developerID, ReleaseTrack::makeBranch("f-1"), "https://u.example/Kestrow/branch/f-1/mac.json"},
        {AppDistribution::store, ReleaseTrack::makeBeta(), "https://u.example/"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(feedURL(hosts, row.distribution, row.track).toString(), row.url);
    // The public folder lies on the download host: a link to the update host is refused.
    const QString folder = feedBaseURL(hosts, AppDistribution::developerID, ReleaseTrack::makePublic());
    EXPECT_FALSE(isAllowedFeedURL(QUrl("https://u.example/kestrow/k.tar.gz"), folder));
    EXPECT_TRUE(isAllowedFeedURL(QUrl("https://d.example/kestrow/k.tar.gz"), folder));
}

TEST(UpdateFeed, buildsCompareAsSigned64BitDecimalNumbers)
{
    struct Row {
        const char *installed;
        QString feed;
        BuildOrder expected;
    };
    const std::vector<Row> rows = {
        {"100", "101", BuildOrder::feedNewer},
        {"100", "99", BuildOrder::feedOlder},
        {"100", "0100", BuildOrder::same},
        {"+5", "-5", BuildOrder::feedOlder},
        {"?", "1", BuildOrder::notComparable},
        {"1.2", "1", BuildOrder::notComparable},
        {"", "1", BuildOrder::notComparable},
        {"1", QString::fromUtf8("\xd9\xa1"), BuildOrder::notComparable},
        {"9223372036854775807", "9223372036854775808", BuildOrder::notComparable},
        {"-9223372036854775808", "9223372036854775807", BuildOrder::feedNewer},
        {"1", "+", BuildOrder::notComparable},
        {"1 ", "1", BuildOrder::notComparable},
    };
    for (const Row &row : rows)
        EXPECT_EQ(compareBuilds(row.installed, row.feed), row.expected) << row.installed << " vs " << row.feed.toStdString();
}

} // namespace
