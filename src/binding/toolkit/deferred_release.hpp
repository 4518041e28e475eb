// Deferred release of Python references: a native thread that gives up a
// reference without holding the GIL queues it, and the next code that takes
// the GIL through this layer drops it.
#pragma once

#include <utility>

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

// Drops one reference now if this thread holds the GIL, otherwise queues it.
void release_anywhere(PyObject* p) noexcept;

// Drops every queued reference; the caller holds the GIL. Cheap when the
// queue is empty (one relaxed atomic load).
void drain_deferred_releases() noexcept;

// Owning reference that may be destroyed on any thread (native tasks and
// channels carry these across threads).
class DeferredRef {
public:
    DeferredRef() noexcept = default;
    // Takes over a new reference; the caller holds the GIL if p is live.
    static DeferredRef steal(PyObject* p) noexcept {
        DeferredRef r;
        r.p_ = p;
        return r;
    }
    // Takes over what `owned` holds (copy a PyRef in to keep it too).
    explicit DeferredRef(PyRef owned) noexcept : p_(owned.release()) {}
    DeferredRef(DeferredRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    DeferredRef& operator=(DeferredRef&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    DeferredRef(const DeferredRef&) = delete;
    DeferredRef& operator=(const DeferredRef&) = delete;
    ~DeferredRef() { reset(); }

    PyObject* get() const noexcept { return p_; }
    // Emptied before the release, which may run Python code.
    void reset() noexcept { release_anywhere(std::exchange(p_, nullptr)); }

private:
    PyObject* p_ = nullptr;
};

}  // namespace quelm_binding
