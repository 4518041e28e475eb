// Reference ownership for CPython objects. PyRef owns one strong reference
// and must be destroyed with the GIL held; PyHandle is a borrowed pointer
// for arguments. Raw PyObject* appears only at slot boundaries.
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
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) reset(std::exchange(other.p_, nullptr));
        return *this;
    }
    ~PyRef() { reset(); }

    // Takes over a new reference (may be null).
    static PyRef steal(PyObject* p) noexcept { return PyRef(p); }
    // Adds a reference of our own.
    static PyRef borrow(PyObject* p) noexcept {
        if (p) {
            QUELM_ASSERT_GIL();
            Py_INCREF(p);
        }
        return PyRef(p);
    }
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
    PyRef clone() const noexcept { return borrow(p_); }

private:
    explicit PyRef(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A borrowed reference: valid only while its owner keeps the object alive.
class PyHandle {
public:
    PyHandle(PyObject* p = nullptr) noexcept : p_(p) {}
    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    PyRef to_owned() const noexcept { return PyRef::borrow(p_); }

private:
    PyObject* p_;
};

// Turns a -1/NULL failure status of a CPython call into PythonError.
inline void check_status(int status) {
    if (status < 0) throw PythonError{};
}

}  // namespace quelm_binding
