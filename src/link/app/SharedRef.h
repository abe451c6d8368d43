#pragma once

#include <cstddef>
#include <memory>

namespace kestrow {

// A shared pointer for the value side of a coroutine's std::expected result.
// QCoro's awaiter compares its coroutine handle with nullptr, and with g++ 12
// an expected whose value a nullptr converts to (a plain shared_ptr) makes
// that comparison recurse; this holder takes no nullptr.
template <class T>
class SharedRef {
public:
    SharedRef(std::shared_ptr<T> p) : m_p(std::move(p)) {}
    SharedRef(std::nullptr_t) = delete;

    T *operator->() const { return m_p.get(); }
    T &operator*() const { return *m_p; }
    const std::shared_ptr<T> &get() const { return m_p; }
    operator const std::shared_ptr<T> &() const { return m_p; }

private:
    std::shared_ptr<T> m_p;
};

} // namespace kestrow
