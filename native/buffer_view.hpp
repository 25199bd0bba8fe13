// A buffer view of an object, for the fast roads that read or write an array
// in place. Holds: BufferView and its layout checks. Touches: only the
// exporter's buffer protocol (get and release); it reads and writes no item
// itself, and a caller does so only after a layout check has passed.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "native/boundary.hpp"
#include "native/python.hpp"

namespace veltrane {

// The view is held until this value is destroyed; it holds nothing when the
// object exports no buffer or refuses this request with an ordinary Exception
// (numpy refuses one of datetime64 items with ValueError); any other
// BaseException an exporter raises propagates, as from a closed gate. Nothing is read or written
// through it before its whole layout has been checked: a library (or a host
// that wraps one) may hand over any object in place of the expected array.
class BufferView {
public:
    explicit BufferView(py::handle object) {
        // Strides and format, read-only exporters included: writability is checked, not demanded.
        held_ = PyObject_GetBuffer(object.ptr(), &view_, PyBUF_RECORDS_RO) == 0;
        if (!held_) {
            clear_ordinary_error();
        }
    }
    ~BufferView() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    // `ndim` dimensions of native int64 items at an aligned address, writable when asked.
    bool holds_int64(int ndim, bool writable) const {
        return held_ && view_.ndim == ndim && view_.itemsize == 8 && view_.shape != nullptr &&
               view_.strides != nullptr && is_int64_format(view_.format) && (!writable || !view_.readonly) &&
               reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(std::int64_t) == 0;
    }

    // A writable C-contiguous (n, 1) int64 array covering exactly n items.
    bool is_int64_column(Py_ssize_t n) const {
        return holds_int64(2, true) && view_.shape[0] == n && view_.shape[1] == 1 &&
               view_.strides[0] == static_cast<Py_ssize_t>(sizeof(std::int64_t)) &&
               view_.len == n * static_cast<Py_ssize_t>(sizeof(std::int64_t)) && (n == 0 || view_.buf != nullptr);
    }

    Py_ssize_t shape(int dimension) const { return view_.shape[dimension]; }
    Py_ssize_t stride(int dimension) const { return view_.strides[dimension]; }
    void* data() const { return view_.buf; }

private:
    // The struct-module codes of an 8-byte native signed integer.
    static bool is_int64_format(const char* format) {
        if (format == nullptr) {
            return false;
        }
        std::string_view code{format};
        if (code == "q" || code == "@q" || code == "=q" || code == "<q") {
            return std::endian::native == std::endian::little || code[0] != '<';
        }
        return sizeof(long) == 8 && (code == "l" || code == "@l");
    }

    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace veltrane
