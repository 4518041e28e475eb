// Reference ownership for CPython objects. PyRef owns one strong reference
// and must be copied and destroyed with the GIL held; borrowed arguments
// stay plain PyObject*, which appears only at slot boundaries and for
// references someone else keeps alive.
#pragma once

#include <utility>

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

// Thrown inside the binding layer when a CPython call failed and left an
// exception pending; entry points turn it back into a NULL/-1 return.
struct PythonError {};

class PyRef {
public:
    PyRef() noexcept = default;
    // A copy is one more reference to the same object.
    PyRef(const PyRef& other) noexcept : p_(incref(other.p_)) {}
    PyRef& operator=(const PyRef& other) noexcept {
        // Taken before the old one is dropped: `other` may be reachable
        // only through the object this one releases.
        reset(incref(other.p_));
        return *this;
    }
    PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) reset(std::exchange(other.p_, nullptr));
        return *this;
    }
    ~PyRef() { reset(); }

    // Takes over a new reference (may be null).
    static PyRef steal(PyObject* p) noexcept { return PyRef(p); }
    // Adds a reference of our own.
    static PyRef borrow(PyObject* p) noexcept { return PyRef(incref(p)); }
    // Takes over a new reference from a CPython call; null means the call
    // failed with an exception pending.
    static PyRef check(PyObject* p) {
        if (!p) throw PythonError{};
        return PyRef(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to the caller (for slot returns).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset(PyObject* p = nullptr) noexcept {
        PyObject* old = std::exchange(p_, p);
        if (old) {
            QUELM_ASSERT_GIL();
            Py_DECREF(old);
        }
    }

private:
    explicit PyRef(PyObject* p) noexcept : p_(p) {}
    static PyObject* incref(PyObject* p) noexcept {
        if (p) {
            QUELM_ASSERT_GIL();
            Py_INCREF(p);
        }
        return p;
    }
    PyObject* p_ = nullptr;
};

// Turns a -1/NULL failure status of a CPython call into PythonError.
inline void check_status(int status) {
    if (status < 0) throw PythonError{};
}

}  // namespace quelm_binding
