// The inventory of process state: every value the kit keeps from one call to
// the next, declared here and nowhere else, each with what makes it and what
// reads it, in the manner of nanobind's list of its internals. The shared
// layer native/ is linked into each module, so each module holds its own copy
// of the layer's entries; a module's own entries are defined in the source
// named beside them, and only that module holds them.
//
// The rule: a value kept for the process is an OnceStored (once.hpp), made at
// its first use by one thread with the GIL held, and never destroyed. Its make
// may run Python code; a make that throws stores nothing, and the next use
// tries again. What a made value holds afterwards changes only under the GIL.
// A first use lets the GIL go while it waits for the value's lock, so code
// asks for a value before it reads any borrowed entry that another thread
// could change meanwhile.
//
// Kept outside OnceStored, each for its reason:
// - Every interned `Name n_...` (python.hpp). Its first get() interns its
//   text in one C call that runs no Python code and keeps the GIL, so the GIL
//   alone serialises it, and two threads could only store the same interned
//   str. Names are made in the middle of walks that hold borrowed entries of a
//   dict or list; an OnceStored's first use lets the GIL go while it waits for
//   its lock, and another thread could then change what those walks hold.
// - Each thread's stack bounds (`thread_local StackBounds`, function.cpp):
//   one per thread, not per process, read by that thread's recursion guard
//   (RecursionDepth) alone, and made there on its first native call.
// - The file-code matches the fit road keeps inside PandasCode, the date
//   road's flags and counters inside ConvDateRoad, and the change counts kept
//   with them: fields of a once-stored value, changed under the GIL.
// - The column sink armed for one SELECT (`thread_local ColumnSink*
//   armed_sink`, row_road.cpp): one per thread, set by the column road around
//   the one `execute` of its SELECT (a stack-owned sink, restored on exit) and
//   read there by the row hook, which fills it in place of rows.
// - Constant tables: type slots, getset, member and method tables, the
//   function type's settable fields, the parser's default tables, PyMySQL's
//   tested releases. The compiler makes them; nothing writes them.
// - datetime.h's `PyDateTimeAPI`, a variable of every file that includes it:
//   left null, never read; the C API is reached through datetime_api()
//   (datetime_api.hpp), which reads `datetime_capi` below.
#pragma once

#include <array>

#include "native/once.hpp"
#include "native/types.hpp"

// --- the shared layer (native/), one copy in each module ---------------------------------

namespace veltrane {
class ChangeCounter;
}

namespace veltrane::kept {

// The builtins module's dict. Made by builtins_dict() (python.cpp) at its first
// call, in the module body; read by Namespace::operator[] (a name the module's
// namespace lacks) and fetch_builtin.
extern OnceStored<PyObject*> builtins_dict;

// The sys module. Made by sys_module() (python.cpp) at its first call; read by
// sys_modules() and module_in_sys_modules(), and by the date road, which
// watches sys's dict.
extern OnceStored<PyObject*> sys_module;

// The datetime module's C API (a PyDateTime_CAPI*). Made by datetime_capi()
// (python.cpp), through the capsule import, at the first use of datetime_api():
// the fit road's namespace check, the date road's snapshot, the row road's
// hooks. Read by those, and by the row road's date, datetime and timedelta values.
extern OnceStored<void*> datetime_capi;

// The change counter of the gate layer (gate.cpp): the dict and function
// watchers, their probes, the count, the listener the date road adds, and the
// dicts counted apart while a read lasts. Made by ChangeCounter::reporting()
// at the first gate that asks for it, which adds the watchers; read by the
// watchers' callbacks, the date road's checks and each row road read's watch.
extern OnceStored<ChangeCounter> change_counter;

// The type of native functions, veltrane.native_function (function.cpp). Made at
// the first make_function, in the module body; read by every native function.
extern HeapType native_function_type;

// Not an OnceStored: each module's ModuleLifecycle (module.hpp, defined by
// VELTRANE_MODULE): the interpreter that owns the module, stored by the create
// slot at the first import, and the module object, stored by the exec slot once
// the module body has run. It must be whole before any code of the module runs
// (constinit, constant-initialised data), which an OnceStored is not, and the
// import machinery, holding the module's import lock and the GIL, serialises
// its two slots. Read by later imports, which get the same module, and by an
// import from a second interpreter, which is refused.

}  // namespace veltrane::kept

// --- veltrane.horizon ----------------------------------------------------------------------

namespace horizon {
struct Builtins;
class DateRoad;
struct PandasCode;
}  // namespace horizon

namespace horizon::kept {

// NotImplementedError, sum and range, fetched from the builtins module. Made by
// builtins() (module.cpp) at its first call, at the start of the module body;
// read by coroutine.cpp (the awaited _arun raises NotImplementedError) and
// forecast.cpp (ts_forecast's sum and range).
extern veltrane::OnceStored<Builtins> builtins;

// Whether the _arun coroutine type is registered with collections.abc.Coroutine
// (a failure is reported, and not tried again). Made by register_coroutine_type
// (module.cpp), in the module body of the first import; read by later bodies.
extern veltrane::OnceStored<bool> coroutine_registered;

// The coroutine type ForecastTool._arun returns and the wrapper its __await__
// returns (coroutine.cpp). Made by their first get(): the module body, which
// registers the coroutine type; read by every _arun call and __await__.
extern veltrane::HeapType coroutine_type;
extern veltrane::HeapType await_type;

// The date road's gate (date_road.cpp): its watchers and their probes and the
// snapshot of what dateutil's parse reads (each an OnceStored of its own, made
// by the gate's first check and first opening), the flags and counters the gate
// and the watchers' callbacks keep, and calendar's entries as last read. Made at
// the gate's first use; read by ConvDateRoad::open, from conv_date and from the
// tool's ToolDates::convert, and by the dict and function watchers' callbacks.
extern veltrane::OnceStored<DateRoad> date_road;

// The small ints of calendar.mdays as its file makes it, compared by address
// (immortal). Made by the first written date without a day; read by
// month_lengths_are_the_files (date_road.cpp).
extern veltrane::OnceStored<std::array<PyObject*, 13>> small_month_lengths;

// The code each relied-on pandas function's file compiles to, whether that
// compile was usable, and the live code object last found equal to it
// (fast_roads.cpp). Made by compile_pandas_files at the first ts_forecast that
// reaches the fit road or set_index's gate (stored even when unusable, so it is
// never tried again); read by is_pandas_own, for the fit road and set_index's gate.
extern veltrane::OnceStored<PandasCode> pandas_code;

}  // namespace horizon::kept

// --- veltrane.tablehaul ---------------------------------------------------------------------

namespace veltrane {
class FileFunctions;
struct RoadFiles;
}

namespace tablehaul {
struct Builtins;
struct UrlQuoting;
struct RowRoadHooks;
}  // namespace tablehaul

namespace tablehaul::kept {

// all, ValueError, open and print, fetched from the builtins module. Made by
// builtins() (module.cpp) at its first call, in the module body; read by haul.cpp
// (the constructor's test, the cache read, the schema lines) and cache_write.cpp.
extern veltrane::OnceStored<Builtins> builtins;

// urllib.parse's quote and unquote. Made by url_quoting() (module.cpp) at its
// first call, in the module body, which imports urllib.parse; read by
// connection_string.cpp: the URL's percent-encoding and the password's redaction.
extern veltrane::OnceStored<UrlQuoting> url_quoting;

// The definitions of PyMySQL's three files that the row road's relied-on
// table names, as the files compile, with the defaults their bytecode gives
// (a veltrane::RoadFiles, gate.hpp; row_road.cpp). Made by load_file_code
// before the first table read with PyMySQL imported (a make that finds it not
// imported yet stores nothing and is tried again; stored empty when a file
// cannot be read); read by the row road's gate through table_holds.
extern veltrane::OnceStored<veltrane::RoadFiles> pymysql_files;

// The row road's two hooks, native functions of the module namespace
// (row_road.cpp). Made by make_hooks before the first table read; read by
// read_on_row_road and read_query_result, which bind them to the one
// connection and result being read.
extern veltrane::OnceStored<RowRoadHooks> row_road_hooks;

// The opener that opens the cache's temporary inside its folder's descriptor
// (cache_write.cpp). Made at the first cache write whose folder is open; read
// by every later one, which binds it to that write's folder.
extern veltrane::OnceStored<py::object> cache_opener;

// The column_reflect listener function (exact_floats.cpp). Made at the first
// table read where SQLAlchemy's Float is not a Numeric; read by
// read_with_exact_floats, which binds it to the load's connection for one read.
extern veltrane::OnceStored<py::object> float_listener;

// The code each relied-on pandas function's file compiles to (the column
// road's FileFunctions table, file_functions.hpp), whether that compile was
// usable, and the live code objects last found equal to it (column_road.cpp).
// Made at the first table read whose pandas gate is asked, compiled at that
// gate's start (tried again while a module is not imported yet); read by the
// column road's gate.
extern veltrane::OnceStored<veltrane::FileFunctions> column_road_files;

}  // namespace tablehaul::kept
