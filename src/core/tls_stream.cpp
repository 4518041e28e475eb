/*
 * Implements the OpenSSL side of TlsStream. A custom source/sink BIO reads ciphertext from the
 * Core's input buffer and appends OpenSSL's records to the Core's output vector, so OpenSSL never
 * touches the socket. Core::step makes one OpenSSL call and turns its outcome into a Step: either
 * done, with an error or a byte count, or waiting for more ciphertext. run_blocking loops through
 * step, a synchronous send of the output, and a socket read into input_space, as the asynchronous
 * Op in the header does.
 */
#include "core/tls_stream.hpp"

#include <boost/asio/ssl/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace quelm_core {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The constructor sets the data pointer to the heap Core, so it stays valid when the TlsStream
// moves.
TlsStream::Core* core_of(BIO* bio) { return static_cast<TlsStream::Core*>(BIO_get_data(bio)); }

// Records OpenSSL writes are kept until the operation sends them in one go.
int bio_write(BIO* bio, const char* data, int size) {
    // It never refuses and always reports the full size written; the vector grows until the
    // operation sends and clears it.
    BIO_clear_retry_flags(bio);
    auto& output = core_of(bio)->output;
    output.insert(output.end(), data, data + size);
    return size;
}

// Ciphertext the socket delivered; none yet: come back once it has.
int bio_read(BIO* bio, char* out, int size) {
    BIO_clear_retry_flags(bio);
    TlsStream::Core& core = *core_of(bio);
    const std::size_t available = core.input_end - core.input_begin;
    // With the retry flag set, -1 makes SSL_get_error report SSL_ERROR_WANT_READ, which step maps
    // to Next::input.
    if (available == 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    const std::size_t n = std::min(available, static_cast<std::size_t>(size));
    std::memcpy(out, core.input.get() + core.input_begin, n);
    core.input_begin += n;
    // When the buffer is drained, both offsets go back to 0, so the next input_space offers the
    // whole capacity without a memmove.
    if (core.input_begin == core.input_end) core.input_begin = core.input_end = 0;
    return static_cast<int>(n);
}

// Flush succeeds trivially because sending is the operation's job; the two pending queries report
// unread ciphertext and unsent records; every other command answers 0.
long bio_ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING:
            return static_cast<long>(core_of(bio)->input_end - core_of(bio)->input_begin);
        case BIO_CTRL_WPENDING:
            return static_cast<long>(core_of(bio)->output.size());
        default:
            return 0;
    }
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Nothing to free: the Core belongs to the stream, not to the BIO.
int bio_destroy(BIO*) { return 1; }

// Made once, shared by every connection; freed at exit.
BIO_METHOD* bio_method() {
    // If BIO_meth_new fails, this holds null, and the constructor then leaves the connection
    // without an SSL object.
    static const std::unique_ptr<BIO_METHOD, decltype(&BIO_meth_free)> method = [] {
        std::unique_ptr<BIO_METHOD, decltype(&BIO_meth_free)> m(
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quelm-tls"), &BIO_meth_free);
        if (m) {
            BIO_meth_set_write(m.get(), bio_write);
            BIO_meth_set_read(m.get(), bio_read);
            BIO_meth_set_ctrl(m.get(), bio_ctrl);
            BIO_meth_set_create(m.get(), bio_create);
            BIO_meth_set_destroy(m.get(), bio_destroy);
        }
        return m;
    }();
    return method.get();
}

// SSL_read takes an int length, so a larger buffer is read at most INT_MAX bytes at a time.
int clamp_size(std::size_t size) { return static_cast<int>(std::min(size, static_cast<std::size_t>(INT_MAX))); }

}  // namespace

// Each early return leaves ssl null, and step then fails the first operation with
// not_enough_memory.
TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : core_(std::make_unique<Core>(std::move(socket))) {
    core_->input.reset(new unsigned char[tls_input_capacity]);
    BIO_METHOD* method = bio_method();
    if (!method) return;
    core_->ssl.reset(SSL_new(context.native_handle()));
    if (!core_->ssl) return;
    BIO* bio = BIO_new(method);
    if (!bio) {
        core_->ssl.reset();
        return;
    }
    BIO_set_data(bio, core_.get());
    // One BIO serves both directions.
    SSL_set_bio(core_->ssl.get(), bio, bio);
    SSL_set_accept_state(core_->ssl.get());
    SSL_set_mode(core_->ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsStream::Step TlsStream::Core::step(Kind kind, void* data, std::size_t size) {
    SSL* s = ssl.get();
    // A connection whose TLS state could not be made fails its first use.
    if (!s) return Step{Next::done, make_error_code(boost::system::errc::not_enough_memory), 0};
    // SSL_get_error reads the thread's error queue, so it must start empty;
    // clearing it costs far more than looking, and it is nearly always empty.
    if (ERR_peek_error() != 0) ERR_clear_error();
    int result = 0;
    switch (kind) {
        case Kind::handshake:
            result = SSL_do_handshake(s);
            break;
        case Kind::read:
            result = SSL_read(s, data, clamp_size(size));
            break;
        case Kind::write:
            // A larger write is cut to max_tls_write_chunk, so a 100 KiB write reports at most
            // 65536 bytes and the caller writes the rest.
            result = SSL_write(s, data, static_cast<int>(std::min(size, max_tls_write_chunk)));
            break;
        case Kind::shutdown:
            result = SSL_shutdown(s);
            // 0: our close_notify is out, the peer's is still to come.
            if (result == 0) return Step{Next::input, {}, 0};
            break;
    }
    if (result > 0) {
        const bool transfer = kind == Kind::read || kind == Kind::write;
        // A handshake or shutdown that succeeds reports 0 bytes.
        return Step{Next::done, {}, transfer ? static_cast<std::size_t>(result) : 0};
    }
    switch (SSL_get_error(s, result)) {
        case SSL_ERROR_WANT_READ:
            return Step{Next::input, {}, 0};
        case SSL_ERROR_ZERO_RETURN:
            return Step{Next::done, asio::error::eof, 0};
        case SSL_ERROR_SSL:
        case SSL_ERROR_SYSCALL: {
            // The first queued error becomes the code, in the SSL category; an empty queue means a
            // failure below OpenSSL.
            const unsigned long error = ERR_get_error();
            if (error == 0) return Step{Next::done, asio::ssl::error::unspecified_system_error, 0};
            return Step{Next::done, error_code(static_cast<int>(error), asio::error::get_ssl_category()), 0};
        }
        default:
            // The BIO never refuses a write, so OpenSSL has nothing else to wait for.
            return Step{Next::done, asio::ssl::error::unspecified_system_error, 0};
    }
}

bool TlsStream::Core::starved() const noexcept {
    SSL* s = ssl.get();
    // A null ssl counts as not starved, so the read goes on to step and reports the allocation
    // failure.
    return s && input_begin == input_end && SSL_pending(s) == 0 && SSL_has_pending(s) == 0;
}

asio::mutable_buffer TlsStream::Core::input_space() noexcept {
    if (input_begin == input_end) {
        input_begin = input_end = 0;
    } else if (input_end == tls_input_capacity) {
        std::memmove(input.get(), input.get() + input_begin, input_end - input_begin);
        input_end -= input_begin;
        input_begin = 0;
    }
    return asio::buffer(input.get() + input_end, tls_input_capacity - input_end);
}

error_code TlsStream::Core::end_of_input() const noexcept {
    // Ciphertext left half a record, or no close_notify came: cut short.
    if (input_begin != input_end) return asio::ssl::error::stream_truncated;
    if (ssl && (SSL_get_shutdown(ssl.get()) & SSL_RECEIVED_SHUTDOWN) != 0) return asio::error::eof;
    return asio::ssl::error::stream_truncated;
}

std::size_t TlsStream::run_blocking(Kind kind, void* data, std::size_t size, error_code& ec) {
    ec = {};
    // A zero-size read or write returns at once without calling OpenSSL.
    if ((kind == Kind::read || kind == Kind::write) && size == 0) return 0;
    Core& core = *core_;
    for (;;) {
        const Step step = core.step(kind, data, size);
        // Records are sent before the step's outcome is checked, so a final alert or close_notify
        // goes out even when the step ends in an error.
        if (!core.output.empty()) {
            asio::write(core.socket, asio::buffer(core.output), ec);
            core.output.clear();
            if (ec) return 0;
        }
        if (step.next == Next::done) {
            ec = step.ec;
            return step.bytes;
        }
        const std::size_t n = core.socket.read_some(core.input_space(), ec);
        // The socket's end becomes eof or stream_truncated, depending on whether close_notify
        // came.
        if (ec == asio::error::eof) ec = core.end_of_input();
        if (ec) return 0;
        core.input_end += n;
    }
}

void teardown(boost::beast::role_type role, TlsStream& stream, error_code& ec) {
    stream.shutdown(ec);
    using boost::beast::websocket::teardown;
    error_code socket_ec;
    // When the shutdown failed, its error is kept and the socket teardown's error is discarded.
    teardown(role, stream.next_layer(), ec ? socket_ec : ec);
}

}  // namespace quelm_core
