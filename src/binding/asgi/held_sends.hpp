// HeldSends: the futures of sends whose chunk the channel holds (a client
// that reads slowly), completed on their loop's thread once the channel
// lets the chunk into its queue (or drops it, the connection being gone).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "binding/asgi/loop_queue.hpp"
#include "binding/toolkit/deferred_release.hpp"
#include "binding/toolkit/py.hpp"
#include "channel/response_channel.hpp"

namespace quelm_binding {

class HeldSends {
public:
    // On a loop's thread, GIL held: a new reference to what a send whose
    // chunk the channel holds as `ticket` returns, pending until the chunk
    // is let in. `held` is made at the first such send of `channel`; `home`
    // is the loop of the send's callables, used off a loop's thread.
    static PyObject* future_for(std::shared_ptr<HeldSends>& held, quelm_channel::ResponseChannel& channel,
                                const std::shared_ptr<LoopQueue>& home, std::uint64_t ticket);

    // A held send's future leads through its callbacks to the task, its
    // coroutine and back to the send object.
    int traverse(visitproc visit, void* arg);
    void clear() noexcept;

private:
    friend class ResolveHeldSends;

    struct Entry {
        std::uint64_t ticket;
        DeferredRef future;
        // The loop the future belongs to: a WebSocket may be sent to from
        // another connection's handler, on another loop (a broadcast).
        std::shared_ptr<LoopQueue> loop;
    };

    // Only the loop's thread adds and resolves entries; the lock is for the
    // collector, which may traverse from another thread holding the GIL
    // while Python code run by the resolving step has let it go. In ticket
    // order.
    std::mutex mutex_;
    std::vector<Entry> futures_;
};

}  // namespace quelm_binding
