#include "binding/python_handler.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>
#include <tuple>

#include "binding/asgi_callables.hpp"
#include "binding/asgi_scope.hpp"
#include "binding/errors.hpp"
#include "binding/loop_queue.hpp"
#include "binding/py_ref.hpp"
#include "core/response.hpp"
#include "core/response_channel.hpp"
#include "http/response.hpp"
#include "log/log.hpp"

namespace quelm_binding {

namespace {

namespace asio = boost::asio;
using quelm_core::Response;
using quelm_http::Method;

constexpr std::string_view log_target = "_quelm_engine::handler";
constexpr std::string_view hello_path = "/api/v1/hello";
constexpr std::string_view hello_body = "{\"message\": \"Welcome to Quelm!\"}";
constexpr auto start_timeout = std::chrono::seconds(30);

struct HandlerState {
    DeferredRef app;
    quelm_core::MetricsBuffer metrics;
    EventLoopHandle loops;
    DeferredRef lifespan_state;
};

Response internal_error() { return quelm_core::box_full_response(quelm_http::HttpResponse::internal_error()); }

void log_error(std::string message) { quelm_log::log(quelm_log::Level::error, log_target, "{}", message); }

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

bool visible_ascii(std::string_view value) noexcept {
    for (unsigned char c : value) {
        if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
    }
    return true;
}

bool is_websocket_request(const quelm_core::RequestHead& head) {
    auto upgrade = head.find("upgrade");
    if (!upgrade || !visible_ascii(*upgrade)) return false;
    return boost::beast::iequals(*upgrade, "websocket");
}

// A declared length usable as a size hint: visible ASCII, an optional "+",
// then decimal digits without overflow, and more than zero.
std::uint64_t body_size_hint(const quelm_core::RequestHead& head) {
    auto value = head.find("content-length");
    if (!value || !visible_ascii(*value)) return 0;
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        if (n > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) return 0;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// The application's response body, read from the channel as it arrives.
class ChannelBody final : public quelm_core::BodySource {
public:
    explicit ChannelBody(quelm_core::ConsumerGuard channel) : channel_(std::move(channel)) {}

    asio::awaitable<std::optional<quelm_core::BodyChunk>> next() override {
        auto chunk = co_await channel_->next_chunk();
        if (!chunk) co_return std::nullopt;
        co_return quelm_core::BodyChunk::data(quelm_http::SharedBytes::take(std::move(*chunk)));
    }

    bool try_next(std::optional<quelm_core::BodyChunk>& out) override {
        std::optional<std::string> chunk;
        if (!channel_->try_next_chunk(chunk)) return false;
        if (chunk) {
            out = quelm_core::BodyChunk::data(quelm_http::SharedBytes::take(std::move(*chunk)));
        } else {
            out.reset();
        }
        return true;
    }

private:
    quelm_core::ConsumerGuard channel_;
};

struct RequestData {
    quelm_core::IncomingRequest request;
    Method method;
    std::string path;
    quelm_router::Params params;
    asio::ip::tcp::endpoint peer;
    std::optional<asio::ip::tcp::endpoint> local;
};

// Starts the application for one request on its loop's thread. Everything
// Python needs travels in this native record; the I/O thread never takes
// the GIL.
class StartApplication final : public LoopWork {
public:
    StartApplication(std::shared_ptr<HandlerState> state, RequestData request, std::string query, HttpVersion version,
                     std::string body, std::shared_ptr<quelm_core::ResponseChannel> channel,
                     std::shared_ptr<LoopQueue> queue)
        : state_(std::move(state)),
          r_(std::move(request)),
          query_(std::move(query)),
          version_(version),
          body_(std::move(body)),
          channel_(std::move(channel)),
          queue_(std::move(queue)) {}

    // Never run (the loop stopped first): the handler learns that no start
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
            PyRef scope = build_asgi_scope(ScopeInput{r_.method, r_.path, query_, r_.request.head, r_.peer, r_.local,
                                                      version_, r_.params, false, state_->lifespan_state.get()});
            start_asgi_on_loop(context, state_->app.get(), scope.get(), receive.get(), send.get());
        } catch (const PythonError&) {
            channel->abort_start("Failed to initialize HTTP ASGI flow: " + take_pending_exception_text());
        } catch (const std::exception& e) {
            PyErr_Clear();
            channel->abort_start(std::string("Failed to initialize HTTP ASGI flow: ") + e.what());
        }
    }

private:
    std::shared_ptr<HandlerState> state_;
    RequestData r_;
    std::string query_;
    HttpVersion version_;
    std::string body_;
    std::shared_ptr<quelm_core::ResponseChannel> channel_;
    std::shared_ptr<LoopQueue> queue_;
};

asio::awaitable<Response> serve(std::shared_ptr<HandlerState> state, RequestData r) {
    const auto start = std::chrono::steady_clock::now();
    const auto& head = r.request.head;
    const Method method = r.method;

    if (r.method == Method::GET && r.path == hello_path) {
        state->metrics.push({"GET", r.path, 200, elapsed_ns(start)});
        co_return Response::full(200, {{"content-type", "application/json"}},
                                 quelm_http::SharedBytes::from_static(hello_body));
    }

    if (is_websocket_request(head)) {
        // WebSocket sessions are not served yet: answer as a refused upgrade.
        log_error("WebSocket connection rejected or failed to accept");
        co_return Response::full(400, {}, quelm_http::SharedBytes::from_static("WebSocket rejected"));
    }

    std::string_view target = head.target();
    target = target.substr(0, target.find('#'));  // a fragment is not part of the query
    auto question = target.find('?');
    std::string query(question == std::string_view::npos ? std::string_view{} : target.substr(question + 1));
    HttpVersion version = head.version() == 10 ? HttpVersion::http10 : HttpVersion::http11;

    auto channel = std::make_shared<quelm_core::ResponseChannel>(co_await asio::this_coro::executor);
    // Dropping this task (the client went away) releases the consumer side:
    // the application's later sends are dropped and its disconnect fires.
    quelm_core::ConsumerGuard consumer(channel);

    std::string body;
    const std::uint64_t hint = body_size_hint(head);
    if (hint > 0 || head.find("transfer-encoding")) {
        auto read = co_await r.request.body.read_all(quelm_core::max_buffered_body, hint);
        if (!read) {
            if (read.error() == quelm_core::BodyError::too_large) co_return quelm_core::payload_too_large_response();
            log_error("Failed to read request body: " + std::string(quelm_core::to_string(read.error())));
            co_return internal_error();
        }
        body = std::move(read).value();
    }

    // The application gets the body in memory; the record must not keep the
    // connection (the reader's stream) alive on the loop's side.
    r.request.body = quelm_core::BodyReader();
    const auto& queue = state->loops.next_queue();
    std::string path = r.path;
    queue->post(std::make_unique<StartApplication>(state, std::move(r), std::move(query), version, std::move(body),
                                                   channel, queue));

    auto response_start = co_await consumer->wait_start(start_timeout);
    if (!response_start) {
        std::string failure = consumer->start_failure();
        log_error(failure.empty() ? "Timeout or error waiting for ASGI response start" : std::move(failure));
        co_return internal_error();
    }
    state->metrics.push({std::string(quelm_http::to_string(method)), std::move(path), response_start->status,
                         elapsed_ns(start)});

    if (response_start->status < 100 || response_start->status > 999) {
        log_error("Failed to build wire response: invalid status code " + std::to_string(response_start->status));
        co_return internal_error();
    }
    for (auto& [name, value] : response_start->headers) {
        if (!quelm_http::is_valid_header_name(name) || !quelm_http::is_valid_header_value(value)) {
            log_error("Failed to build wire response: invalid header " + name);
            co_return internal_error();
        }
        // Names go out in lower case whatever the application wrote, as
        // HTTP/2 requires and as other ASGI servers send them.
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    }
    co_return Response::streaming(response_start->status, std::move(response_start->headers),
                                  std::make_unique<ChannelBody>(std::move(consumer)));
}

}  // namespace

quelm_core::RequestHandler create_python_handler(DeferredRef app, quelm_core::MetricsBuffer metrics,
                                                 EventLoopHandle loops, DeferredRef lifespan_state) {
    auto state = std::make_shared<HandlerState>(
        HandlerState{std::move(app), std::move(metrics), std::move(loops), std::move(lifespan_state)});
    return quelm_core::make_request_handler(
        [state](quelm_core::IncomingRequest&& request, Method method, std::string_view raw_path,
                const quelm_router::Params& params, asio::ip::tcp::endpoint peer,
                std::optional<asio::ip::tcp::endpoint> local) -> asio::awaitable<Response> {
            // Copied now: the path and parameters are borrowed for the call.
            return serve(state, RequestData{std::move(request), method, std::string(raw_path), params, peer, local});
        });
}

}  // namespace quelm_binding
