// The methods of MySQLDatabaseTableHaul. Module names (logging, inspect, pd,
// os, pickle, ...) are looked up in the module namespace where they are used.
#include <string>

#include "native/context.hpp"
#include "veltrane/tablehaul/tablehaul.hpp"

namespace tablehaul {
namespace {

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
const Name n_getpid{"getpid"};
const Name n_fsync{"fsync"};
const Name n_hex{"hex"};
const Name n_fileno{"fileno"};
const Name n_flush{"flush"};
const Name n_load{"load"};
const Name n_dump{"dump"};
const Name n_read_sql_table{"read_sql_table"};
const Name n_data_frame{"DataFrame"};
const Name n_attrs{"attrs"};
const Name a_connection_string{"connection_string"};
const Name a_engine{"engine"};
const Name a_cache_path{"cache_path"};
const Name a_cache_file{"cache_file"};
const Name a_name{"name"};
const Name k_name{"name"};
const Name k_type{"type"};
const Name s_not_established{"Database connection not established."};

// --- connection URL and secrets ------------------------------------------------

// Every character outside the unreserved set percent-encoded, so that "@",
// ":", "/", "?" or "#" in a credential or a database name cannot change what
// the URL means; SQLAlchemy decodes the pieces back.
py::str url_quoted(py::handle value) {
    try {
        return builtins.url_quote.get()(veltrane::text_of(value), py::arg("safe") = "");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_UnicodeEncodeError)) {
            throw;
        }
        // The codec error carries the text itself: raise a fresh error with no context.
    }
    veltrane::raise(PyExc_ValueError, "The user name, password and database name must be encodable as UTF-8.");
}

// The password part of a URL of the form scheme://user:password@host/db, as
// it stands there (percent-encoded); empty when there is none.
std::string password_in_url(py::handle url) {
    if (!PyUnicode_Check(url.ptr())) {
        return {};
    }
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
py::str redacted_text(py::handle exception, py::handle url) {
    py::str message = veltrane::text_of(exception);
    std::string encoded = password_in_url(url);
    if (encoded.empty()) {
        return message;
    }
    py::str quoted(encoded);
    py::object clear = builtins.url_unquote.get()(quoted);
    py::str stars("***");
    py::object result = message;
    for (py::handle secret : {clear, py::object(quoted)}) {
        if (PyUnicode_GET_LENGTH(secret.ptr()) > 0) {
            result = result.attr("replace")(secret, stars);
        }
    }
    return py::reinterpret_steal<py::str>(result.release());
}

// The URL the instance holds now, or None: a failure must still be logged
// when the attribute has been removed or replaced.
py::object current_url(py::handle self) {
    py::object url = veltrane::optional_attr(self, a_connection_string.get());
    return url ? url : py::object(py::none());
}

void log_error(py::handle globals, const char* prefix, py::handle exception, py::handle url) {
    py::str line = veltrane::join_text({py::str(prefix), redacted_text(exception, url)});
    get_attr(lookup_global(globals, n_logging), n_error)(line);
}

// Runs `work`; an exception matching `handled_name` (looked up only when
// one is raised; null means Exception) is logged with `prefix` and re-raised
// as the same object.
template <class Work>
py::object logging_failures(py::handle globals, py::handle self, const char* prefix, const Name* handled_name,
                            Work&& work) {
    try {
        return veltrane::as_python_errors(work);
    } catch (py::error_already_set& error) {
        py::object exception = error.value();
        veltrane::HandlingException handling(exception);
        py::object handled = handled_name == nullptr ? py::reinterpret_borrow<py::object>(PyExc_Exception)
                                                     : lookup_global(globals, *handled_name);
        if (!PyErr_GivenExceptionMatches(exception.ptr(), handled.ptr())) {
            throw;
        }
        log_error(globals, prefix, exception, current_url(self));
        throw;
    }
}

// Opens one connection and closes it again. PyMySQL encodes the password as
// Latin-1; its UnicodeEncodeError holds the password in `args` and `object`
// and its frames hold it in their locals, so it is dropped whole and a
// ValueError without context takes its place.
void open_test_connection(py::handle self) {
    try {
        veltrane::with_context(get_attr(get_attr(self, a_engine), n_connect)(), [](py::handle) {});
        return;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_UnicodeEncodeError) ||
            !py::str(error.value().attr("encoding")).equal(py::str("latin-1"))) {
            throw;
        }
    }
    veltrane::raise(PyExc_ValueError,
                    "PyMySQL sends passwords as Latin-1: the password holds a character outside Latin-1.");
}

py::object engine_or_raise(py::handle globals, py::handle self) {
    py::object engine = get_attr(self, a_engine);
    int truth = PyObject_IsTrue(engine.ptr());
    if (truth < 0) {
        veltrane::throw_python_error();
    }
    if (!truth) {
        py::object error_type = lookup_global(globals, n_connection_error);
        PyErr_SetObject(error_type.ptr(), s_not_established.get().ptr());
        veltrane::throw_python_error();
    }
    return engine;
}

void set_table_name(py::handle df, py::handle table_name) {
    // Not through pandas' own __setattr__: that would overwrite a "name" column.
    if (PyObject_GenericSetAttr(df.ptr(), a_name.get().ptr(), table_name.ptr()) < 0) {
        veltrane::throw_python_error();
    }
}

// Tables read from a cache file get their names back from df.attrs.
void restore_table_names(py::handle globals, py::handle loaded) {
    if (!PyList_Check(loaded.ptr())) {
        return;
    }
    py::object frame_type = get_attr(lookup_global(globals, n_pd), n_data_frame);
    for (py::handle item : py::reinterpret_borrow<py::list>(loaded)) {
        int is_frame = PyObject_IsInstance(item.ptr(), frame_type.ptr());
        if (is_frame < 0) {
            veltrane::throw_python_error();
        }
        if (!is_frame) {
            continue;
        }
        py::object attrs = get_attr(item, n_attrs);
        PyObject* name = PyDict_Check(attrs.ptr()) ? veltrane::find_entry(attrs, k_name.get()) : nullptr;
        if (name != nullptr) {
            set_table_name(item, name);
        }
    }
}

// Writes the pickle to a new file beside the cache and moves it into place,
// so the cache path only ever holds a complete file.
void write_cache_atomically(py::handle globals, py::handle cache_full_path, py::handle dataframes) {
    py::object os = lookup_global(globals, n_os);
    py::object path = get_attr(os, n_path);
    py::object directory = get_attr(path, n_dirname)(cache_full_path);
    py::object base = get_attr(path, n_basename)(cache_full_path);
    py::object token = get_attr(get_attr(os, n_urandom)(8), n_hex)();
    // The temporary's name takes the path's own type: a bytes cache path stays bytes.
    py::object temp_name = veltrane::join_text(
        {py::str("."), get_attr(os, n_fsdecode)(base), py::str("."), token, py::str(".tmp")});
    if (PyBytes_Check(base.ptr())) {
        temp_name = get_attr(os, n_fsencode)(temp_name);
    }
    py::object temp_path = get_attr(path, n_join)(directory, temp_name);
    bool created = false;
    try {
        py::object file = builtins.open.get()(temp_path, "xb");
        created = true;
        veltrane::with_context(file, [&](py::handle handle) {
            get_attr(lookup_global(globals, n_pickle), n_dump)(dataframes, handle);
            get_attr(handle, n_flush)();
            get_attr(os, n_fsync)(get_attr(handle, n_fileno)());
        });
        get_attr(os, n_replace)(temp_path, cache_full_path);
    } catch (...) {
        if (created) {
            // Keep the original failure; a leftover that cannot be removed is secondary.
            veltrane::restore_as_python_error();
            PyObject* pending = PyErr_GetRaisedException();
            PyObject* removed = PyObject_CallOneArg(get_attr(os, n_unlink).ptr(), temp_path.ptr());
            Py_XDECREF(removed);
            PyErr_Clear();
            PyErr_SetRaisedException(pending);
            throw py::error_already_set();
        }
        throw;
    }
}

}  // namespace

py::object haul_init(const veltrane::NativeCall& call) {
    py::handle self = call[0];
    py::list values(4);
    for (int i = 0; i < 4; ++i) {
        values[i] = call[1 + i];
    }
    int all_given = PyObject_IsTrue(builtins.all.get()(values).ptr());
    if (all_given < 0) {
        veltrane::throw_python_error();
    }
    if (!all_given) {
        PyErr_SetObject(builtins.value_error.get().ptr(),
                        py::str("All connection parameters must be provided and not None.").ptr());
        veltrane::throw_python_error();
    }
    py::str username = url_quoted(call[1]);
    py::str password = url_quoted(call[2]);
    py::str host = veltrane::text_of(call[3]);  // may carry ":port"
    py::str database = url_quoted(call[4]);
    py::str url = veltrane::join_text({py::str("mysql+pymysql://"), username, py::str(":"), password, py::str("@"),
                                       host, py::str("/"), database});

    self.attr(a_connection_string.get()) = url;
    self.attr(a_engine.get()) = py::none();
    self.attr(a_cache_path.get()) = call[5];
    self.attr(a_cache_file.get()) = call[6];
    py::object logging = lookup_global(call.globals, n_logging);
    py::object basic_config = get_attr(logging, n_basic_config);
    basic_config(py::arg("level") = get_attr(lookup_global(call.globals, n_logging), n_info_level));
    return py::none();
}

py::object haul_connect(const veltrane::NativeCall& call) {
    py::handle self = call[0];
    py::handle globals = call.globals;
    return logging_failures(globals, self, "Error connecting to the database: ", &n_sqlalchemy_error, [&] {
        py::object url = get_attr(self, a_connection_string);
        py::object engine = lookup_global(globals, n_create_engine)(url);
        self.attr(a_engine.get()) = engine;
        open_test_connection(self);
        get_attr(lookup_global(globals, n_logging), n_info)("Successfully connected to the database.");
        return py::object(py::none());
    });
}

py::object haul_print_table_schemas(const veltrane::NativeCall& call) {
    py::handle self = call[0];
    py::handle globals = call.globals;
    engine_or_raise(globals, self);
    return logging_failures(globals, self, "Error fetching table schemas: ", nullptr, [&] {
        py::object inspector = lookup_global(globals, n_inspect)(get_attr(self, a_engine));
        py::handle print = builtins.print.get();
        for (py::handle table_name : get_attr(inspector, n_get_table_names)()) {
            print(veltrane::join_text({py::str("Table: "), veltrane::text_of(table_name)}));
            for (py::handle column : get_attr(inspector, n_get_columns)(table_name)) {
                py::object name = get_item(column, k_name);
                py::object type = get_item(column, k_type);
                print(veltrane::join_text(
                    {py::str("  "), veltrane::text_of(name), py::str(": "), veltrane::text_of(type)}));
            }
        }
        return py::object(py::none());
    });
}

py::object haul_prepare_data(const veltrane::NativeCall& call) {
    py::handle self = call[0];
    py::handle globals = call.globals;
    py::object cache_path = get_attr(self, a_cache_path);
    py::object cache_file = get_attr(self, a_cache_file);
    py::object cache_full_path =
        get_attr(get_attr(lookup_global(globals, n_os), n_path), n_join)(cache_path, cache_file);

    int exists = PyObject_IsTrue(
        get_attr(get_attr(lookup_global(globals, n_os), n_path), n_exists)(cache_full_path).ptr());
    if (exists < 0) {
        veltrane::throw_python_error();
    }
    if (exists) {
        try {
            return veltrane::as_python_errors([&] {
                py::object loaded;
                py::object file = builtins.open.get()(cache_full_path, "rb");
                veltrane::with_context(file, [&](py::handle handle) {
                    loaded = get_attr(lookup_global(globals, n_pickle), n_load)(handle);
                    restore_table_names(globals, loaded);
                });
                return loaded;
            });
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
            py::object exception = error.value();
            veltrane::HandlingException handling(exception);
            log_error(globals, "Error loading cache: ", exception, current_url(self));
        }
    }

    engine_or_raise(globals, self);
    py::list dataframes;
    return logging_failures(globals, self, "Error fetching tables: ", nullptr, [&] {
        py::object connection_manager = get_attr(get_attr(self, a_engine), n_connect)();
        veltrane::with_context(connection_manager, [&](py::handle connection) {
            py::object inspector = lookup_global(globals, n_inspect)(get_attr(self, a_engine));
            for (py::handle table_name : get_attr(inspector, n_get_table_names)()) {
                py::object df = get_attr(lookup_global(globals, n_pd), n_read_sql_table)(table_name, connection);
                set_table_name(df, table_name);
                veltrane::set_item(get_attr(df, n_attrs), k_name.get(), table_name);
                dataframes.append(df);
            }
        });
        write_cache_atomically(globals, cache_full_path, dataframes);
        return py::object(dataframes);
    });
}

}  // namespace tablehaul
