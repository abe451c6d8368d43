#include "terminal/PromptData.h"

#include <QChar>
#include <QList>

namespace kestrow {

namespace {

// C0 controls other than tab, and C1 controls: a terminal reads U+009B as
// CSI just as it reads ESC [, so a pasted C1 could start a sequence.
bool isStrippedControl(char32_t scalar)
{
    if (scalar < 0x20)
        return scalar != 0x09;
    return scalar >= 0x80 && scalar <= 0x9F;
}

bool isBlankScalar(char32_t scalar)
{
    if (scalar == 0x09 || (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85)
        return true;
    switch (QChar::category(scalar)) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString keptScalars(QStringView line)
{
    QString kept;
    kept.reserve(line.size());
    for (char32_t scalar : line.toUcs4()) {
        if (!isStrippedControl(scalar))
            kept.append(QString::fromUcs4(&scalar, 1));
    }
    return kept;
}

} // namespace

const QByteArray &promptTrailer()
{
    static const QByteArray trailer("\r", 1);
    return trailer;
}

QByteArray promptData(const QString &text, bool bracketedPaste)
{
    QString unified = text;
    unified.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));

    QStringList lines;
    for (QStringView line : QStringView(unified).split(QLatin1Char('\n')))
        lines.append(keptScalars(line).normalized(QString::NormalizationForm_C));
    const QString joined = lines.join(QLatin1Char('\r'));

    bool blank = true;
    for (char32_t scalar : joined.toUcs4()) {
        if (!isBlankScalar(scalar)) {
            blank = false;
            break;
        }
    }
    if (blank)
        return {};

    const QByteArray utf8 = joined.toUtf8();
    if (!bracketedPaste)
        return utf8;
    return QByteArray(kPasteStartMarker) + utf8 + QByteArray(kPasteEndMarker);
}

} // namespace kestrow
