/*
 * Hands out the futures an HTTP receive() waits on and resolves them with an http.disconnect event
 * once the response channel's consumer is done. watch() registers a channel callback that marks
 * the waiters fired and posts a ResolveDisconnect to the loop's queue only when futures are
 * listed. That work runs on the loop's thread and sets each still-pending future's result. add()
 * refuses once fired, so a future is either listed before the flag is set or answered at once by
 * its caller.
 */
#include "binding/asgi/disconnect_waiters.hpp"

#include <optional>
#include <utility>

#include "binding/asgi/body_feed.hpp"
#include "binding/module_state.hpp"
#include "binding/toolkit/locked_refs.hpp"

namespace quelm_binding {

// Resolves the waiting futures on their loop's own thread.
class ResolveDisconnect final : public LoopWork {
public:
    explicit ResolveDisconnect(std::shared_ptr<DisconnectWaiters> waiters) : waiters_(std::move(waiters)) {}

    void run(const LoopContext&) noexcept override {
        std::vector<DeferredRef> pending;
        {
            std::lock_guard lock(waiters_->mutex_);
            // Swapping the list out under the lock hands each future to one run only, and the
            // Python calls below run without the mutex held.
            pending.swap(waiters_->futures_);
        }
        const AsgiState& st = module_state().asgi;
        for (auto& future : pending) {
            PyRef done = PyRef::steal(PyObject_CallMethod(future.get(), "done", nullptr));
            if (!done || done.get() == Py_True) continue;
            PyRef event = PyRef::steal(PyDict_New());
            if (!event || PyDict_SetItem(event.get(), st.str_type, st.str_http_disconnect) < 0) continue;
            PyRef set = PyRef::steal(PyObject_CallMethod(future.get(), "set_result", "O", event.get()));
        }
        // Failures of the calls above only skip a future; clearing here leaves no exception
        // pending from this noexcept work.
        PyErr_Clear();
    }

private:
    std::shared_ptr<DisconnectWaiters> waiters_;
};

std::shared_ptr<DisconnectWaiters> DisconnectWaiters::watch(quelm_channel::ResponseChannel& channel,
                                                            std::shared_ptr<LoopQueue> queue,
                                                            std::shared_ptr<BodyFeed> feed) {
    auto waiters = std::make_shared<DisconnectWaiters>();
    // Runs on whichever thread finishes the response; no GIL there.
    channel.on_consumer_done([waiters, queue = std::move(queue), feed = std::move(feed)] {
        // A receive() made while the last piece was on its way waits in the
        // feed: it too gets the disconnect now.
        if (feed) queue->post(deliver_body(feed, std::nullopt));
        {
            std::lock_guard lock(waiters->mutex_);
            waiters->fired_ = true;
            if (waiters->futures_.empty()) return;
        }
        queue->post(std::make_unique<ResolveDisconnect>(waiters));
    });
    return waiters;
}

bool DisconnectWaiters::add(const PyRef& future) {
    std::lock_guard lock(mutex_);
    if (fired_) return false;
    futures_.emplace_back(future);
    return true;
}

int DisconnectWaiters::traverse(visitproc visit, void* arg) {
    return traverse_locked(mutex_, futures_, [](const DeferredRef& future) { return future.get(); }, visit, arg);
}

void DisconnectWaiters::clear() noexcept { clear_locked(mutex_, futures_); }

}  // namespace quelm_binding
