// Module veltrane.tablehaul: one MySQL database served as pandas DataFrames,
// with a local cache file. What the module's files share: the few names of the
// native layer they all use, the objects the module body keeps, and each
// file's entry points, declared below under the file that defines them.
#pragma once

#include <functional>
#include <initializer_list>

#include "native/boundary.hpp"
#include "native/function.hpp"
#include "native/python.hpp"

namespace tablehaul {

using veltrane::find_entry;
using veltrane::Name;
using veltrane::Namespace;
using veltrane::owned_or_throw;
using veltrane::truthy;
using veltrane::try_except;

// --- module.cpp ----------------------------------------------------------------------

// The built-ins the module body fetches once and keeps for the process (state.hpp).
struct Builtins {
    py::object all;
    py::object value_error;
    py::object open;
    py::object print;
};
const Builtins& builtins();

// urllib.parse's quote and unquote, taken by the module body for the
// connection string and kept for the process; not bound in the module namespace.
struct UrlQuoting {
    py::object quote;
    py::object unquote;
};
const UrlQuoting& url_quoting();

// --- text.cpp --------------------------------------------------------------------------

// `format(value, "")`: the plain text form used when a value is joined into text.
py::str text_of(py::handle value);

// The pieces joined into one str, with nothing between them.
py::str join_text(std::initializer_list<py::handle> pieces);

// --- with_statement.cpp ----------------------------------------------------------------

// `with manager as entered: body(entered)`, with the statement's look-up of
// __enter__ and __exit__ and its handling of an exception in the body.
void with_statement(py::handle manager, const std::function<void(py::handle entered)>& body);

// --- connection_string.cpp -------------------------------------------------------------

// "mysql+pymysql://user:password@host/database" from the four parameters,
// each credential and the database name percent-encoded; a host that would
// change what the URL means is refused with ValueError.
py::str connection_string(py::handle username, py::handle password, py::handle host, py::handle database);

// ValueError for a password of the engine's URL that PyMySQL could not send.
void refuse_password_outside_latin1(py::handle engine);

// One ERROR line, `prefix` and the exception's text, with the password of
// `url` replaced by "***".
void log_error(const Namespace& g, const char* prefix, py::handle exception, py::handle url);

// --- cache_write.cpp -------------------------------------------------------------------

// Pickles `dataframes` to `cache_full_path`: the path only ever holds a
// complete file, and the write is durable once this returns.
void write_cache_atomically(const Namespace& g, py::handle cache_full_path, py::handle dataframes);

// --- exact_floats.cpp -----------------------------------------------------------------

// Runs `read` (one read_sql_table over the SQLAlchemy connection `connection`)
// with the reflected Float columns that pandas' own reset misses read as
// plain floats, as pandas 3.1 reads them, instead of through a 10-place Decimal.
py::object read_with_exact_floats(const Namespace& g, py::handle connection, const std::function<py::object()>& read);

// --- haul.cpp --------------------------------------------------------------------------

py::object haul_init(const veltrane::NativeCall& call);
py::object haul_connect(const veltrane::NativeCall& call);
py::object haul_prepare_data(const veltrane::NativeCall& call);
py::object haul_print_table_schemas(const veltrane::NativeCall& call);

}  // namespace tablehaul
