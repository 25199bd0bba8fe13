// The module body of veltrane.tablehaul: the built-ins and library names it
// keeps or binds in the module namespace, the logging set-up of an import,
// and the class MySQLDatabaseTableHaul made from the native methods of
// haul.cpp. It touches only the module it builds and the kept objects of
// tablehaul.hpp.
#include "native/module.hpp"
#include "native/state.hpp"
#include "veltrane/tablehaul/tablehaul.hpp"

namespace tablehaul {

// Both stores are filled by the first call of the accessor below, and later calls hand back the
// kept object.
veltrane::OnceStored<Builtins> kept::builtins;
veltrane::OnceStored<UrlQuoting> kept::url_quoting;

const Builtins& builtins() {
    return kept::builtins.get([] {
        // The values fill Builtins by position, so their order must match its fields: haul.cpp
        // reads them as all, value_error, open and print.
        return Builtins{veltrane::fetch_builtin("all"), veltrane::fetch_builtin("ValueError"),
                        veltrane::fetch_builtin("open"), veltrane::fetch_builtin("print")};
    });
}

const UrlQuoting& url_quoting() {
    return kept::url_quoting.get([] {
        veltrane::FromImport from("urllib.parse", {"quote", "unquote"});
        py::object quote = from.get("quote");
        return UrlQuoting{quote, from.get("unquote")};
    });
}

namespace {

using veltrane::FunctionSpec;

const Name n_dunder_module{"__module__"};
const Name n_dunder_qualname{"__qualname__"};
const Name n_dunder_init{"__init__"};
const Name n_connect{"connect"};
const Name n_prepare_data{"prepare_data"};
const Name n_print_table_schemas{"print_table_schemas"};
const Name n_class_name{"MySQLDatabaseTableHaul"};
// From here to SQLAlchemyError, these are the keys the methods look up in the module namespace at
// run time, so a renamed binding breaks them.
const Name n_sqlalchemy{"sqlalchemy"};
const Name n_inspect{"inspect"};
const Name n_pd{"pd"};
const Name n_os{"os"};
const Name n_pickle{"pickle"};
const Name n_logging{"logging"};
const Name n_datetime{"datetime"};
const Name n_timedelta{"timedelta"};
const Name n_create_engine{"create_engine"};
const Name n_sqlalchemy_error{"SQLAlchemyError"};
const Name n_basic_config{"basicConfig"};
const Name n_info_level{"INFO"};

constexpr const char* module_name = "veltrane.tablehaul";
constexpr const char* log_format = "%(asctime)s - %(levelname)s - %(message)s";

// Reads `logging` from the module, so it must run after that name is bound. basicConfig does
// nothing once the root logger has handlers, so the format set here normally outlasts the
// level-only call in haul_init.
void configure_logging(py::handle module) {
    py::object basic_config = module.attr(n_logging).attr(n_basic_config);
    py::object level = module.attr(n_logging).attr(n_info_level);
    basic_config(py::arg("level") = level, py::arg("format") = log_format);
}

// Does what a class statement would: fills a namespace dict, then calls type() on it. The
// functions get the module's own dict as globals, so a name rebound on the module later is seen by
// the methods.
py::object create_class(py::handle module) {
    py::handle globals = PyModule_GetDict(module.ptr());
    auto method = [&](const FunctionSpec& spec, py::handle defaults = py::none()) {
        return veltrane::make_function(spec, py::str(module_name), globals, defaults);
    };
    py::dict ns;
    // Set by hand because type() would otherwise take `__module__` from whichever Python frame is
    // running.
    ns[n_dunder_module] = py::str(module_name);
    ns[n_dunder_qualname] = n_class_name.get();
    // haul_init reads its arguments by index, so the parameter order is fixed: 1 to 4 are the
    // connection values, 5 and 6 the cache ones. The two defaults belong to the last two
    // parameters, giving cache_path "." and cache_file "db_cache.pkl".
    ns[n_dunder_init] = method(
        {.name = "__init__",
         .qualname = "MySQLDatabaseTableHaul.__init__",
         .parameters = {"self", "username", "password", "host", "database", "cache_path", "cache_file"},
         .work = haul_init},
        py::make_tuple(".", "db_cache.pkl"));
    ns[n_connect] = method({.name = "connect",
                            .qualname = "MySQLDatabaseTableHaul.connect",
                            .parameters = {"self"},
                            .work = haul_connect});
    ns[n_prepare_data] = method({.name = "prepare_data",
                                 .qualname = "MySQLDatabaseTableHaul.prepare_data",
                                 .parameters = {"self"},
                                 .work = haul_prepare_data});
    ns[n_print_table_schemas] = method({.name = "print_table_schemas",
                                        .qualname = "MySQLDatabaseTableHaul.print_table_schemas",
                                        .parameters = {"self"},
                                        .work = haul_print_table_schemas});
    py::handle type(reinterpret_cast<PyObject*>(&PyType_Type));
    // With the empty tuple of bases, the class derives from object alone.
    return type(n_class_name, py::tuple(), ns);
}

void body(py::handle module) {
    py::handle globals = PyModule_GetDict(module.ptr());

    // Filled before the library imports, so a built-in replaced after this import does not reach
    // the methods.
    builtins();
    url_quoting();

    // The whole package is bound because exact_floats.cpp reaches event, Table, Float and Numeric
    // through it.
    module.attr(n_sqlalchemy) = veltrane::import_module("sqlalchemy", globals);
    module.attr(n_inspect) = veltrane::FromImport("sqlalchemy", {"inspect"}, globals).get("inspect");
    module.attr(n_pd) = veltrane::import_module("pandas", globals);
    module.attr(n_os) = veltrane::import_module("os", globals);
    module.attr(n_pickle) = veltrane::import_module("pickle", globals);
    module.attr(n_logging) = veltrane::import_module("logging", globals);
    {
        veltrane::FromImport from("datetime", {"datetime", "timedelta"}, globals);
        module.attr(n_datetime) = from.get("datetime");
        module.attr(n_timedelta) = from.get("timedelta");
    }
    {
        veltrane::FromImport from("sqlalchemy", {"create_engine", "inspect"}, globals);
        module.attr(n_create_engine) = from.get("create_engine");
        module.attr(n_inspect) = from.get("inspect");
    }
    // haul_connect looks this name up only when an exception arrives, to decide whether to log it.
    module.attr(n_sqlalchemy_error) =
        veltrane::FromImport("sqlalchemy.exc", {"SQLAlchemyError"}, globals).get("SQLAlchemyError");

    configure_logging(module);
    // Bound last, so the class appears only when every import and the logging set-up have
    // succeeded.
    module.attr(n_class_name) = create_class(module);
}

}  // namespace
}  // namespace tablehaul

VELTRANE_MODULE(tablehaul, tablehaul::body)
