// Fuzzes the strict reading of quorl's command replies.
#include "quorl/QuorlClient.h"
#include "quorl/QuorlDecode.h"
#include "quorl/QuorlProtocolMismatch.h"

#include <cstdint>
#include <cstdlib>

using namespace kestrow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)QuorlDecode::findJSON(text.trimmed());
    (void)QuorlDecode::peekError(text);
    (void)QuorlDecode::decodeSessions(text);
    auto workspaces = QuorlDecode::result<QList<QuorlWorkspace>>(QStringLiteral("workspaces"), text);
    if (workspaces) {
        // What decodes must survive its own encoding unchanged.
        for (const QuorlWorkspace &w : *workspaces) {
            auto again = QuorlJson::decode<QuorlWorkspace>(toJson(w));
            if (!again || !(*again == w))
                abort();
        }
    } else if (workspaces.error().description().isNull()) {
        (void)0;
    }
    (void)QuorlDecode::result<QuorlLayout>(QStringLiteral("layout"), text);
    (void)QuorlDecode::result<QList<QuorlPane>>(QStringLiteral("panes"), text);
    (void)QuorlDecode::result<QList<QuorlAgent>>(QStringLiteral("agents"), text);
    (void)QuorlDecode::result<QuorlWorktreeSource>(QStringLiteral("source"), text);
    (void)QuorlDecode::result<QList<QuorlWorktree>>(QStringLiteral("worktrees"), text);
    (void)QuorlProtocolMismatch::make(text, text, QuorlProtocolMismatch::parseBinaries(text), std::nullopt);
    return 0;
}
