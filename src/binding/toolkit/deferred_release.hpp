// Deferred release of Python references: a native thread that gives up a
// reference without holding the GIL queues it, and the next code that takes
// the GIL through this layer drops it.
#pragma once

#include "binding/toolkit/py.hpp"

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
    void reset() noexcept {
        if (p_) release_anywhere(p_);
        p_ = nullptr;
    }

private:
    PyObject* p_ = nullptr;
};

}  // namespace quelm_binding
