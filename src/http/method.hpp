// Method: the closed set of HTTP methods that routes are registered and
// matched under. The enumerator's value is also the index of a route's
// handler slot, so the order is fixed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quelm_http {

enum class Method : std::uint8_t { GET, POST, PUT, DELETE, PATCH, HEAD, OPTIONS, TRACE, CONNECT };

inline constexpr std::size_t method_count = 9;

inline constexpr std::array<std::string_view, method_count> method_names = {
    "GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "TRACE", "CONNECT"};

constexpr std::size_t index_of(Method m) noexcept { return static_cast<std::size_t>(m); }

constexpr std::string_view to_string(Method m) noexcept { return method_names[index_of(m)]; }

// Exact, case-sensitive lookup of an upper-case method name.
std::optional<Method> method_from_name(std::string_view name) noexcept;

}  // namespace quelm_http
