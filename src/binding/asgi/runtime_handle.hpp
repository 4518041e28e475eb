// RUNTIME_HANDLE: the executor of the runtime that serves requests, set by
// QuelmEngine.run before the request handler exists, readable from any
// thread (the WebSocket bridge spawns work on it).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <optional>
#include <shared_mutex>

namespace quelm_binding {

struct RuntimeHandleSlot {
    mutable std::shared_mutex mutex;
    std::optional<boost::asio::any_io_executor> executor;

    void store(boost::asio::any_io_executor ex) {
        std::unique_lock lock(mutex);
        executor = std::move(ex);
    }
    // Called once the runtime is gone: a stale executor must not be used.
    void clear() {
        std::unique_lock lock(mutex);
        executor.reset();
    }
    std::optional<boost::asio::any_io_executor> load() const {
        std::shared_lock lock(mutex);
        return executor;
    }
};

inline RuntimeHandleSlot RUNTIME_HANDLE;

}  // namespace quelm_binding
