#include "connections/KeyDirectories.h"

namespace kestrow {

namespace {

class EmptySSHKeyDirectory : public SSHKeyDirectory {
public:
    std::optional<SSHKeyRef> sshKey(const QUuid &) const override { return std::nullopt; }
};

class EmptyGosswayKeyDirectory : public GosswayKeyDirectory {
public:
    std::optional<GosswayKeyRef> gosswayKey(const QUuid &) const override { return std::nullopt; }
};

// Main-thread state, like the key stores that install themselves here.
std::shared_ptr<const SSHKeyDirectory> &sshSlot()
{
    static std::shared_ptr<const SSHKeyDirectory> slot = std::make_shared<EmptySSHKeyDirectory>();
    return slot;
}

std::shared_ptr<const GosswayKeyDirectory> &gosswaySlot()
{
    static std::shared_ptr<const GosswayKeyDirectory> slot = std::make_shared<EmptyGosswayKeyDirectory>();
    return slot;
}

} // namespace

const SSHKeyDirectory &sshKeyDirectory()
{
    return *sshSlot();
}

const GosswayKeyDirectory &gosswayKeyDirectory()
{
    return *gosswaySlot();
}

void setSSHKeyDirectory(std::shared_ptr<const SSHKeyDirectory> directory)
{
    sshSlot() = directory ? std::move(directory) : std::make_shared<EmptySSHKeyDirectory>();
}

void setGosswayKeyDirectory(std::shared_ptr<const GosswayKeyDirectory> directory)
{
    gosswaySlot() = directory ? std::move(directory) : std::make_shared<EmptyGosswayKeyDirectory>();
}

} // namespace kestrow
