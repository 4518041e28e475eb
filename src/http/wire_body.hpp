// Body type for Boost.Beast responses whose payload is one complete
// SharedBytes chunk: serialising it writes the bytes in place, so static
// bodies go to the socket without a copy.
#pragma once

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <utility>

#include "http/shared_bytes.hpp"
#include "http/wire_fields.hpp"

namespace quelm_http {

struct SharedBytesBody {
    using value_type = SharedBytes;

    static std::uint64_t size(const value_type& body) noexcept { return body.size(); }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool IsRequest, class Fields>
        writer(const boost::beast::http::header<IsRequest, Fields>&, const value_type& body) : body_(body) {}

        void init(boost::beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            return {{const_buffers_type(body_.view().data(), body_.size()), false}};
        }

    private:
        const value_type& body_;
    };
};

// Responses keep the application's header order on the wire.
using WireResponse = boost::beast::http::response<SharedBytesBody, OrderedFields>;

}  // namespace quelm_http
