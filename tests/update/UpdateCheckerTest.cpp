#include "update/UpdateChecker.h"
#include "UpdateTestEnv.h"

using namespace kestrow;
using namespace kestrow::test;

namespace {

class UpdateCheck : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_server = std::make_unique<FeedServer>(m_tmp.path());
        m_defaults = UserDefaults::inMemory();
    }

    UpdateChecker::Services services(AppDistribution channel = AppDistribution::developerID,
                                     std::optional<QString> slug = std::nullopt)
    {
        UpdateChecker::Services s;
        s.channel = channel;
        s.branchSlug = slug;
        s.installedBuild = "150";
        s.store = TrackStore{m_defaults};
        s.hosts = {m_server->base(), m_server->base() + "dl/"};
        s.extraCaCertificates = m_server->ca();
        s.now = [this] { return m_now; };
        s.installer = [this](UpdateFeed feed, UpdateProgress progress, std::function<void()>) -> QCoro::Task<Result<>> {
            m_installs.append(feed.build);
            progress(1, 2);
            co_return m_installResult;
        };
        return s;
    }

    void publishFeed(const QString &folder, const QString &build)
    {
        m_server->put(folder + "mac.json", QJsonDocument(QJsonObject{{"version", "v" + build}, {"build", build}}).toJson());
    }

    static bool settled(const UpdateChecker &c)
    {
        return !c.isCheckRunning() && c.state().kind != UpdateState::Kind::checking && c.state().kind != UpdateState::Kind::idle;
    }

    QTemporaryDir m_tmp;
    std::unique_ptr<FeedServer> m_server;
    std::shared_ptr<UserDefaults> m_defaults;
    QDateTime m_now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    QStringList m_installs;
    Result<> m_installResult;
};

TEST_F(UpdateCheck, theFeedBuildDecidesTheOutcome)
{
    struct Row {
        const char *feedBuild;
        std::optional<QString> switchedAt;
        UpdateState::Kind expected;
        bool switchKeyStays;
    };
    const std::vector<Row> rows = {
        {"151", std::nullopt, UpdateState::Kind::newer, false},
        {"151", QString("150"), UpdateState::Kind::newer, false},
        {"150", QString("150"), UpdateState::Kind::current, false},
        {"140", QString("150"), UpdateState::Kind::awaitingTrack, true},
        {"140", std::nullopt, UpdateState::Kind::regressed, false},
        {"140", QString("130"), UpdateState::Kind::regressed, true},
        {"140", QString("x"), UpdateState::Kind::regressed, true},
        {"\xd9\xa1\xd9\xa0", std::nullopt, UpdateState::Kind::current, false},
    };
    m_defaults->setValue(TrackKeys::track, "beta");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.feedBuild);
        m_defaults->remove(TrackKeys::switchedAtBuild);
        if (row.switchedAt)
            m_defaults->setValue(TrackKeys::switchedAtBuild, *row.switchedAt);
        publishFeed("Kestrow/beta/", QString::fromUtf8(row.feedBuild));
        m_installs.clear();
        UpdateChecker checker(services());
        checker.start();
        ASSERT_TRUE(waitUntil([&] { return settled(checker) && checker.state().kind != UpdateState::Kind::newer; }));
        const UpdateState::Kind kind = checker.state().kind;
        EXPECT_EQ(kind == UpdateState::Kind::downloading ? UpdateState::Kind::newer : kind, row.expected);
        EXPECT_EQ(m_defaults->contains(TrackKeys::switchedAtBuild), row.switchKeyStays);
        EXPECT_EQ(m_installs.size(), row.expected == UpdateState::Kind::newer ? 1 : 0);
    }
}

TEST_F(UpdateCheck, aRegressionNoticeStaysDismissedForThatBuildOnly)
{
    publishFeed("Kestrow/public/", "140");
    m_server->put("dl/kestrow/mac.json", QJsonDocument(QJsonObject{{"build", "140"}}).toJson());
    UpdateChecker checker(services());
    checker.start();
    ASSERT_TRUE(waitUntil([&] { return settled(checker); }));
    ASSERT_EQ(checker.state().kind, UpdateState::Kind::regressed);
    EXPECT_TRUE(checker.showsRegressionNotice());
    checker.setRegressionAcknowledgedBuild(QString("140"));
    EXPECT_FALSE(checker.showsRegressionNotice());
    m_server->put("dl/kestrow/mac.json", QJsonDocument(QJsonObject{{"build", "141"}}).toJson());
    checker.check();
    ASSERT_TRUE(waitUntil([&] { return settled(checker) && checker.state().feed->build == "141"; }));
    EXPECT_TRUE(checker.showsRegressionNotice());
}

TEST_F(UpdateCheck, aBranchWhoseFeedIsGoneIsLeftForBetaInOneCheck)
{
    publishFeed("Kestrow/beta/", "150");
    UpdateChecker checker(services(AppDistribution::developerID, QString("feat-1")));
    EXPECT_EQ(checker.track(), ReleaseTrack::makeBranch("feat-1"));
    checker.start();
    ASSERT_TRUE(waitUntil([&] { return settled(checker); }));
    EXPECT_EQ(checker.state().kind, UpdateState::Kind::current);
    EXPECT_EQ(checker.track(), ReleaseTrack::makeBeta());
    const QStringList requests = m_server->requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_TRUE(requests[0].startsWith("/Kestrow/branch/feat-1/mac.json\t"));
    EXPECT_TRUE(requests[0].endsWith("(150; developer-id; branch)"));
    EXPECT_TRUE(requests[1].startsWith("/Kestrow/beta/mac.json\t"));
    EXPECT_EQ(m_defaults->stringValue(TrackKeys::leftBranch), "feat-1");
    EXPECT_EQ(m_defaults->stringValue(TrackKeys::track), "beta");
    // UpdateCheck::settled saw "current", which removed the switch key again.
    EXPECT_FALSE(m_defaults->contains(TrackKeys::switchedAtBuild));
}

TEST_F(UpdateCheck, unusableAnswersMakeTheUpdateUnavailableWithTheirText)
{
    UpdateChecker checker(services());
    checker.start();
    ASSERT_TRUE(waitUntil([&] { return settled(checker); }));
    EXPECT_EQ(checker.state(), UpdateState::unavailable("HTTP 404"));

    m_server->put("dl/kestrow/mac.json", R"({"build":"151","url":"https://elsewhere.example/k"})");
    m_now = m_now.addSecs(31);
    checker.checkIfDue();
    ASSERT_TRUE(waitUntil([&] { return settled(checker) && checker.state().text != "HTTP 404"; }));
    EXPECT_EQ(checker.state(), UpdateState::unavailable("disallowedURL(\"https://elsewhere.example/k\")"));
}

TEST_F(UpdateCheck, anEndlessFeedIsCutOff)
{
    publishFeed("dl/kestrow/", "151");
    m_server->put("dl/kestrow/mac.json.endless", "200");
    UpdateChecker checker(services());
    checker.start();
    ASSERT_TRUE(waitUntil([&] { return settled(checker); }));
    EXPECT_EQ(checker.state(), UpdateState::unavailable("The update feed is larger than 4 MB."));
}

TEST_F(UpdateCheck, activationsWithin30SecondsOfACheckSendNoRequest)
{
    publishFeed("dl/kestrow/", "150");
    UpdateChecker checker(services());
    checker.start();
    checker.checkIfDue(); // a check is running
    ASSERT_TRUE(waitUntil([&] { return settled(checker); }));
    m_now = m_now.addSecs(29);
    checker.checkIfDue();
    m_now = m_now.addSecs(-120); // a clock that went back
    checker.checkIfDue();
    EXPECT_FALSE(checker.isCheckRunning());
    EXPECT_EQ(m_server->requests().size(), 1);
    checker.check(); // the hourly tick ignores the spacing
    ASSERT_TRUE(waitUntil([&] { return settled(checker); }));
    EXPECT_EQ(m_server->requests().size(), 2);
}

TEST_F(UpdateCheck, aBuildThatFailedToInstallIsNotRetriedUntilRestart)
{
    publishFeed("dl/kestrow/", "151");
    m_installResult = std::unexpected(Error("download size 1 differs from the expected 2", 2));
    UpdateChecker checker(services());
    checker.start();
    ASSERT_TRUE(waitUntil([&] { return checker.state().kind == UpdateState::Kind::failed; }));
    EXPECT_EQ(checker.state().text, "download size 1 differs from the expected 2");
    checker.check();
    ASSERT_TRUE(waitUntil([&] { return settled(checker) && checker.state().text != "download size 1 differs from the expected 2"; }));
    EXPECT_EQ(checker.state().text, "This build failed to install earlier and is not tried again until Kestrow restarts.");
    EXPECT_EQ(m_installs, QStringList{"151"});

    publishFeed("dl/kestrow/", "152");
    m_installResult = {};
    checker.check();
    ASSERT_TRUE(waitUntil([&] { return m_installs.size() == 2; }));
    EXPECT_EQ(m_installs.last(), "152");
}

TEST_F(UpdateCheck, aBuildThatDoesNotUpdateItselfNeverAsks)
{
    UpdateChecker checker(services(AppDistribution::store));
    checker.start();
    checker.check();
    EXPECT_FALSE(checker.isCheckRunning());
    checker.setTrack(ReleaseTrack::makeBeta());
    EXPECT_EQ(checker.track(), ReleaseTrack::makeBeta());
    EXPECT_EQ(m_defaults->stringValue(TrackKeys::track), "beta");
    EXPECT_EQ(m_defaults->stringValue(TrackKeys::switchedAtBuild), "150");
    EXPECT_EQ(checker.state(), UpdateState::idle());
    EXPECT_TRUE(m_server->requests().isEmpty());
}

TEST_F(UpdateCheck, onlyAnotherAllowedTrackCanBeChosen)
{
    UpdateChecker checker(services(AppDistribution::store, QString("feat")));
    checker.setTrack(ReleaseTrack::makeBranch("feat"));
    EXPECT_FALSE(m_defaults->contains(TrackKeys::switchedAtBuild)) << "the track followed already";
    checker.setTrack(ReleaseTrack::makeBranch("other"));
    EXPECT_EQ(checker.track(), ReleaseTrack::makeBranch("feat"));
    checker.setTrack(ReleaseTrack::makePublic());
    EXPECT_EQ(m_defaults->stringValue(TrackKeys::leftBranch), "feat");
    EXPECT_EQ(m_defaults->stringValue(TrackKeys::track), "public");
    checker.setTrack(ReleaseTrack::makeBranch("feat"));
    EXPECT_FALSE(m_defaults->contains(TrackKeys::leftBranch));
    EXPECT_EQ(checker.track(), ReleaseTrack::makeBranch("feat"));
}

} // namespace
