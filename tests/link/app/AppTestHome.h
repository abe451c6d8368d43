#pragma once

// Points the XDG folders of this test process at a private temporary folder
// before anything works out a path, so no test touches the user's files.

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrow::test {

class AppTestHome : public testing::Environment {
public:
    void SetUp() override
    {
        qputenv("XDG_CACHE_HOME", (m_dir.path() + "/cache").toUtf8());
        qputenv("XDG_DATA_HOME", (m_dir.path() + "/data").toUtf8());
        qputenv("XDG_CONFIG_HOME", (m_dir.path() + "/config").toUtf8());
    }
    static QString root() { return QString::fromUtf8(qgetenv("XDG_DATA_HOME")).section('/', 0, -2); }

private:
    QTemporaryDir m_dir;
};

inline const bool appTestHomeInstalled = (testing::AddGlobalTestEnvironment(new AppTestHome), true);

} // namespace kestrow::test
