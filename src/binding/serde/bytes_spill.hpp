// BytesSpill: where serialize() moves an output that outgrows its pooled
// buffer: the bytes object it returns, grown while it is written and
// resized once at the end, so a large output is never copied out whole.
// Used with the GIL held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "serde/byte_sink.hpp"

namespace quelm_binding {

// The most room a size remembered from an earlier output asks for at once:
// one very large output does not make every later one start that large.
inline constexpr std::size_t max_spill_hint = std::size_t{16} << 20;

class BytesSpill final : public quelm_serde::ByteSpill {
public:
    // `hint`: the size of the last output that spilled, kept by the caller
    // from call to call; the first room made is a little more than that.
    explicit BytesSpill(std::size_t& hint) noexcept : hint_(hint) {}

    // Throws PythonError (MemoryError set).
    std::uint8_t* grow(const std::uint8_t* from, std::size_t used, std::size_t size, std::size_t& capacity) override;
    void finish(std::size_t used) noexcept override { used_ = used; }

    bool holds_output() const noexcept { return static_cast<bool>(bytes_); }
    // The finished output, resized to its length. Throws PythonError.
    PyRef take();

private:
    std::size_t& hint_;
    PyRef bytes_;
    std::size_t used_ = 0;
};

}  // namespace quelm_binding
