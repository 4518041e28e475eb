// The collector's side of references a loop thread keeps in a container
// that other threads reach under a mutex (waiting futures): traverse and
// clear take the same lock as the code that adds and resolves them.
#pragma once

#include <mutex>

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

// Visits `get(entry)` for every entry of `refs`, under `mutex`.
template <class Container, class Get>
int traverse_locked(std::mutex& mutex, const Container& refs, Get get, visitproc visit, void* arg) {
    std::lock_guard lock(mutex);
    for (const auto& entry : refs) Py_VISIT(get(entry));
    return 0;
}

// Empties `refs` under `mutex`; what it held is dropped once the lock is
// released, as a release may run Python code that comes back for it.
template <class Container>
void clear_locked(std::mutex& mutex, Container& refs) noexcept {
    Container dropped;
    std::lock_guard lock(mutex);
    dropped.swap(refs);
}

}  // namespace quelm_binding
