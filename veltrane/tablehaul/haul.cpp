// The methods of MySQLDatabaseTableHaul. Module names (logging, inspect, pd,
// os, pickle, ...) are looked up in the module namespace where they are used.
#include <optional>
#include <string>

#include "native/boundary.hpp"
#include "native/context.hpp"
#include "veltrane/tablehaul/tablehaul.hpp"

namespace tablehaul {
namespace {

using veltrane::join_text;
using veltrane::text_of;
using veltrane::truthy;
using veltrane::try_except;
using veltrane::with_context;

const Name n_logging{"logging"};
const Name n_create_engine{"create_engine"};
const Name n_sqlalchemy_error{"SQLAlchemyError"};
const Name n_inspect{"inspect"};
const Name n_os{"os"};
const Name n_pickle{"pickle"};
const Name n_pd{"pd"};
const Name n_connection_error{"ConnectionError"};
const Name n_basic_config{"basicConfig"};
const Name n_info_level{"INFO"};
const Name n_info{"info"};
const Name n_error{"error"};
const Name n_connect{"connect"};
const Name n_get_table_names{"get_table_names"};
const Name n_get_columns{"get_columns"};
const Name n_path{"path"};
const Name n_join{"join"};
const Name n_exists{"exists"};
const Name n_dirname{"dirname"};
const Name n_basename{"basename"};
const Name n_fsdecode{"fsdecode"};
const Name n_fsencode{"fsencode"};
const Name n_replace{"replace"};
const Name n_unlink{"unlink"};
const Name n_urandom{"urandom"};
const Name n_fsync{"fsync"};
const Name n_hex{"hex"};
const Name n_fileno{"fileno"};
const Name n_flush{"flush"};
const Name n_load{"load"};
const Name n_dump{"dump"};
const Name n_read_sql_table{"read_sql_table"};
const Name n_data_frame{"DataFrame"};
const Name n_attrs{"attrs"};
const Name n_encoding{"encoding"};
const Name a_connection_string{"connection_string"};
const Name a_engine{"engine"};
const Name a_cache_path{"cache_path"};
const Name a_cache_file{"cache_file"};
const Name a_name{"name"};
const Name k_name{"name"};
const Name k_type{"type"};

// --- connection URL and secrets ------------------------------------------------

// Every character outside the unreserved set percent-encoded, so that "@",
// ":", "/", "?" or "#" in a credential or a database name cannot change what
// the URL means; SQLAlchemy decodes the pieces back.
py::str url_quoted(py::handle value) {
    std::optional<py::str> quoted = try_except(
        [&]() -> std::optional<py::str> { return builtins.url_quote.get()(text_of(value), py::arg("safe") = ""); },
        PyExc_UnicodeEncodeError, [](py::handle) -> std::optional<py::str> { return std::nullopt; });
    if (!quoted) {
        // Raised outside the handler: the codec error, which carries the text itself, is not its context.
        veltrane::raise(PyExc_ValueError, "The user name, password and database name must be encodable as UTF-8.");
    }
    return *quoted;
}

// The password part of a URL of the form scheme://user:password@host/db, as
// it stands there (percent-encoded); empty when there is none.
std::string password_in_url(py::handle url) {
    if (!PyUnicode_Check(url.ptr())) {
        return {};
    }
    // A URL that is no UTF-8 (lone surrogates) holds no password to find.
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(url.ptr(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return {};
    }
    std::string text(utf8, static_cast<std::size_t>(size));
    std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string::npos) {
        return {};
    }
    std::size_t user_start = scheme_end + 3;
    std::size_t colon = text.find_first_of(":/@", user_start);
    if (colon == std::string::npos || text[colon] != ':') {
        return {};
    }
    std::size_t at = text.find('@', colon + 1);
    if (at == std::string::npos) {
        return {};
    }
    return text.substr(colon + 1, at - colon - 1);
}

// The exception's text with the password of `url`, in the clear or
// percent-encoded, replaced by "***".
py::object redacted_text(py::handle exception, py::handle url) {
    py::object text = text_of(exception);
    std::string encoded = password_in_url(url);
    if (encoded.empty()) {
        return text;
    }
    py::str quoted(encoded);
    py::object clear = builtins.url_unquote.get()(quoted);
    py::str stars("***");
    for (py::handle secret : {clear, py::object(quoted)}) {
        if (py::len(secret) > 0) {
            text = text.attr(n_replace)(secret, stars);
        }
    }
    return text;
}

// The URL the instance holds now, or None: a failure must still be logged
// when the attribute has been removed or replaced.
py::object current_url(py::handle self) {
    py::object url = veltrane::optional_attr(self, a_connection_string);
    return url ? url : py::object(py::none());
}

void log_error(const Namespace& g, const char* prefix, py::handle exception, py::handle url) {
    py::str line = join_text({py::str(prefix), redacted_text(exception, url)});
    g[n_logging].attr(n_error)(line);
}

// The handler of a method's failures: one ERROR line, then the same exception raised again.
auto log_and_reraise(const Namespace& g, py::handle self, const char* prefix) {
    return [&g, self, prefix](py::handle exception) {
        log_error(g, prefix, exception, current_url(self));
        return veltrane::reraise;
    };
}

// Opens one connection and closes it again. PyMySQL encodes the password as
// Latin-1; its UnicodeEncodeError holds the password in `args` and `object`
// and its frames hold it in their locals, so it is dropped whole and a
// ValueError without context takes its place.
void open_test_connection(py::handle self) {
    bool refused_latin1 = try_except(
        [&] {
            with_context(self.attr(a_engine).attr(n_connect)(), [](py::handle) {});
            return false;
        },
        [](py::handle exception) {
            return veltrane::exception_matches(exception, PyExc_UnicodeEncodeError) &&
                   py::str(exception.attr(n_encoding)).equal(py::str("latin-1"));
        },
        [](py::handle) { return true; });
    if (refused_latin1) {
        veltrane::raise(PyExc_ValueError,
                        "PyMySQL sends passwords as Latin-1: the password holds a character outside Latin-1.");
    }
}

// `if not self.engine: raise ConnectionError(...)`, with ConnectionError read from the namespace.
void require_engine(const Namespace& g, py::handle self) {
    if (!truthy(self.attr(a_engine))) {
        veltrane::raise(g[n_connection_error], "Database connection not established.");
    }
}

void set_table_name(py::handle df, py::handle table_name) {
    // Not through pandas' own __setattr__: that would overwrite a "name" column.
    if (PyObject_GenericSetAttr(df.ptr(), a_name.get().ptr(), table_name.ptr()) < 0) {
        veltrane::throw_python_error();
    }
}

// Tables read from a cache file get their names back from df.attrs.
void restore_table_names(const Namespace& g, py::handle loaded) {
    if (!PyList_Check(loaded.ptr())) {
        return;
    }
    py::object frame_type = g[n_pd].attr(n_data_frame);
    for (py::handle item : py::reinterpret_borrow<py::list>(loaded)) {
        if (!py::isinstance(item, frame_type)) {
            continue;
        }
        py::object attrs = item.attr(n_attrs);
        if (PyObject* name = PyDict_Check(attrs.ptr()) ? veltrane::find_entry(attrs, k_name) : nullptr) {
            set_table_name(item, name);
        }
    }
}

// Writes the pickle to a new file beside the cache and moves it into place,
// so the cache path only ever holds a complete file.
void write_cache_atomically(const Namespace& g, py::handle cache_full_path, py::handle dataframes) {
    py::object os = g[n_os];
    py::object path = os.attr(n_path);
    py::object directory = path.attr(n_dirname)(cache_full_path);
    py::object base = path.attr(n_basename)(cache_full_path);
    py::object token = os.attr(n_urandom)(8).attr(n_hex)();
    // The temporary's name takes the path's own type: a bytes cache path stays bytes.
    py::object temp_name = join_text({py::str("."), os.attr(n_fsdecode)(base), py::str("."), token, py::str(".tmp")});
    if (PyBytes_Check(base.ptr())) {
        temp_name = os.attr(n_fsencode)(temp_name);
    }
    py::object temp_path = path.attr(n_join)(directory, temp_name);
    py::object file = builtins.open.get()(temp_path, "xb");
    try_except(
        [&] {
            with_context(file, [&](py::handle handle) {
                g[n_pickle].attr(n_dump)(dataframes, handle);
                handle.attr(n_flush)();
                py::object fsync = os.attr(n_fsync);
                fsync(handle.attr(n_fileno)());
            });
            os.attr(n_replace)(temp_path, cache_full_path);
        },
        PyExc_BaseException,
        [&](py::handle) {
            // The original failure stands; a leftover that cannot be removed is secondary.
            try_except([&] { os.attr(n_unlink)(temp_path); }, PyExc_BaseException, [](py::handle) {});
            return veltrane::reraise;
        });
}

}  // namespace

py::object haul_init(const veltrane::NativeCall& call) {
    py::handle self = call[0];
    const Namespace& g = call.globals;
    py::list values(4);
    for (int i = 0; i < 4; ++i) {
        values[i] = call[1 + i];
    }
    if (!truthy(builtins.all.get()(values))) {
        veltrane::raise(builtins.value_error.get(), "All connection parameters must be provided and not None.");
    }
    py::str username = url_quoted(call[1]);
    py::str password = url_quoted(call[2]);
    py::str host = text_of(call[3]);  // may carry ":port"
    py::str database = url_quoted(call[4]);
    py::str url =
        join_text({py::str("mysql+pymysql://"), username, py::str(":"), password, py::str("@"), host, py::str("/"),
                   database});

    self.attr(a_connection_string) = url;
    self.attr(a_engine) = py::none();
    self.attr(a_cache_path) = call[5];
    self.attr(a_cache_file) = call[6];
    py::object basic_config = g[n_logging].attr(n_basic_config);
    basic_config(py::arg("level") = g[n_logging].attr(n_info_level));
    return py::none();
}

py::object haul_connect(const veltrane::NativeCall& call) {
    py::handle self = call[0];
    const Namespace& g = call.globals;
    return try_except(
        [&] {
            py::object url = self.attr(a_connection_string);
            self.attr(a_engine) = g[n_create_engine](url);
            open_test_connection(self);
            g[n_logging].attr(n_info)("Successfully connected to the database.");
            return py::none();
        },
        // SQLAlchemyError is looked up only once an exception has arrived, as the except clause does.
        [&](py::handle exception) { return veltrane::exception_matches(exception, g[n_sqlalchemy_error]); },
        log_and_reraise(g, self, "Error connecting to the database: "));
}

py::object haul_print_table_schemas(const veltrane::NativeCall& call) {
    py::handle self = call[0];
    const Namespace& g = call.globals;
    require_engine(g, self);
    return try_except(
        [&] {
            py::object inspector = g[n_inspect](self.attr(a_engine));
            py::handle print = builtins.print.get();
            for (py::handle table_name : inspector.attr(n_get_table_names)()) {
                print(join_text({py::str("Table: "), text_of(table_name)}));
                for (py::handle column : inspector.attr(n_get_columns)(table_name)) {
                    py::object name = column[k_name];
                    py::object type = column[k_type];
                    print(join_text({py::str("  "), text_of(name), py::str(": "), text_of(type)}));
                }
            }
            return py::none();
        },
        PyExc_Exception, log_and_reraise(g, self, "Error fetching table schemas: "));
}

py::object haul_prepare_data(const veltrane::NativeCall& call) {
    py::handle self = call[0];
    const Namespace& g = call.globals;
    py::object cache_path = self.attr(a_cache_path);
    py::object cache_file = self.attr(a_cache_file);
    py::object cache_full_path = g[n_os].attr(n_path).attr(n_join)(cache_path, cache_file);

    if (truthy(g[n_os].attr(n_path).attr(n_exists)(cache_full_path))) {
        std::optional<py::object> cached = try_except(
            [&]() -> std::optional<py::object> {
                py::object loaded;
                py::object file = builtins.open.get()(cache_full_path, "rb");
                with_context(file, [&](py::handle handle) {
                    loaded = g[n_pickle].attr(n_load)(handle);
                    restore_table_names(g, loaded);
                });
                return loaded;
            },
            PyExc_Exception,
            [&](py::handle exception) -> std::optional<py::object> {
                // Logged, not raised: the tables are read from the database instead.
                log_error(g, "Error loading cache: ", exception, current_url(self));
                return std::nullopt;
            });
        if (cached) {
            return *cached;
        }
    }

    require_engine(g, self);
    py::list dataframes;
    return try_except(
        [&] {
            py::object connection_manager = self.attr(a_engine).attr(n_connect)();
            with_context(connection_manager, [&](py::handle connection) {
                py::object inspector = g[n_inspect](self.attr(a_engine));
                for (py::handle table_name : inspector.attr(n_get_table_names)()) {
                    py::object df = g[n_pd].attr(n_read_sql_table)(table_name, connection);
                    set_table_name(df, table_name);
                    df.attr(n_attrs)[k_name] = table_name;
                    dataframes.append(df);
                }
            });
            write_cache_atomically(g, cache_full_path, dataframes);
            return py::object(dataframes);
        },
        PyExc_Exception, log_and_reraise(g, self, "Error fetching tables: "));
}

}  // namespace tablehaul
