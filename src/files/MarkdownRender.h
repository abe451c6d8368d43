#pragma once

#include <QByteArray>
#include <QString>

// GitHub-flavoured Markdown to HTML for the Markdown view: cmark-gfm with its
// default options and the autolink, strikethrough, tagfilter, tasklist and
// table extensions. Raw HTML is never passed through (cmark-gfm's safe mode
// leaves a comment in its place), nor are javascript: and similar links.
namespace kestrow::files {

QString markdownToHtml(const QByteArray &utf8);

// The whole page around a rendered body: the GitHub style sheet of the
// appearance inlined, the surface colour behind it, and a policy that lets
// the page load images from its own folder and nothing else, and run no script.
QString markdownPage(const QString &bodyHtml, bool dark, const QString &backgroundCss);

} // namespace kestrow::files
