// Writing a response's head and body onto a connection's transport.
#include "core/response_writer.hpp"

#include <optional>
#include <string_view>

#include "core/connection.hpp"
#include "log/log.hpp"

namespace quelm_core {

namespace {
constexpr std::string_view connection_target = "quelm_core::connection";
}  // namespace

WirePlan ResponseWriter::begin(Response& response, const WireContext& context) {
    const WirePlan plan = plan_response(response, context);
    head_text_.clear();
    encode_head(head_text_, response, plan);
    body_sent_ = 0;
    return plan;
}

boost::asio::awaitable<WriteResult> ResponseWriter::write_body(BodySource& source, const WirePlan& plan) {
    // Every local here is kept in the frame: few and small, so that the
    // frame stays within what malloc's per-thread cache takes.
    bool close_after = plan.close_after;
    const bool chunked = plan.framing == BodyFraming::chunked;
    const bool counted = plan.framing == BodyFraming::content_length;
    std::uint64_t remaining = plan.length;
    bool head_sent = false;

    std::optional<BodyChunk> current;
    BodyWrite framed;
    if (!source.try_next(current)) {
        // Nothing ready: the head goes out now, the body follows.
        if (boost::system::error_code ec = co_await write(boost::asio::buffer(head_text_))) {
            co_return WriteResult{AfterWrite::failed, ec};
        }
        head_sent = true;
        current = co_await source.next();
    }

    for (;;) {
        if (current && current->failed()) {
            quelm_log::log(quelm_log::Level::debug, connection_target, "Response body failed for {}: {}",
                           format_endpoint(peer_), current->failure);
            co_return WriteResult{AfterWrite::failed, ConnectionError::response_body_failed};
        }
        if (current && current->bytes.empty()) {
            if (!source.try_next(current)) current = co_await source.next();
            continue;
        }
        if (current && counted && remaining == 0) {
            // More bytes than the declared length: the framing cannot carry them.
            close_after = true;
            current.reset();
        }
        if (!current) {
            // The end: whatever is still owed in one write.
            framed.frame_end(head_sent ? std::string_view() : head_text_, chunked);
            if (counted && remaining > 0) close_after = true;
            if (!framed.empty()) {
                if (boost::system::error_code ec = co_await write(framed.buffers())) {
            co_return WriteResult{AfterWrite::failed, ec};
        }
            }
            co_return WriteResult{close_after ? AfterWrite::close : AfterWrite::keep_alive, {}};
        }

        std::string_view data = current->bytes.view();
        if (counted) {
            if (data.size() > remaining) {
                data = data.substr(0, static_cast<std::size_t>(remaining));
                close_after = true;
            }
            remaining -= data.size();
        }
        std::optional<BodyChunk> after;
        const bool after_known = source.try_next(after);
        const bool last = after_known && !after;

        framed.frame_data(head_sent ? std::string_view() : head_text_, data, chunked, last);
        if (boost::system::error_code ec = co_await write(framed.buffers())) {
            co_return WriteResult{AfterWrite::failed, ec};
        }
        head_sent = true;
        body_sent_ += data.size();

        if (last) {
            if (counted && remaining > 0) close_after = true;
            co_return WriteResult{close_after ? AfterWrite::close : AfterWrite::keep_alive, {}};
        }
        if (counted && remaining == 0) {
            // Declared length reached: the rest of the source is not needed.
            co_return WriteResult{close_after ? AfterWrite::close : AfterWrite::keep_alive, {}};
        }
        if (after_known) {
            current = std::move(after);
        } else {
            current = co_await source.next();
        }
    }
}

}  // namespace quelm_core
