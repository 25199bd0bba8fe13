// The row road, prepare_data's fast road: while prepare_data reads a table,
// the rows of a buffered PyMySQL result are decoded natively, to the same
// tuples PyMySQL's own reading gives. Only the connection prepare_data opened
// is touched, by an instance attribute set for the read and removed after it;
// PyMySQL's own code runs whenever the gate (row_road.cpp) has any doubt.
#pragma once

#include <functional>

#include "veltrane/tablehaul/tablehaul.hpp"

namespace tablehaul {

// Runs `read` (one table read over the SQLAlchemy connection `connection`)
// with the row road laid on its PyMySQL connection, and takes it away again
// however `read` ends. Where the row road cannot be laid, `read` runs alone.
py::object read_on_row_road(const Namespace& g, py::handle connection, const std::function<py::object()>& read);

}  // namespace tablehaul
