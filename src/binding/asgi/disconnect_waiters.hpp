// DisconnectWaiters: the futures an HTTP receive() hands out once the body
// has gone to the application, resolved with http.disconnect when the
// response has been written or the connection is gone.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "binding/asgi/loop_queue.hpp"
#include "binding/toolkit/deferred_release.hpp"
#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "channel/response_channel.hpp"

namespace quelm_binding {

class BodyFeed;

class DisconnectWaiters {
public:
    // Waiters told through `queue` when `channel`'s consumer is done. A
    // receive() waiting in `feed` for the last piece is told then too.
    static std::shared_ptr<DisconnectWaiters> watch(quelm_channel::ResponseChannel& channel,
                                                    std::shared_ptr<LoopQueue> queue,
                                                    std::shared_ptr<BodyFeed> feed);

    // GIL held: keeps `future` to resolve later; false when the disconnect
    // has already come (the caller answers at once).
    bool add(const PyRef& future);

    // The futures are Python references: a future's callbacks lead to the
    // task, its coroutine and back to the receive object, a cycle the
    // collector must see to break.
    int traverse(visitproc visit, void* arg);
    void clear() noexcept;

private:
    friend class ResolveDisconnect;

    std::mutex mutex_;
    bool fired_ = false;
    std::vector<DeferredRef> futures_;
};

}  // namespace quelm_binding
