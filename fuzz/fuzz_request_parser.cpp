// libFuzzer target: any bytes as a request, parsed whole and in small
// windows. Beyond "no crash, no undefined behaviour" (address and UB
// sanitizers), it checks what the connection relies on: body bytes never
// exceed the input, a head that parses holds only sound text, the framing is
// one of chunked or a length, and how the bytes arrive changes nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ascii.hpp"
#include "fuzz/parse_run.hpp"
#include "http/fields.hpp"
#include "http/target.hpp"

namespace {

using quelm_fuzz::ParseRun;

constexpr std::uint64_t body_limit = 1 << 20;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool is_need_more(const boost::system::error_code& ec) { return ec == boost::beast::http::error::need_more; }

void check_run(const ParseRun& run, std::size_t size) {
    require(run.head_used + run.body_used <= size);
    require(run.body.size() <= run.body_used);
    if (!run.head) return;
    const quelm_core::RequestHead& head = *run.head;
    require(quelm_http::is_token(head.method()));
    require(!head.target().empty());
    for (const unsigned char c : head.target()) require(c > 0x20 && c < 0x7f);
    require(quelm_http::target_form(head.target()) != quelm_http::TargetForm::invalid);
    require(head.version() == 10 || head.version() == 11);
    std::size_t hosts = 0;
    for (const auto& [name, value] : run.fields) {
        require(quelm_http::is_valid_header_name(name));
        require(quelm_http::is_valid_header_value(value));
        require(value.empty() || (value.front() != ' ' && value.back() != ' ' && value.front() != '\t' &&
                                  value.back() != '\t'));
        if (name.size() == 4 && quelm_base::iequals(name, "host")) ++hosts;
    }
    require(hosts <= 1);
    if (head.version() == 11) require(hosts == 1);
    require(!(head.chunked() && head.content_length()));
    if (head.content_length()) {
        require(run.body.size() <= *head.content_length());
        if (run.done) require(run.body.size() == *head.content_length());
    }
    if (!head.chunked() && !head.content_length()) require(run.body.empty() && run.done);
}

// Whole or in windows, the same bytes must give the same request.
void check_agree(const ParseRun& a, const ParseRun& b) {
    if (a.head && b.head) {
        require(a.head->method() == b.head->method());
        require(a.head->target() == b.head->target());
        require(a.head->version() == b.head->version());
        require(a.fields == b.fields);
        require(a.head->chunked() == b.head->chunked());
        require(a.head->content_length() == b.head->content_length());
        require(a.head_used == b.head_used);
        if (a.done && b.done) {
            require(a.body == b.body);
            require(a.body_used == b.body_used);
        }
        // One finishing where the other fails means they framed it differently.
        require(!(a.done && b.body_error && !is_need_more(b.body_error)));
        require(!(b.done && a.body_error && !is_need_more(a.body_error)));
        return;
    }
    // A head one run completes, the other may not refuse.
    if (a.head) require(is_need_more(b.head_error));
    if (b.head) require(is_need_more(a.head_error));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const ParseRun whole = quelm_fuzz::parse(input, size == 0 ? 1 : size, body_limit);
    const ParseRun windows = quelm_fuzz::parse(input, 1 + size % 13, body_limit);
    check_run(whole, size);
    check_run(windows, size);
    check_agree(whole, windows);
    return 0;
}
