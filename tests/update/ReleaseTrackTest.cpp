#include "connections/BundleInfo.h"
#include "update/ReleaseTrack.h"

#include <QJsonObject>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

TEST(ReleaseTrack, theDistributionComesFromTheInformationKeys)
{
    struct Row {
        QJsonObject info;
        bool development;
        AppDistribution expected;
    };
    const QString key = "KestrowDistribution";
    const std::vector<Row> rows = {
        {{{key, " developer-id\n"}}, false, AppDistribution::developerID},
        {{{key, "ota"}}, false, AppDistribution::ota},
        {{{key, "OTA"}}, false, AppDistribution::store},
        {{{key, 3}}, false, AppDistribution::store},
        {{{key, "debug"}}, false, AppDistribution::store},
        {{{key, "store"}}, false, AppDistribution::store},
        {{}, false, AppDistribution::store},
        {{{key, "ota"}}, true, AppDistribution::debug},
    };
    for (const Row &row : rows)
        EXPECT_EQ(distributionFromInfo(row.info, row.development), row.expected) << row.info.value(key).toString().toStdString();
    EXPECT_TRUE(updatesItself(AppDistribution::ota));
    EXPECT_TRUE(updatesItself(AppDistribution::developerID));
    EXPECT_FALSE(updatesItself(AppDistribution::store));
    EXPECT_FALSE(updatesItself(AppDistribution::debug));
    EXPECT_EQ(distributionRawValue(AppDistribution::developerID), "developer-id");
}

TEST(ReleaseTrack, aBranchSlugIsOneTo63LowercaseLettersDigitsOrHyphens)
{
    struct Row {
        std::optional<QString> text;
        bool valid;
    };
    const std::vector<Row> rows = {
        {"feature-42", true},      {"Feature-42", false}, {QString(63, 'a'), true}, {QString(64, 'a'), false},
        {QString::fromUtf8("caf\xc3\xa9"), false}, {"", false}, {std::nullopt, false}, {"a_b", false},
        {"a.b", false}, {"a/b", false}, {"a b", false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(validBranchSlug(row.text).has_value(), row.valid) << row.text.value_or("<none>").toStdString();
}

TEST(ReleaseTrack, theCurrentTrackFollowsTheBuildsBranchUntilItIsLeft)
{
    struct Row {
        std::optional<QString> buildSlug;
        std::optional<QString> left;
        std::optional<QString> track;
        ReleaseTrack expected;
    };
    const std::vector<Row> rows = {
        {"feat", std::nullopt, std::nullopt, ReleaseTrack::makeBranch("feat")},
        {"feat", "feat", "beta", ReleaseTrack::makeBeta()},
        {"feat", "other", "beta", ReleaseTrack::makeBranch("feat")},
        {std::nullopt, "feat", "beta", ReleaseTrack::makeBeta()},
        {"Not-A-Slug", std::nullopt, std::nullopt, ReleaseTrack::makePublic()},
        {std::nullopt, std::nullopt, "Beta", ReleaseTrack::makePublic()},
        {std::nullopt, std::nullopt, "public", ReleaseTrack::makePublic()},
    };
    for (const Row &row : rows) {
        TrackStore store{UserDefaults::inMemory()};
        if (row.left)
            store.defaults->setValue(TrackKeys::leftBranch, *row.left);
        if (row.track)
            store.defaults->setValue(TrackKeys::track, *row.track);
        EXPECT_EQ(store.currentTrack(row.buildSlug).label(), row.expected.label());
    }
}

TEST(ReleaseTrack, theChannelLabelNamesTheDistributionAndTrackOfSelfUpdatingBuilds)
{
    const QString base = appShortVersion() + " (" + appBuildNumber() + ")";
    EXPECT_EQ(channelLabel(AppDistribution::store, ReleaseTrack::makeBeta()), base);
    EXPECT_EQ(channelLabel(AppDistribution::debug, ReleaseTrack::makeBranch("x")), base);
    EXPECT_EQ(channelLabel(AppDistribution::developerID, ReleaseTrack::makePublic()), base + " \u00B7 Developer ID");
    EXPECT_EQ(channelLabel(AppDistribution::developerID, ReleaseTrack::makeBranch("feat")),
              base + " \u00B7 Developer ID \u00B7 branch feat");
    EXPECT_EQ(channelLabel(AppDistribution::ota, ReleaseTrack::makeBeta()), base + " \u00B7 OTA \u00B7 beta");
}

} // namespace
