// The HTTP flow: one routed request served by the ASGI application. The
// I/O side reads the body, hands a native record to an event loop and
// writes whatever the application sends back through the response channel.
#include "binding/asgi/http_flow.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>

#include "base/ascii.hpp"
#include "binding/asgi/application_start.hpp"
#include "binding/asgi/body_feed.hpp"
#include "binding/asgi/callables.hpp"
#include "binding/asgi/loop_queue.hpp"
#include "channel/response_channel.hpp"
#include "core/response.hpp"
#include "http/method.hpp"
#include "http/response.hpp"
#include "log/log.hpp"
#include "metrics/call_timer.hpp"

namespace quelm_binding {

namespace {

namespace asio = boost::asio;
using quelm_core::RequestRecord;
using quelm_core::Response;

constexpr std::string_view log_target = "_quelm_engine::handler";
constexpr std::chrono::milliseconds no_start_limit = std::chrono::hours(24 * 365 * 100);

struct FlowState : FlowCommon {
    std::optional<std::chrono::milliseconds> start_timeout;
};

// A body that could not be read is the client's doing, not the
// application's: no error-level log. The connection decides what goes out
// (413 over the cap, nothing to a peer that left).
Response answer_body_error(quelm_core::BodyError error) {
    using quelm_core::BodyError;
    if (error == BodyError::too_large) return quelm_core::payload_too_large_response();
    quelm_log::log(quelm_log::Level::debug, log_target, "Request body not read: {}", quelm_core::to_string(error));
    if (error == BodyError::malformed) return Response::full(400, {}, quelm_base::Bytes{});
    return internal_error();
}

// The application's response body, read from the channel as it arrives.
class ChannelBody final : public quelm_core::BodySource {
public:
    explicit ChannelBody(quelm_channel::ConsumerGuard channel) : channel_(std::move(channel)) {}

    asio::awaitable<std::optional<quelm_core::BodyChunk>> next() override {
        auto chunk = co_await channel_->next_chunk();
        co_return convert(std::move(chunk));
    }

    bool try_next(std::optional<quelm_core::BodyChunk>& out) override {
        std::optional<quelm_base::Bytes> chunk;
        if (!channel_->try_next_chunk(chunk)) return false;
        out = convert(std::move(chunk));
        return true;
    }

private:
    // An aborted end makes the writer close the connection without
    // completing the framing, so the client sees the body was cut short.
    std::optional<quelm_core::BodyChunk> convert(std::optional<quelm_base::Bytes> chunk) {
        if (chunk) return quelm_core::BodyChunk::data(std::move(*chunk));
        if (channel_->body_aborted()) return quelm_core::BodyChunk::error("the application did not finish its body");
        return std::nullopt;
    }

    quelm_channel::ConsumerGuard channel_;
};

// The application's start, checked once here; the writer trusts it.
Response response_of(quelm_channel::ResponseStart start, quelm_channel::ConsumerGuard consumer) {
    using Problem = quelm_http::HeadCheck::Problem;
    const quelm_http::HeadCheck check = quelm_http::check_head(start.status, start.headers);
    if (check.problem == Problem::invalid_status) {
        log_flow_error("Failed to build wire response: invalid status code " + std::to_string(start.status));
        return internal_error();
    }
    if (check.problem == Problem::invalid_header) {
        log_flow_error("Failed to build wire response: invalid header " + start.headers[check.header_index].first);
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

// The body read before the application starts: all of it when it is small
// enough to go out as one event (by its declared length, or for a chunked
// body by reading up to the threshold), else what was read so far, and the
// rest is streamed.
struct LeadingBody {
    std::string bytes;
    bool whole = true;
};

asio::awaitable<quelm_base::Result<LeadingBody, quelm_core::BodyError>> read_leading_body(
    quelm_core::BodyReader& body, const quelm_core::RequestHead& head) {
    LeadingBody lead;
    if (const auto declared = head.content_length()) {
        if (*declared > whole_body_threshold) {
            lead.whole = false;
            co_return lead;
        }
        auto read = co_await body.read_all(quelm_core::max_buffered_body);
        if (!read) co_return quelm_base::Err{read.error()};
        lead.bytes = std::move(read).value();
        co_return lead;
    }
    while (!body.finished() && lead.bytes.size() <= whole_body_threshold) {
        auto got = co_await body.read_some(lead.bytes, whole_body_threshold + 1 - lead.bytes.size());
        if (!got) co_return quelm_base::Err{got.error()};
        if (got.value() == 0) break;
    }
    lead.whole = body.finished();
    co_return lead;
}

// While a streamed body is being fed, the waiting receive() calls learn on
// every way out that no more of it comes.
class FeedGuard {
public:
    FeedGuard(std::shared_ptr<BodyFeed> feed, std::shared_ptr<LoopQueue> queue)
        : feed_(std::move(feed)), queue_(std::move(queue)) {}
    FeedGuard(const FeedGuard&) = delete;
    FeedGuard& operator=(const FeedGuard&) = delete;
    ~FeedGuard() {
        if (!delivered_) queue_->post(deliver_body(std::move(feed_), std::nullopt));
    }
    void set_delivered() noexcept { delivered_ = true; }

private:
    std::shared_ptr<BodyFeed> feed_;
    std::shared_ptr<LoopQueue> queue_;
    bool delivered_ = false;
};

struct FeedEnd {
    std::optional<quelm_core::BodyError> error;
    bool delivered = false;
    bool idle = false;  // no start and no ask within the start timeout
};

// Reads the streamed body one piece per receive() the application makes,
// and hands each piece to its loop. The connection's reader stays valid
// only while the handler runs, so the response is held back meanwhile;
// this returns once the body has been delivered or failed, or once the
// application needs its response written (it ended it, or filled the
// channel; a receive() after that gets http.disconnect), or after
// `start_timeout` (if any) with neither a start nor an ask.
asio::awaitable<FeedEnd> feed_body(quelm_core::BodyReader& body, const std::shared_ptr<BodyFeed>& feed,
                                   LoopQueue& queue, const quelm_channel::ResponseChannel& channel,
                                   std::optional<std::chrono::milliseconds> start_timeout) {
    asio::steady_timer idle(co_await asio::this_coro::executor);
    auto last_progress = std::chrono::steady_clock::now();
    for (;;) {
        if (feed->take_ask()) {
            BodyPiece piece;
            piece.bytes.reserve(body_piece_size);
            while (piece.bytes.size() < body_piece_size && !body.finished()) {
                auto got = co_await body.read_some(piece.bytes, body_piece_size - piece.bytes.size());
                if (!got) co_return FeedEnd{got.error()};
                if (got.value() == 0) break;
            }
            piece.more = !body.finished();
            queue.post(deliver_body(feed, std::move(piece)));
            if (!body.finished()) {
                last_progress = std::chrono::steady_clock::now();
                continue;
            }
            co_return FeedEnd{std::nullopt, true};
        }
        if (channel.producer_waits_for_consumer()) co_return FeedEnd{};
        if (!channel.has_start() && start_timeout) {
            if (std::chrono::steady_clock::now() - last_progress >= *start_timeout) {
                co_return FeedEnd{std::nullopt, false, true};
            }
            idle.expires_at(last_progress + *start_timeout);
            idle.async_wait([feed](boost::system::error_code ec) {
                if (!ec) feed->wake();
            });
        }
        co_await feed->wait();
    }
}

// Posts the application's start to `queue`. Not part of the flow's task,
// so that what the start carries never takes room in the task's frame.
void post_start(const std::shared_ptr<FlowState>& state, RequestRecord&& request, std::string body,
                std::shared_ptr<BodyFeed> feed, std::shared_ptr<quelm_channel::ResponseChannel> channel,
                const std::shared_ptr<LoopQueue>& queue) {
    const bool head_request = request.standard_method() && request.method() == quelm_http::Method::HEAD;
    auto make_callables = [body = std::move(body), feed = std::move(feed), queue, head_request](
                              const std::shared_ptr<quelm_channel::ResponseChannel>& channel) mutable {
        return create_asgi_callables(std::move(body), channel, std::move(queue), head_request, std::move(feed));
    };
    queue->post(std::make_unique<ApplicationStart<decltype(make_callables)>>(state, std::move(request), false,
                                                                             std::move(channel),
                                                                             std::move(make_callables)));
}

// The record is the pipeline's, alive until this task ends: held by
// reference, it keeps this frame within Asio's frame cache.
asio::awaitable<Response> serve(std::shared_ptr<FlowState> state, RequestRecord& request) {
    const quelm_metrics::CallTimer timer;
    const auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<quelm_channel::ResponseChannel>(executor);
    // Dropping this task (the client went away) releases the consumer side:
    // the application's later sends are dropped and its disconnect fires.
    quelm_channel::ConsumerGuard consumer(channel);

    // The record moves on to the loop without the reader: the connection
    // (the reader's stream) is used on this side only.
    quelm_core::BodyReader reader = std::move(request.body());
    std::string body;
    std::shared_ptr<BodyFeed> feed;
    if (!reader.finished()) {
        auto read = co_await read_leading_body(reader, request.head());
        if (!read) co_return answer_body_error(read.error());
        LeadingBody lead = std::move(read).value();
        if (lead.whole) {
            body = std::move(lead.bytes);
        } else {
            feed = std::make_shared<BodyFeed>(executor, std::move(lead.bytes));
            // Set before the application can run.
            channel->set_producer_listener([feed] { feed->wake(); });
        }
    }

    // The span outlives the record, which moves on to the loop.
    std::string method(request.method_name());
    std::string path(request.path());
    const auto& queue = state->loops.next_queue();
    post_start(state, std::move(request), std::move(body), feed, channel, queue);

    if (feed) {
        FeedGuard guard(feed, queue);
        const FeedEnd end = co_await feed_body(reader, feed, *queue, *channel, state->start_timeout);
        if (end.delivered) guard.set_delivered();
        if (end.error) co_return answer_body_error(*end.error);
        if (end.idle) {
            log_flow_error("Timeout or error waiting for ASGI response start");
            co_return internal_error();
        }
    }

    // No limit: a century, past any process's life. One value converted
    // either way, so that the conversion to the clock's unit only ever sees
    // a value set (UBSan found one of an unset optional being converted).
    const std::chrono::milliseconds wait = state->start_timeout.value_or(no_start_limit);
    auto response_start = co_await consumer->wait_start(std::chrono::steady_clock::duration(wait));
    if (!response_start) {
        std::string failure = consumer->start_failure();
        log_flow_error(failure.empty() ? "Timeout or error waiting for ASGI response start" : std::move(failure));
        co_return internal_error();
    }
    state->metrics.push({std::move(method), std::move(path), response_start->status,
                         timer.elapsed_ns()});
    co_return response_of(std::move(*response_start), std::move(consumer));
}

}  // namespace

quelm_core::Response channel_response(quelm_channel::ResponseStart start, quelm_channel::ConsumerGuard consumer) {
    return response_of(std::move(start), std::move(consumer));
}

quelm_core::RequestHandler create_http_flow(DeferredRef app, quelm_metrics::MetricsBuffer metrics,
                                            EventLoopHandle loops, DeferredRef lifespan_state,
                                            std::shared_ptr<const ScopeOptions> scope_options,
                                            std::optional<std::chrono::milliseconds> start_timeout) {
    auto state = std::make_shared<FlowState>(FlowState{{std::move(app), std::move(metrics), std::move(loops),
                                                        std::move(lifespan_state), std::move(scope_options)},
                                                       start_timeout});
    return quelm_core::make_request_handler(
        [state](RequestRecord&& request) -> asio::awaitable<Response> { return serve(state, request); });
}

}  // namespace quelm_binding
