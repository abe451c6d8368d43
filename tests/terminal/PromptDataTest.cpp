#include "quorl/session/TerminalInputMode.h"
#include "terminal/PromptData.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

QByteArray bytes(std::initializer_list<unsigned char> values)
{
    QByteArray out;
    for (unsigned char v : values)
        out.append(char(v));
    return out;
}

struct PromptCase {
    const char *name;
    QString text;
    bool bracketedPaste;
    QByteArray expected;
};

void PrintTo(const PromptCase &c, std::ostream *os)
{
    *os << c.name;
}

class PromptDataTable : public ::testing::TestWithParam<PromptCase> {};

TEST_P(PromptDataTable, turnsTheTextIntoTheExpectedBytes)
{
    const PromptCase &c = GetParam();
    EXPECT_EQ(promptData(c.text, c.bracketedPaste).toHex(' '), c.expected.toHex(' ')) << c.name;
}

const QByteArray start("\x1b[200~");
const QByteArray end("\x1b[201~");

INSTANTIATE_TEST_SUITE_P(
    PromptBytes, PromptDataTable,
    ::testing::Values(
        PromptCase{"empty text", QString(), false, {}},
        PromptCase{"empty text with bracketed paste", QString(), true, {}},
        PromptCase{"only spaces tabs and line feeds", QStringLiteral("  \t\n \n\t "), true, {}},
        PromptCase{"only separators and a stripped NEL", QString::fromUtf8("\u00a0\u2028\u2029\u3000\u0085"), false, {}},
        PromptCase{"plain command", QStringLiteral("ls -la"), false, QByteArray("ls -la")},
        PromptCase{"CR LF becomes one CR", QStringLiteral("a\r\nb"), false, bytes({'a', 0x0d, 'b'})},
        PromptCase{"LF becomes CR", QStringLiteral("a\nb"), false, bytes({'a', 0x0d, 'b'})},
        PromptCase{"a lone CR is removed", QStringLiteral("a\rb"), false, QByteArray("ab")},
        PromptCase{"CR CR LF keeps only the break", QStringLiteral("a\r\r\nb"), false, bytes({'a', 0x0d, 'b'})},
        PromptCase{"an empty line stays", QStringLiteral("one\n\nthree"), false, QByteArray("one\r\rthree")},
        PromptCase{"inner spaces at the ends stay", QStringLiteral("  hi  "), false, QByteArray("  hi  ")},
        PromptCase{"a trailing line feed gives a trailing CR", QStringLiteral("hi\n"), false, QByteArray("hi\r")},
        PromptCase{"decomposed e acute is composed", QString::fromUtf8("e\u0301"), false, bytes({0xc3, 0xa9})},
        PromptCase{"composition happens per line", QString::fromUtf8("e\n\u0301x"), false,
                   QByteArray("e\r") + QString::fromUtf8("\u0301x").toUtf8()},
        PromptCase{"a tab stays", QStringLiteral("a\tb"), false, bytes({'a', 0x09, 'b'})},
        PromptCase{"NUL BEL ESC and BS are removed", QStringLiteral("a\x00\x07\x1b\x08z"),
                   false, QByteArray("az")},
        PromptCase{"DEL and scalars above it stay", QString::fromUtf8("\x7f\u00e9\U0001F600"), false,
                   QString::fromUtf8("\x7f\u00e9\U0001F600").toUtf8()},
        PromptCase{"C1 controls are removed", QString::fromUtf8("a\u0080\u0085\u009b31m\u009d0;x\u009cb"), false,
                   QByteArray("a31m0;xb")},
        PromptCase{"the first and last C1 are removed but their neighbours stay",
                   QString::fromUtf8("\u007f\u0080\u009f\u00a0z"), false, QString::fromUtf8("\u007f\u00a0z").toUtf8()},
        PromptCase{"bracketed hi", QStringLiteral("hi"), true,
                   bytes({0x1b, 0x5b, 0x32, 0x30, 0x30, 0x7e, 0x68, 0x69, 0x1b, 0x5b, 0x32, 0x30, 0x31, 0x7e})},
        PromptCase{"a forged end marker loses its ESC", QStringLiteral("a\x1b[201~b"), true,
                   start + QByteArray("a[201~b") + end},
        PromptCase{"a forged end marker through CSI loses its CSI", QString::fromUtf8("a\u009b201~b"), true,
                   start + QByteArray("a201~b") + end},
        PromptCase{"bracketed lines are joined with CR", QStringLiteral("a\r\nb\nc"), true,
                   start + bytes({'a', 0x0d, 'b', 0x0d, 'c'}) + end}),
    [](const ::testing::TestParamInfo<PromptCase> &info) {
        std::string name;
        for (const char *p = info.param.name; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(PromptData, aNulInsideTheTextIsRemoved)
{
    const QString text = QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b");
    EXPECT_EQ(promptData(text, false), QByteArray("ab"));
}

TEST(PromptData, withBracketedPasteTheOnlyEscapesAreThoseOfTheMarkers)
{
    const QString forged = QStringLiteral("x\x1b[201~\x1b[200~\x1b\x1b]0;t\x07y") + QString::fromUtf8("\u009b201~\u001b");
    const QByteArray out = promptData(forged, true);
    ASSERT_TRUE(out.startsWith(start));
    ASSERT_TRUE(out.endsWith(end));
    EXPECT_EQ(out.count('\x1b'), 2);
    EXPECT_EQ(out.count(end), 1);
    EXPECT_FALSE(out.contains(QByteArray("\xc2\x9b")));
}

TEST(PromptData, theTrailerIsOneCarriageReturnMadeOnce)
{
    EXPECT_EQ(promptTrailer(), QByteArray("\r"));
    EXPECT_EQ(&promptTrailer(), &promptTrailer());
}

TEST(TerminalInputModeCoding, isTheRawStringAndNothingElseDecodes)
{
    EXPECT_EQ(rawText(TerminalInputMode::keyboard), QStringLiteral("keyboard"));
    EXPECT_EQ(rawText(TerminalInputMode::prompt), QStringLiteral("prompt"));
    for (TerminalInputMode mode : {TerminalInputMode::keyboard, TerminalInputMode::prompt})
        EXPECT_EQ(terminalInputModeFromRaw(rawText(mode)), mode);
    for (const char *other : {"", "Prompt", "KEYBOARD", " keyboard", "prompt\n", "composer"})
        EXPECT_EQ(terminalInputModeFromRaw(QString::fromLatin1(other)), std::nullopt) << other;
}

} // namespace
} // namespace kestrow
