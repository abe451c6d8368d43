#pragma once

#include <QString>
#include <QStringList>

namespace kestrow {

// The one way a word reaches a host shell: wrapped in single quotes, each
// single quote inside written as '"'"' so the shell sees the word unchanged,
// whatever it holds ($(…), backticks, ;, newlines, leading dashes).
inline QString shellQuote(const QString &word)
{
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\"'\"'"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Quotes each word and joins them with single blanks.
inline QString shellJoin(const QStringList &words)
{
    QStringList quoted;
    quoted.reserve(words.size());
    for (const QString &w : words)
        quoted.append(shellQuote(w));
    return quoted.join(QLatin1Char(' '));
}

} // namespace kestrow
