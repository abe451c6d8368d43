#pragma once

// A workspace screen over a live session against the quorl stand-in: real
// processes, a real server and real PTYs; the poll runs on a manual clock.
#include "PaneTestSupport.h"

#include "connections/AppSettings.h"
#include "fixtures/quorl/ProcessQuorlLink.h"
#include "platform/UserDefaults.h"
#include "quorl/session/QuorlSessionTestSupport.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "workspace/QuorlPaneContainer.h"
#include "workspace/QuorlPaneView.h"
#include "workspace/QuorlView.h"
#include "workspace/ShortcutBadge.h"

#include <QAbstractButton>
#include <QLabel>
#include <gtest/gtest.h>

namespace kestrow::test {

// A badge nothing cuts or covers: the whole of its text's capsule can be seen.
inline ::testing::AssertionResult wholeInSight(workspace::ShortcutBadge *badge)
{
    if (!badge->isVisible())
        return ::testing::AssertionFailure() << "hidden";
    const QRegion seen = badge->visibleRegion();
    if (seen != QRegion(badge->rect()) || badge->size() != badge->sizeHint())
        return ::testing::AssertionFailure() << "\"" << badge->text().toStdString() << "\" needs "
                                             << badge->sizeHint().width() << "x" << badge->sizeHint().height()
                                             << ", seen " << seen.boundingRect().width() << "x"
                                             << seen.boundingRect().height();
    return ::testing::AssertionSuccess();
}


struct ScreenFixture {
    QuorlStandIn standIn;
    std::shared_ptr<QuorlLink> link;
    std::shared_ptr<ManualSessionClock> clock = std::make_shared<ManualSessionClock>();
    QuorlSession::Timings timings;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    AppSettings settings{UserDefaults::inMemory()};
    std::unique_ptr<QuorlSession> session;
    std::unique_ptr<workspace::QuorlView> view;
    // Changes the session's parts before `make` builds it.
    std::function<void(QuorlSessionServices &)> adjustServices;
    // What the screen hears of the desktop's wish for less motion.
    bool reduceMotion = false;

    ScreenFixture() { link = std::make_shared<ProcessQuorlLink>(standIn.environment(), standIn.home()); }

    workspace::QuorlView::Options options()
    {
        workspace::QuorlView::Options o;
        o.defaults = defaults;
        o.makeTerminal = [this](QuorlPaneStream *stream) {
            return std::make_unique<QuorlPaneTerminal>(stream, settings, std::make_unique<ManualStartTimer>());
        };
        o.reduceMotion = [this] { return reduceMotion; };
        return o;
    }
    // A session (not started) and its screen, shown at 1200 × 700.
    workspace::QuorlView &make(std::optional<QString> sessionName = std::nullopt)
    {
        view.reset();
        QuorlSessionServices services = recordingServices(std::make_shared<PartsLog>());
        if (adjustServices)
            adjustServices(services);
        session = std::make_unique<QuorlSession>(QuorlClient(link, sessionName), QStringLiteral("host"), std::nullopt,
                                                 std::nullopt, std::nullopt, std::move(services), clock, timings);
        view = std::make_unique<workspace::QuorlView>(session.get(), options());
        view->resize(1200, 700);
        view->show();
        return *view;
    }
    bool showsPanes(const QStringList &ids) const
    {
        QuorlPaneContainer *c = view->paneContainer();
        for (const QString &id : ids)
            if (!c->paneView(id) || !c->area()->cell(id))
                return false;
        return true;
    }
    // Starts the stand-in's server and the session, and waits for the screen
    // to show both panes of the first tab.
    bool startReady()
    {
        if (!standIn.startServer())
            return false;
        make();
        session->start();
        return waitUntil([&] { return session->phase().kind != QuorlSession::Phase::Kind::loading; })
               && session->phase().kind == QuorlSession::Phase::Kind::ready
               && waitUntil([&] { return showsPanes({"p1", "p2"}); });
    }
    // Lets abandoned work of the session wind down.
    void windDown()
    {
        view.reset();
        session.reset();
        qsizetype seen = -1;
        for (int i = 0; i < 12 && seen != standIn.argvLog().size(); ++i) {
            seen = standIn.argvLog().size();
            drainFor(std::chrono::milliseconds(400));
        }
    }
    // The texts of the labels a user sees inside `w`.
    static QStringList shownTexts(const QWidget *w)
    {
        QStringList out;
        for (const QLabel *l : w->findChildren<QLabel *>())
            if (l->isVisibleTo(w) && !l->text().isEmpty())
                out << l->text();
        return out;
    }
    template <class T = QWidget>
    T *shown(const QString &objectName) const
    {
        for (T *w : view->findChildren<T *>(objectName))
            if (w->isVisibleTo(view.get()))
                return w;
        return nullptr;
    }
    static QString screenText(const QuorlPaneTerminal &t)
    {
        QString all = QStringLiteral("\n");
        for (int row = 0; row < t.view()->rows(); ++row) {
            QString text = t.view()->core()->rowText(row);
            while (text.endsWith(' '))
                text.chop(1);
            all += text + '\n';
        }
        return all;
    }
};

} // namespace kestrow::test
