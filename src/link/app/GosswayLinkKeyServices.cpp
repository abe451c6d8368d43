#include "link/app/GosswayLinkKeyServices.h"

#include "link/app/GosswayBindings.h"

namespace kestrow {

QString GosswayLinkKeyServices::privateKeyPrefix() const { return QStringLiteral("privkey:"); }

bool GosswayLinkKeyServices::isLinkAddress(const QString &host) const
{
    return gosswayClassifyDestination(host).kind == GosswayDestinationKind::Kind::linkAddress;
}

Result<> GosswayLinkKeyServices::checkKey(const QString &keyText) const
{
    auto pair = gosswayKeyInfo(keyText);
    if (!pair)
        return std::unexpected(pair.error().toError());
    return {};
}

void installGosswayLinkKeyServices() { setLinkKeyServices(std::make_shared<GosswayLinkKeyServices>()); }

} // namespace kestrow
