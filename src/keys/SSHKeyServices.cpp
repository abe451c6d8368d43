#include "keys/SSHKeyServices.h"

#include "connections/ConnectionBlock.h"
#include "connections/KeyDirectories.h"
#include "keys/SSHKeyManager.h"

namespace kestrow {

namespace {

class ManagerDirectory : public SSHKeyDirectory {
public:
    explicit ManagerDirectory(SSHKeyManager &manager) : m_manager(manager) {}
    std::optional<SSHKeyRef> sshKey(const QUuid &id) const override
    {
        auto key = m_manager.key(id);
        if (!key)
            return std::nullopt;
        return SSHKeyRef{key->id, key->name};
    }

private:
    SSHKeyManager &m_manager;
};

} // namespace

void installSSHKeyServices(SSHKeyManager &manager)
{
    setSSHKeyDirectory(std::make_shared<ManagerDirectory>(manager));
    setDefaultSSHKeyCheck([](const QString &privateKey, const std::optional<QString> &passphrase) -> Result<> {
        auto checked = SSHKey::authenticationMethod(QStringLiteral("validate"), privateKey, passphrase);
        if (!checked)
            return std::unexpected(checked.error());
        return {};
    });
}

} // namespace kestrow
