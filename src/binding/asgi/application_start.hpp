// What both flows share on their way to the application: the state a flow
// keeps for its whole life, the work item that starts the application for
// one request on its loop's thread, and the flows' error answer and log.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "binding/asgi/callables.hpp"
#include "binding/asgi/event_loops.hpp"
#include "binding/asgi/loop_queue.hpp"
#include "binding/asgi/scope.hpp"
#include "binding/toolkit/deferred_release.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "channel/response_channel.hpp"
#include "core/request_record.hpp"
#include "core/response.hpp"
#include "metrics/metrics.hpp"

namespace quelm_binding {

// Kept by a flow for its whole life and shared by its requests.
struct FlowCommon {
    DeferredRef app;
    quelm_metrics::MetricsBuffer metrics;
    EventLoopHandle loops;
    DeferredRef lifespan_state;
    std::shared_ptr<const ScopeOptions> scope_options;
};

// The flows' 500: a request that reached the application and got no
// usable answer.
quelm_core::Response internal_error();
void log_flow_error(std::string_view message);

// Starts the application for one request on its loop's thread. Everything
// Python needs travels in this native record; the I/O thread never takes
// the GIL. `MakeCallables` makes the request's receive and send (called
// once, on the loop's thread, with the GIL) from the channel the
// application's answer goes to.
template <class MakeCallables>
class ApplicationStart final : public LoopWork {
public:
    ApplicationStart(std::shared_ptr<const FlowCommon> flow, quelm_core::RequestRecord request, bool websocket,
                     std::shared_ptr<quelm_channel::ResponseChannel> channel, MakeCallables make_callables)
        : flow_(std::move(flow)),
          request_(std::move(request)),
          channel_(std::move(channel)),
          make_callables_(std::move(make_callables)),
          websocket_(websocket) {}

    // Never run (the loop stopped first): the flow learns that no start
    // will come.
    ~ApplicationStart() override {
        if (channel_) channel_->close_producer();
    }

    void run(const LoopContext& context) noexcept override {
        auto channel = std::move(channel_);
        // Declared before the try block: if starting fails after the
        // callables exist, the failure is recorded before the send object's
        // release closes the channel.
        PyRef receive, send;
        try {
            std::tie(receive, send) = make_callables_(channel);
            PyRef scope = build_asgi_scope(
                ScopeInput{request_, websocket_, flow_->lifespan_state.get(), flow_->scope_options.get()});
            start_asgi_on_loop(context, flow_->app.get(), scope.get(), receive.get(), send.get());
        } catch (const PythonError&) {
            channel->abort_start(failure_prefix() + take_pending_exception_text());
        } catch (const std::exception& e) {
            PyErr_Clear();
            channel->abort_start(failure_prefix() + e.what());
        }
    }

private:
    std::string failure_prefix() const {
        return websocket_ ? "Failed to initialize WebSocket ASGI flow: " : "Failed to initialize HTTP ASGI flow: ";
    }

    std::shared_ptr<const FlowCommon> flow_;
    quelm_core::RequestRecord request_;
    std::shared_ptr<quelm_channel::ResponseChannel> channel_;
    MakeCallables make_callables_;
    bool websocket_;
};

}  // namespace quelm_binding
