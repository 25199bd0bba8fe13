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
// however `read` ends; `read` gets that PyMySQL connection (for the column
// road's sink), or a null handle where the row road cannot be laid.
py::object read_on_row_road(const Namespace& g, py::handle connection,
                            const std::function<py::object(py::handle)>& read);

// --- column_road.cpp ---------------------------------------------------------------

// `pd.read_sql_table(table_name, connection)`, with the result's rows read
// straight into columns where the column road's gate is sure of pandas'
// answer. `pymysql_connection` is the connection the row road is laid on,
// or null, in which case pandas' own read runs.
py::object read_table_on_column_road(const Namespace& g, py::handle table_name, py::handle connection,
                                     py::handle pymysql_connection);

}  // namespace tablehaul
