#include "files/MarkdownRender.h"

#include <QFile>
#include <mutex>

extern "C" {
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
}

namespace kestrow::files {

namespace {

const QString &styleSheet(bool dark)
{
    static const QString light = [] {
        QFile f(QStringLiteral(":/fileviewer/markdown/github-markdown-light.css"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }();
    static const QString darkCss = [] {
        QFile f(QStringLiteral(":/fileviewer/markdown/github-markdown-dark.css"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }();
    return dark ? darkCss : light;
}

} // namespace

QString markdownToHtml(const QByteArray &utf8)
{
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    const int options = CMARK_OPT_DEFAULT;
    cmark_parser *parser = cmark_parser_new(options);
    for (const char *name : {"autolink", "strikethrough", "tagfilter", "tasklist", "table"}) {
        if (cmark_syntax_extension *ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser, ext);
    }
    cmark_parser_feed(parser, utf8.constData(), size_t(utf8.size()));
    cmark_node *doc = cmark_parser_finish(parser);
    char *html = cmark_render_html(doc, options, cmark_parser_get_syntax_extensions(parser));
    const QString out = QString::fromUtf8(html);
    cmark_get_default_mem_allocator()->free(html);
    cmark_node_free(doc);
    cmark_parser_free(parser);
    return out;
}

QString markdownPage(const QString &bodyHtml, bool dark, const QString &backgroundCss)
{
    QString page;
    page.reserve(bodyHtml.size() + 40000);
    page += QStringLiteral(
        "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src kestrow-file: data:; "
        "style-src 'unsafe-inline'; media-src kestrow-file:\">\n"
        "<meta name=\"color-scheme\" content=\"");
    page += dark ? QStringLiteral("dark") : QStringLiteral("light");
    page += QStringLiteral("\">\n<style>\n");
    page += styleSheet(dark);
    page += QStringLiteral("\nhtml, body { margin: 0; background: ");
    page += backgroundCss;
    page += QStringLiteral("; }\n.markdown-body { box-sizing: border-box; padding: 16px; font-size: 16px; background: ");
    page += backgroundCss;
    page += QStringLiteral("; }\n.markdown-body code { font-size: 0.85em; }\n</style></head>\n"
                           "<body><article class=\"markdown-body\">\n");
    page += bodyHtml;
    page += QStringLiteral("</article></body></html>\n");
    return page;
}

} // namespace kestrow::files
