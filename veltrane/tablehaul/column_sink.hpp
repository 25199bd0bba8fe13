// What the column road and the row road share: the column buffers that the
// row road's packet loop fills, in place of row tuples, for the one result
// the column road has armed it for. The packet reading and the field parsing
// stay the row road's (row_road.cpp); the frame is built from these buffers
// in column_road.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "veltrane/tablehaul/tablehaul.hpp"

namespace tablehaul {

// What a column's values become on the way to pandas: what PyMySQL's default
// converter and SQLAlchemy's result processing make of them.
enum class ColumnKind : std::uint8_t {
    integer,   // int: int64 bits, uint64 where a value passes 2**63 - 1
    real,      // DOUBLE/FLOAT: float
    decimal,   // DECIMAL read as float (SQLAlchemy's to_float of PyMySQL's Decimal)
    datetime,  // datetime: microseconds since 1970, as numpy's datetime64[us]
    date,      // date objects
    text,      // str objects (utf8)
    bytes,     // bytes objects
};

// A kind held in a typed buffer; the others hold Python objects.
constexpr bool is_typed(ColumnKind kind) {
    return kind == ColumnKind::integer || kind == ColumnKind::real || kind == ColumnKind::decimal ||
           kind == ColumnKind::datetime;
}

struct ColumnBuffer {
    ColumnKind kind;
    std::vector<std::int64_t> values;  // typed kinds: int64 bits, double bits or microseconds
    std::vector<PyObject*> objects;    // object kinds: owned references (None for NULL)
    std::vector<std::uint8_t> nulls;   // typed kinds: 1 for NULL
    std::size_t null_count = 0;
    bool negative = false;      // integer: a value below 0 was seen
    bool above_int64 = false;   // integer: a value above 2**63 - 1 was seen

    explicit ColumnBuffer(ColumnKind k) : kind(k) {}
    ColumnBuffer(ColumnBuffer&& other) noexcept = default;
    ColumnBuffer(const ColumnBuffer&) = delete;
    ColumnBuffer& operator=(const ColumnBuffer&) = delete;
    ~ColumnBuffer() { truncate(0); }

    std::size_t size() const { return is_typed(kind) ? values.size() : objects.size(); }

    // Drops the values from row `rows` on (a row that could not be read whole).
    void truncate(std::size_t rows);

    // The value of row `i` as PyMySQL and SQLAlchemy hand it to pandas, new reference.
    py::object value(std::size_t i) const;
};

// One result's columns. The column road arms it for the PyMySQL connection
// it reads through; the row road's packet loop takes the next buffered
// result read there whose columns have these kinds, once.
struct ColumnSink {
    PyObject* connection = nullptr;  // the PyMySQL connection the row road is laid on (borrowed)
    std::vector<ColumnKind> plan;
    std::vector<ColumnBuffer> columns;
    std::size_t rows = 0;
    bool taken = false;     // a result was offered to it
    bool declined = false;  // that result was read as rows after all (columns() then hold nothing)

    // The rows read so far as PyMySQL tuples, the buffers emptied: from here the result is read as rows.
    py::list to_rows();
};

// Arms `sink` for the calling thread while it lives: the row road's loop
// looks for it there. Nested arming is not supported (the previous one is restored).
class ArmedSink {
public:
    explicit ArmedSink(ColumnSink& sink);
    ~ArmedSink();
    ArmedSink(const ArmedSink&) = delete;
    ArmedSink& operator=(const ArmedSink&) = delete;

private:
    ColumnSink* previous_;
};

// The sink armed on this thread for `connection` that has taken no result yet, or null.
ColumnSink* armed_sink_for(PyObject* connection);

}  // namespace tablehaul
