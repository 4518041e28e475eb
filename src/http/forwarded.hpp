// What a trusted reverse proxy says about the original request: the client
// from X-Forwarded-For and the scheme from X-Forwarded-Proto, believed only
// for peers listed as trusted proxies.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quelm_http {

class TrustedProxies {
public:
    // A comma-separated list of addresses and networks ("127.0.0.1",
    // "10.0.0.0/8", "::1", "fd00::/8"), or "*" for every peer.
    static quelm_base::Result<TrustedProxies, std::string> parse(std::string_view list);

    bool trusts(const boost::asio::ip::address& peer) const noexcept;
    // The same for a textual address; text that is no address is untrusted.
    bool trusts(std::string_view peer) const noexcept;

private:
    struct Network {
        boost::asio::ip::address base;
        unsigned prefix;
    };
    std::vector<Network> networks_;
    bool everyone_ = false;
};

// The original client among the X-Forwarded-For entries (every field's
// values joined with commas): the right-most entry that is not a trusted
// proxy, as each trusted proxy appends the address it received from. When
// every entry is trusted, the left-most. Nothing for an empty list.
std::optional<std::string> forwarded_client(std::string_view forwarded_for, const TrustedProxies& trusted);

// "http" or "https" from X-Forwarded-Proto (its first entry, any case);
// nothing for another value.
std::optional<std::string_view> forwarded_scheme(std::string_view forwarded_proto);

}  // namespace quelm_http
