// The tab's URL rules, the store identifiers and the server details' texts.
#include "webpreview/ServerInfoView.h"
#include "webpreview/WebPreviewCache.h"
#include "webpreview/WebPreviewModel.h"
#include "webpreview/WebPreviewTab.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>

namespace kestrow::webpreview {
namespace {

TEST(WebPreviewRules, JoiningAPathKeepsQueryAndFragmentAndIgnoresOtherPaths)
{
    const QUrl base("http://127.0.0.1:5173/");
    EXPECT_EQ(WebPreviewTab::joinPath(base, QString("/app?x=1#top")), QUrl("http://127.0.0.1:5173/app?x=1#top"));
    EXPECT_EQ(WebPreviewTab::joinPath(base, QString("app")), base);
    EXPECT_EQ(WebPreviewTab::joinPath(base, std::nullopt), base);
    EXPECT_EQ(WebPreviewTab::joinPath(QUrl("http://[::1]:3000/"), QString("/")), QUrl("http://[::1]:3000/"));
}

TEST(WebPreviewRules, OnlyPagesOfTheEndpointAreRemembered)
{
    const QUrl endpoint("http://127.0.0.1:5173/");
    struct Case {
        const char *page;
        std::optional<QString> path;
    } cases[] = {
        {"http://localhost:5173/a/b?q=1#f", QString("/a/b?q=1#f")},
        {"http://127.0.0.1:5173", QString("/")},
        {"http://127.0.0.1:5174/a", std::nullopt},
        {"https://127.0.0.1:5173/x", QString("/x")},
        {"ftp://127.0.0.1:5173/x", std::nullopt},
        {"http://example.com:5173/x", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WebPreviewTab::pathToRemember(QUrl(c.page), endpoint), c.path) << c.page;
    const QUrl longPage("http://127.0.0.1:5173/" + QString(2000, 'a'));
    EXPECT_EQ(WebPreviewTab::pathToRemember(longPage, endpoint), std::nullopt);
    EXPECT_EQ(WebPreviewTab::pathToRemember(QUrl("http://[::1]:80/x"), QUrl("http://[::1]/")), QString("/x"));
}

TEST(WebPreviewRules, InsideThePreviewIsOnlyItsOwnForwardedPort)
{
    struct Case {
        const char *endpoint;
        const char *url;
        bool inside;
    } cases[] = {
        {"http://127.0.0.1:5173/", "http://127.0.0.1:5173/a", true},
        {"http://127.0.0.1:5173/", "http://localhost:5173/a", true},
        {"http://127.0.0.1:5173/", "http://[::1]:5173/a", true},
        // Another program's port on this computer is not the preview's.
        {"http://127.0.0.1:5173/", "http://127.0.0.1:9999/", false},
        {"http://127.0.0.1:5173/", "http://localhost/", false},
        {"http://127.0.0.1:5173/", "https://[::1]:3000/", false},
        {"http://127.0.0.1:5173/", "http://127.0.0.1/", false},
        {"http://127.0.0.1/", "http://127.0.0.1:80/x", true},
        {"http://10.1.2.3:8080/", "http://10.1.2.3:8080/a", true},
        {"http://10.1.2.3:8080/", "http://10.1.2.3:8081/a", false},
        {"http://10.1.2.3:8080/", "http://127.0.0.1:8080/a", false},
        {"http://127.0.0.1:5173/", "about:blank", true},
        {"http://127.0.0.1:5173/", "data:text/html,hi", true},
        {"http://127.0.0.1:5173/", "blob:http://x/1", true},
        {"http://127.0.0.1:5173/", "javascript:void(0)", true},
        {"http://127.0.0.1:5173/", "https://example.com/", false},
        {"http://127.0.0.1:5173/", "mailto:a@b.c", false},
        {"http://127.0.0.1:5173/", "file:///etc/passwd", false},
        // Before the forward is up there is no port of its own yet.
        {"", "http://127.0.0.1:5173/", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WebPreviewTab::insidePreview(QUrl(c.url), QUrl(c.endpoint)), c.inside)
            << c.endpoint << " " << c.url;
}

TEST(WebPreviewRules, StoreIdentifiersAreStableNameBasedUuids)
{
    const WebPreviewCacheKey key{"K", "/srv/app", 3000};
    const QUuid id = key.storeIdentifier();
    // Worked out from the definition with an outside tool's digest.
    QByteArray d = QCryptographicHash::hash("K\n/srv/app\n3000", QCryptographicHash::Sha256).left(16);
    d[6] = char((quint8(d[6]) & 0x0F) | 0x50);
    d[8] = char((quint8(d[8]) & 0x3F) | 0x80);
    EXPECT_EQ(id.toRfc4122(), d);
    const QString text = id.toString(QUuid::WithoutBraces);
    EXPECT_EQ(text[14], QChar('5'));
    EXPECT_TRUE(QString("89abAB").contains(text[19]));
    EXPECT_NE(id, (WebPreviewCacheKey{"K", "/srv/app/", 3000}.storeIdentifier()));
    EXPECT_EQ(id, (WebPreviewCacheKey{"K", "/srv/app", 3000}.storeIdentifier()));
}

TEST(WebPreviewRules, CacheTextsFollowTheMeasurement)
{
    EXPECT_EQ(ServerInfoView::cacheText(std::nullopt, 200), QString::fromUtf8("Measuring…"));
    EXPECT_EQ(ServerInfoView::cacheText(std::optional<std::optional<qint64>>(std::optional<qint64>()), 200),
              QString::fromUtf8("Unknown (store not found on disk) · limit 200 MB"));
    EXPECT_EQ(ServerInfoView::cacheText(std::optional<qint64>(5000000), 200), "5.0 MB of 200 MB");
}

} // namespace
} // namespace kestrow::webpreview

namespace kestrow::webpreview {
namespace {

// The memory of a model without a host: page paths lose their query (dev
// servers put tokens there), keep their fragment, and stay under 2000
// characters; the selection is written only when it changed.
TEST(WebPreviewMemoryRules, PagePathsAreRememberedWithoutTheirQuery)
{
    std::optional<WebPreviewMemory> memory;
    int writes = 0;
    WebPreviewModel::Parts parts;
    parts.workspaceId = "w";
    parts.readMemory = [&] { return memory; };
    parts.writeMemory = [&](const WebPreviewMemory &m) {
        memory = m;
        ++writes;
    };
    WebPreviewModel model(std::move(parts));
    model.rememberPagePath("/app?token=secret#top", 5173);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->paths.value("5173"), "/app#top");
    EXPECT_FALSE(memory->selectedPort);
    model.rememberPagePath("/app?other=1#top", 5173);
    EXPECT_EQ(writes, 1) << "the same path is not written again";
    model.rememberPagePath("/" + QString(2000, 'x'), 5173);
    EXPECT_EQ(memory->paths.value("5173"), "/app#top");

    model.setSelectedPort(5173);
    model.rememberSelection();
    EXPECT_EQ(memory->selectedPort, 5173);
    EXPECT_EQ(memory->paths.value("5173"), "/app#top");
    const int before = writes;
    model.rememberSelection();
    EXPECT_EQ(writes, before);
}

TEST(WebPreviewMemoryRules, AClosedModelNeitherScansNorShowsAnything)
{
    WebPreviewModel::Parts parts;
    parts.workspaceId = "w";
    WebPreviewModel model(std::move(parts));
    model.close();
    model.setVisible(true);
    model.rescan();
    EXPECT_FALSE(model.isVisible());
    EXPECT_FALSE(model.isScanning());
    EXPECT_TRUE(model.tabs().isEmpty());
    EXPECT_EQ(model.selectedTab(), nullptr);
}

} // namespace
} // namespace kestrow::webpreview
