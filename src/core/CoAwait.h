#pragma once

#include <utility>

// Awaiting under GCC 12.
//
// GCC 12 mishandles the temporaries of a co_await expression: it destroys them
// twice, so a task, a future or a std::function made from a lambda as an
// argument corrupts the heap when it is made inside the await. Nothing is
// therefore made inside a co_await expression: what is awaited is named in a
// statement of its own and awaited from there. KESTROW_CO_AWAIT does both,
//
//     KESTROW_CO_AWAIT(const Result<> written, BlockingPool::run(write));
//
// declares `written` as the result of awaiting what the second argument makes.
// A function cannot do it, since its own call would be a temporary of the
// await. One use a line; the declaration may not hold a comma outside
// parentheses (use a type alias for such a type).
#define KESTROW_CO_AWAIT(declaration, ...)                                                                             \
    auto KESTROW_CO_AWAIT_NAME(__LINE__) = (__VA_ARGS__);                                                              \
    declaration = co_await std::move(KESTROW_CO_AWAIT_NAME(__LINE__))

#define KESTROW_CO_AWAIT_NAME(line) KESTROW_CO_AWAIT_JOIN(kestrowAwaited, line)
#define KESTROW_CO_AWAIT_JOIN(a, b) KESTROW_CO_AWAIT_JOIN_(a, b)
#define KESTROW_CO_AWAIT_JOIN_(a, b) a##b
