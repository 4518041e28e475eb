#include "binding/asgi/held_sends.hpp"

#include <algorithm>
#include <utility>

#include "binding/asgi/ready_awaitable.hpp"
#include "binding/module_state.hpp"
#include "binding/toolkit/locked_refs.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

// Completes, on their loop's own thread, the sends whose chunks the channel
// has let into its queue (or dropped, the connection being gone).
class ResolveHeldSends final : public LoopWork {
public:
    ResolveHeldSends(std::shared_ptr<HeldSends> held, std::uint64_t released, const LoopQueue* loop)
        : held_(std::move(held)), released_(released), loop_(loop) {}

    // Any thread: asks each loop that has released futures to resolve them.
    static void post_for(const std::shared_ptr<HeldSends>& held, std::uint64_t released) {
        std::vector<std::shared_ptr<LoopQueue>> loops;
        {
            std::lock_guard lock(held->mutex_);
            for (const HeldSends::Entry& send : held->futures_) {
                if (send.ticket >= released) break;
                if (std::find(loops.begin(), loops.end(), send.loop) == loops.end()) loops.push_back(send.loop);
            }
        }
        for (const auto& loop : loops) loop->post(std::make_unique<ResolveHeldSends>(held, released, loop.get()));
    }

    void run(const LoopContext&) noexcept override {
        std::vector<DeferredRef> ready;
        {
            std::lock_guard lock(held_->mutex_);
            std::erase_if(held_->futures_, [&](HeldSends::Entry& send) {
                if (send.ticket >= released_ || send.loop.get() != loop_) return false;
                ready.push_back(std::move(send.future));
                return true;
            });
        }
        for (auto& future : ready) {
            // A cancelled send (its task was cancelled) is already done.
            PyRef done = PyRef::steal(PyObject_CallMethodNoArgs(future.get(), module_state().asgi.str_done));
            if (!done || done.get() == Py_True) continue;
            PyRef set = PyRef::steal(PyObject_CallMethod(future.get(), "set_result", "O", Py_None));
        }
        PyErr_Clear();
    }

private:
    std::shared_ptr<HeldSends> held_;
    std::uint64_t released_;
    const LoopQueue* loop_;
};

PyObject* HeldSends::future_for(std::shared_ptr<HeldSends>& held, quelm_channel::ResponseChannel& channel,
                                const std::shared_ptr<LoopQueue>& home, std::uint64_t ticket) {
    if (!held) {
        // Only responses that outrun their client get here: the listener
        // costs nothing to the rest. It runs on the connection's thread
        // without the GIL, so it only posts; weak, as the send object alone
        // owns what it waits for.
        held = std::make_shared<HeldSends>();
        auto listener = [weak = std::weak_ptr<HeldSends>(held)](std::uint64_t released) {
            if (auto alive = weak.lock()) ResolveHeldSends::post_for(alive, released);
        };
        // Released before the listener was there: nothing to wait for.
        if (ticket < channel.on_release(std::move(listener))) return ready_none();
    }
    PyRef future = PyRef::check(PyObject_CallMethod(running_loop().get(), "create_future", nullptr));
    const std::shared_ptr<LoopQueue>& here = LoopQueue::current();
    {
        std::lock_guard lock(held->mutex_);
        held->futures_.push_back(Entry{ticket, DeferredRef(future), here ? here : home});
    }
    // Released while it was being listed: the listener may have looked
    // before it was there. Whoever takes it off the list completes it.
    if (ticket < channel.released_count()) {
        std::lock_guard lock(held->mutex_);
        auto& futures = held->futures_;
        auto it = std::find_if(futures.begin(), futures.end(),
                               [&](const Entry& send) { return send.future.get() == future.get(); });
        if (it != futures.end()) {
            futures.erase(it);
            return ready_none();
        }
    }
    return future.release();
}

int HeldSends::traverse(visitproc visit, void* arg) {
    return traverse_locked(mutex_, futures_, [](const Entry& entry) { return entry.future.get(); }, visit, arg);
}

void HeldSends::clear() noexcept { clear_locked(mutex_, futures_); }

}  // namespace quelm_binding
