// Feeds arbitrary bytes to the feed decoder; the first line, when there is
// one, doubles as a link checked against a fixed feed folder.
#include "update/UpdateFeed.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    static const QString folder = QStringLiteral("https://updates.example/Kestrow/beta/");
    const auto feed = kestrow::decodeFeed(bytes, folder);
    if (feed) {
        // Whatever was accepted lies inside the folder.
        for (const auto &url : {feed->url, feed->page})
            if (url && !kestrow::isAllowedFeedURL(*url, folder))
                __builtin_trap();
        (void)kestrow::compareBuilds(QStringLiteral("100"), feed->build);
    }
    const QString firstLine = QString::fromUtf8(bytes.left(bytes.indexOf('\n')));
    const QUrl url(firstLine);
    if (kestrow::isAllowedFeedURL(url, folder)) {
        const QString path = url.path(QUrl::FullyDecoded);
        if (path.contains(QStringLiteral("/../")) || path.endsWith(QStringLiteral("/..")))
            __builtin_trap();
    }
    (void)kestrow::parseBuildNumber(firstLine);
    return 0;
}
