#pragma once

// A quorl session against the quorl stand-in on a manual clock, with
// per-workspace parts that record what the session does to them.
#include "fixtures/quorl/QuorlStandIn.h"
#include "quorl/session/QuorlSession.h"
#include "support/AsyncTest.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <memory>

namespace kestrow::test {

// What the stand-in parts saw, in order.
struct PartsLog {
    QStringList events;
};

inline QuorlSessionServices recordingServices(std::shared_ptr<PartsLog> log)
{
    struct Files final : HostFileService {
        std::shared_ptr<PartsLog> log;
        QCoro::Task<> close() override
        {
            log->events << QStringLiteral("close files");
            co_return;
        }
    };
    struct Viewer final : WorkspaceFileViewer {
        std::shared_ptr<PartsLog> log;
        QString id;
        void cancelTasks() override { log->events << QStringLiteral("cancel viewer ") + id; }
    };
    struct Preview final : WorkspaceWebPreview {
        std::shared_ptr<PartsLog> log;
        QString id;
        void close() override { log->events << QStringLiteral("close preview ") + id; }
    };
    QuorlSessionServices s = QuorlSessionServices::standard();
    s.makeFileService = [log](const QuorlClient &, const QString &, bool overSsh) {
        log->events << (overSsh ? QStringLiteral("file service with sftp") : QStringLiteral("file service"));
        auto f = std::make_shared<Files>();
        f->log = log;
        return f;
    };
    s.makeFileViewer = [log](const QString &id, std::shared_ptr<HostFileService>, DirectoryProvider) {
        auto v = std::make_shared<Viewer>();
        v->log = log;
        v->id = id;
        return v;
    };
    s.makeWebPreview = [log](const WebPreviewContext &c) {
        auto p = std::make_shared<Preview>();
        p->log = log;
        p->id = c.workspaceId;
        return p;
    };
    s.removeCacheFolder = [log](const QString &id) { log->events << QStringLiteral("remove cache ") + id; };
    return s;
}

// Runs the event loop for a while (lets abandoned work wind down).
inline void drainFor(std::chrono::milliseconds time)
{
    QDeadlineTimer until(time);
    test::EventPump pump;
    while (!until.hasExpired())
        pump.once();
}

// Two workspaces: w1 (focused, active tab t1) with t1 = p1 | p2 side by side
// and t2 = p3; w2 with t3 = p4.
inline void seedTwoWorkspaces(QuorlStandIn &standIn)
{
    QJsonObject s = standIn.state();
    s.insert("workspaces",
             QJsonArray{QJsonObject{{"workspace_id", "w1"}, {"label", "main"}, {"number", 1}, {"active_tab_id", "t1"},
                                    {"focused", true}},
                        QJsonObject{{"workspace_id", "w2"}, {"label", "other"}, {"number", 2}, {"active_tab_id", "t3"},
                                    {"focused", false}}});
    s.insert("tabs", QJsonArray{QJsonObject{{"tab_id", "t1"}, {"workspace_id", "w1"}, {"number", 1}, {"focused", true}},
                                QJsonObject{{"tab_id", "t2"}, {"workspace_id", "w1"}, {"number", 2}, {"focused", false}},
                                QJsonObject{{"tab_id", "t3"}, {"workspace_id", "w2"}, {"number", 1}, {"focused", true}}});
    auto pane = [&](const char *id, const char *tab, const char *ws, bool focused) {
        return QJsonObject{{"pane_id", id}, {"tab_id", tab}, {"workspace_id", ws}, {"focused", focused},
                           {"cwd", standIn.home()}};
    };
    s.insert("panes", QJsonArray{pane("p1", "t1", "w1", true), pane("p2", "t1", "w1", false),
                                 pane("p3", "t2", "w1", true), pane("p4", "t3", "w2", true)});
    s.insert("layouts",
             QJsonObject{{"t1", QJsonObject{{"area", QJsonObject{{"x", 0}, {"y", 0}, {"width", 81}, {"height", 24}}},
                                            {"tree", QJsonObject{{"split", "right"},
                                                                 {"ratio", 0.5},
                                                                 {"id", "s1"},
                                                                 {"a", QJsonObject{{"pane", "p1"}}},
                                                                 {"b", QJsonObject{{"pane", "p2"}}}}}}}});
    standIn.setState(s);
}

} // namespace kestrow::test
