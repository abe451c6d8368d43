#include "quorl/PaneDirection.h"
#include "quorl/QuorlClient.h"
#include "quorl/QuorlDecode.h"
#include "quorl/QuorlProtocolMismatch.h"
#include "quorl/QuorlVersion.h"
#include "quorl/WorkspaceGroups.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

template <class T>
T decodeOne(const char *json)
{
    auto r = QuorlJson::decode<T>(QJsonDocument::fromJson(json).object());
    EXPECT_TRUE(r.has_value()) << json;
    return r.value_or(T{});
}

TEST(QuorlRecordNames, fallBackAsQuorlShowsThem)
{
    EXPECT_EQ(decodeOne<QuorlWorkspace>(R"({"workspace_id":"w"})").displayName(), "workspace 0");
    EXPECT_EQ(decodeOne<QuorlWorkspace>(R"({"workspace_id":"w","label":"","number":3})").displayName(),
              "workspace 3");
    EXPECT_EQ(decodeOne<QuorlTab>(R"({"tab_id":"t","label":"","number":3})").displayName(), "3");
    EXPECT_EQ(decodeOne<QuorlPane>(R"({"pane_id":"p","agent":"","cwd":"/home/u/proj/"})").title(), "proj");
    EXPECT_EQ(decodeOne<QuorlPane>(R"({"pane_id":"p","cwd":"/"})").title(), "p");
    EXPECT_EQ(decodeOne<QuorlPane>(R"({"pane_id":"p","agent":"bot","cwd":"/x"})").title(), "bot");
    EXPECT_EQ(decodeOne<QuorlAgent>(R"({"agent":"bot","terminal_id":""})").id(), "");
    EXPECT_EQ(decodeOne<QuorlAgent>(R"({"agent":"bot","workspace_id":"w1"})").id(), "w1//bot");
    EXPECT_EQ(decodeOne<QuorlWorktree>(R"({"path":"/src/app/","branch":"","is_linked_worktree":true})").displayName(),
              "app");
    EXPECT_EQ(decodeOne<QuorlWorktree>(R"({"path":"/","is_linked_worktree":false})").displayName(), "/");
}

TEST(QuorlRecordJson, roundTripsEveryField)
{
    const QuorlPane pane = decodeOne<QuorlPane>(
        R"({"pane_id":"p","tab_id":"t","workspace_id":"w","terminal_id":"x","label":"l","cwd":"/c",
        "foreground_cwd":"/f","agent":"a","agent_status":"blocked","focused":false,"revision":9007199254740993,
        "scroll":{"offset_from_bottom":1,"max_offset_from_bottom":2,"viewport_rows":3}})");
    EXPECT_EQ(pane.revision, 9007199254740993LL); // 64-bit exact
    EXPECT_EQ(QuorlJson::decode<QuorlPane>(toJson(pane)).value(), pane);
    EXPECT_FALSE(toJson(QuorlPane{"p", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}).contains("label"));
    EXPECT_EQ(quorlAgentStatusFromRaw("paused"), std::nullopt);
    EXPECT_EQ(quorlAgentStatusFromRaw("done"), QuorlAgentStatus::done);
}

QuorlWorkspace ws(const char *id, const char *repo = nullptr, bool linked = false)
{
    QuorlWorkspace w;
    w.workspaceId = QString::fromUtf8(id);
    if (repo)
        w.worktree = QuorlWorkspaceWorktree{repo, repo, "/r", QStringLiteral("/r/") + id, linked};
    return w;
}

QStringList describe(const QList<WorkspaceGroups::Row> &rows)
{
    QStringList out;
    for (const auto &r : rows)
        out << QStringLiteral("%1:%2%3").arg(r.workspace.workspaceId).arg(r.depth).arg(r.isGroupHead ? "*" : "");
    return out;
}

TEST(WorkspaceRows, groupLinkedWorktreesUnderTheirFirstMainCheckout)
{
    EXPECT_EQ(describe(WorkspaceGroups::rows({ws("A", "r"), ws("B"), ws("C", "r", true)})),
              (QStringList{"A:0*", "C:1", "B:0"}));
    EXPECT_EQ(describe(WorkspaceGroups::rows({ws("C", "r", true), ws("A", "r")})), (QStringList{"A:0*", "C:1"}));
    const QList<QuorlWorkspace> twoMains{ws("A1", "r"), ws("A2", "r"), ws("C", "r", true)};
    EXPECT_EQ(describe(WorkspaceGroups::rows(twoMains)), (QStringList{"A1:0*", "C:1", "A2:0"}));
    EXPECT_EQ(WorkspaceGroups::linkedWorktrees(twoMains[0], twoMains).size(), 1);
    EXPECT_TRUE(WorkspaceGroups::linkedWorktrees(twoMains[1], twoMains).isEmpty());
    EXPECT_TRUE(WorkspaceGroups::linkedWorktrees(twoMains[2], twoMains).isEmpty());
    EXPECT_EQ(describe(WorkspaceGroups::rows({ws("C", "r", true)})), (QStringList{"C:0"}));
    EXPECT_EQ(describe(WorkspaceGroups::rows({ws("A", "r")})), (QStringList{"A:0"}));
    EXPECT_TRUE(WorkspaceGroups::rows({}).isEmpty());
}

TEST(HeadBranches, scriptQuotesPathsAndParserKeepsWellFormedLines)
{
    const QString script = headBranchScript({"/srv/it's"});
    EXPECT_TRUE(script.startsWith("for p in '/srv/it'\"'\"'s'; do if b=$(git -C \"$p\" symbolic-ref"));
    EXPECT_TRUE(script.endsWith("printf '%s\\t%s\\n' \"$p\" \"$b\"; done"));
    const auto map = parseHeadBranches("/a\tmain\n/b\t\n/c\n\n/a\tdev\n/w\t@abc123\n");
    EXPECT_EQ(map.size(), 2);
    EXPECT_EQ(map.value("/a"), "dev");
    EXPECT_EQ(map.value("/w"), "@abc123");
}

TEST(QuorlVersionText, readsOnlyTheFirstLinesExactWord)
{
    EXPECT_EQ(quorlVersionFromOutput("quorl 0.9.1\n"), "0.9.1");
    EXPECT_EQ(quorlVersionFromOutput("\n\nquorl   1.2 (abc)"), "1.2");
    EXPECT_EQ(quorlVersionFromOutput("Quorl 0.9.1"), std::nullopt);
    EXPECT_EQ(quorlVersionFromOutput("quorl"), std::nullopt);
    EXPECT_EQ(quorlVersionFromOutput(""), std::nullopt);
    EXPECT_EQ(quorlVersionFromOutput("banner\nquorl 1.0"), std::nullopt);
    EXPECT_EQ(quorlBinDirectory(QString("/usr/local/bin/quorl")), "/usr/local/bin");
    EXPECT_EQ(quorlBinDirectory(QString("/quorl")), "/");
    EXPECT_EQ(quorlBinDirectory(QString("bin/quorl")), std::nullopt);
    EXPECT_EQ(quorlBinDirectory(QString("/")), std::nullopt);
    EXPECT_EQ(quorlBinDirectory(std::nullopt), std::nullopt);
}

TEST(BuiltInQuorl, isNoneWithoutAnExecutableUnderThePrefix)
{
    EXPECT_EQ(bundledQuorlPathUnder("/nonexistent-prefix"), std::nullopt);
    EXPECT_EQ(QCoro::waitFor(bundledQuorlVersion("/nonexistent/quorl")), std::nullopt);
}

TEST(PaneNeighbours, pickTheNearestPaneAndListTheMovesThatLandOnATarget)
{
    using namespace PaneDirections;
    const Rects side{{"a", {0, 0, 40, 20}}, {"b", {41, 0, 39, 20}}};
    EXPECT_EQ(neighbor("a", PaneDirection::right, side), "b");
    EXPECT_EQ(neighbor("a", PaneDirection::left, side), std::nullopt);
    const Rects tall{{"a", {0, 0, 40, 40}}, {"b", {41, 0, 39, 20}}, {"c", {41, 21, 39, 19}}};
    EXPECT_EQ(neighbor("a", PaneDirection::right, tall), "b");
    const Rects row{{"a", {0, 0, 10, 10}}, {"b", {11, 0, 10, 10}}, {"c", {22, 0, 10, 10}}};
    const auto moves = edgeNeighbors("b", row);
    ASSERT_EQ(moves.size(), 2);
    EXPECT_EQ(moves[0], std::make_pair(QString("c"), PaneDirection::left));
    EXPECT_EQ(moves[1], std::make_pair(QString("a"), PaneDirection::right));
    EXPECT_TRUE(edgeNeighbors("zz", row).isEmpty());
}

TEST(ProtocolMismatchFacts, combineStatusMessageAndBinaries)
{
    const auto bins = QuorlProtocolMismatch::parseBinaries(
        "__QUORL_BIN__=/a/quorl\nquorl 0.4.1\n__QUORL_BIN__=/a/quorl\nquorl 9\n__QUORL_BIN__=/b/quorl\nQuorl 1\n");
    ASSERT_EQ(bins.size(), 2);
    EXPECT_EQ(bins[0].version, "0.4.1");
    EXPECT_EQ(bins[1].version, std::nullopt);
    auto m = QuorlProtocolMismatch::make("", "client protocol 3 is newer than server protocol 2", bins, "/a");
    EXPECT_EQ(m.clientProtocol, 3);
    EXPECT_EQ(m.serverProtocol, 2);
    EXPECT_TRUE(m.serverIsOlder);
    EXPECT_EQ(m.clientPath, "/a/quorl");
    EXPECT_EQ(m.clientVersion, "0.4.1");
    EXPECT_EQ(m.installedBinary()->path, "/b/quorl");
    auto s = QuorlProtocolMismatch::make(R"({"client":{"protocol":3},"server":{"protocol":4}})", "nope", {}, {});
    EXPECT_FALSE(s.serverIsOlder);
    auto bad = QuorlProtocolMismatch::make(R"({"client":{"protocol":"3"},"server":{"protocol":4}})", "nope", {}, {});
    EXPECT_EQ(bad.serverProtocol, std::nullopt);
    EXPECT_TRUE(bad.serverIsOlder);
}

TEST(QuorlCommandLines, quoteEveryWordAndPlaceTheSessionFirst)
{
    const QuorlClient plain(nullptr);
    EXPECT_EQ(plain.shellCommand({"workspace", "list"}),
              "sh -c 'export PATH=\"$HOME/.local/bin:$HOME/.cargo/bin:$HOME/bin:/opt/homebrew/bin:/usr/local/bin:"
              "/usr/bin:/bin:$PATH\"; export QUORL_LOG=off; '\"'\"'quorl'\"'\"' '\"'\"'workspace'\"'\"' '\"'\"'list'"
              "\"'\"''");
    const QuorlClient work(nullptr, QString("work"));
    EXPECT_EQ(work.paneStreamCommand("p1", 80, 24),
              "sh -c 'export PATH=\"$HOME/.local/bin:$HOME/.cargo/bin:$HOME/bin:/opt/homebrew/bin:/usr/local/bin:"
              "/usr/bin:/bin:$PATH\"; export QUORL_LOG=off; exec quorl '\"'\"'--session'\"'\"' '\"'\"'work'\"'\"' "
              "'\"'\"'terminal'\"'\"' '\"'\"'session'\"'\"' '\"'\"'control'\"'\"' '\"'\"'p1'\"'\"' '\"'\"'--takeover"
              "'\"'\"' '\"'\"'--cols'\"'\"' '\"'\"'80'\"'\"' '\"'\"'--rows'\"'\"' '\"'\"'24'\"'\"''");
    EXPECT_TRUE(work.paneStreamCommand("p1", 0, -3).contains("'\"'\"'--cols'\"'\"' '\"'\"'1'\"'\"' '\"'\"'--rows'\"'\"' "
                                                            "'\"'\"'1'\"'\"'"));
    EXPECT_EQ(QuorlClient(nullptr, QString("")).sessionArguments({"x"}), QStringList{"x"});
    EXPECT_EQ(QuorlClient::environmentPrefix(QString(""), true), QuorlClient::environmentPrefix(std::nullopt, true));
    EXPECT_TRUE(QuorlClient::environmentPrefix(QString("/o p"), true).startsWith("export PATH='/o p'\":$HOME/"));
    EXPECT_TRUE(QuorlClient::environmentPrefix(QString("/o p"), false).contains(":$PATH\":'/o p'; export"));
    EXPECT_EQ(QuorlClient::environmentPrefix(std::nullopt, false).size(), 134);
    EXPECT_EQ(plain.tabCreateArguments("w", QString("")),
              (QStringList{"tab", "create", "--workspace", "w", "--no-focus"}));
    EXPECT_EQ(QuorlClient::kDetectionScript.size(), 139);
    EXPECT_EQ(QuorlClient::kServerStartScript.size(), 81);
    EXPECT_EQ(QuorlClient::kStatusScript.size(), 186);
}

TEST(HeartbeatRule, reconnectsAfterTwoFailuresInARow)
{
    HeartbeatPolicy p;
    EXPECT_EQ(p.afterProbe(false), std::chrono::seconds(5));
    EXPECT_EQ(p.afterProbe(true), std::chrono::seconds(20));
    EXPECT_EQ(p.afterProbe(false), std::chrono::seconds(5));
    EXPECT_EQ(p.afterProbe(false), std::nullopt);
}

} // namespace
