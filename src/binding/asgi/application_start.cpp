// The flows' shared error answer and log line.
#include "binding/asgi/application_start.hpp"

#include "http/response.hpp"
#include "log/log.hpp"

namespace quelm_binding {

namespace {
constexpr std::string_view log_target = "_quelm_engine::handler";
}  // namespace

quelm_core::Response internal_error() {
    return quelm_core::box_full_response(quelm_http::HttpResponse::internal_error());
}

void log_flow_error(std::string_view message) {
    quelm_log::log(quelm_log::Level::error, log_target, "{}", message);
}

}  // namespace quelm_binding
