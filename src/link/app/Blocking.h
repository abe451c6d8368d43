#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <type_traits>

namespace kestrow {

// Runs one blocking call of the link library on the global thread pool; a
// coroutine that awaits the returned future is resumed once, on its own
// thread, with the call's result. Errors travel inside the result
// (std::expected), unchanged. The caller cannot cancel the call: it waits
// until the work returns. (A future rather than a nested task: it keeps the
// awaiting coroutine the only frame that outlives the call.)
template <class Work>
QFuture<std::invoke_result_t<Work>> blocking(Work work)
{
    return QtConcurrent::run(QThreadPool::globalInstance(), std::move(work));
}

} // namespace kestrow
