#pragma once

#include <QByteArray>
#include <chrono>

namespace kestrow {

// One unit of input on its way to a shell or a pane stream.
struct OutboundItem {
    enum class Kind {
        bytes,    // `leading` as it is
        sequence, // `leading`, a wait of `gap`, then `trailing` (a prompt and its Return)
    };
    Kind kind = Kind::bytes;
    QByteArray leading;
    std::chrono::milliseconds gap{0};
    QByteArray trailing;

    static OutboundItem bytes(QByteArray b) { return {Kind::bytes, std::move(b), {}, {}}; }
    static OutboundItem sequence(QByteArray l, std::chrono::milliseconds gap, QByteArray t)
    {
        return {Kind::sequence, std::move(l), gap, std::move(t)};
    }

    bool operator==(const OutboundItem &) const = default;
};

} // namespace kestrow
