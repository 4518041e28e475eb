// The WebSocket flow. The I/O side posts the application's start to a loop
// and waits for its accept; on the loop, receive() takes the connection's
// events and send() puts messages on the outgoing channel. After the 101,
// a session (quelm_websocket) carries frames between the socket and those
// two channels.
#include "binding/asgi/websocket_flow.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>

#include "binding/asgi/application_start.hpp"
#include "binding/asgi/callables.hpp"
#include "binding/asgi/loop_queue.hpp"
#include "binding/asgi/websocket_handshake.hpp"
#include "binding/asgi/websocket_receive.hpp"
#include "channel/message_queue.hpp"
#include "channel/response_channel.hpp"
#include "http/response.hpp"
#include "log/log.hpp"
#include "metrics/call_timer.hpp"
#include "websocket/opening_handshake.hpp"
#include "websocket/session.hpp"

namespace quelm_binding {

namespace {

namespace asio = boost::asio;
using quelm_core::RequestRecord;
using quelm_core::Response;

constexpr std::string_view rejected_body = "WebSocket rejected";
constexpr auto accept_timeout = std::chrono::seconds(30);

struct FlowState : FlowCommon {
    std::shared_ptr<quelm_websocket::SessionRegistry> sessions;
    bool one_io_thread;
    quelm_websocket::SessionOptions session_options;
};

// Posts the application's start to `queue`. Not part of the flow's task,
// so that what the start carries never takes room in the task's frame.
void post_start(const std::shared_ptr<FlowState>& state, RequestRecord&& request,
                std::shared_ptr<WebSocketReceiver> receiver, std::shared_ptr<quelm_channel::ResponseChannel> outgoing,
                const std::shared_ptr<LoopQueue>& queue) {
    auto make_callables = [receiver = std::move(receiver), queue](
                              const std::shared_ptr<quelm_channel::ResponseChannel>& outgoing) mutable {
        return create_websocket_callables(std::move(receiver), outgoing, std::move(queue));
    };
    queue->post(std::make_unique<ApplicationStart<decltype(make_callables)>>(state, std::move(request), true,
                                                                             std::move(outgoing),
                                                                             std::move(make_callables)));
}

// The record is the pipeline's, alive until this task ends: held by
// reference, it keeps this frame within Asio's frame cache.
asio::awaitable<Response> serve(std::shared_ptr<FlowState> state, RequestRecord& request) {
    // A request that is no proper opening handshake never reaches the
    // application.
    if (auto checked = quelm_websocket::check_opening_handshake(request.head()); !checked) {
        co_return quelm_websocket::handshake_refusal(checked.error());
    }
    const quelm_metrics::CallTimer timer;
    const auto executor = co_await asio::this_coro::executor;
    const auto& queue = state->loops.next_queue();

    quelm_websocket::SessionChannels channels;
    channels.options = state->session_options;
    channels.incoming = std::make_shared<quelm_channel::MessageQueue>(executor, channels.options.max_queue);
    channels.outgoing = std::make_shared<quelm_channel::ResponseChannel>(executor);
    auto receiver = std::make_shared<WebSocketReceiver>(channels.incoming, queue);
    channels.wake_receiver = [receiver] { receiver->wake(); };
    channels.registry = state->sessions;
    channels.one_io_thread = state->one_io_thread;
    // The application's first event.
    (void)channels.incoming->push(quelm_channel::WebSocketEvent::connected());

    // What the handshake answer needs, kept on this side: the record moves
    // on to the loop.
    quelm_core::RequestHead head = request.head();
    std::string path(request.path());
    post_start(state, std::move(request), receiver, channels.outgoing, queue);

    auto answered = co_await channels.outgoing->wait_start(accept_timeout);
    // An application still receiving learns that no WebSocket follows.
    const auto end_incoming = [&] {
        if (channels.incoming->end(1006) == quelm_channel::MessageQueue::Pushed::queued_wake) receiver->wake();
    };
    if (!answered) {
        const std::string failure = channels.outgoing->start_failure();
        // Nothing will be written.
        channels.outgoing->close_consumer();
        end_incoming();
        if (!failure.empty()) {
            log_flow_error(failure);
            co_return internal_error();
        }
        log_flow_error("WebSocket connection rejected or failed to accept");
        co_return Response::full(400, {}, quelm_base::Bytes::borrow(rejected_body));
    }
    if (answered->status != 101) {
        // Refused by the application: 403 for its close, 500 when it ended
        // without answering, or an answer of its own.
        end_incoming();
        state->metrics.push({"GET", std::move(path), answered->status, timer.elapsed_ns()});
        co_return denial_response(std::move(*answered), quelm_channel::ConsumerGuard(channels.outgoing));
    }

    // The session answers the handshake itself, from the request.
    Response answer;
    answer.status = 101;
    answer.upgrade_writes_head = true;
    answer.on_upgrade = [channels, handshake = quelm_websocket::AcceptedHandshake{std::move(head), std::move(answered->headers)}](
                            quelm_base::Result<quelm_core::UpgradedConnection, quelm_core::UpgradeError> upgraded) mutable {
        if (!upgraded) {
            quelm_websocket::abandon_session(channels, quelm_core::to_string(upgraded.error()));
            return;
        }
        quelm_websocket::start_session(std::move(upgraded).value(), channels, std::move(handshake));
    };
    state->metrics.push({"GET", std::move(path), 101, timer.elapsed_ns()});
    co_return answer;
}

}  // namespace

quelm_core::RequestHandler create_websocket_flow(DeferredRef app, quelm_metrics::MetricsBuffer metrics,
                                                 EventLoopHandle loops, DeferredRef lifespan_state,
                                                 std::shared_ptr<quelm_websocket::SessionRegistry> sessions,
                                                 std::size_t io_threads,
                                                 std::shared_ptr<const ScopeOptions> scope_options,
                                                 const quelm_websocket::SessionOptions& options) {
    auto state = std::make_shared<FlowState>(FlowState{{std::move(app), std::move(metrics), std::move(loops),
                                                        std::move(lifespan_state), std::move(scope_options)},
                                                       std::move(sessions), io_threads == 1, options});
    return quelm_core::make_request_handler(
        [state](RequestRecord&& request) -> asio::awaitable<Response> { return serve(state, request); });
}

}  // namespace quelm_binding
