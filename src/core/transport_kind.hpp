// What a connection arrived over; kept apart from the transport itself so
// that request data can say it without pulling in the stream types.
#pragma once

#include <cstdint>

namespace quelm_core {

enum class TransportKind : std::uint8_t {
    tcp,
    unix_socket,
    tls,  // over TCP
};

}  // namespace quelm_core
