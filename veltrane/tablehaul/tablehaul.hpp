// Module veltrane.tablehaul: one MySQL database served as pandas DataFrames,
// with a local cache file.
#pragma once

#include "native/function.hpp"
#include "native/python.hpp"

namespace tablehaul {

using veltrane::Name;
using veltrane::Namespace;

// Built-ins fetched once by the module body and kept for the process.
struct KeptBuiltins {
    veltrane::Kept all;
    veltrane::Kept value_error;
    veltrane::Kept open;
    veltrane::Kept print;
    veltrane::Kept url_quote;    // urllib.parse.quote
    veltrane::Kept url_unquote;  // urllib.parse.unquote
};
extern KeptBuiltins builtins;

py::object haul_init(const veltrane::NativeCall& call);
py::object haul_connect(const veltrane::NativeCall& call);
py::object haul_prepare_data(const veltrane::NativeCall& call);
py::object haul_print_table_schemas(const veltrane::NativeCall& call);

}  // namespace tablehaul
