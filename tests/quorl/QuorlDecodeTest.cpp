#include "quorl/QuorlClient.h"
#include "quorl/QuorlDecode.h"

#include <gtest/gtest.h>

using namespace kestrow;
using Kind = QuorlDecode::Failure::Kind;

namespace {

QString wrapResult(const QString &key, const QString &value)
{
    return QStringLiteral("{\"result\":{\"%1\":%2}}").arg(key, value);
}

struct StrictCase {
    const char *name;
    const char *workspaces; // the JSON array under "workspaces"
    bool decodes;
};

void PrintTo(const StrictCase &c, std::ostream *os)
{
    *os << c.name;
}

class WorkspaceListStrictness : public ::testing::TestWithParam<StrictCase>
{
};

TEST_P(WorkspaceListStrictness, decodesOnlyWellTypedLists)
{
    const StrictCase c = GetParam();
    auto r = QuorlDecode::result<QList<QuorlWorkspace>>(QStringLiteral("workspaces"),
                                                         wrapResult("workspaces", QString::fromUtf8(c.workspaces)));
    EXPECT_EQ(r.has_value(), c.decodes) << (r ? "" : r.error().description().toStdString());
    if (!c.decodes && !r) {
        EXPECT_EQ(r.error().kind, Kind::decoding);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkspaceListStrictness,
    ::testing::Values(
        StrictCase{"onlyId", R"([{"workspace_id":"w1"}])", true},
        StrictCase{"allFields",
                   R"([{"workspace_id":"w1","label":"a","number":2,"active_tab_id":"t","agent_status":"working",
                   "focused":true,"pane_count":3,"tab_count":1,"worktree":{"repo_key":"k","repo_name":"n",
                   "repo_root":"/r","checkout_path":"/r","is_linked_worktree":false},"extra":[1,{"x":null}]}])",
                   true},
        StrictCase{"nullOptional", R"([{"workspace_id":"w1","label":null,"agent_status":null}])", true},
        StrictCase{"unknownStatus", R"([{"workspace_id":"w1","agent_status":"paused"}])", true},
        StrictCase{"emptyList", R"([])", true},
        StrictCase{"missingId", R"([{"label":"a"}])", false},
        StrictCase{"nullId", R"([{"workspace_id":null}])", false},
        StrictCase{"numberId", R"([{"workspace_id":7}])", false},
        StrictCase{"textForFlag", R"([{"workspace_id":"w1","focused":"yes"}])", false},
        StrictCase{"numberForStatus", R"([{"workspace_id":"w1","agent_status":1}])", false},
        StrictCase{"fractionForInteger", R"([{"workspace_id":"w1","number":1.5}])", false},
        StrictCase{"hugeInteger", R"([{"workspace_id":"w1","number":1e30}])", false},
        StrictCase{"textForInteger", R"([{"workspace_id":"w1","number":"1"}])", false},
        StrictCase{"oneBadElementFailsAll", R"([{"workspace_id":"w1"},{"workspace_id":2},{"workspace_id":"w3"}])",
                   false},
        StrictCase{"worktreeMissingFlag",
                   R"([{"workspace_id":"w1","worktree":{"repo_key":"k","repo_name":"n","repo_root":"/r",
                   "checkout_path":"/r"}}])",
                   false},
        StrictCase{"objectForList", R"({"workspace_id":"w1"})", false},
        StrictCase{"elementNotObject", R"(["w1"])", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QuorlLayoutDecoding, requiresAreaAndPanesButNotSplitsOrSplitIds)
{
    const QString base = QStringLiteral(R"({"area":{"x":0,"y":0,"width":80,"height":24},"panes":[{"pane_id":"p1",
        "rect":{"x":0,"y":0,"width":80,"height":24}}]%1})");
    auto plain = QuorlDecode::result<QuorlLayout>("layout", wrapResult("layout", base.arg("")));
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->splits.has_value());
    auto withSplit = QuorlDecode::result<QuorlLayout>(
        "layout", wrapResult("layout", base.arg(R"(,"splits":[{"direction":"right","ratio":0.5,
            "rect":{"x":0,"y":0,"width":80,"height":24}}])")));
    ASSERT_TRUE(withSplit.has_value());
    EXPECT_FALSE(withSplit->splits->first().id.has_value());
    EXPECT_FALSE(QuorlDecode::result<QuorlLayout>("layout", wrapResult("layout", R"({"panes":[]})")).has_value());
    EXPECT_FALSE(QuorlDecode::result<QuorlLayout>(
                     "layout", wrapResult("layout", base.arg(R"(,"splits":[{"direction":"right","ratio":"half",
                         "rect":{"x":0,"y":0,"width":1,"height":1}}])")))
                     .has_value());
}

TEST(QuorlReplyReading, findsTheFailureThatStandsInTheWay)
{
    struct Row {
        const char *output;
        Kind kind;
        const char *description;
    };
    const Row rows[] = {
        {"", Kind::notJSON, "quorl did not return JSON: "},
        {"42", Kind::notJSON, "quorl did not return JSON: 42"},
        {"\"text\"", Kind::notJSON, "quorl did not return JSON: \"text\""},
        {"[1,2]", Kind::missing, "quorl response has no \"result\""},
        {"{\"result\":{}}", Kind::missing, "quorl response has no \"tabs\""},
        {"{\"result\":[]}", Kind::missing, "quorl response has no \"result\""},
        {"{\"error\":{\"code\":\"x\"}}", Kind::missing, "quorl response has no \"result\""},
        {"{\"error\":{\"code\":\"x\",\"message\":\"No <b>such</b> tab\"},\"result\":{\"tabs\":[]}}", Kind::server,
         "No <b>such</b> tab"},
        {"{\n  \"result\": {\n  }\n}", Kind::missing, "quorl response has no \"tabs\""},
        {"log line\n{\n \"result\": {}\n}", Kind::notJSON, nullptr},
    };
    for (const Row &row : rows) {
        auto r = QuorlDecode::result<QList<QuorlTab>>("tabs", QString::fromUtf8(row.output));
        ASSERT_FALSE(r.has_value()) << row.output;
        EXPECT_EQ(r.error().kind, row.kind) << row.output;
        if (row.description) {
            EXPECT_EQ(r.error().description(), QString::fromUtf8(row.description)) << row.output;
        }
    }
}

TEST(QuorlReplyReading, takesTheFirstJsonLineAfterLogText)
{
    const QString out = QStringLiteral("starting up\n   {\"result\":{\"already_open\":true}}\n{\"result\":{}}\n");
    auto r = QuorlDecode::result<bool>("already_open", out);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    EXPECT_FALSE(QuorlDecode::result<bool>("already_open", "{\"result\":{\"already_open\":\"yes\"}}").has_value());
}

TEST(QuorlReplyReading, cutsLongOutputsInDescriptions)
{
    const QString longText(1000, QLatin1Char('x'));
    EXPECT_EQ(QuorlDecode::Failure::notJSON(longText).description().size(), 27 + 200);
    EXPECT_EQ(QuorlDecode::Failure::exit(1, longText).description().size(), 500);
    EXPECT_EQ(QuorlDecode::Failure::exit(2, {}).description(), QStringLiteral("quorl exited with code 2"));
}

TEST(QuorlReplyReading, peeksErrorsOnlyWhenCodeAndMessageAreText)
{
    EXPECT_EQ(QuorlDecode::peekError("noise\n{\"error\":{\"code\":\"protocol_mismatch\",\"message\":\"m\"}}"),
              (QuorlError{"protocol_mismatch", "m"}));
    EXPECT_FALSE(QuorlDecode::peekError("{\"error\":{\"code\":\"c\"}}").has_value());
    EXPECT_FALSE(QuorlDecode::peekError("{\"error\":{\"code\":1,\"message\":\"m\"}}").has_value());
    EXPECT_FALSE(QuorlDecode::peekError("plain failure").has_value());
}

TEST(QuorlReplyReading, refusesDeepNestingWithoutCrashing)
{
    const QString deep = QString(100000, QLatin1Char('[')) + QString(100000, QLatin1Char(']'));
    auto r = QuorlDecode::result<QList<QuorlTab>>("tabs", deep);
    EXPECT_FALSE(r.has_value());
    const QString nested = QStringLiteral("{\"result\":{\"tabs\":") + QString(5000, QLatin1Char('['))
        + QString(5000, QLatin1Char(']')) + QStringLiteral("}}");
    EXPECT_FALSE(QuorlDecode::result<QList<QuorlTab>>("tabs", nested).has_value());
}

TEST(QuorlSessionListReading, readsTheBareListStrictly)
{
    auto ok = QuorlDecode::decodeSessions(R"({"sessions":[{"name":"default","default":true},{"name":"work"}]})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->size(), 2);
    EXPECT_TRUE(ok->at(0).isDefault.value_or(false));
    EXPECT_FALSE(QuorlDecode::decodeSessions(R"({"sessions":[{"name":"a"},{"name":1}]})").has_value());
    EXPECT_FALSE(QuorlDecode::decodeSessions(R"({"result":{"sessions":[]}})").has_value());
    EXPECT_EQ(QuorlDecode::decodeSessions("nothing").error().kind, Kind::notJSON);
}

TEST(QuorlSessionChoice, offersNamedSessionsDefaultFirst)
{
    auto named = [](const char *n) { return QuorlSessionInfo{QString::fromUtf8(n), {}, {}, {}, {}}; };
    EXPECT_FALSE(QuorlSessionInfo::choosableSessions(QList{named("default")}).has_value());
    EXPECT_FALSE(QuorlSessionInfo::choosableSessions(std::nullopt).has_value());
    auto chosen = QuorlSessionInfo::choosableSessions(QList{named("beta"), named("default"), named("Alpha")});
    ASSERT_TRUE(chosen.has_value());
    QStringList names;
    for (const auto &s : *chosen)
        names << s.name;
    EXPECT_EQ(names, (QStringList{"default", "Alpha", "beta"}));
}

} // namespace
