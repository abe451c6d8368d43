#pragma once

// The test host with the quorl stand-in installed for its user and two
// workspaces seeded, reached over our own SSH client: the link that the
// on-screen workspace tests drive.
#include "fixtures/quorl/QuorlStandIn.h"
#include "quorl/session/QuorlSessionTestSupport.h"
#include "ssh/HostQuorlLink.h"
#include "support/TestHostLogin.h"
#include "testhost/TestHost.h"

#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <string>

namespace kestrow::test {

struct LiveQuorlHost {
    std::unique_ptr<TestHost> host;
    std::unique_ptr<QuorlStandIn> remote;
    QTemporaryDir dir;
    std::shared_ptr<QuorlLink> link;

    // None once the link stands; otherwise why it could not.
    std::optional<std::string> start()
    {
        auto started = TestHost::start();
        if (!started)
            return started.error().message.toStdString();
        host = std::move(*started);
        auto installed = QuorlStandIn::installBeside(host->binDir(), host->user());
        if (!installed)
            return installed.error().message.toStdString();
        remote = std::move(*installed);
        seedTwoWorkspaces(*remote);
        auto client = connectByPassword(*host, dir.filePath("keys.json"));
        if (!client)
            return client.error().message.toStdString();
        link = std::make_shared<HostQuorlLink>(HostLink(*client));
        return std::nullopt;
    }
};

} // namespace kestrow::test
