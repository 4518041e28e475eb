#include "binding/serde/bytes_spill.hpp"

#include <algorithm>
#include <cstring>

namespace quelm_binding {

namespace {

// Resizes `bytes` in place of the reference (CPython may move it); on
// failure the reference is gone and MemoryError is set.
void resize(PyRef& bytes, std::size_t size) {
    PyObject* object = bytes.release();
    if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(size)) < 0) throw PythonError{};
    bytes.reset(object);
}

}  // namespace

std::uint8_t* BytesSpill::grow(const std::uint8_t* from, std::size_t used, std::size_t size, std::size_t& capacity) {
    if (!bytes_) {
        // An eighth over the last output's size leaves room for one that
        // came out a little longer.
        const std::size_t hinted = std::min(hint_, max_spill_hint);
        size = std::max(size, hinted + hinted / 8);
        bytes_ = PyRef::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        std::memcpy(PyBytes_AS_STRING(bytes_.get()), from, used);
    } else {
        resize(bytes_, size);
    }
    capacity = size;
    return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes_.get()));
}

PyRef BytesSpill::take() {
    resize(bytes_, used_);
    hint_ = used_;
    return std::move(bytes_);
}

}  // namespace quelm_binding
