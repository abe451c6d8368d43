#include "connections/ComposerKeyGuide.h"

#include <optional>

namespace kestrow::ComposerKeyGuide {

namespace {
const QString kSendKeys = QStringLiteral("Ctrl+Return");

std::optional<QString> newLineKeys(Environment environment)
{
    switch (environment) {
    case Environment::Mac:
        return QStringLiteral("Shift+Return");
    case Environment::IOSHardwareKeyboard:
        return QStringLiteral("Return");
    case Environment::IOSTouch:
        return std::nullopt;
    }
    return std::nullopt;
}
} // namespace

QString placeholder(Environment environment)
{
    const auto newLine = newLineKeys(environment);
    if (!newLine)
        return QStringLiteral("Prompt…");
    return QStringLiteral("Prompt — %1 to send, %2 for a new line").arg(kSendKeys, *newLine);
}

QList<Row> rows(Environment environment)
{
    const auto newLine = newLineKeys(environment);
    if (!newLine)
        return {};
    return {{kSendKeys, QStringLiteral("Send")}, {*newLine, QStringLiteral("New line")}};
}

QKeyCombination sendShortcut()
{
    static const QKeyCombination shortcut(Qt::ControlModifier, Qt::Key_Return);
    return shortcut;
}

} // namespace kestrow::ComposerKeyGuide
