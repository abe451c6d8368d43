#pragma once

// A web preview model over the test host (which needs the web views).
#include "WebPreviewHostSupport.h"
#include "webpreview/WebPreviewModel.h"

namespace kestrow::webpreview::test {

// The test host with a web preview model of one workspace over it.
class PreviewFixture : public HostFixture {
protected:
    std::shared_ptr<WebPreviewModel> makeModel(const QString &dir)
    {
        WebPreviewModel::Parts parts;
        parts.workspaceId = "w1";
        auto fileService = files;
        parts.resolveFolder = [fileService](QString d) { return fileService->locate(d); };
        parts.servers = service;
        parts.hostKey = "test-host";
        parts.cwdProvider = [dir]() -> QCoro::Task<std::optional<QString>> { co_return dir; };
        parts.readMemory = [this] { return memory; };
        parts.writeMemory = [this](const WebPreviewMemory &m) { memory = m; };
        auto model = std::make_shared<WebPreviewModel>(std::move(parts));
        model->setOpener([this](const QUrl &u) { opened.append(u); });
        return model;
    }

    void scanOnce(WebPreviewModel &model)
    {
        ASSERT_TRUE(waitUntil([&] { return !model.isScanning(); }, std::chrono::seconds(120)));
        runTask(model.scanFinished());
        model.rescan();
        runTask(model.scanFinished());
    }

    std::optional<WebPreviewMemory> memory;
    QList<QUrl> opened;
};

} // namespace kestrow::webpreview::test
