#pragma once

#include "connections/KeyDirectories.h"
#include "platform/Keychain.h"

#include <QHash>
#include <gtest/gtest.h>
#include <memory>

namespace kestrow::test {

class FakeSSHKeys : public SSHKeyDirectory {
public:
    QHash<QUuid, SSHKeyRef> keys;
    std::optional<SSHKeyRef> sshKey(const QUuid &id) const override
    {
        auto it = keys.constFind(id);
        return it == keys.constEnd() ? std::nullopt : std::optional<SSHKeyRef>(*it);
    }
};

class FakeGosswayKeys : public GosswayKeyDirectory {
public:
    QHash<QUuid, GosswayKeyRef> keys;
    std::optional<GosswayKeyRef> gosswayKey(const QUuid &id) const override
    {
        auto it = keys.constFind(id);
        return it == keys.constEnd() ? std::nullopt : std::optional<GosswayKeyRef>(*it);
    }
};

// Installs an in-memory keychain and empty key directories for one test.
class KeychainFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        keychain = std::make_shared<InMemoryKeychain>();
        setKeychainBackend(keychain);
        sshKeys = std::make_shared<FakeSSHKeys>();
        gosswayKeys = std::make_shared<FakeGosswayKeys>();
        setSSHKeyDirectory(sshKeys);
        setGosswayKeyDirectory(gosswayKeys);
    }
    void TearDown() override
    {
        setKeychainBackend(nullptr);
        setSSHKeyDirectory(nullptr);
        setGosswayKeyDirectory(nullptr);
    }

    std::shared_ptr<InMemoryKeychain> keychain;
    std::shared_ptr<FakeSSHKeys> sshKeys;
    std::shared_ptr<FakeGosswayKeys> gosswayKeys;
};

} // namespace kestrow::test
