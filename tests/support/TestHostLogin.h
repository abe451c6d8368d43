#pragma once

#include "connections/SavedConnection.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/SshClient.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"

#include <QString>
#include <QUuid>
#include <memory>

namespace kestrow::test {

// How tests log in to the test host as its user with the password, pinning
// host keys in a file of the test's own.
inline ssh::SshConnectOptions passwordLogin(const TestHost &host, const QString &hostKeysFile)
{
    ssh::SshConnectOptions o;
    o.host = host.host();
    o.port = host.port();
    o.username = host.user();
    o.auth = ssh::PasswordAuth{host.password()};
    o.hostKeys = std::make_shared<ssh::KnownHostKeys>(hostKeysFile);
    return o;
}

// Connects to the test host with passwordLogin's options.
inline ssh::SshResult<std::shared_ptr<ssh::SshClient>> connectByPassword(const TestHost &host,
                                                                         const QString &hostKeysFile)
{
    return runTask(ssh::SshClient::connect(passwordLogin(host, hostKeysFile)));
}

// A new saved connection to the test host as its user, by password, under
// `name`; the caller adds it with the host's password.
inline SavedConnection testHostConnection(const TestHost &host, const QString &name)
{
    SavedConnection c;
    c.id = QUuid::createUuid();
    c.name = name;
    c.host = host.host();
    c.port = host.port();
    c.username = host.user();
    c.authType = SavedConnection::AuthType::Password;
    return c;
}

} // namespace kestrow::test
