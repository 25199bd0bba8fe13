#include "native/module.hpp"
#include "veltrane/tablehaul/tablehaul.hpp"

namespace tablehaul {

KeptBuiltins builtins;
UrlQuoting url_quoting;

namespace {

using veltrane::FunctionSpec;

constexpr const char* module_name = "veltrane.tablehaul";
constexpr const char* log_format = "%(asctime)s - %(levelname)s - %(message)s";

void configure_logging(py::handle module) {
    py::object basic_config = module.attr("logging").attr("basicConfig");
    py::object level = module.attr("logging").attr("INFO");
    basic_config(py::arg("level") = level, py::arg("format") = log_format);
}

py::object create_class(py::handle module) {
    py::handle globals = PyModule_GetDict(module.ptr());
    auto method = [&](const FunctionSpec& spec, py::handle defaults = py::none()) {
        return veltrane::make_function(spec, py::str(module_name), globals, defaults);
    };
    py::dict ns;
    ns["__module__"] = py::str(module_name);
    ns["__qualname__"] = py::str("MySQLDatabaseTableHaul");
    ns["__init__"] = method(
        {.name = "__init__",
         .qualname = "MySQLDatabaseTableHaul.__init__",
         .parameters = {"self", "username", "password", "host", "database", "cache_path", "cache_file"},
         .work = haul_init},
        py::make_tuple(".", "db_cache.pkl"));
    ns["connect"] = method({.name = "connect",
                            .qualname = "MySQLDatabaseTableHaul.connect",
                            .parameters = {"self"},
                            .work = haul_connect});
    ns["prepare_data"] = method({.name = "prepare_data",
                                 .qualname = "MySQLDatabaseTableHaul.prepare_data",
                                 .parameters = {"self"},
                                 .work = haul_prepare_data});
    ns["print_table_schemas"] = method({.name = "print_table_schemas",
                                        .qualname = "MySQLDatabaseTableHaul.print_table_schemas",
                                        .parameters = {"self"},
                                        .work = haul_print_table_schemas});
    py::handle type(reinterpret_cast<PyObject*>(&PyType_Type));
    return type(py::str("MySQLDatabaseTableHaul"), py::tuple(), ns);
}

void body(py::handle module) {
    py::handle globals = PyModule_GetDict(module.ptr());

    builtins.all.keep(veltrane::fetch_builtin("all"));
    builtins.value_error.keep(veltrane::fetch_builtin("ValueError"));
    builtins.open.keep(veltrane::fetch_builtin("open"));
    builtins.print.keep(veltrane::fetch_builtin("print"));
    {
        veltrane::FromImport from("urllib.parse", {"quote", "unquote"});
        url_quoting.quote.keep(from.get("quote"));
        url_quoting.unquote.keep(from.get("unquote"));
    }

    module.attr("sqlalchemy") = veltrane::import_module("sqlalchemy", globals);
    module.attr("inspect") = veltrane::FromImport("sqlalchemy", {"inspect"}, globals).get("inspect");
    module.attr("pd") = veltrane::import_module("pandas", globals);
    module.attr("os") = veltrane::import_module("os", globals);
    module.attr("pickle") = veltrane::import_module("pickle", globals);
    module.attr("logging") = veltrane::import_module("logging", globals);
    {
        veltrane::FromImport from("datetime", {"datetime", "timedelta"}, globals);
        module.attr("datetime") = from.get("datetime");
        module.attr("timedelta") = from.get("timedelta");
    }
    {
        veltrane::FromImport from("sqlalchemy", {"create_engine", "inspect"}, globals);
        module.attr("create_engine") = from.get("create_engine");
        module.attr("inspect") = from.get("inspect");
    }
    module.attr("SQLAlchemyError") =
        veltrane::FromImport("sqlalchemy.exc", {"SQLAlchemyError"}, globals).get("SQLAlchemyError");

    configure_logging(module);
    module.attr("MySQLDatabaseTableHaul") = create_class(module);
}

}  // namespace
}  // namespace tablehaul

VELTRANE_MODULE(tablehaul, tablehaul::body)
