#include "binding/toolkit/deferred_release.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace quelm_binding {

namespace {

struct ReleaseQueue {
    std::mutex mutex;
    std::vector<PyObject*> pending;
    std::atomic<bool> nonempty{false};
};

// Leaked on purpose: threads may queue references until the process ends.
ReleaseQueue& queue() {
    static ReleaseQueue* q = new ReleaseQueue;
    return *q;
}

}  // namespace

void release_anywhere(PyObject* p) noexcept {
    if (!p) return;
    // A thread holds the GIL exactly when it has a thread state attached.
    // Not PyGILState_Check(): once the interpreter finalizes, it answers
    // yes on any thread, and a worker dropping its task then would free
    // objects without the GIL.
    if (Py_IsInitialized() && PyThreadState_GetUnchecked() != nullptr) {
        Py_DECREF(p);
        return;
    }
    ReleaseQueue& q = queue();
    std::lock_guard lock(q.mutex);
    q.pending.push_back(p);
    q.nonempty.store(true, std::memory_order_release);
}

void drain_deferred_releases() noexcept {
    ReleaseQueue& q = queue();
    if (!q.nonempty.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> batch;
    {
        std::lock_guard lock(q.mutex);
        batch.swap(q.pending);
        q.nonempty.store(false, std::memory_order_relaxed);
    }
    // Outside the lock: a destructor run here may queue further references.
    for (PyObject* p : batch) Py_DECREF(p);
}

}  // namespace quelm_binding
