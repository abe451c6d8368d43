// The web preview model and screen with real web views, over servers the
// test starts on the real test host: detection, forwarding, the tab on
// screen (screenshots go to $KESTROW_SCREENSHOT_DIR), navigation and the
// server details driven with xdotool, a server that stops, one that starts
// later, and a workspace closed while its scan runs.
#include "WebPreviewModelSupport.h"
#include "terminal/TerminalAppearance.h"
#include "webpreview/ServerInfoView.h"
#include "webpreview/WebPreviewModel.h"
#include "webpreview/WebPreviewScreen.h"
#include "webpreview/WebPreviewTab.h"
#include "support/TestOutput.h"

#include <QApplication>
#include <QFileInfo>
#include <QWebEngineProfile>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebEnginePage>
#include <unistd.h>

namespace kestrow::webpreview::test {
namespace {

constexpr auto kLong = std::chrono::seconds(120); // web views start slowly under load

void screenshot(const QString &name)
{
    const QString dir = kestrow::test::testOutputDir();
    QGuiApplication::primaryScreen()->grabWindow(0).save(dir + "/webpreview-" + name + ".png");
}

// A real pointer click where a user would click.
void click(QWidget *w, QPoint at = QPoint(-1, -1))
{
    ASSERT_TRUE(w && w->isVisible());
    const QPoint p = w->mapToGlobal(at.x() < 0 ? w->rect().center() : at);
    QProcess::execute("xdotool", {"mousemove", QString::number(p.x()), QString::number(p.y())});
    waitUntil([] { return false; }, std::chrono::milliseconds(300)); // Qt sees the pointer arrive
    QProcess::execute("xdotool", {"click", "1"});
    waitUntil([] { return false; }, std::chrono::milliseconds(100));
}

// Clicks until the click shows: a busy machine may drop a pointer event on
// a view that is still settling.
bool clickUntil(QWidget *w, const std::function<bool()> &done, QPoint at = QPoint(-1, -1))
{
    return waitUntil(
        [&] {
            if (!done())
                click(w, at);
            return waitUntil(done, std::chrono::seconds(4));
        },
        kLong);
}

void clickPage(QWebEngineView *view, QPoint at)
{
    click(view, at);
}

class WebPreviewDisplay : public PreviewFixture {};

TEST_F(WebPreviewDisplay, ServersAreFoundForwardedShownAndDroppedAsTheyComeAndGo)
{
    const QString app = base + "/app";
    writeOnHost(app + "/index.html",
                "<html><head><title>Index</title></head><body style='background:#fff8e0'>"
                "<h1>Hello from the host</h1>"
                "<a id='next' href='/second.html' style='font-size:64px;display:block'>NEXT PAGE</a>"
                "<a id='out' href='https://example.invalid/' style='font-size:64px;display:block'>OUTSIDE</a>"
                "</body></html>");
    writeOnHost(app + "/second.html", "<html><head><title>Second</title></head><body><h1>Second page</h1></body></html>");
    const StartedServer first = startServer(app, "127.0.0.1");

    QApplication::setPalette(QApplication::style()->standardPalette());
    TerminalAppearance::shared().setColorScheme(TerminalAppearance::ColorScheme::light);
    auto model = makeModel(app);
    QWidget window;
    const QSize screenSize = QGuiApplication::primaryScreen()->size();
    window.resize(std::min(1200, screenSize.width()), std::min(800, screenSize.height()));
    window.move(0, 0);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *screen = new WebPreviewScreen(nullptr, model, {}, &window);
    layout->addWidget(screen);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(screen->title(), "Workspace");
    EXPECT_TRUE(model->isVisible()) << "a screen on show scans";

    ASSERT_TRUE(waitUntil([&] { return model->hasScanned() && !model->tabs().isEmpty(); }, kLong));
    ASSERT_EQ(model->tabs().size(), 1);
    WebPreviewTab *tab = model->tabs()[0];
    EXPECT_EQ(tab->id(), first.port);
    EXPECT_EQ(tab->title(), QStringLiteral("python3 :%1").arg(first.port));
    EXPECT_EQ(model->selectedPort(), first.port);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->selectedPort, first.port);
    auto *forward = dynamic_cast<PortForward *>(tab->forward().get());
    ASSERT_TRUE(forward);
    EXPECT_EQ(forward->targetHost(), "127.0.0.1");
    EXPECT_EQ(screen->contentState(), "tab");

    ASSERT_TRUE(waitUntil([&] { return tab->webView() && tab->webView()->title() == "Index" && !tab->isLoading(); }, kLong));
    QTest::qWait(300); // let the page paint before the picture
    screenshot("tab");

    // A link the user clicks on the same server stays in the view. (The
    // first click on a fresh view may only give it focus.)
    ASSERT_TRUE(waitUntil(
        [&] {
            if (tab->webView()->title() != "Second")
                clickPage(tab->webView(), QPoint(120, 110));
            return waitUntil([&] { return tab->webView()->title() == "Second"; }, std::chrono::seconds(3));
        },
        kLong));
    ASSERT_TRUE(waitUntil([&] { return tab->canGoBack(); }));
    EXPECT_EQ(memory->paths.value(QString::number(first.port)), "/second.html");

    auto *back = screen->findChild<QToolButton *>("quorl.webpreview.back");
    auto *fwd = screen->findChild<QToolButton *>("quorl.webpreview.forward");
    auto *reload = screen->findChild<QToolButton *>("quorl.webpreview.reload");
    ASSERT_TRUE(back && fwd && reload);
    EXPECT_TRUE(back->isEnabled());
    EXPECT_FALSE(fwd->isEnabled());
    int backClicks = 0;
    QObject::connect(back, &QToolButton::clicked, [&] { ++backClicks; });
    ASSERT_TRUE(clickUntil(back, [&] { return tab->webView()->title() == "Index" && tab->canGoForward(); }))
        << "clicks " << backClicks << " title " << tab->webView()->title().toStdString() << " back "
        << tab->canGoBack() << " forward " << tab->canGoForward();
    EXPECT_TRUE(fwd->isEnabled());
    ASSERT_TRUE(clickUntil(fwd, [&] { return tab->webView()->title() == "Second"; }));
    int loads = 0;
    QObject::connect(tab->page(), &QWebEnginePage::loadStarted, [&] { ++loads; });
    ASSERT_TRUE(clickUntil(reload, [&] { return loads > 0; }));
    ASSERT_TRUE(waitUntil([&] { return !tab->isLoading(); }, kLong));
    ASSERT_TRUE(clickUntil(back, [&] { return tab->webView()->title() == "Index" && !tab->isLoading(); }));

    // A link elsewhere goes to the system's browser; the page stays.
    clickPage(tab->webView(), QPoint(120, 190));
    ASSERT_TRUE(waitUntil([&] { return !opened.isEmpty(); }, kLong));
    EXPECT_EQ(opened.first(), QUrl("https://example.invalid/"));
    EXPECT_EQ(tab->webView()->title(), "Index");

    // The server details of the selected chip.
    ServerChip *chip = screen->chips().value(0);
    ASSERT_TRUE(chip);
    EXPECT_EQ(chip->objectName(), QStringLiteral("quorl.webpreview.tab.%1").arg(first.port));
    auto *info = chip->findChild<QToolButton *>("quorl.webpreview.info");
    ASSERT_TRUE(clickUntil(info, [&] { return chip->infoView() && chip->infoView()->isVisible(); }));
    ServerInfoView *details = chip->infoView();
    EXPECT_EQ(details->valueOf("Process"), QStringLiteral("python3 (pid %1)").arg(first.pid));
    EXPECT_EQ(details->valueOf("Working directory"), app);
    EXPECT_EQ(details->valueOf("Remote port"), QStringLiteral("%1 on 127.0.0.1").arg(first.port));
    EXPECT_EQ(details->valueOf("Local address"),
              QStringLiteral("http://127.0.0.1:%1/ (forwarded from remote port %2)").arg(forward->localPort()).arg(first.port));
    ASSERT_TRUE(waitUntil([&] { return details->valueOf("Cache") != QString::fromUtf8("Measuring…"); }, kLong));
    QTest::qWait(200);
    screenshot("info");
    auto *clear = details->findChild<QPushButton *>("quorl.webpreview.info.clearCache");
    click(clear);
    ASSERT_TRUE(waitUntil([&] { return !details->isClearing(); }, kLong));
    QTest::keyClick(details, Qt::Key_Escape);
    if (auto *popover = details->window(); popover != &window)
        popover->close();

    // A second server, on ::1 only, started later: found by a later scan.
    const StartedServer second = startServer(app + "/sub", "::1");
    ASSERT_TRUE(waitUntil([&] { return model->tabs().size() == 2; }, kLong));
    WebPreviewTab *v6 = model->tabs()[second.port < first.port ? 0 : 1];
    EXPECT_EQ(v6->id(), second.port);
    EXPECT_EQ(dynamic_cast<PortForward *>(v6->forward().get())->targetHost(), "::1");
    EXPECT_EQ(model->selectedPort(), first.port) << "the selection stays";

    // The first server stops: its page fails, one scan forgives, the next drops it.
    stopServer(first);
    ASSERT_TRUE(clickUntil(reload, [&] { return tab->loadError().has_value(); }));
    ASSERT_TRUE(waitUntil([&] { return screen->findChild<QWidget *>("quorl.webpreview.failure")->isVisible(); }));
    QTest::qWait(200);
    screenshot("failed");
    ASSERT_TRUE(waitUntil([&] { return model->tabs().size() == 1; }, kLong));
    EXPECT_EQ(model->tabs()[0]->id(), second.port);
    EXPECT_EQ(model->selectedPort(), second.port) << "the selection moves on";
    ASSERT_TRUE(waitUntil([&] { return model->tabs()[0]->webView()->title().isEmpty() == false && !model->tabs()[0]->isLoading(); }, kLong));

    stopServer(second);
    ASSERT_TRUE(waitUntil([&] { return model->tabs().isEmpty(); }, kLong));
    ASSERT_TRUE(waitUntil([&] { return screen->contentState() == "empty"; }));
    auto *detail = screen->findChild<QLabel *>("quorl.webpreview.empty.detail");
    ASSERT_TRUE(detail);
    EXPECT_TRUE(detail->text().startsWith(app + "\nLast scan ")) << detail->text().toStdString();
    QTest::qWait(200);
    screenshot("empty");
    EXPECT_EQ(WebPreviewCacheRegistry::shared().openStores(), 0) << "every store was handed back";
}

// Tabs of the same host, folder and port share one store; its profile lives
// while a tab holds it, and clearing everything keeps an open store (its
// caches go) while closed stores leave the disk.
TEST(WebPreviewStores, AStoreIsSharedCountedAndClearedWithoutTouchingOpenOnes)
{
    auto &registry = WebPreviewCacheRegistry::shared();
    const WebPreviewCacheKey key{"H", "/srv/app", 3000};
    const WebPreviewCacheKey other{"H", "/srv/app", 3001};
    QWebEngineProfile *a = registry.acquire(key);
    QWebEngineProfile *b = registry.acquire(key);
    EXPECT_EQ(a, b);
    EXPECT_EQ(registry.users(key), 2);
    EXPECT_FALSE(a->isOffTheRecord());
    EXPECT_EQ(a->storageName(), key.storeIdentifier().toString(QUuid::WithoutBraces));
    registry.release(key);
    EXPECT_EQ(registry.users(key), 1);

    // A closed store with a cache on disk, and the open one's cache.
    const QString closedCache =
        WebPreviewCacheRegistry::cacheRoot() + "/" + other.storeIdentifier().toString(QUuid::WithoutBraces);
    QDir().mkpath(closedCache);
    QFile f(closedCache + "/blob");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'c'));
    f.close();
    EXPECT_EQ(WebPreviewCacheRegistry::storeSize(other.storeIdentifier()), 4096);
    EXPECT_GE(runTask(registry.totalBytes()), 4096);

    const qint64 before = runTask(registry.clearAll());
    EXPECT_GE(before, 4096);
    EXPECT_FALSE(QFileInfo::exists(closedCache)) << "a store no tab holds is removed";
    EXPECT_TRUE(QFileInfo::exists(WebPreviewCacheRegistry::dataRoot() + "/"
                                  + key.storeIdentifier().toString(QUuid::WithoutBraces)))
        << "an open store keeps its folders";
    registry.release(key);
    registry.release(key); // unknown by now: nothing happens
    EXPECT_EQ(registry.openStores(), 0);
}

// A server on this computer that answers every request with one small page.
class OnePageServer {
public:
    OnePageServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                auto request = std::make_shared<QByteArray>();
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                QObject::connect(s, &QTcpSocket::readyRead, s, [s, request] {
                    *request += s->readAll();
                    if (!request->contains("\r\n\r\n"))
                        return;
                    const QByteArray body = "<!doctype html><html><body>page</body></html>";
                    s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\nContent-Length: "
                             + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    s->disconnectFromHost();
                });
            }
        });
    }
    int port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

QString runScript(WebPreviewTab *tab, const QString &source)
{
    std::optional<QString> result;
    tab->page()->runJavaScript(source, [&](const QVariant &v) { result = v.toString(); });
    EXPECT_TRUE(kestrow::test::waitUntil([&] { return result.has_value(); }, kLong));
    return result.value_or(QStringLiteral("<no answer>"));
}

// A tab made while another tab of the same server holds the store shares its
// cookies and storage: the open tab stays signed in.
TEST(WebPreviewStores, MakingATabWhileAnotherHoldsTheStoreKeepsItsCookiesAndStorage)
{
    OnePageServer server;
    ASSERT_GT(server.port(), 0);
    DetectedServer detected;
    detected.port = server.port();
    const WebPreviewCacheKey key{"local", "/srv/storage-test", server.port()};
    auto limit = [] { return qint64(200) * 1024 * 1024; };
    auto loaded = [](WebPreviewTab *tab) {
        return kestrow::test::waitUntil([&] { return tab->currentURL().has_value() && !tab->isLoading(); }, kLong);
    };

    auto first = std::make_unique<WebPreviewTab>(detected, DirectEndpoint::create("127.0.0.1", server.port()), key,
                                                 std::nullopt, limit);
    ASSERT_TRUE(loaded(first.get()));
    EXPECT_EQ(runScript(first.get(), "localStorage.setItem('k', 'kept'); sessionStorage.setItem('s', 'kept');"
                                     "document.cookie = 'c=kept; max-age=3600'; localStorage.getItem('k') + '|' + document.cookie"),
              "kept|c=kept");

    auto second = std::make_unique<WebPreviewTab>(detected, DirectEndpoint::create("127.0.0.1", server.port()), key,
                                                  std::nullopt, limit);
    EXPECT_EQ(WebPreviewCacheRegistry::shared().users(key), 2) << "the store is shared";
    ASSERT_TRUE(loaded(second.get()));
    EXPECT_EQ(runScript(second.get(), "String(localStorage.getItem('k')) + '|' + document.cookie"), "kept|c=kept");
    EXPECT_EQ(runScript(first.get(), "String(localStorage.getItem('k')) + '|' + document.cookie"), "kept|c=kept")
        << "the open tab is still signed in";

    // A tab of a store nobody holds any more starts clean.
    first.reset();
    second.reset();
    EXPECT_EQ(WebPreviewCacheRegistry::shared().users(key), 0);
    auto third = std::make_unique<WebPreviewTab>(detected, DirectEndpoint::create("127.0.0.1", server.port()), key,
                                                 std::nullopt, limit);
    ASSERT_TRUE(loaded(third.get()));
    EXPECT_EQ(runScript(third.get(), "String(localStorage.getItem('k')) + '|' + document.cookie"), "null|");
    // Only the first document is cleared: what this page stores now stays.
    runScript(third.get(), "localStorage.setItem('k', 'again')");
    int finished = 0;
    QObject::connect(third->page(), &QWebEnginePage::loadFinished, [&] { ++finished; });
    third->page()->triggerAction(QWebEnginePage::Reload);
    ASSERT_TRUE(kestrow::test::waitUntil([&] { return finished > 0; }, kLong));
    EXPECT_EQ(runScript(third.get(), "String(localStorage.getItem('k'))"), "again");
    third.reset();
    EXPECT_EQ(WebPreviewCacheRegistry::shared().users(key), 0);
}

QStringList ourListeningSockets()
{
    QProcess ss;
    ss.start("ss", {"-ltnpH"});
    ss.waitForFinished(10000);
    QStringList mine;
    const QString tag = QStringLiteral("pid=%1,").arg(::getpid());
    for (const QString &line : QString::fromUtf8(ss.readAllStandardOutput()).split('\n'))
        if (line.contains(tag))
            mine.append(line);
    return mine;
}

TEST_F(WebPreviewDisplay, ClosingTheWorkspaceWhileAScanRunsLeavesNoListeningSocket)
{
    const QString app = base + "/app";
    startServer(app, {}, QStringLiteral("python3 ") + shellQuote(base + "/slow.py") + QStringLiteral(" %1 2"));
    // The fixture's own start-up check counts as one accepted connection.
    QFile::remove(app + "/accepted");
    ASSERT_TRUE(ourListeningSockets().isEmpty()) << ourListeningSockets().join('\n').toStdString();

    auto model = makeModel(app);
    model->rescan();
    // The probe has reached the server: the scan waits for its answer now.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(app + "/accepted"); }, kLong));
    model->close();
    runTask(model->scanFinished());
    EXPECT_TRUE(model->tabs().isEmpty());
    EXPECT_TRUE(ourListeningSockets().isEmpty()) << ourListeningSockets().join('\n').toStdString();

    // The same server is forwarded by a model that stays open.
    auto open = makeModel(app);
    open->rescan();
    runTask(open->scanFinished());
    ASSERT_EQ(open->tabs().size(), 1);
    EXPECT_EQ(ourListeningSockets().size(), 1);
    open->close();
    ASSERT_TRUE(waitUntil([&] { return ourListeningSockets().isEmpty(); }));
}

} // namespace
} // namespace kestrow::webpreview::test
