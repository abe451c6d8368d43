#pragma once

#include "quorl/QuorlLink.h"
#include "ssh/HostLink.h"

namespace kestrow {

// The quorl client's view of a host link: its commands run over the
// session's SSH client or on this computer, whichever the link is.
class HostQuorlLink final : public QuorlLink {
public:
    explicit HostQuorlLink(HostLink link) : m_link(std::move(link)) {}

    Kind kind() const override { return m_link.isLocal() ? Kind::local : Kind::ssh; }
    QCoro::Task<Result<QString>> run(const QString &commandLine) override;
    QCoro::Task<Result<QuorlExecResult>> exec(const QString &commandLine, qint64 maxBytes) override;
    QuorlDuplexRun *duplex(const QString &commandLine) override;

    const HostLink &hostLink() const { return m_link; }

private:
    HostLink m_link;
};

} // namespace kestrow
