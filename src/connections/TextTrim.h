#pragma once

#include <QByteArrayView>
#include <QString>
#include <optional>

namespace kestrow::text {

// Line breaks: LF, VT, FF, CR, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
bool isLineBreak(QChar c);
// White space that isn't a line break: tab and the space separators.
bool isBlank(QChar c);

// Trims white space only (not line breaks) at both ends.
QString trimBlanks(const QString &s);
// Trims white space and line breaks at both ends.
QString trimBlanksAndLineBreaks(const QString &s);
// Trims only spaces (U+0020) and tabs at both ends; other blanks and line
// breaks stay.
QString trimSpacesAndTabs(const QString &s);
// Removes every white-space and line-break character, wherever it stands.
QString removeBlanksAndLineBreaks(const QString &s);

// A decimal integer with an optional leading sign and nothing else.
std::optional<qint64> decimalInteger(const QString &s);

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF,
// and no sequence cut off at the end.
bool isValidUtf8(QByteArrayView bytes);

} // namespace kestrow::text
