// The methods of MySQLDatabaseTableHaul. Module names (logging, inspect, pd,
// os, pickle, ...) are looked up in the module namespace where they are used.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/boundary.hpp"
#include "veltrane/tablehaul/row_road.hpp"
#include "veltrane/tablehaul/tablehaul.hpp"

namespace tablehaul {
namespace {

using veltrane::truthy;
using veltrane::try_except;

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
const Name n_close{"close"};
const Name n_open{"open"};
const Name n_o_rdonly{"O_RDONLY"};
const Name n_o_directory{"O_DIRECTORY"};
const Name n_curdir{"curdir"};
const Name n_errno{"errno"};
const Name n_strerror{"strerror"};
const Name n_flush{"flush"};
const Name n_load{"load"};
const Name n_dump{"dump"};
const Name n_read_sql_table{"read_sql_table"};
const Name n_data_frame{"DataFrame"};
const Name n_attrs{"attrs"};
const Name n_connection_string{"connection_string"};
const Name n_engine{"engine"};
const Name n_cache_path{"cache_path"};
const Name n_cache_file{"cache_file"};
const Name n_name{"name"};
const Name n_url{"url"};
const Name n_password{"password"};
const Name n_type{"type"};
const Name n_empty_text{""};

// --- text --------------------------------------------------------------------------

// `format(value, "")`: the plain text form used when a value is joined into
// text. py::str would call str(), which differs for a str subclass.
py::str text_of(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) {
        return py::reinterpret_borrow<py::str>(value);
    }
    return veltrane::owned_or_throw<py::str>(PyObject_Format(value.ptr(), n_empty_text.get().ptr()));
}

// The pieces joined into one str, with nothing between them.
py::str join_text(std::initializer_list<py::handle> pieces) {
    py::list parts(pieces.size());
    std::size_t i = 0;
    for (py::handle piece : pieces) {
        parts[i++] = piece;
    }
    return veltrane::owned_or_throw<py::str>(PyUnicode_Join(n_empty_text.get().ptr(), parts.ptr()));
}

// --- connection URL and secrets ------------------------------------------------

// Every character outside the unreserved set percent-encoded, so that "@",
// ":", "/", "?" or "#" in a credential or a database name cannot change what
// the URL means; SQLAlchemy decodes the pieces back.
py::str url_quoted(py::handle value) {
    // Only the encoding of the text is turned into the ValueError; an error of format() itself stands.
    py::str text = text_of(value);
    std::optional<py::str> quoted = try_except(
        [&]() -> std::optional<py::str> { return url_quoting.quote.get()(text, py::arg("safe") = ""); },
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
    py::object clear = url_quoting.unquote.get()(quoted);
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
    py::object url = veltrane::optional_attr(self, n_connection_string);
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

[[noreturn]] void refuse_host() {
    veltrane::raise(builtins.value_error.get(),
                    "The host must be a host name or address, optionally followed by ':port'; "
                    "an IPv6 address goes in brackets, as in '[::1]:3306'.");
}

// A host is a name or an address, optionally with ":port"; any of these
// characters would make the rest of the text a path, query, fragment or
// user part of the URL: another database, or driver options.
// A host that opens with "[" is a bracketed address: SQLAlchemy's URL
// pattern has no end anchor, so any text after the "]" but ":port" would
// end the match there and lose the database; a "]" inside it, or in the port,
// would move the address's end.
void require_plain_host(py::handle host) {
    PyObject* text = host.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_UCS4 delimiter : {U'/', U'?', U'#', U'@'}) {
        Py_ssize_t found = PyUnicode_FindChar(text, delimiter, 0, length, 1);
        if (found == -2) {
            veltrane::throw_python_error();
        }
        if (found >= 0) {
            refuse_host();
        }
    }
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    if (length == 0 || PyUnicode_READ(kind, data, 0) != U'[') {
        return;
    }
    Py_ssize_t close = 1;
    while (close < length && PyUnicode_READ(kind, data, close) != U']') {
        if (PyUnicode_READ(kind, data, close) == U'[') {
            refuse_host();
        }
        ++close;
    }
    if (close == length || close == 1) {
        refuse_host();  // unclosed, or no address between the brackets
    }
    Py_ssize_t rest = close + 1;
    if (rest == length) {
        return;
    }
    // ":" and ASCII digits only: int() would also take other scripts' digits.
    if (PyUnicode_READ(kind, data, rest) != U':' || rest + 1 == length) {
        refuse_host();
    }
    for (Py_ssize_t i = rest + 1; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < U'0' || c > U'9') {
            refuse_host();
        }
    }
}

// PyMySQL sends the password as Latin-1. One it cannot encode is refused
// before the driver is asked to connect: the driver's UnicodeEncodeError
// holds the password, and SQLAlchemy's pool logs that error at DEBUG. The
// password is the one SQLAlchemy hands the driver: str() of the URL's
// password, when there is one. An engine without a URL has nothing to check.
void refuse_password_outside_latin1(py::handle engine) {
    py::object url = veltrane::optional_attr(engine, n_url);
    py::object password = url ? veltrane::optional_attr(url, n_password) : py::object();
    if (!password || !truthy(password)) {
        return;
    }
    py::object text = veltrane::owned_or_throw(PyObject_Str(password.ptr()));
    // Read character by character: encoding it would make an exception that holds it.
    PyObject* raw = text.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(raw);
    int kind = PyUnicode_KIND(raw);
    const void* data = PyUnicode_DATA(raw);
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (PyUnicode_READ(kind, data, i) > 0xFF) {
            veltrane::raise(PyExc_ValueError,
                            "PyMySQL sends passwords as Latin-1: the password holds a character outside Latin-1.");
        }
    }
}

// Opens one connection and closes it again.
void open_test_connection(py::handle self) {
    with_statement(self.attr(n_engine).attr(n_connect)(), [](py::handle) {});
}

// `if not self.engine: raise ConnectionError(...)`, with ConnectionError read from the namespace.
void require_engine(const Namespace& g, py::handle self) {
    if (!truthy(self.attr(n_engine))) {
        veltrane::raise(g[n_connection_error], "Database connection not established.");
    }
}

void set_table_name(py::handle df, py::handle table_name) {
    // Not through pandas' own __setattr__: that would overwrite a "name" column.
    if (PyObject_GenericSetAttr(df.ptr(), n_name.get().ptr(), table_name.ptr()) < 0) {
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
        if (py::handle name = PyDict_Check(attrs.ptr()) ? veltrane::find_entry(attrs, n_name) : py::handle()) {
            set_table_name(item, name);
        }
    }
}

// --- the cache write -------------------------------------------------------------

// Each writer holds an exclusive flock on its temporary from just after
// creating it until the file has replaced the cache or been removed. A
// temporary whose lock can be taken has no live writer: it was left by one
// that was killed, and the next write removes it.

// The path as the file system sees it (os.fsencode).
std::string fs_bytes(py::handle path) {
    PyObject* converted = nullptr;
    if (PyUnicode_FSConverter(path.ptr(), &converted) == 0) {
        veltrane::throw_python_error();
    }
    py::object bytes = veltrane::owned_or_throw(converted);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0) {
        veltrane::throw_python_error();
    }
    return std::string(data, static_cast<std::size_t>(size));
}

int descriptor_of(py::handle file) {
    int fd = PyObject_AsFileDescriptor(file.ptr());
    if (fd < 0) {
        veltrane::throw_python_error();
    }
    return fd;
}

// Takes the exclusive lock on a temporary just created. False when the
// name is lost: another write's removal of stale temporaries took the lock
// in the moment between creation and locking (it holds it, or has removed
// the file already).
bool lock_new_temporary(int fd, const std::string& path) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK || errno == EINTR) {
            return false;
        }
        PyErr_SetFromErrno(PyExc_OSError);
        veltrane::throw_python_error();
    }
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0) {
        return true;  // nothing to tell; the replace reports a real problem
    }
    if (::lstat(path.c_str(), &named) != 0) {
        return errno != ENOENT;
    }
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The temporaries of one cache file are named
// ".<stem><separator><16 hex digits>.tmp": the cache file's own name and "."
// while that fits the folder. A name the folder takes whose temporary would not
// fit gets 16 hex digits of a hash of the name and "-" (where the first shape
// always has ".", so no name has both shapes), a fixed 38 bytes. A name the
// folder refuses keeps the first shape, so that the temporary fails as opening
// the cache file would.
struct TemporaryNames {
    std::string stem;
    char separator;
};

constexpr std::size_t token_size = 16;
constexpr std::string_view temporary_suffix = ".tmp";

// The longest file name the folder takes, in bytes: NAME_MAX when it cannot
// tell (a missing folder fails the write anyway), no bound when it has none.
std::size_t longest_name(const std::string& directory) {
    errno = 0;
    long limit = ::pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
    if (limit > 0) {
        return static_cast<std::size_t>(limit);
    }
    return limit < 0 && errno == 0 ? std::numeric_limits<std::size_t>::max() : NAME_MAX;
}

// 64-bit FNV-1a: stable across processes and builds, as a later write that
// recognises a killed writer's leftover needs. A collision of two names in
// one folder only lets each remove the other's dead writers' leftovers.
std::string hex_hash(const std::string& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (unsigned char c : bytes) {
        hash = (hash ^ c) * 0x100000001b3u;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4) {
        text[static_cast<std::size_t>(i)] = digits[hash & 0xf];
    }
    return text;
}

TemporaryNames temporary_names(const std::string& directory, const std::string& base) {
    constexpr std::size_t added = 1 + 1 + token_size + temporary_suffix.size();
    std::size_t limit = longest_name(directory);
    if (base.size() > limit || base.size() + added <= limit) {
        return {base, '.'};
    }
    return {hex_hash(base), '-'};
}

// Whether `name` has the shape of a temporary of these names.
bool is_temporary_of(const std::string& name, const TemporaryNames& names) {
    const std::string& stem = names.stem;
    if (name.size() != 1 + stem.size() + 1 + token_size + temporary_suffix.size() || name[0] != '.' ||
        name.compare(1, stem.size(), stem) != 0 || name[1 + stem.size()] != names.separator ||
        name.compare(name.size() - temporary_suffix.size(), temporary_suffix.size(), temporary_suffix) != 0) {
        return false;
    }
    for (std::size_t i = 2 + stem.size(); i < 2 + stem.size() + token_size; ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Removes the temporaries of this cache file that no live writer holds.
// Failures are left alone: a leftover costs disk space, never correctness.
void remove_stale_temporaries(const std::string& directory, const TemporaryNames& names) {
    DIR* listing = ::opendir(directory.empty() ? "." : directory.c_str());
    if (listing == nullptr) {
        return;
    }
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(listing)) {
        std::string name(entry->d_name);
        if (is_temporary_of(name, names)) {
            candidates.push_back(std::move(name));
        }
    }
    int dir_fd = ::dirfd(listing);
    for (const std::string& name : candidates) {
        // No symlink is followed and no FIFO or device waited on.
        int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat opened {};
        // The lock taken: no writer holds the file. Only regular files are removed.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
            ::unlinkat(dir_fd, name.c_str(), 0);
        }
        ::close(fd);
    }
    ::closedir(listing);
}

// open(temp_path, "xb"). When it fails for a reason that opening the cache
// file itself would share (a missing folder, no permission, a name too
// long), the error is the one that open(cache_full_path, "wb") gives: the
// same type, errno and text, naming the cache file; the temporary's error is
// not its context. A temporary that already exists keeps its own error.
py::object create_temporary(py::handle temp_path, py::handle cache_full_path) {
    std::optional<std::pair<py::object, py::object>> refused;  // errno, strerror
    py::object file = try_except(
        [&] { return builtins.open.get()(temp_path, "xb"); },
        [](py::handle exception) {
            if (!veltrane::exception_matches(exception, PyExc_OSError)) {
                return false;
            }
            py::object number = exception.attr(n_errno);
            if (!PyLong_Check(number.ptr())) {
                return false;
            }
            long value = PyLong_AsLong(number.ptr());
            if (value == -1 && PyErr_Occurred()) {
                veltrane::throw_python_error();
            }
            return value != EEXIST;
        },
        [&](py::handle exception) {
            refused.emplace(exception.attr(n_errno), exception.attr(n_strerror));
            return py::object();
        });
    if (refused) {
        py::handle os_error = PyExc_OSError;
        veltrane::raise_exception(os_error(refused->first, refused->second, cache_full_path));
    }
    return file;
}

// os.open(directory, os.O_RDONLY | os.O_DIRECTORY), os.fsync, os.close: the
// folder's entry for the new name reaches the disk.
void sync_directory(py::handle os, py::handle directory) {
    py::object folder = truthy(directory) ? py::reinterpret_borrow<py::object>(directory) : os.attr(n_curdir);
    py::object flags = os.attr(n_o_rdonly) | os.attr(n_o_directory);
    py::object fd = os.attr(n_open)(folder, flags);
    try_except(
        [&] { os.attr(n_fsync)(fd); }, PyExc_BaseException,
        [&](py::handle) {
            try_except([&] { os.attr(n_close)(fd); }, PyExc_BaseException, [](py::handle) {});
            return veltrane::reraise;
        });
    os.attr(n_close)(fd);
}

// Writes the pickle to a new file beside the cache and moves it into place,
// so the cache path only ever holds a complete file; then makes the move
// durable. On any failure, a BaseException too, the temporary is removed.
void write_cache_atomically(const Namespace& g, py::handle cache_full_path, py::handle dataframes) {
    py::object os = g[n_os];
    py::object path = os.attr(n_path);
    py::object directory = path.attr(n_dirname)(cache_full_path);
    py::object base = path.attr(n_basename)(cache_full_path);
    auto unlink_quietly = [&](py::handle temp_path) {
        // The original failure stands; a leftover that cannot be removed is secondary.
        try_except([&] { os.attr(n_unlink)(temp_path); }, PyExc_BaseException, [](py::handle) {});
    };

    std::string directory_bytes = fs_bytes(directory);
    TemporaryNames names = temporary_names(directory_bytes, fs_bytes(base));

    py::object temp_path;
    py::object file;
    // A lost name is given up for a new one; after a few such losses the
    // replace reports what is wrong.
    for (int attempt = 0;; ++attempt) {
        py::object token = os.attr(n_urandom)(8).attr(n_hex)();
        // The temporary's name takes the path's own type: a bytes cache path stays bytes.
        py::object stem = names.separator == '.' ? os.attr(n_fsdecode)(base) : py::str(names.stem);
        py::object temp_name = join_text({py::str("."), stem, py::str(std::string(1, names.separator)), token,
                                          py::str(std::string(temporary_suffix))});
        if (PyBytes_Check(base.ptr())) {
            temp_name = os.attr(n_fsencode)(temp_name);
        }
        temp_path = path.attr(n_join)(directory, temp_name);
        file = create_temporary(temp_path, cache_full_path);
        bool kept = try_except(
            [&] { return lock_new_temporary(descriptor_of(file), fs_bytes(temp_path)); },
            PyExc_BaseException,
            [&](py::handle) {
                try_except([&] { file.attr(n_close)(); }, PyExc_BaseException, [](py::handle) {});
                unlink_quietly(temp_path);
                return veltrane::reraise;
            });
        if (kept || attempt == 3) {
            break;
        }
        file.attr(n_close)();
    }

    try_except(
        [&] {
            with_statement(file, [&](py::handle handle) {
                // Ours is safe from this: its lock is held.
                remove_stale_temporaries(directory_bytes, names);
                g[n_pickle].attr(n_dump)(dataframes, handle);
                handle.attr(n_flush)();
                py::object fsync = os.attr(n_fsync);
                fsync(handle.attr(n_fileno)());
                // Still under the lock, so no other write can take the temporary for a stale one.
                os.attr(n_replace)(temp_path, cache_full_path);
                sync_directory(os, directory);
            });
        },
        PyExc_BaseException,
        [&](py::handle) {
            unlink_quietly(temp_path);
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
    require_plain_host(host);
    py::str database = url_quoted(call[4]);
    py::str url =
        join_text({py::str("mysql+pymysql://"), username, py::str(":"), password, py::str("@"), host, py::str("/"),
                   database});

    self.attr(n_connection_string) = url;
    self.attr(n_engine) = py::none();
    self.attr(n_cache_path) = call[5];
    self.attr(n_cache_file) = call[6];
    py::object basic_config = g[n_logging].attr(n_basic_config);
    basic_config(py::arg("level") = g[n_logging].attr(n_info_level));
    return py::none();
}

py::object haul_connect(const veltrane::NativeCall& call) {
    py::handle self = call[0];
    const Namespace& g = call.globals;
    return try_except(
        [&] {
            py::object url = self.attr(n_connection_string);
            self.attr(n_engine) = g[n_create_engine](url);
            refuse_password_outside_latin1(self.attr(n_engine));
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
            py::object inspector = g[n_inspect](self.attr(n_engine));
            py::handle print = builtins.print.get();
            for (py::handle table_name : inspector.attr(n_get_table_names)()) {
                print(join_text({py::str("Table: "), text_of(table_name)}));
                for (py::handle column : inspector.attr(n_get_columns)(table_name)) {
                    py::object name = column[n_name];
                    py::object type = column[n_type];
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
    py::object cache_path = self.attr(n_cache_path);
    py::object cache_file = self.attr(n_cache_file);
    py::object cache_full_path = g[n_os].attr(n_path).attr(n_join)(cache_path, cache_file);

    if (truthy(g[n_os].attr(n_path).attr(n_exists)(cache_full_path))) {
        std::optional<py::object> cached = try_except(
            [&]() -> std::optional<py::object> {
                py::object loaded;
                py::object file = builtins.open.get()(cache_full_path, "rb");
                with_statement(file, [&](py::handle handle) {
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
            py::object connection_manager = self.attr(n_engine).attr(n_connect)();
            with_statement(connection_manager, [&](py::handle connection) {
                py::object inspector = g[n_inspect](self.attr(n_engine));
                for (py::handle table_name : inspector.attr(n_get_table_names)()) {
                    py::object df = read_on_row_road(
                        g, connection, [&] { return g[n_pd].attr(n_read_sql_table)(table_name, connection); });
                    set_table_name(df, table_name);
                    df.attr(n_attrs)[n_name] = table_name;
                    dataframes.append(df);
                }
            });
            write_cache_atomically(g, cache_full_path, dataframes);
            return py::object(dataframes);
        },
        PyExc_Exception, log_and_reraise(g, self, "Error fetching tables: "));
}

}  // namespace tablehaul
