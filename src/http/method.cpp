/*
 * Turns a method name into its Method by scanning method_names, whose index is the enumerator
 * value.
 */
#include "http/method.hpp"

namespace quelm_http {

std::optional<Method> method_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < method_count; ++i) {
        if (method_names[i] == name) return static_cast<Method>(i);
    }
    return std::nullopt;
}

}  // namespace quelm_http
