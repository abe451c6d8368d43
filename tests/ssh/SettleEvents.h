#pragma once

// Lets work that finishes after a test's last line run before the process
// exits: replies that worker threads post, children that end after their
// grace time, objects deleted later. Without this, leak checks would report
// what an application's event loop frees a moment later.
#include "support/AsyncTest.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <gtest/gtest.h>

namespace kestrow::test {

inline void settleEvents(int ms = 300)
{
    QDeadlineTimer deadline(ms);
    EventPump pump;
    while (!deadline.hasExpired()) {
        pump.once();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

class SettleEnvironment : public ::testing::Environment {
public:
    void TearDown() override { settleEvents(); }
};

inline ::testing::Environment *const kSettleEnvironment =
    ::testing::AddGlobalTestEnvironment(new SettleEnvironment);

} // namespace kestrow::test
