// Session records: their stored form, the lenient reading, the store's two
// keys and the restore plan.
#include "platform/UserDefaults.h"
#include "quorl/session/SessionRecordStore.h"
#include "quorl/session/SessionRestorePlan.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

const QUuid kId1 = QUuid::fromString(QStringLiteral("6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f"));
const QUuid kId2 = QUuid::fromString(QStringLiteral("11111111-2222-4333-8444-555555555555"));
const QUuid kSaved = QUuid::fromString(QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"));

SessionRecord record(const QUuid &id, SessionRecord::Mode mode, std::optional<QuorlSnapshot> snapshot = std::nullopt)
{
    return SessionRecord{id, kSaved, "host one", QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC), mode,
                         snapshot};
}

QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

QJsonObject validElement()
{
    return record(kId1, SessionRecord::Mode::plainTerminal()).toJson();
}

TEST(SessionRecordTest, writesTheStoredForm)
{
    QuorlSnapshot snap;
    snap.workspaceId = "w1";
    snap.inputMode = TerminalInputMode::prompt;
    snap.zoomed = true;
    snap.webPreviews.insert("w1", WebPreviewMemory{3000, {{"3000", "/docs"}}});
    const QJsonObject o = record(kId1, SessionRecord::Mode::quorl("work"), snap).toJson();
    EXPECT_EQ(o.value("id").toString(), "6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
    EXPECT_EQ(o.value("createdAt").toString(), "2026-03-04T05:06:07Z");
    EXPECT_EQ(o.value("mode").toObject(), parse(R"({"quorl": {"session": "work"}})"));
    EXPECT_EQ(o.value("quorl").toObject(),
              parse(R"({"workspaceId": "w1", "inputMode": "prompt", "zoomed": true,
                        "webPreviews": {"w1": {"selectedPort": 3000, "paths": {"3000": "/docs"}}}})"));

    const QJsonObject bare = record(kId1, SessionRecord::Mode::quorl()).toJson();
    EXPECT_FALSE(bare.contains("quorl"));
    EXPECT_EQ(bare.value("mode").toObject(), parse(R"({"quorl": {}})"));
    EXPECT_EQ(record(kId1, SessionRecord::Mode::quorl(), QuorlSnapshot{}).toJson().value("quorl").toObject(),
              parse(R"({"inputMode": "keyboard", "zoomed": false, "webPreviews": {}})"));
}

TEST(SessionRecordTest, roundTripsEveryMode)
{
    QuorlSnapshot snap;
    snap.workspaceId = "w1";
    snap.tabId = "t'1";
    snap.paneId = "p1";
    snap.webPreviews.insert("w2", WebPreviewMemory{std::nullopt, {}});
    for (const SessionRecord &r :
         {record(kId1, SessionRecord::Mode::undecided()), record(kId2, SessionRecord::Mode::plainTerminal()),
          record(kId1, SessionRecord::Mode::quorl("s")), record(kId2, SessionRecord::Mode::quorl(), snap)}) {
        auto back = SessionRecord::fromJson(r.toJson());
        ASSERT_TRUE(back) << back.error().message.toStdString();
        EXPECT_EQ(*back, r);
    }
}

// Each row changes one member of a valid record and says whether it still reads.
TEST(SessionRecordTest, readsLenientlyWhereTheFormAllowsIt)
{
    struct Row {
        const char *what;
        std::function<void(QJsonObject &)> change;
        bool reads;
        std::function<void(const SessionRecord &)> check = [](const SessionRecord &) {};
    } rows[] = {
        {"an empty mode", [](QJsonObject &o) { o["mode"] = QJsonObject(); }, false},
        {"two modes", [](QJsonObject &o) { o["mode"] = parse(R"({"undecided": {}, "plainTerminal": {}})"); }, false},
        {"a mode with an unrelated member",
         [](QJsonObject &o) { o["mode"] = parse(R"({"undecided": {}, "other": 1})"); }, true,
         [](const SessionRecord &r) { EXPECT_EQ(r.mode, SessionRecord::Mode::undecided()); }},
        {"a quorl mode with a null session", [](QJsonObject &o) { o["mode"] = parse(R"({"quorl": {"session": null}})"); },
         true, [](const SessionRecord &r) { EXPECT_EQ(r.mode, SessionRecord::Mode::quorl()); }},
        {"a quorl mode with a numeric session",
         [](QJsonObject &o) { o["mode"] = parse(R"({"quorl": {"session": 3}})"); }, false},
        {"a mode case that is no object", [](QJsonObject &o) { o["mode"] = parse(R"({"undecided": true})"); }, false},
        {"an unknown input mode",
         [](QJsonObject &o) { o["quorl"] = parse(R"({"inputMode": "voice", "zoomed": true})"); }, true,
         [](const SessionRecord &r) {
             ASSERT_TRUE(r.quorl);
             EXPECT_EQ(r.quorl->inputMode, TerminalInputMode::keyboard);
             EXPECT_TRUE(r.quorl->zoomed);
         }},
        {"a zoom that is text", [](QJsonObject &o) { o["quorl"] = parse(R"({"zoomed": "yes"})"); }, false},
        {"no zoom", [](QJsonObject &o) { o["quorl"] = parse(R"({"paneId": "p1"})"); }, true,
         [](const SessionRecord &r) { EXPECT_FALSE(r.quorl->zoomed); }},
        {"web previews that are an array", [](QJsonObject &o) { o["quorl"] = parse(R"({"webPreviews": []})"); }, true,
         [](const SessionRecord &r) { EXPECT_TRUE(r.quorl->webPreviews.isEmpty()); }},
        {"one web preview that is no object",
         [](QJsonObject &o) { o["quorl"] = parse(R"({"webPreviews": {"w1": {"paths": {}}, "w2": 4}})"); }, true,
         [](const SessionRecord &r) { EXPECT_TRUE(r.quorl->webPreviews.isEmpty()); }},
        {"a web preview with a fractional port and a bad path map",
         [](QJsonObject &o) {
             o["quorl"] = parse(R"({"webPreviews": {"w1": {"selectedPort": 80.5, "paths": {"80": 1}}}})");
         },
         true,
         [](const SessionRecord &r) {
             EXPECT_EQ(r.quorl->webPreviews.value("w1"), (WebPreviewMemory{std::nullopt, {}}));
         }},
        {"a pane id that is a number", [](QJsonObject &o) { o["quorl"] = parse(R"({"paneId": 7})"); }, false},
        {"a null snapshot", [](QJsonObject &o) { o["quorl"] = QJsonValue(QJsonValue::Null); }, true,
         [](const SessionRecord &r) { EXPECT_FALSE(r.quorl); }},
        {"a snapshot that is no object", [](QJsonObject &o) { o["quorl"] = 1; }, false},
        {"a numeric date", [](QJsonObject &o) { o["createdAt"] = 1700000000; }, false},
        {"a date text that is no date", [](QJsonObject &o) { o["createdAt"] = "yesterday"; }, false},
        {"a date with fractions", [](QJsonObject &o) { o["createdAt"] = "2026-03-04T05:06:07.250Z"; }, true},
        {"an id that is no UUID", [](QJsonObject &o) { o["id"] = "tab-1"; }, false},
        {"a lower-case id", [](QJsonObject &o) { o["id"] = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f"; }, true,
         [](const SessionRecord &r) { EXPECT_EQ(r.id, kId1); }},
        {"no title", [](QJsonObject &o) { o.remove("title"); }, false},
        {"a null saved connection", [](QJsonObject &o) { o["savedConnectionId"] = QJsonValue(QJsonValue::Null); },
         false},
        {"an unknown member", [](QJsonObject &o) { o["extra"] = "x"; }, true},
    };
    for (const Row &row : rows) {
        QJsonObject o = validElement();
        row.change(o);
        auto read = SessionRecord::fromJson(o);
        EXPECT_EQ(read.has_value(), row.reads) << row.what;
        if (read)
            row.check(*read);
    }
}

TEST(SessionRecordStoreTest, dropsUnreadableElementsAndKeepsTheOrder)
{
    auto defaults = UserDefaults::inMemory();
    SessionRecordStore store(defaults);
    EXPECT_TRUE(store.loadSessionRecords().isEmpty());
    defaults->setValue("sessionRecords", parse(R"({"records": []})"));
    EXPECT_TRUE(store.loadSessionRecords().isEmpty());

    const SessionRecord a = record(kId1, SessionRecord::Mode::plainTerminal());
    const SessionRecord b = record(kId2, SessionRecord::Mode::quorl("s"), QuorlSnapshot{});
    defaults->setValue("sessionRecords", QJsonArray{a.toJson(), 42, b.toJson()});
    EXPECT_EQ(store.loadSessionRecords(), (QList<SessionRecord>{a, b}));
    // Reading never rewrites what is stored.
    EXPECT_EQ(defaults->value("sessionRecords").toArray().size(), 3);

    store.saveSessionRecords({b, a});
    EXPECT_EQ(store.loadSessionRecords(), (QList<SessionRecord>{b, a}));
    store.saveSessionRecords({});
    EXPECT_EQ(defaults->value("sessionRecords"), QJsonValue(QJsonArray()));
    EXPECT_TRUE(store.loadSessionRecords().isEmpty());
}

TEST(SessionRecordStoreTest, keepsTheLastActiveIdInUpperCaseAndReadsAnyCase)
{
    auto defaults = UserDefaults::inMemory();
    SessionRecordStore store(defaults);
    store.saveLastActiveSessionId(kId1);
    EXPECT_EQ(defaults->value("lastActiveSessionId").toString(), "6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
    EXPECT_EQ(store.loadLastActiveSessionId(), kId1);
    defaults->setValue("lastActiveSessionId", "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f");
    EXPECT_EQ(store.loadLastActiveSessionId(), kId1);
    defaults->setValue("lastActiveSessionId", "not a uuid");
    EXPECT_EQ(store.loadLastActiveSessionId(), std::nullopt);
    defaults->setValue("lastActiveSessionId", 5);
    EXPECT_EQ(store.loadLastActiveSessionId(), std::nullopt);
    store.saveLastActiveSessionId(std::nullopt);
    EXPECT_FALSE(defaults->contains("lastActiveSessionId"));

    store.saveSessionRecords({record(kId1, SessionRecord::Mode::undecided())});
    store.saveLastActiveSessionId(kId1);
    store.clearSessionRecords();
    EXPECT_FALSE(defaults->contains("sessionRecords"));
    EXPECT_FALSE(defaults->contains("lastActiveSessionId"));
}

TEST(SessionRestorePlanTest, everyRecordBecomesAnEntryAndOnlyAListedIdConnects)
{
    const QUuid gone = QUuid::createUuid();
    SessionRecord a = record(kId1, SessionRecord::Mode::plainTerminal());
    SessionRecord b = record(kId2, SessionRecord::Mode::quorl());
    b.savedConnectionId = gone;
    SSHConnectionInfo info;
    info.host = "example.test";
    auto resolve = [&](const QUuid &id) -> std::expected<SSHConnectionInfo, ConnectionResolveError> {
        if (id == kSaved)
            return info;
        return std::unexpected(ConnectionResolveError{ConnectionResolveError::Kind::SavedConnectionMissing, {}});
    };
    const auto plan = SessionRestorePlan::make({a, b}, kId2, resolve);
    ASSERT_EQ(plan.entries.size(), 2);
    EXPECT_EQ(plan.entries.at(0), (SessionRestorePlan::Entry{a, info, std::nullopt}));
    EXPECT_EQ(plan.entries.at(1),
              (SessionRestorePlan::Entry{b, std::nullopt, QString("Its saved connection was deleted.")}));
    EXPECT_EQ(plan.autoConnectId, kId2);
    EXPECT_EQ(SessionRestorePlan::make({a, b}, QUuid::createUuid(), resolve).autoConnectId, std::nullopt);
    EXPECT_EQ(SessionRestorePlan::make({}, kId1, resolve), SessionRestorePlan{});
}

TEST(SessionRestorePlanTest, aLastActiveIdOfADroppedRecordConnectsNothing)
{
    auto defaults = UserDefaults::inMemory();
    SessionRecordStore store(defaults);
    QJsonObject broken = record(kId2, SessionRecord::Mode::undecided()).toJson();
    broken["mode"] = QJsonObject();
    defaults->setValue("sessionRecords", QJsonArray{record(kId1, SessionRecord::Mode::undecided()).toJson(), broken});
    defaults->setValue("lastActiveSessionId", SessionRecord::uuidText(kId2).toLower());
    auto resolve = [](const QUuid &) -> std::expected<SSHConnectionInfo, ConnectionResolveError> {
        return SSHConnectionInfo{};
    };
    const auto plan = SessionRestorePlan::make(store.loadSessionRecords(), store.loadLastActiveSessionId(), resolve);
    EXPECT_EQ(plan.entries.size(), 1);
    EXPECT_EQ(plan.autoConnectId, std::nullopt);
}

} // namespace
