#pragma once

#include "keys/AgentMessage.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace kestrow {

// Splits one agent byte stream into frame bodies. Pure data handling: it
// knows no socket and no channel, so it runs anywhere (and under a fuzzer).
class AgentFrameDecoder {
public:
    // Appends the bytes and returns the bodies now complete, in order. A
    // frame length of 0 or above kAgentMaxFrameBody fails with tooLong; the
    // buffer then still starts with the bad length and bodies split off in
    // this call are not returned.
    AgentWireResult<QList<QByteArray>> feed(QByteArrayView bytes);

    // Bytes received and not yet split into frames.
    qsizetype bufferedSize() const { return m_buffer.size(); }

private:
    QByteArray m_buffer;
};

} // namespace kestrow
