// The pure parts of the workspace session: shortcut rules, the topology cache,
// scroll arithmetic, picture frames, the version choice and the mismatch
// guidance.
#include "platform/UserDefaults.h"
#include "quorl/session/QuorlMismatchGuidance.h"
#include "quorl/session/QuorlVersionChoice.h"
#include "quorl/session/ScrollLineAccumulator.h"
#include "quorl/session/ShortcutRules.h"
#include "quorl/session/TopologyCache.h"
#include "quorl/session/WorkspacePicture.h"

#include <QJsonObject>
#include <gtest/gtest.h>

using namespace kestrow;
using Action = ShortcutRules::Action;

namespace {

ShortcutContext ready(WorkspaceScreen screen, int tabs, int panes, bool focused, bool layout, bool prompt = false)
{
    ShortcutContext c;
    c.mode = ShortcutContext::Mode::quorlReady;
    c.screen = screen;
    c.tabCount = tabs;
    c.paneCount = panes;
    c.hasFocusedPane = focused;
    c.hasLayout = layout;
    c.promptOpen = prompt;
    return c;
}

const QSet<Action> kAlways{Action::toggleFiles, Action::toggleWeb, Action::toggleDesktop, Action::toggleSidebar,
                           Action::disconnect};
const QSet<Action> kSelect{Action::selectSpace, Action::selectTab, Action::newTab, Action::newSpace};

TEST(ShortcutRulesTest, enableTheActionsTheScreenAndPanesAllow)
{
    using S = WorkspaceScreen;
    struct Row {
        ShortcutContext context;
        QSet<Action> expected;
    } rows[] = {
        {ShortcutContext{}, {}},
        {ShortcutContext{ShortcutContext::Mode::plainSession}, {Action::disconnect, Action::toggleDesktop}},
        {ready(S::terminal, 3, 4, true, true, true), {}},
        {ready(S::desktop, 3, 4, true, true), kAlways},
        {ready(S::files, 2, 4, true, true), kAlways + kSelect + QSet<Action>{Action::adjacentTab}},
        {ready(S::terminal, 1, 1, true, true), kAlways + kSelect + QSet<Action>{Action::split}},
        {ready(S::terminal, 1, 2, false, true), kAlways + kSelect + QSet<Action>{Action::zoom}},
        {ready(S::terminal, 1, 2, true, false),
         kAlways + kSelect + QSet<Action>{Action::split, Action::closePane, Action::zoom}},
        {ready(S::terminal, 1, 2, true, true),
         kAlways + kSelect + QSet<Action>{Action::split, Action::closePane, Action::movePane, Action::zoom}},
    };
    for (const Row &row : rows)
        EXPECT_EQ(ShortcutRules::allowedActions(row.context), row.expected) << int(row.context.screen);
}

TEST(ShortcutRulesTest, digitsAndAdjacentMovesPickPositions)
{
    EXPECT_EQ(ShortcutRules::index(1, 0), std::nullopt);
    EXPECT_EQ(ShortcutRules::index(3, 2), std::nullopt);
    EXPECT_EQ(ShortcutRules::index(9, 1), 0);
    EXPECT_EQ(ShortcutRules::index(9, 12), 11);
    EXPECT_EQ(ShortcutRules::index(5, 4), std::nullopt);
    EXPECT_EQ(ShortcutRules::index(0, 5), std::nullopt);
    EXPECT_EQ(ShortcutRules::index(10, 20), std::nullopt);
    EXPECT_EQ(ShortcutRules::wrappedIndex(0, 1, true), std::nullopt);
    EXPECT_EQ(ShortcutRules::wrappedIndex(2, 3, true), 0);
    EXPECT_EQ(ShortcutRules::wrappedIndex(0, 3, false), 2);
    EXPECT_EQ(ShortcutRules::wrappedIndex(std::nullopt, 3, true), 0);
    EXPECT_EQ(ShortcutRules::wrappedIndex(std::nullopt, 3, false), 2);
    EXPECT_EQ(ShortcutRules::wrappedIndex(3, 3, true), 0);
}

TEST(TopologyCacheTest, forgettingTheSelectedTabClearsTheSelectionAndKeepsTheOrder)
{
    TopologyCache cache;
    TopologyCache::Workspace ws;
    ws.tabs = {QuorlTab{"t1", {}, {}, {}, {}, {}, {}}, QuorlTab{"t2", {}, {}, {}, {}, {}, {}},
               QuorlTab{"t3", {}, {}, {}, {}, {}, {}}};
    ws.selectedTabId = "t2";
    ws.tabsById.insert("t2", TopologyCache::Tab{{}, std::nullopt, QString("p1")});
    cache.workspaces.insert("w1", ws);
    ASSERT_TRUE(cache.tab("w1", "t2"));
    EXPECT_FALSE(cache.tab("w1", "t1"));
    EXPECT_FALSE(cache.tab("w9", "t2"));

    const TopologyCache before = cache;
    cache.removeTab("w9", "t2");
    cache.removeTab("w1", "t9");
    EXPECT_EQ(cache.workspaces.value("w1").tabs, before.workspaces.value("w1").tabs);

    cache.removeTab("w1", "t2");
    const auto after = cache.workspaces.value("w1");
    ASSERT_EQ(after.tabs.size(), 2);
    EXPECT_EQ(after.tabs.at(0).tabId, "t1");
    EXPECT_EQ(after.tabs.at(1).tabId, "t3");
    EXPECT_EQ(after.selectedTabId, std::nullopt);
    EXPECT_FALSE(cache.tab("w1", "t2"));
}

TEST(ScrollArithmeticTest, distancesBecomeWholeLinesAndNotches)
{
    ScrollLineAccumulator a{16, 37};
    EXPECT_EQ(a.takeLines(), (ScrollLineAccumulator::Lines{true, 2}));
    EXPECT_DOUBLE_EQ(a.carry, 5);
    a.carry = -20;
    EXPECT_EQ(a.takeLines(), (ScrollLineAccumulator::Lines{false, 1}));
    EXPECT_DOUBLE_EQ(a.carry, -4);
    a.carry = 15;
    EXPECT_EQ(a.takeLines(), std::nullopt);
    EXPECT_DOUBLE_EQ(a.carry, 15);
    ScrollLineAccumulator tiny{0.5, 3};
    EXPECT_EQ(tiny.takeLines(), (ScrollLineAccumulator::Lines{true, 3}));

    WheelNotchAccumulator w{3, 0};
    EXPECT_EQ(w.take(2), 0);
    EXPECT_EQ(w.carry, 2);
    EXPECT_EQ(w.take(2), 1);
    EXPECT_EQ(w.carry, 1);
    EXPECT_EQ(w.take(-1), 0);
    EXPECT_EQ(w.carry, -1);
    EXPECT_EQ(w.take(0), 0);
    EXPECT_EQ(w.carry, -1);
}

TEST(ScrollArithmeticTest, aRowChangeKeepsTheReadingPosition)
{
    using A = ScrollTrack::Adjustment;
    EXPECT_EQ(ScrollTrack::resizeAdjustment(30, 30, 7), (A{0, true}));
    EXPECT_EQ(ScrollTrack::resizeAdjustment(30, 20, 0), (A{0, true}));
    EXPECT_EQ(ScrollTrack::resizeAdjustment(30, 20, 10), (A{1, true}));
    EXPECT_EQ(ScrollTrack::resizeAdjustment(30, 20, 15), (A{10, false}));
    EXPECT_EQ(ScrollTrack::resizeAdjustment(1, 5, 3), (A{-4, false}));
}

QuorlLayout twoPanes(bool zoomed, std::optional<QString> focused)
{
    QuorlLayout l;
    l.area = {0, 0, 80, 20};
    l.zoomed = zoomed;
    l.focusedPaneId = focused;
    l.panes = {QuorlLayoutPane{"a", {}, {0, 0, 40, 20}}, QuorlLayoutPane{"b", {}, {40, 0, 40, 20}}};
    return l;
}

TEST(WorkspacePictureTest, panesArePlacedByTheirShareOfTheArea)
{
    const auto frames = WorkspacePicture::paneFrames(twoPanes(false, std::nullopt), QSizeF(160, 40), 1);
    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(frames.at(0).frame, QRectF(1, 1, 78, 38));
    EXPECT_EQ(frames.at(1).frame, QRectF(81, 1, 78, 38));
    const auto zoomed = WorkspacePicture::paneFrames(twoPanes(true, QString("b")), QSizeF(160, 40), 1);
    ASSERT_EQ(zoomed.size(), 1);
    EXPECT_EQ(zoomed.at(0).paneId, "b");
    EXPECT_EQ(zoomed.at(0).frame, QRectF(1, 1, 158, 38));
    EXPECT_EQ(WorkspacePicture::paneFrames(twoPanes(true, QString("gone")), QSizeF(160, 40), 1).size(), 2);
    QuorlLayout empty = twoPanes(false, std::nullopt);
    empty.area.width = 0;
    EXPECT_TRUE(WorkspacePicture::paneFrames(empty, QSizeF(160, 40), 1).isEmpty());
}

TEST(QuorlVersionChoiceTest, readsVersionTexts)
{
    using V = QuorlVersionChoice::Version;
    struct Row {
        std::optional<QString> text;
        std::optional<V> expected;
    } rows[] = {
        {QString("quorl 0.4.2"), V{0, 4, 2}},   {QString("quorl 1.10"), V{1, 10, 0}},
        {QString("quorl 2"), std::nullopt},     {QString("quorl v1.2.3"), std::nullopt},
        {QString("1.2.3-beta"), V{1, 2, 3}},    {QString("1.2beta.5"), V{1, 2, 0}},
        {QString("1..2"), std::nullopt},        {QString("quorl\t0.4.2"), std::nullopt},
        {QString("quorl 0.4.2\n"), V{0, 4, 2}}, {std::nullopt, std::nullopt},
        {QString("quorl 99999999999999999999.1"), std::nullopt},
        {QString::fromUtf8("quorl \u0661.\u0662"), std::nullopt}, // Arabic-Indic digits are numbers, not 0-9
    };
    for (const Row &row : rows)
        EXPECT_EQ(QuorlVersionChoice::parseVersion(row.text), row.expected) << row.text.value_or("none").toStdString();
}

TEST(QuorlVersionChoiceTest, asksOnceForAnOlderInstalledQuorlAndReusesTheStoredPick)
{
    using namespace QuorlVersionChoice;
    auto defaults = UserDefaults::inMemory();
    const QString bundled = "/opt/kestrow/libexec/kestrow/quorl";
    auto decideFor = [&](const QString &version, const QString &bundledVersion) {
        return decide(QString("/usr/local/bin/quorl"), version, bundled, bundledVersion, Stored::load(*defaults));
    };
    EXPECT_EQ(decideFor("0.4.1", "0.4.9"), Decision(Pick::installed));
    EXPECT_EQ(decideFor("1.0", "0.9"), Decision(Pick::installed));
    EXPECT_EQ(decideFor("quorl 2", "0.9.0"), Decision(Pick::installed)); // unreadable: installed, no question
    EXPECT_EQ(decide(bundled, QString("0.1.0"), bundled, QString("0.4.0"), std::nullopt), Decision(UseDetected{}));
    EXPECT_EQ(decide(QString("/usr/bin/quorl"), std::nullopt, bundled, QString("0.4.0"), std::nullopt),
              Decision(UseDetected{}));

    const Decision asked = decideFor("0.3.9", "0.4.0");
    ASSERT_TRUE(std::holds_alternative<Question>(asked));
    const Question question = std::get<Question>(asked);
    EXPECT_EQ(question, (Question{"/usr/local/bin/quorl", "0.3.9", "0.4.0"}));
    Stored::save(*defaults, question, Pick::bundled);
    EXPECT_EQ(defaults->value("thisMacQuorlChoice").toObject(),
              (QJsonObject{{"path", "/usr/local/bin/quorl"}, {"version", "0.3.9"}, {"pick", "bundled"}}));
    EXPECT_EQ(decideFor("0.3.9", "0.4.0"), Decision(Pick::bundled));
    // Another version text of the same program asks again.
    EXPECT_TRUE(std::holds_alternative<Question>(decideFor("0.3.8", "0.4.0")));

    defaults->setValue("thisMacQuorlChoice",
                       QJsonObject{{"path", "/usr/local/bin/quorl"}, {"version", "0.3.9"}, {"pick", "newest"}});
    EXPECT_EQ(Stored::load(*defaults), std::nullopt);
    EXPECT_TRUE(defaults->contains("thisMacQuorlChoice")); // unreadable is left in place
    Stored::forget(*defaults);
    EXPECT_FALSE(defaults->contains("thisMacQuorlChoice"));
}

TEST(QuorlMismatchTest, factsComeFromStatusMessageAndProbe)
{
    const QString newer = "client protocol 3 is newer than server protocol 2";
    auto m = QuorlProtocolMismatch::make("{}", newer, {}, std::nullopt);
    EXPECT_EQ(m.clientProtocol, 3);
    EXPECT_EQ(m.serverProtocol, 2);
    EXPECT_TRUE(m.serverIsOlder);
    m = QuorlProtocolMismatch::make(R"({"client":{"protocol":3},"server":{"protocol":4}})", "refused", {},
                                    std::nullopt);
    EXPECT_FALSE(m.serverIsOlder);
    m = QuorlProtocolMismatch::make(R"({"client":{"protocol":3}})", "refused", {}, std::nullopt);
    EXPECT_TRUE(m.serverIsOlder);
}

TEST(QuorlMismatchGuidanceTest, updateCommandFollowsWhereQuorlIsInstalled)
{
    for (const char *brew : {"/opt/homebrew/bin/quorl", "/home/linuxbrew/.linuxbrew/bin/quorl",
                             "/usr/local/Cellar/quorl/0.4/bin/quorl"})
        EXPECT_EQ(QuorlMismatchGuidance::updateCommand(brew), "brew upgrade quorl") << brew;
    for (const char *other : {"/usr/local/bin/quorl", "/home/me/.local/bin/quorl"})
        EXPECT_EQ(QuorlMismatchGuidance::updateCommand(other), "quorl update") << other;
}

QuorlProtocolMismatch mismatch(bool serverIsOlder, std::optional<QString> clientPath,
                               std::optional<QString> clientVersion, QList<QuorlProtocolMismatch::Binary> binaries,
                               std::optional<QString> bundledDir = std::nullopt)
{
    QuorlProtocolMismatch m;
    m.clientVersion = clientVersion;
    m.clientProtocol = 3;
    m.clientPath = clientPath;
    m.serverVersion = QString("0.3.0");
    m.serverProtocol = serverIsOlder ? 2 : 4;
    m.serverIsOlder = serverIsOlder;
    m.binaries = binaries;
    m.bundledDir = bundledDir;
    m.message = "protocol %1 differs";
    return m;
}

const QString kRestart = "Programs running in its panes will end.";
const QString kBundledDir = "/opt/kestrow/libexec/kestrow";

TEST(QuorlMismatchGuidanceTest, anOlderServerIsRestartedAndAnOlderInstalledQuorlUpdated)
{
    const auto g = QuorlMismatchGuidance::make(
        mismatch(true, kBundledDir + "/quorl", QString("0.4.2"),
                 {{"/home/linuxbrew/.linuxbrew/bin/quorl", QString("0.4.1")}, {kBundledDir + "/quorl", QString("0.4.2")}},
                 kBundledDir));
    EXPECT_EQ(g.title, "The running quorl server is older than the quorl Kestrow uses");
    EXPECT_EQ(g.summary, (QStringList{"Server: quorl 0.3.0 (protocol 2)",
                                      "Kestrow uses: quorl 0.4.2 (protocol 3) at " + kBundledDir + "/quorl"}));
    EXPECT_EQ(g.detail, "quorl says: protocol %1 differs");
    ASSERT_EQ(g.steps.size(), 2);
    EXPECT_EQ(g.steps.at(0),
              (QuorlMismatchGuidance::Step{"Restart the quorl server. In a terminal on this host run the command "
                                           "below, then press Retry. " + kRestart,
                                           QString("quorl server stop")}));
    EXPECT_EQ(g.steps.at(1),
              (QuorlMismatchGuidance::Step{"Or update the installed quorl (/home/linuxbrew/.linuxbrew/bin/quorl, "
                                           "0.4.1) so it matches, then restart the server. " + kRestart,
                                           QString("brew upgrade quorl && quorl server stop")}));

    // The same version, or the installed quorl being the one in use: no update step.
    EXPECT_EQ(QuorlMismatchGuidance::make(mismatch(true, kBundledDir + "/quorl", QString("0.4.2"),
                                                   {{"/usr/bin/quorl", QString("0.4.2")}}, kBundledDir))
                  .steps.size(),
              1);
    EXPECT_EQ(QuorlMismatchGuidance::make(
                  mismatch(true, QString("/usr/bin/quorl"), QString("0.4.2"), {{"/usr/bin/quorl", QString("0.4.1")}}))
                  .steps.size(),
              1);
}

TEST(QuorlMismatchGuidanceTest, aNewerServerAsksForAnUpdateOfWhatKestrowRuns)
{
    // Kestrow runs its built-in quorl, and an installed one exists.
    auto g = QuorlMismatchGuidance::make(mismatch(false, kBundledDir + "/quorl", QString("0.4.2"),
                                                  {{"/usr/bin/quorl", QString("0.5.0")}}, kBundledDir));
    EXPECT_EQ(g.title, "The running quorl server is newer than the quorl Kestrow uses");
    ASSERT_EQ(g.steps.size(), 3);
    EXPECT_EQ(g.steps.at(0).text, "Update Kestrow; its built-in quorl is behind the server.");
    EXPECT_EQ(g.steps.at(0).command, std::nullopt);
    EXPECT_EQ(g.steps.at(1).text, "Or use the installed quorl (/usr/bin/quorl, 0.5.0): on This Computer, choose Forget "
                                  "quorl Choice and connect again.");
    EXPECT_EQ(g.steps.at(2).command, "quorl server stop");

    // An installed quorl in use.
    g = QuorlMismatchGuidance::make(mismatch(false, QString("/opt/homebrew/bin/quorl"), QString("0.4.2"), {}));
    ASSERT_EQ(g.steps.size(), 2);
    EXPECT_EQ(g.steps.at(0), (QuorlMismatchGuidance::Step{"Update the installed quorl (/opt/homebrew/bin/quorl), then "
                                                          "press Retry.",
                                                          QString("brew upgrade quorl")}));
    EXPECT_EQ(g.steps.at(1).text, "If quorl still refuses, restart the server. " + kRestart);

    // Nothing known of the client: the word quorl.
    g = QuorlMismatchGuidance::make(mismatch(false, std::nullopt, std::nullopt, {}));
    EXPECT_EQ(g.steps.at(0), (QuorlMismatchGuidance::Step{"Update the installed quorl (quorl), then press Retry.",
                                                          QString("quorl update")}));
    EXPECT_EQ(g.summary.at(1), "Kestrow uses: quorl ? (protocol 3)");
}

} // namespace
