#pragma once

#include <QKeyCombination>
#include <QList>
#include <QString>

namespace kestrow::ComposerKeyGuide {

// The kind of keyboard the composer is used with; this application's composer
// is made with Mac (a desktop keyboard). The shown keys are the Linux names.
enum class Environment { Mac, IOSHardwareKeyboard, IOSTouch };

struct Row {
    QString keys;
    QString action;
    bool operator==(const Row &) const = default;
};

// The placeholder of the composer field.
QString placeholder(Environment environment);
// The rows of the key guide, in order.
QList<Row> rows(Environment environment);
// The shortcut of the composer's send button: Ctrl+Return.
QKeyCombination sendShortcut();

} // namespace kestrow::ComposerKeyGuide
