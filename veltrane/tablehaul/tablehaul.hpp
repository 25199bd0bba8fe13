// Module veltrane.tablehaul: one MySQL database served as pandas DataFrames,
// with a local cache file.
#pragma once

#include <functional>

#include "native/function.hpp"
#include "native/python.hpp"

namespace tablehaul {

using veltrane::Name;
using veltrane::Namespace;

// The built-ins the module body fetches once and keeps for the process.
struct KeptBuiltins {
    veltrane::Kept all;
    veltrane::Kept value_error;
    veltrane::Kept open;
    veltrane::Kept print;
};
extern KeptBuiltins builtins;

// urllib.parse's quote and unquote, taken by the module body for the
// connection URL and kept for the process; not bound in the module namespace.
struct UrlQuoting {
    veltrane::Kept quote;
    veltrane::Kept unquote;
};
extern UrlQuoting url_quoting;

// `with manager as entered: body(entered)`, with the statement's look-up of
// __enter__ and __exit__ and its handling of an exception in the body.
void with_statement(py::handle manager, const std::function<void(py::handle entered)>& body);

py::object haul_init(const veltrane::NativeCall& call);
py::object haul_connect(const veltrane::NativeCall& call);
py::object haul_prepare_data(const veltrane::NativeCall& call);
py::object haul_print_table_schemas(const veltrane::NativeCall& call);

}  // namespace tablehaul
