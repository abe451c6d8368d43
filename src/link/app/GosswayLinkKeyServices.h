#pragma once

#include "connections/LinkKeyServices.h"

namespace kestrow {

// The connections' view of the link library, answered by the library itself.
class GosswayLinkKeyServices : public LinkKeyServices {
public:
    QString privateKeyPrefix() const override;
    bool isLinkAddress(const QString &host) const override;
    Result<> checkKey(const QString &keyText) const override;
};

// Installs GosswayLinkKeyServices as the process-wide services (app start).
void installGosswayLinkKeyServices();

} // namespace kestrow
