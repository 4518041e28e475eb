// The WebSocket flow. The I/O side posts the application's start to a loop
// and waits for its accept; on the loop, receive() takes the connection's
// events and send() puts messages on the outgoing channel. After the 101,
// a session (quelm_websocket) carries frames between the socket and those
// two channels.
#include "binding/asgi/websocket_flow.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>
#include <tuple>

#include "binding/asgi/callables.hpp"
#include "binding/asgi/loop_queue.hpp"
#include "binding/asgi/scope.hpp"
#include "binding/asgi/websocket_handshake.hpp"
#include "binding/asgi/websocket_receive.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "channel/message_queue.hpp"
#include "channel/response_channel.hpp"
#include "http/response.hpp"
#include "log/log.hpp"
#include "websocket/opening_handshake.hpp"
#include "websocket/session.hpp"

namespace quelm_binding {

namespace {

namespace asio = boost::asio;
using quelm_core::RequestRecord;
using quelm_core::Response;

constexpr std::string_view log_target = "_quelm_engine::handler";
constexpr std::string_view rejected_body = "WebSocket rejected";
constexpr auto accept_timeout = std::chrono::seconds(30);

struct FlowState {
    DeferredRef app;
    quelm_metrics::MetricsBuffer metrics;
    EventLoopHandle loops;
    DeferredRef lifespan_state;
    std::shared_ptr<const ScopeOptions> scope_options;
    std::shared_ptr<quelm_websocket::SessionRegistry> sessions;
    bool one_io_thread;
    quelm_websocket::SessionOptions session_options;
};

void log_error(std::string_view message) { quelm_log::log(quelm_log::Level::error, log_target, "{}", message); }

// Starts the application for one handshake on its loop's thread.
class StartWebSocket final : public LoopWork {
public:
    StartWebSocket(std::shared_ptr<FlowState> state, RequestRecord request,
                   std::shared_ptr<WebSocketReceiver> receiver,
                   std::shared_ptr<quelm_channel::ResponseChannel> outgoing, std::shared_ptr<LoopQueue> queue)
        : state_(std::move(state)),
          request_(std::move(request)),
          receiver_(std::move(receiver)),
          outgoing_(std::move(outgoing)),
          queue_(std::move(queue)) {}

    // Never run (the loop stopped first): no accept will come.
    ~StartWebSocket() override {
        if (outgoing_) outgoing_->close_producer();
    }

    void run(const LoopContext& context) noexcept override {
        auto outgoing = std::move(outgoing_);
        // Declared before the try block: a failure is recorded before the
        // send object's release closes the channel.
        PyRef receive, send;
        try {
            std::tie(receive, send) = create_websocket_callables(std::move(receiver_), outgoing, std::move(queue_));
            PyRef scope = build_asgi_scope(ScopeInput{request_, true, state_->lifespan_state.get(), state_->scope_options.get()});
            start_asgi_on_loop(context, state_->app.get(), scope.get(), receive.get(), send.get());
        } catch (const PythonError&) {
            outgoing->abort_start("Failed to initialize WebSocket ASGI flow: " + take_pending_exception_text());
        } catch (const std::exception& e) {
            PyErr_Clear();
            outgoing->abort_start(std::string("Failed to initialize WebSocket ASGI flow: ") + e.what());
        }
    }

private:
    std::shared_ptr<FlowState> state_;
    RequestRecord request_;
    std::shared_ptr<WebSocketReceiver> receiver_;
    std::shared_ptr<quelm_channel::ResponseChannel> outgoing_;
    std::shared_ptr<LoopQueue> queue_;
};

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

// The record is the pipeline's, alive until this task ends: held by
// reference, it keeps this frame within Asio's frame cache.
asio::awaitable<Response> serve(std::shared_ptr<FlowState> state, RequestRecord& request) {
    // A request that is no proper opening handshake never reaches the
    // application.
    if (auto checked = quelm_websocket::check_opening_handshake(request.head()); !checked) {
        co_return quelm_websocket::handshake_refusal(checked.error());
    }
    const auto start = std::chrono::steady_clock::now();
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
    queue->post(std::make_unique<StartWebSocket>(state, std::move(request), receiver, channels.outgoing, queue));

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
            log_error(failure);
            co_return quelm_core::box_full_response(quelm_http::HttpResponse::internal_error());
        }
        log_error("WebSocket connection rejected or failed to accept");
        co_return Response::full(400, {}, quelm_base::Bytes::borrow(rejected_body));
    }
    if (answered->status != 101) {
        // Refused by the application: 403 for its close, 500 when it ended
        // without answering, or an answer of its own.
        end_incoming();
        state->metrics.push({"GET", std::move(path), answered->status, elapsed_ns(start)});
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
    state->metrics.push({"GET", std::move(path), 101, elapsed_ns(start)});
    co_return answer;
}

}  // namespace

quelm_core::RequestHandler create_websocket_flow(DeferredRef app, quelm_metrics::MetricsBuffer metrics,
                                                 EventLoopHandle loops, DeferredRef lifespan_state,
                                                 std::shared_ptr<quelm_websocket::SessionRegistry> sessions,
                                                 std::size_t io_threads,
                                                 std::shared_ptr<const ScopeOptions> scope_options,
                                                 const quelm_websocket::SessionOptions& options) {
    auto state = std::make_shared<FlowState>(FlowState{std::move(app), std::move(metrics), std::move(loops),
                                                       std::move(lifespan_state), std::move(scope_options),
                                                       std::move(sessions), io_threads == 1, options});
    return quelm_core::make_request_handler(
        [state](RequestRecord&& request) -> asio::awaitable<Response> { return serve(state, request); });
}

}  // namespace quelm_binding
