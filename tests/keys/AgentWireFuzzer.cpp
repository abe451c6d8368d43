// Feeds arbitrary bytes through the agent frame decoder and both message
// parsers, as a host (or a local agent) could send them.
#include "keys/AgentFrameDecoder.h"
#include "keys/AgentMessage.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses how the stream is cut into reads.
    const size_t step = size_t(data[0] % 17) + 1;
    QByteArrayView rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    kestrow::AgentFrameDecoder decoder;
    for (qsizetype at = 0; at < rest.size(); at += qsizetype(step)) {
        auto bodies = decoder.feed(rest.sliced(at, std::min<qsizetype>(qsizetype(step), rest.size() - at)));
        if (!bodies)
            break;
        for (const QByteArray &body : *bodies) {
            if (body.isEmpty() || quint64(body.size()) > kestrow::kAgentMaxFrameBody)
                std::abort();
            if (auto m = kestrow::AgentMessage::parse(body)) {
                if (m->kind == kestrow::AgentMessage::Kind::Sign) {
                    // A sign request must survive its own encoding.
                    auto again = kestrow::AgentMessage::parse(m->encode());
                    if (!again || *again != *m)
                        std::abort();
                    (void)kestrow::agentSignUsername(m->data);
                }
            }
            if (auto r = kestrow::AgentReply::parse(body)) {
                const QByteArray frame = r->encodeFrame();
                auto again = kestrow::AgentReply::parse(QByteArrayView(frame).sliced(4));
                if (!again || again->kind != r->kind)
                    std::abort();
                if (r->kind == kestrow::AgentReply::Kind::Signature)
                    (void)kestrow::signatureAlgorithmText(r->signature);
            }
        }
    }
    (void)kestrow::agentSignUsername(rest);
    return 0;
}
