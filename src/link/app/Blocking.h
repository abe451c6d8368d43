#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <type_traits>

namespace kestrow {

// Runs one blocking call of the link library on the global thread pool and
// resumes the awaiting coroutine once, on its own thread, with the call's
// result. Errors travel inside the result (std::expected), unchanged. The
// caller cannot cancel the call: it waits until the work returns.
template <class Work>
auto blocking(Work work) -> QCoro::Task<std::invoke_result_t<Work>>
{
    co_return co_await QtConcurrent::run(QThreadPool::globalInstance(), std::move(work));
}

} // namespace kestrow
