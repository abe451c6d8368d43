// Session tabs against the real test host: the plain shell, reconnecting,
// the shell's end, and the quorl stand-in's workspaces.
#include "SessionOnHostSupport.h"

using namespace kestrow;
using namespace kestrow::test;

TEST_F(SessionOnHost, OpensThePlainShellReconnectsAndReturnsToTheListWhenTheShellEnds)
{
    SessionTab *tab = openSaved();
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Test host"));
    ASSERT_TRUE(waitConnected(tab)) << tab->link().text.value_or(QString()).toStdString();
    // The host has no quorl: its screen offers the plain terminal.
    ASSERT_TRUE(takePlainTerminal(tab, QStringLiteral("kestrow-quorl-missing.png")));
    RendererAwareTerminalView *shell = runningShell(tab);
    // The shell runs in the session's terminal stack, which the session feeds.
    EXPECT_EQ(tab->sshSession()->terminalView(), shell);
    ASSERT_TRUE(waitUntil([&] { return shell->hasFocus(); }));

    QTest::keyClicks(shell, QStringLiteral("echo kestrow-$((40+2))"));
    QTest::keyClick(shell, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return screenShows(shell, QStringLiteral("kestrow-42")); }));
    saveScreenshot(QStringLiteral("kestrow-plain-shell.png"));

    // The connection goes away: the failure card covers the terminal until
    // reconnecting brings a new shell, without asking again.
    (void)tab->sshSession()->disconnect();
    ASSERT_TRUE(waitUntil([&] { return tab->link().kind == SessionLinkState::Kind::Disconnected; }));
    EXPECT_EQ(runningShell(tab), nullptr);
    manager().reconnect(tab->id());
    ASSERT_TRUE(waitConnected(tab));
    ASSERT_TRUE(waitUntil([&] { return runningShell(tab) != nullptr; }));
    shell = runningShell(tab);
    EXPECT_EQ(content(tab)->card(), TerminalSessionContent::Card::none);

    QTest::keyClicks(shell, QStringLiteral("exit"));
    QTest::keyClick(shell, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return manager().sessions().isEmpty(); }));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Kestrow"));
}

TEST_F(SessionOnHost, ARejectedLoginsCardOffersEditWhichOpensTheSavedConnectionInTheSheet)
{
    SavedConnection wrong = saved;
    wrong.id = QUuid::createUuid();
    wrong.name = QStringLiteral("Wrong password");
    saved = runTask(registry->savedConnections().add(wrong, QStringLiteral("not-the-password"))).connection;
    SessionTab *tab = openSaved();
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(waitUntil([&] {
        return content(tab) && content(tab)->card() == TerminalSessionContent::Card::failure &&
               content(tab)->findChild<QPushButton *>(QStringLiteral("session.error.edit"));
    }));
    QTest::mouseClick(content(tab)->findChild<QPushButton *>(QStringLiteral("session.error.edit")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return window->connectionSheet() != nullptr; }));
    ASSERT_TRUE(window->connectionSheet()->model().editing().has_value());
    EXPECT_EQ(window->connectionSheet()->model().editing()->id, saved.id);
    static_cast<QDialog *>(window->connectionSheet())->reject();
    EXPECT_TRUE(waitUntil([&] { return window->connectionSheet() == nullptr; }));
}

TEST_F(SessionOnHost, ThePlainShellHasTheViewsSizeFromItsFirstPrompt)
{
    window->resize(900, 600);
    ASSERT_TRUE(waitUntil([&] { return window->size() == QSize(900, 600); }));
    SessionTab *tab = openSaved();
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(waitConnected(tab)) << tab->link().text.value_or(QString()).toStdString();
    ASSERT_TRUE(takePlainTerminal(tab));
    TerminalView *view = runningShell(tab);
    // The first prompt.
    ASSERT_TRUE(waitUntil([&] {
        for (int row = 0; row < view->rows(); ++row) {
            if (!view->core()->rowText(row).trimmed().isEmpty())
                return true;
        }
        return false;
    }));

    QTest::keyClicks(view, QStringLiteral("stty size"));
    QTest::keyClick(view, Qt::Key_Return);
    // What the host's terminal says is what the view shows.
    const QString size = QStringLiteral("%1 %2").arg(QString::number(view->rows()), QString::number(view->cols()));
    auto reported = [&] {
        for (int row = 0; row < view->rows(); ++row) {
            if (view->core()->rowText(row).trimmed() == size)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(waitUntil(reported)) << "expected " << size.toStdString();
}

TEST_F(SessionOnHost, ThePlainShellsAgentLinesReachTheConnectionLog)
{
    SSHConnectionInfo info = *registry->savedConnections().resolveById(saved.id);
    info.agentForwarding = AgentForwardingConfig{AgentSource::App, false, saved.id};
    GosswayLog::shared().clear();
    SessionTab *tab = manager().open(info, saved);
    ASSERT_TRUE(waitConnected(tab)) << tab->link().text.value_or(QString()).toStdString();
    ASSERT_TRUE(takePlainTerminal(tab));
    auto logged = [] {
        for (const GosswayLog::Entry &entry : GosswayLog::shared().entries()) {
            if (entry.handle == 0 && entry.line == QStringLiteral("agent forwarding requested: accepted"))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(waitUntil(logged));
}

TEST_F(SessionOnHost, ShowsTheWorkspacesOfTheHostsQuorl)
{
    auto installed = QuorlStandIn::installBeside(host->binDir(), host->user());
    ASSERT_TRUE(installed) << installed.error().message.toStdString();
    standIn = std::move(*installed);
    standIn->seedOneWorkspace();

    SessionTab *tab = openSaved();
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(waitConnected(tab)) << tab->link().text.value_or(QString()).toStdString();
    ASSERT_TRUE(waitUntil([&] { return content(tab)->main() == TerminalSessionContent::Main::workspace; }));
    ASSERT_NE(content(tab)->quorlView(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return tab->quorl() && tab->quorl()->workspaces().size() == 1; }));
    EXPECT_EQ(tab->quorl()->workspaces().first().displayName(), QStringLiteral("main"));

    window->findChild<QAction *>(QStringLiteral("session.disconnect"))->trigger();
    EXPECT_TRUE(manager().sessions().isEmpty());
}

TEST_F(SessionOnHost, TheWindowsWorkspaceMenusActOnTheQuorlScreenItShows)
{
    auto installed = QuorlStandIn::installBeside(host->binDir(), host->user());
    ASSERT_TRUE(installed) << installed.error().message.toStdString();
    standIn = std::move(*installed);
    standIn->seedOneWorkspace();

    SessionTab *tab = openSaved();
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(waitConnected(tab)) << tab->link().text.value_or(QString()).toStdString();
    ASSERT_TRUE(waitUntil([&] { return tab->quorl() && tab->quorl()->panes().size() == 1; }, std::chrono::seconds(60)));
    auto item = [&](const char *id) { return window->findChild<QAction *>(QString::fromLatin1(id)); };
    ASSERT_TRUE(waitUntil([&] { return item("menu.go.space.1")->isEnabled(); }));
    EXPECT_EQ(item("menu.go.space.1")->text(), QStringLiteral("main"));
    EXPECT_TRUE(item("menu.view.toggleSidebar")->isEnabled());
    EXPECT_TRUE(item("menu.pane.splitRight")->isEnabled());
    EXPECT_TRUE(item("menu.file.disconnect")->isEnabled());
    // One pane: nothing to close, so Ctrl+Shift+W stays the window's.
    EXPECT_FALSE(item("menu.file.closePane")->isEnabled());
    EXPECT_EQ(item("menu.file.closeWindow")->shortcut(), QKeySequence("Ctrl+Shift+W"));

    item("menu.pane.splitRight")->trigger();
    ASSERT_TRUE(waitUntil([&] { return tab->quorl()->panes().size() == 2; }, std::chrono::seconds(30)));
    ASSERT_TRUE(waitUntil([&] { return item("menu.file.closePane")->isEnabled(); }));
    EXPECT_TRUE(item("menu.file.closeWindow")->shortcut().isEmpty());
    EXPECT_TRUE(item("menu.view.zoom")->isEnabled());
    item("menu.view.zoom")->trigger();
    EXPECT_TRUE(tab->quorl()->zoomed());
    EXPECT_EQ(item("menu.view.zoom")->text(), QStringLiteral("Show All Panes"));
    item("menu.view.zoom")->trigger();
    item("menu.file.closePane")->trigger();
    ASSERT_TRUE(waitUntil([&] { return tab->quorl()->panes().size() == 1; }, std::chrono::seconds(30)));

    // The same through the X server, with the pane's shell focused: the
    // window's keys reach the commands, and the hints show while Alt is held.
    if (!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
        auto xdotool = [](const QStringList &args) { return QProcess::execute(QStringLiteral("xdotool"), args) == 0; };
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window, 60000));
        workspace::QuorlView *screen = content(tab)->quorlView();
        // The pane left after the close, once the screen shows it alone (the
        // closed pane's terminal stays cached, hidden, for a while).
        QWidget *shell = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            const auto &layout = tab->quorl()->layout();
            if (!layout || layout->panes.size() != 1)
                return false;
            QuorlPaneTerminal *left = screen->terminals()->existingTerminal(layout->panes.first().paneId);
            shell = left ? left->view() : nullptr;
            return shell && shell->isVisible();
        }));
        const QPoint at = shell->mapToGlobal(shell->rect().center());
        ASSERT_TRUE(xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())}));
        ASSERT_TRUE(xdotool({"click", "1"}));
        ASSERT_TRUE(waitUntil([&] { return shell->hasFocus(); }, std::chrono::seconds(10)));
        // What the key met, should it not split the pane.
        auto keyPath = [&] {
            QString text;
            QDebug(&text) << "focus:" << QApplication::focusWidget() << "active:" << QApplication::activeWindow()
                          << "popup:" << QApplication::activePopupWidget() << "modal:" << QApplication::activeModalWidget();
            for (const QStringList &argv : standIn->argvLog())
                text += QLatin1Char('\n') + argv.join(u' ');
            return text.toStdString();
        };
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+d"}));
        ASSERT_TRUE(waitUntil([&] { return tab->quorl()->panes().size() == 2; }, std::chrono::seconds(30))) << keyPath();
        ASSERT_TRUE(waitUntil([&] { return item("menu.file.closePane")->isEnabled(); }));
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+w"}));
        ASSERT_TRUE(waitUntil([&] { return tab->quorl()->panes().size() == 1; }, std::chrono::seconds(30)));
        EXPECT_FALSE(window->isClosed());
        // The keys still reach the window with the closed pane gone, with no
        // click in between: focus went to the pane left.
        ASSERT_TRUE(waitUntil([&] { return tab->quorl()->layout() && tab->quorl()->layout()->panes.size() == 1; }));
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+d"}));
        ASSERT_TRUE(waitUntil([&] { return tab->quorl()->panes().size() == 2; }, std::chrono::seconds(30))) << keyPath();
        ASSERT_TRUE(waitUntil([&] { return item("menu.file.closePane")->isEnabled(); }));
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+w"}));
        ASSERT_TRUE(waitUntil([&] { return tab->quorl()->panes().size() == 1; }, std::chrono::seconds(30)));
        auto *hints = screen->findChild<CommandHintMonitor *>();
        ASSERT_NE(hints, nullptr);
        ASSERT_TRUE(xdotool({"keydown", "alt"}));
        EXPECT_TRUE(waitUntil([&] { return hints->visible(); }, std::chrono::seconds(10)));
        saveScreenshot(QStringLiteral("kestrow-shortcut-hints.png"));
        ASSERT_TRUE(xdotool({"keyup", "alt"}));
        EXPECT_TRUE(waitUntil([&] { return !hints->visible(); }, std::chrono::seconds(10)));
    }

    item("menu.file.disconnect")->trigger();
    EXPECT_TRUE(manager().sessions().isEmpty());
    // Nothing is shown any more: the workspace items are off.
    EXPECT_TRUE(waitUntil([&] { return !item("menu.go.space.1")->isEnabled(); }));
    EXPECT_EQ(item("menu.go.space.1")->text(), QStringLiteral("Space 1"));
}

TEST_F(SessionOnHost, TheWorkspacesFileViewerListsTheFilesOfItsPanesFolder)
{
    auto installed = QuorlStandIn::installBeside(host->binDir(), host->user());
    ASSERT_TRUE(installed) << installed.error().message.toStdString();
    standIn = std::move(*installed);
    // The workspace's pane works in a folder the host's user can read, which holds one file.
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString folder = QDir(work.path()).canonicalPath();
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                      | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                      | QFileDevice::ExeOther);
    QFile note(folder + QStringLiteral("/notes.txt"));
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    note.write("kestrow\n");
    note.close();
    note.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    standIn->seedOneWorkspace(folder);

    // The session is made as the application makes it.
    window->sessionManager()->makeSSHSession = [this] { return new SSHSession(manager().sessionServices); };
    SessionTab *tab = openSaved();
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(waitConnected(tab)) << tab->link().text.value_or(QString()).toStdString();
    ASSERT_TRUE(waitUntil([&] { return tab->quorl() && !tab->quorl()->panes().isEmpty(); }, std::chrono::seconds(60)));

    auto *viewer = dynamic_cast<files::SessionFileViewer *>(tab->quorl()->fileViewerModel(QStringLiteral("w1")).get());
    ASSERT_NE(viewer, nullptr) << "the workspace's file viewer is a stand-in";
    ASSERT_NE(viewer->model(), nullptr) << "the file viewer has no file service over the host link";
    files::FileViewerModel &model = *viewer->model();
    model.reload();
    ASSERT_TRUE(waitUntil([&] { return !model.isLoading() && (model.mode() || model.error()); }, std::chrono::seconds(60)));
    ASSERT_FALSE(model.error()) << model.error()->toStdString();
    const bool listed = std::ranges::any_of(model.entries(), [](const files::RemoteEntry &entry) {
        return !entry.isDirectory && entry.path.endsWith(QStringLiteral("notes.txt"));
    });
    EXPECT_TRUE(listed);
}

TEST_F(SessionOnHost, ProbesEveryConnectedTabWhenTheWindowBecomesActive)
{
    SessionTab *first = openSaved();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(waitConnected(first)) << first->link().text.value_or(QString()).toStdString();
    manager().open(*registry->savedConnections().resolveById(saved.id), saved);
    ASSERT_EQ(manager().sessions().size(), 2);
    SessionTab *second = manager().sessions().at(1);
    ASSERT_TRUE(waitConnected(second));
    auto *a = static_cast<ProbeCountingSession *>(first->sshSession());
    auto *b = static_cast<ProbeCountingSession *>(second->sshSession());
    ASSERT_EQ(a->probes + b->probes, 0);

    manager().resumeSessions();
    // Both probes answer alive, so both tabs stay connected on their regular heartbeat.
    ASSERT_TRUE(waitUntil([&] { return a->probes == 1 && b->probes == 1; }));
    ASSERT_TRUE(waitUntil([&] { return a->heartbeat().consecutiveFailures == 0 && b->heartbeat().consecutiveFailures == 0; }));
    EXPECT_EQ(first->link(), SessionLinkState::connected());
    EXPECT_EQ(second->link(), SessionLinkState::connected());

    // A disconnected tab gets no probe.
    runTask(b->disconnect());
    ASSERT_TRUE(waitUntil([&] { return second->link().kind == SessionLinkState::Kind::Disconnected; }));
    manager().activate(first->id());
    manager().resumeSessions();
    ASSERT_TRUE(waitUntil([&] { return a->probes == 2; }));
    EXPECT_EQ(b->probes, 1);
}

namespace {

// Asks the tab's coordinator for one signature, as the agent service does.
QCoro::Task<void> askToSign(AgentSignCoordinator *coordinator, AgentSignRequest request, std::optional<bool> &answer)
{
    QCoro::Task<bool> asked = coordinator->request(std::move(request));
    answer = co_await asked;
}

} // namespace

TEST_F(SessionOnHost, AsksBeforeSigningAndAlwaysAllowStopsAskingForTheSavedConnection)
{
    // Forwarding our own keys and asking before each signature (a saved
    // connection forwards only with a key login, which the test host lacks).
    SSHConnectionInfo info = *registry->savedConnections().resolveById(saved.id);
    info.agentForwarding = AgentForwardingConfig{AgentSource::App, true, saved.id};
    SessionTab *tab = manager().open(info, saved);
    ASSERT_TRUE(waitConnected(tab)) << tab->link().text.value_or(QString()).toStdString();
    AgentSignCoordinator *coordinator = tab->sshSession()->agentSigning();
    ASSERT_NE(coordinator, nullptr);
    AgentSignPrompt *prompt = content(tab)->signPrompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_FALSE(prompt->isVisible());

    // Closing the prompt without a button refuses the signature.
    std::optional<bool> first;
    askToSign(coordinator, {QStringLiteral("<i>work</i>"), QStringLiteral("SHA256:abc"), QStringLiteral("git")}, first);
    ASSERT_TRUE(waitUntil([&] { return prompt->isVisible(); }));
    EXPECT_FALSE(prompt->isModal());
    auto *title = prompt->findChild<QLabel *>(QStringLiteral("agent.sign.title"));
    auto *message = prompt->findChild<QLabel *>(QStringLiteral("agent.sign.message"));
    EXPECT_EQ(title->text(), AgentSignPrompt::titleFor(tab->connectionInfo()));
    EXPECT_EQ(message->text(),
              AgentSignPrompt::messageFor({QStringLiteral("<i>work</i>"), QStringLiteral("SHA256:abc"), QStringLiteral("git")}));
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    prompt->close();
    ASSERT_TRUE(waitUntil([&] { return first.has_value(); }));
    EXPECT_FALSE(*first);
    EXPECT_FALSE(tab->sshSession()->agentSignPrompt());

    // Another tab's content hides the prompt without answering it; back on
    // its tab, the request is asked again and Deny refuses it.
    std::optional<bool> waiting;
    askToSign(coordinator, {QStringLiteral("work"), QStringLiteral("SHA256:abc"), std::nullopt}, waiting);
    ASSERT_TRUE(waitUntil([&] { return prompt->isVisible(); }));
    SessionTab *other = manager().open(*registry->savedConnections().resolveById(saved.id), saved);
    EXPECT_FALSE(prompt->isVisible());
    EXPECT_FALSE(waiting.has_value());
    manager().activate(tab->id());
    ASSERT_TRUE(prompt->isVisible());
    prompt->findChild<QPushButton *>(QStringLiteral("agent.sign.deny"))->click();
    ASSERT_TRUE(waitUntil([&] { return waiting.has_value(); }));
    EXPECT_FALSE(*waiting);
    EXPECT_FALSE(prompt->isVisible());
    manager().close(other->id());

    // Always Allow grants it and the saved connection stops asking.
    std::optional<bool> second;
    askToSign(coordinator, {QStringLiteral("work"), QStringLiteral("SHA256:abc"), std::nullopt}, second);
    ASSERT_TRUE(waitUntil([&] { return prompt->isVisible(); }));
    prompt->findChild<QPushButton *>(QStringLiteral("agent.sign.alwaysAllow"))->click();
    ASSERT_TRUE(waitUntil([&] { return second.has_value(); }));
    EXPECT_TRUE(*second);
    EXPECT_FALSE(prompt->isVisible());
    ASSERT_TRUE(waitUntil([&] { return !registry->savedConnections().connection(saved.id)->agentAskBeforeSigning; }));

    // Later signatures of this session go ahead without a prompt.
    std::optional<bool> third;
    askToSign(coordinator, {QStringLiteral("work"), QStringLiteral("SHA256:abc"), std::nullopt}, third);
    ASSERT_TRUE(waitUntil([&] { return third.has_value(); }));
    EXPECT_TRUE(*third);
    EXPECT_FALSE(prompt->isVisible());
}

TEST_F(SessionOnHost, BindsTheToolbarTogglesAndTheirShortcutsToTheSession)
{
    // A connection to one of the user's own computers that shares its screen.
    auto resolved = registry->savedConnections().resolveById(saved.id);
    ASSERT_TRUE(resolved);
    SSHConnectionInfo sharing = *resolved;
    sharing.myMac = MyMacContext{};
    sharing.myMac->name = QStringLiteral("Studio");
    sharing.myMac->username = host->user();
    sharing.myMac->screenSharing = true;
    SessionTab *tab = manager().open(sharing, saved);
    ASSERT_TRUE(waitConnected(tab)) << tab->link().text.value_or(QString()).toStdString();
    ASSERT_TRUE(takePlainTerminal(tab));
    SSHSession *session = tab->sshSession();
    QAction *desktop = window->findChild<QAction *>(QStringLiteral("session.desktop.toggle"));
    QAction *mouse = window->findChild<QAction *>(QStringLiteral("session.mouse.toggle"));
    ASSERT_TRUE(desktop && mouse);
    EXPECT_TRUE(desktop->isVisible());
    EXPECT_TRUE(mouse->isVisible());
    EXPECT_FALSE(desktop->isChecked());
    EXPECT_FALSE(mouse->isChecked());

    // A click sets the session's flag; the session's flag sets the check mark.
    desktop->trigger();
    EXPECT_TRUE(session->showsRemoteDesktop());
    mouse->trigger();
    EXPECT_TRUE(session->mouseReporting());
    session->setShowsRemoteDesktop(false);
    EXPECT_FALSE(desktop->isChecked());

    // The shortcut the tooltip names shows and hides the remote desktop.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 60000));
    QWidget *focus = QApplication::focusWidget() ? QApplication::focusWidget() : window;
    QTest::keyClick(focus, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(session->showsRemoteDesktop());
    EXPECT_TRUE(desktop->isChecked());
    EXPECT_EQ(window->findChild<QAction *>(QStringLiteral("menu.view.remoteDesktop"))->text(),
              QStringLiteral("Hide Remote Desktop"));
    QTest::keyClick(focus, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(session->showsRemoteDesktop());

    // Ctrl+Shift+K disconnects; the next session starts with its own flags.
    QTest::keyClick(focus, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(manager().sessions().isEmpty());
    SessionTab *next = openSaved();
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(waitConnected(next));
    ASSERT_TRUE(takePlainTerminal(next));
    EXPECT_FALSE(next->sshSession()->mouseReporting());
    EXPECT_TRUE(mouse->isVisible());
    EXPECT_FALSE(mouse->isChecked());
    EXPECT_FALSE(desktop->isVisible()) << "this connection shares no screen";
    EXPECT_FALSE(window->findChild<QAction *>(QStringLiteral("menu.view.remoteDesktop"))->isEnabled());
}

TEST_F(SessionOnHost, HidesBothTogglesWhileTheHostAsksWhichQuorlSessionToOpen)
{
    auto installed = QuorlStandIn::installBeside(host->binDir(), host->user());
    ASSERT_TRUE(installed) << installed.error().message.toStdString();
    standIn = std::move(*installed);
    // A named session beside the default one: the host asks which to open.
    QJsonObject state = standIn->state();
    state.insert(QStringLiteral("sessions"),
                 QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("default")}, {QStringLiteral("default"), true}},
                            QJsonObject{{QStringLiteral("name"), QStringLiteral("work")}}});
    standIn->setState(state);

    SessionTab *tab = openSaved();
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(waitConnected(tab)) << tab->link().text.value_or(QString()).toStdString();
    ASSERT_TRUE(waitUntil([&] { return tab->sshSession()->quorlEntry().has_value(); }, std::chrono::seconds(60)));
    ASSERT_EQ(tab->sshSession()->quorlEntry()->kind, SSHSession::QuorlEntryState::Kind::choose);
    EXPECT_EQ(tab->quorl(), nullptr);
    ASSERT_EQ(content(tab)->main(), TerminalSessionContent::Main::sessionPicker);
    saveScreenshot(QStringLiteral("kestrow-session-picker.png"));
    EXPECT_FALSE(window->findChild<QAction *>(QStringLiteral("session.mouse.toggle"))->isVisible());
    EXPECT_FALSE(window->findChild<QAction *>(QStringLiteral("session.desktop.toggle"))->isVisible());
    EXPECT_TRUE(window->findChild<QAction *>(QStringLiteral("session.disconnect"))->isVisible());
}

TEST_F(SessionOnHost, AsksOnThisComputerWhichQuorlToRunAndReturnTakesTheInstalledOne)
{
    // The installed quorl is older than the built-in one.
    QuorlStandIn here;
    ASSERT_TRUE(here.isValid());
    here.seedOneWorkspace();
    QJsonObject state = here.state();
    state.insert(QStringLiteral("version"), QStringLiteral("1.3.9"));
    here.setState(state);
    QTemporaryDir builtIn;
    ASSERT_TRUE(QuorlStandIn::installInto(builtIn.path()));
    ASSERT_TRUE(QDir(builtIn.path()).mkpath(QStringLiteral(".quorl-standin")));
    QFile f(builtIn.filePath(QStringLiteral(".quorl-standin/state.json")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(QJsonObject{{QStringLiteral("version"), QStringLiteral("1.4.0")}}).toJson());
    f.close();
    manager().sessionServices.localHost = [&here] { return here.localHost(); };
    manager().sessionServices.defaults = defaults;

    SSHConnectionInfo info;
    info.host = QStringLiteral("This Computer");
    info.transport = SSHConnectionInfo::Transport::local();
    info.quorlPath = builtIn.filePath(QStringLiteral("quorl"));
    SessionTab *tab = manager().open(info, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return content(tab)->main() == TerminalSessionContent::Main::versionChoice; }));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    saveScreenshot(QStringLiteral("kestrow-version-choice.png"));

    QWidget *focus = QApplication::focusWidget() ? QApplication::focusWidget() : content(tab)->mainContent();
    QTest::keyClick(focus, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return content(tab)->main() == TerminalSessionContent::Main::workspace; }));
    ASSERT_TRUE(tab->quorl() && tab->quorl()->detection());
    EXPECT_EQ(tab->quorl()->detection()->version, QStringLiteral("1.3.9"));
    const auto stored = QuorlVersionChoice::Stored::load(*defaults);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pick, QuorlVersionChoice::Pick::installed);
    manager().close(tab->id());
}

TEST_F(SessionOnHost, ShowsAQuorlOfAnotherProtocolInTheWorkspaceScreen)
{
    auto installed = QuorlStandIn::installBeside(host->binDir(), host->user());
    ASSERT_TRUE(installed) << installed.error().message.toStdString();
    standIn = std::move(*installed);
    standIn->seedOneWorkspace();

    SessionTab *tab = openSaved();
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(waitConnected(tab)) << tab->link().text.value_or(QString()).toStdString();
    ASSERT_TRUE(waitUntil([&] { return tab->quorl() && tab->quorl()->phase().kind == QuorlSession::Phase::Kind::ready; }));
    // The running server turns out to speak another protocol on the next connection.
    standIn->setKnob(QStringLiteral("server_protocol"), 2);
    runTask(tab->sshSession()->disconnect());
    ASSERT_TRUE(waitUntil([&] { return tab->link().kind == SessionLinkState::Kind::Disconnected; }));
    manager().reconnect(tab->id());
    ASSERT_TRUE(waitUntil([&] {
        return tab->quorl() && tab->quorl()->phase().kind == QuorlSession::Phase::Kind::protocolMismatch;
    }));
    ASSERT_EQ(content(tab)->main(), TerminalSessionContent::Main::workspace);
    saveScreenshot(QStringLiteral("kestrow-protocol-mismatch.png"));
}
