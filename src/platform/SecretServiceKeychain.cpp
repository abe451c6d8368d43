// Placeholder until the Secret Service backend lands: reports the service as
// unavailable, so nothing is ever kept in the clear.
#include "platform/Keychain.h"

namespace kestrow {

namespace {
class UnavailableKeychain : public KeychainBackend {
    static Error err()
    {
        return Error(QStringLiteral("No secret service is available."), int(KeychainErrorCode::Unavailable));
    }
public:
    Result<std::optional<QString>> read(const QString &) override { return std::unexpected(err()); }
    Result<> write(const QString &, const QString &) override { return std::unexpected(err()); }
    Result<> remove(const QString &) override { return std::unexpected(err()); }
};
} // namespace

std::shared_ptr<KeychainBackend> makeSecretServiceKeychain()
{
    return std::make_shared<UnavailableKeychain>();
}

} // namespace kestrow
