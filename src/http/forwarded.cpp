/*
 * Parses a list of trusted proxy addresses and networks, then uses it to choose the client from a
 * forwarded-for list and the scheme from a forwarded-proto value. Every address goes through one
 * parser that strips brackets and a port and turns IPv4-mapped IPv6 into IPv4. As a result, a
 * proxy configured as IPv4 also matches when the same peer arrives in mapped form.
 * TrustedProxies::parse builds the set once, and both trusts overloads compare a peer against each
 * network by prefix.
 */
#include "http/forwarded.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/ascii.hpp"

namespace quelm_http {

namespace {

namespace ip = boost::asio::ip;

std::string_view trim(std::string_view text) noexcept { return quelm_base::trim(text, " \t"); }

std::optional<ip::address> parse_address(std::string_view text) {
    text = trim(text);
    // "[v6]" and "[v6]:port", "v4:port" as some proxies write them.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // With "[" directly followed by "]" this leaves an empty string, which make_address then
        // rejects.
        text = text.substr(1, close - 1);
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        text = text.substr(0, text.find(':'));
    }
    boost::system::error_code ec;
    // Failure is reported through ec rather than thrown, which keeps the callers' noexcept trusts
    // path from throwing on a bad address.
    const ip::address address = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    // An IPv4 peer seen on a dual-stack socket compares as IPv4.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

template <std::size_t N>
bool prefix_equal(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                  unsigned prefix) noexcept {
    // Compares the first `prefix` bits a byte at a time: with prefix 20, two bytes are compared
    // whole and the third under mask 0xf0 (0xff00 >> 4, cut to one byte). A prefix of 0 matches
    // any address.
    for (std::size_t i = 0; i < N && prefix > 0; ++i) {
        const unsigned bits = std::min(prefix, 8u);
        const auto mask = static_cast<unsigned char>(0xff00u >> bits);
        if ((a[i] & mask) != (b[i] & mask)) return false;
        prefix -= bits;
    }
    return true;
}

bool same_prefix(const ip::address& a, const ip::address& b, unsigned prefix) noexcept {
    // Addresses of different families never match; mapped IPv6 peers are converted before they
    // reach this check.
    if (a.is_v4() != b.is_v4()) return false;
    if (a.is_v4()) return prefix_equal(a.to_v4().to_bytes(), b.to_v4().to_bytes(), prefix);
    return prefix_equal(a.to_v6().to_bytes(), b.to_v6().to_bytes(), prefix);
}

}  // namespace

quelm_base::Result<TrustedProxies, std::string> TrustedProxies::parse(std::string_view list) {
    TrustedProxies trusted;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (item.empty()) continue;
        // "*" trusts every peer, but parsing goes on, so a bad item later in the list still fails
        // the whole parse.
        if (item == "*") {
            trusted.everyone_ = true;
            continue;
        }
        const auto slash = item.find('/');
        auto base = parse_address(item.substr(0, slash));
        if (!base) return quelm_base::Err{"not an address or network: " + std::string(item)};
        // The width comes from the parsed family, so an IPv4-mapped base counts as IPv4 and allows
        // at most /32.
        const unsigned width = base->is_v4() ? 32 : 128;
        unsigned prefix = width;
        if (slash != std::string_view::npos) {
            const std::string_view digits = item.substr(slash + 1);
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
            if (ec != std::errc{} || end != digits.data() + digits.size() || prefix > width) {
                return quelm_base::Err{"not an address or network: " + std::string(item)};
            }
        }
        trusted.networks_.push_back(Network{*base, prefix});
    }
    return trusted;
}

bool TrustedProxies::trusts(const ip::address& peer) const noexcept {
    if (everyone_) return true;
    ip::address address = peer;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return std::any_of(networks_.begin(), networks_.end(),
                       [&](const Network& n) { return same_prefix(n.base, address, n.prefix); });
}

bool TrustedProxies::trusts(std::string_view peer) const noexcept {
    if (everyone_) return true;
    const auto address = parse_address(peer);
    // A peer string that does not parse as an address is never trusted, unless the list holds "*".
    return address && trusts(*address);
}

std::optional<std::string> forwarded_client(std::string_view forwarded_for, const TrustedProxies& trusted) {
    std::optional<std::string> leftmost;
    std::string_view rest = forwarded_for;
    std::vector<std::string_view> entries;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view entry = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!entry.empty()) entries.push_back(entry);
    }
    if (entries.empty()) return std::nullopt;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!trusted.trusts(*it)) return std::string(*it);
    }
    // When every hop is trusted, the leftmost entry is the best client the list offers.
    return std::string(entries.front());
}

std::optional<std::string_view> forwarded_scheme(std::string_view forwarded_proto) {
    // Only the first element counts, and it is matched without regard to case. The result is
    // always the lowercase literal, and any other value gives nullopt.
    const std::string_view first = trim(forwarded_proto.substr(0, forwarded_proto.find(',')));
    if (quelm_base::iequals(first, "https")) return "https";
    if (quelm_base::iequals(first, "http")) return "http";
    return std::nullopt;
}

}  // namespace quelm_http
