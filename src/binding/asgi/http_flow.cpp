// The HTTP flow: one routed request served by the ASGI application. The
// I/O side reads the body, hands a native record to an event loop and
// writes whatever the application sends back through the response channel.
#include "binding/asgi/http_flow.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>
#include <tuple>

#include "base/ascii.hpp"
#include "binding/asgi/callables.hpp"
#include "binding/asgi/scope.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/asgi/loop_queue.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "channel/response_channel.hpp"
#include "core/response.hpp"
#include "http/response.hpp"
#include "log/log.hpp"

namespace quelm_binding {

namespace {

namespace asio = boost::asio;
using quelm_core::RequestRecord;
using quelm_core::Response;

constexpr std::string_view log_target = "_quelm_engine::handler";
constexpr auto start_timeout = std::chrono::seconds(30);

struct FlowState {
    DeferredRef app;
    quelm_metrics::MetricsBuffer metrics;
    EventLoopHandle loops;
    DeferredRef lifespan_state;
};

Response internal_error() { return quelm_core::box_full_response(quelm_http::HttpResponse::internal_error()); }

void log_error(std::string message) { quelm_log::log(quelm_log::Level::error, log_target, "{}", message); }

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

// The application's response body, read from the channel as it arrives.
class ChannelBody final : public quelm_core::BodySource {
public:
    explicit ChannelBody(quelm_channel::ConsumerGuard channel) : channel_(std::move(channel)) {}

    asio::awaitable<std::optional<quelm_core::BodyChunk>> next() override {
        auto chunk = co_await channel_->next_chunk();
        if (!chunk) co_return std::nullopt;
        co_return quelm_core::BodyChunk::data(std::move(*chunk));
    }

    bool try_next(std::optional<quelm_core::BodyChunk>& out) override {
        std::optional<quelm_base::Bytes> chunk;
        if (!channel_->try_next_chunk(chunk)) return false;
        if (chunk) {
            out = quelm_core::BodyChunk::data(std::move(*chunk));
        } else {
            out.reset();
        }
        return true;
    }

private:
    quelm_channel::ConsumerGuard channel_;
};

// Starts the application for one request on its loop's thread. Everything
// Python needs travels in this native record; the I/O thread never takes
// the GIL.
class StartApplication final : public LoopWork {
public:
    StartApplication(std::shared_ptr<FlowState> state, RequestRecord request, std::string body,
                     std::shared_ptr<quelm_channel::ResponseChannel> channel, std::shared_ptr<LoopQueue> queue)
        : state_(std::move(state)),
          request_(std::move(request)),
          body_(std::move(body)),
          channel_(std::move(channel)),
          queue_(std::move(queue)) {}

    // Never run (the loop stopped first): the flow learns that no start
    // will come.
    ~StartApplication() override {
        if (channel_) channel_->close_producer();
    }

    void run(const LoopContext& context) noexcept override {
        auto channel = std::move(channel_);
        // Declared before the try block: if starting fails after the
        // callables exist, the failure is recorded before the send object's
        // release closes the channel.
        PyRef receive, send;
        try {
            std::tie(receive, send) = create_asgi_callables(std::move(body_), channel, std::move(queue_));
            PyRef scope = build_asgi_scope(ScopeInput{request_, false, state_->lifespan_state.get()});
            start_asgi_on_loop(context, state_->app.get(), scope.get(), receive.get(), send.get());
        } catch (const PythonError&) {
            channel->abort_start("Failed to initialize HTTP ASGI flow: " + take_pending_exception_text());
        } catch (const std::exception& e) {
            PyErr_Clear();
            channel->abort_start(std::string("Failed to initialize HTTP ASGI flow: ") + e.what());
        }
    }

private:
    std::shared_ptr<FlowState> state_;
    RequestRecord request_;
    std::string body_;
    std::shared_ptr<quelm_channel::ResponseChannel> channel_;
    std::shared_ptr<LoopQueue> queue_;
};

// The application's start, checked once here; the writer trusts it.
Response response_of(quelm_channel::ResponseStart start, quelm_channel::ConsumerGuard consumer) {
    using Problem = quelm_http::HeadCheck::Problem;
    const quelm_http::HeadCheck check = quelm_http::check_head(start.status, start.headers);
    if (check.problem == Problem::invalid_status) {
        log_error("Failed to build wire response: invalid status code " + std::to_string(start.status));
        return internal_error();
    }
    if (check.problem == Problem::invalid_header) {
        log_error("Failed to build wire response: invalid header " + start.headers[check.header_index].first);
        return internal_error();
    }
    // Names go out in lower case whatever the application wrote, as HTTP/2
    // requires and as other ASGI servers send them.
    for (auto& header : start.headers) quelm_base::to_lower_in_place(header.first);
    Response response =
        Response::streaming(start.status, std::move(start.headers), std::make_unique<ChannelBody>(std::move(consumer)));
    response.head_checked = true;
    return response;
}

asio::awaitable<Response> serve(std::shared_ptr<FlowState> state, RequestRecord request) {
    const auto start = std::chrono::steady_clock::now();
    auto channel = std::make_shared<quelm_channel::ResponseChannel>(co_await asio::this_coro::executor);
    // Dropping this task (the client went away) releases the consumer side:
    // the application's later sends are dropped and its disconnect fires.
    quelm_channel::ConsumerGuard consumer(channel);

    std::string body;
    if (!request.body().finished()) {
        auto read = co_await request.body().read_all(quelm_core::max_buffered_body);
        if (!read) {
            if (read.error() == quelm_core::BodyError::too_large) co_return quelm_core::payload_too_large_response();
            log_error("Failed to read request body: " + std::string(quelm_core::to_string(read.error())));
            co_return internal_error();
        }
        body = std::move(read).value();
    }

    // The application gets the body in memory; the record must not keep the
    // connection (the reader's stream) alive on the loop's side.
    request.body() = quelm_core::BodyReader();
    const quelm_http::Method method = request.method();
    // The span outlives the record, which moves on to the loop.
    std::string path(request.path());
    const auto& queue = state->loops.next_queue();
    queue->post(std::make_unique<StartApplication>(state, std::move(request), std::move(body), channel, queue));

    auto response_start = co_await consumer->wait_start(start_timeout);
    if (!response_start) {
        std::string failure = consumer->start_failure();
        log_error(failure.empty() ? "Timeout or error waiting for ASGI response start" : std::move(failure));
        co_return internal_error();
    }
    state->metrics.push({std::string(quelm_http::to_string(method)), std::move(path), response_start->status,
                         elapsed_ns(start)});
    co_return response_of(std::move(*response_start), std::move(consumer));
}

}  // namespace

quelm_core::RequestHandler create_http_flow(DeferredRef app, quelm_metrics::MetricsBuffer metrics,
                                            EventLoopHandle loops, DeferredRef lifespan_state) {
    auto state = std::make_shared<FlowState>(
        FlowState{std::move(app), std::move(metrics), std::move(loops), std::move(lifespan_state)});
    return quelm_core::make_request_handler(
        [state](RequestRecord&& request) -> asio::awaitable<Response> { return serve(state, std::move(request)); });
}

}  // namespace quelm_binding
