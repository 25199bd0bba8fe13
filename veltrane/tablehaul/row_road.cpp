// The row road, the fast road of prepare_data's table reads: the rows of a
// buffered PyMySQL result are decoded natively, to the same tuples PyMySQL's
// own reading gives. Here are its gate (road_open for the modules and the
// connection, columns_of for each result's columns), the decoding of fields
// and of packets, and the two hooks that read_on_row_road lays on the
// connection prepare_data opened. For the one result the column road arms a
// sink for (column_sink.hpp), the same loop fills the sink's column buffers
// in place of tuples, until a row does not fit them. It touches only that
// connection and the results read over it, and looks at PyMySQL's modules
// through sys.modules; whenever the gate has any doubt, PyMySQL's own code runs.
#include "veltrane/tablehaul/row_road.hpp"

#include "veltrane/tablehaul/column_sink.hpp"

#include <cerrno>
#include <cstdint>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native/boundary.hpp"
#include "native/datetime_api.hpp"
#include "native/gate.hpp"
#include "native/once.hpp"
#include "native/state.hpp"

namespace tablehaul {
namespace {

const Name n_connection{"connection"};
const Name n_dbapi_connection{"dbapi_connection"};
const Name n_closed{"closed"};
const Name n_invalidated{"invalidated"};
const Name n_read_query_result{"_read_query_result"};
const Name n_read_rowdata_packet{"_read_rowdata_packet"};
const Name n_read_row_from_packet{"_read_row_from_packet"};
const Name n_read_packet{"_read_packet"};
const Name n_read_bytes{"_read_bytes"};
const Name n_check_packet_is_eof{"_check_packet_is_eof"};
const Name n_is_error_packet{"is_error_packet"};
const Name n_read{"read"};
const Name n_result{"_result"};
const Name n_server_status{"server_status"};
const Name n_affected_rows{"affected_rows"};
const Name n_rows{"rows"};
const Name n_converters{"converters"};
const Name n_encoding{"encoding"};
const Name n_use_unicode{"use_unicode"};
const Name n_decoders{"decoders"};
const Name n_cursorclass{"cursorclass"};
const Name n_rfile{"_rfile"};
const Name n_sock{"_sock"};
const Name n_next_seq_id{"_next_seq_id"};
const Name n_current_timeout{"_current_timeout"};
const Name n_read_timeout{"_read_timeout"};
const Name n_settimeout{"settimeout"};
const Name n_force_close{"_force_close"};
const Name n_unbuffered_active{"unbuffered_active"};
const Name n_raise_for_error{"raise_for_error"};
const Name n_decode{"decode"};
const Name n_err{"err"};
const Name n_errno{"errno"};
const Name n_cr{"CR"};
const Name n_cr_server_lost{"CR_SERVER_LOST"};
const Name n_operational_error{"OperationalError"};
const Name n_internal_error{"InternalError"};
const Name n_mysql_packet{"MysqlPacket"};
const Name n_mysql_result{"MySQLResult"};
const Name n_connection_class{"Connection"};
const Name n_cursor_class{"Cursor"};
const Name n_version{"VERSION"};
const Name n_datetime_re{"DATETIME_RE"};
const Name n_timedelta_re{"TIMEDELTA_RE"};
const Name n_datetime{"datetime"};
const Name n_date{"date"};
const Name n_timedelta{"timedelta"};
const Name n_decimal_name{"Decimal"};
const Name n_through{"through"};
const Name n_convert_datetime{"convert_datetime"};
const Name n_convert_date{"convert_date"};
const Name n_convert_timedelta{"convert_timedelta"};
const Name n_convert_second_fraction{"_convert_second_fraction"};
const Name n_buffered_reader{"BufferedReader"};
const Name n_dunder_wrapped{"__wrapped__"};
const Name n_dunder_file{"__file__"};
const Name n_ascii{"ascii"};
const Name n_utf8{"utf8"};

// The largest length the three-byte field of a packet header can hold, 16777215. A packet of
// exactly this size is continued by the next one, and the gate checks that PyMySQL's own constant
// agrees.
constexpr std::uint32_t max_packet_len = 0xFFFFFF;

// --- the gate ----------------------------------------------------------------------

// How a release keeps the socket's read timeout while it reads packets.
enum class Timeouts {
    read_sets,  // Connection._read_bytes sets it before every read
    kept,       // Connection._read_packet sets it where _current_timeout differs, and records it
};

// The patterns of the converters the row road reproduces, as the releases define them.
struct Patterns {
    const char* datetime;
    const char* timedelta;
};
constexpr Patterns any_separator{
    R"((\d{1,4})-(\d{1,2})-(\d{1,2})[T ](\d{1,2}):(\d{1,2}):(\d{1,2})(?:.(\d{1,6}))?)",
    R"((-)?(\d{1,3}):(\d{1,2}):(\d{1,2})(?:.(\d{1,6}))?)"};
constexpr Patterns dot_separator{
    R"((\d{1,4})-(\d{1,2})-(\d{1,2})[T ](\d{1,2}):(\d{1,2}):(\d{1,2})(?:\.(\d{1,6}))?)",
    R"((-)?(\d{1,3}):(\d{1,2}):(\d{1,2})(?:\.(\d{1,6}))?)"};

// A PyMySQL release whose reading the row road reproduces, as pymysql.VERSION
// names it, with what its reading does differently from the others.
struct Release {
    long major, minor, micro;
    Timeouts timeouts;
    const Patterns* patterns;
};
constexpr Timeouts read_sets = Timeouts::read_sets;
constexpr Timeouts kept = Timeouts::kept;
constexpr Release known_releases[] = {
#define RELEASE(major, minor, micro, timeouts, patterns) {major, minor, micro, timeouts, &patterns},
#include "veltrane/tablehaul/pymysql_releases.inc"
#undef RELEASE
};

// What the row road relies on in PyMySQL's three modules: the functions it
// stands in for or calls, the classes the rows pass through, and the
// module globals the reading names.
constexpr const char* module_names[] = {"pymysql.connections", "pymysql.protocol", "pymysql.converters"};
constexpr const char* connection_data[] = {"encoding", "use_unicode", "decoders", "cursorclass", "_rfile",
                                           "_current_timeout", "_read_packet", "_read_bytes", "_force_close", "query"};
constexpr const char* result_data[] = {"_read_rowdata_packet", "_read_row_from_packet", "_check_packet_is_eof",
                                       "connection", "converters"};
using veltrane::relied_class;
using veltrane::relied_false;
using veltrane::relied_function;
using veltrane::relied_int;
using veltrane::relied_same;
constexpr veltrane::Relied relied[] = {
    relied_function(0, "Connection", "_read_query_result"),
    relied_function(0, "Connection", "_read_packet"),
    relied_function(0, "Connection", "_read_bytes"),
    relied_function(0, "Connection", "query"),
    relied_function(0, "MySQLResult", "__init__"),
    relied_function(0, "MySQLResult", "read"),
    relied_function(0, "MySQLResult", "_read_result_packet"),
    relied_function(0, "MySQLResult", "_read_rowdata_packet"),
    relied_function(0, "MySQLResult", "_check_packet_is_eof"),
    relied_function(0, "MySQLResult", "_read_row_from_packet"),
    relied_function(0, "MySQLResult", "_get_descriptions"),
    relied_function(1, "MysqlPacket", "__init__"),
    relied_function(1, "MysqlPacket", "read"),
    relied_function(1, "MysqlPacket", "read_length_encoded_integer"),
    relied_function(1, "MysqlPacket", "read_length_coded_string"),
    relied_function(1, "MysqlPacket", "is_eof_packet"),
    relied_function(1, "MysqlPacket", "is_error_packet"),
    relied_function(2, nullptr, "convert_datetime"),
    relied_function(2, nullptr, "convert_date"),
    relied_function(2, nullptr, "convert_timedelta"),
    relied_function(2, nullptr, "_convert_second_fraction"),
    relied_function(2, nullptr, "through"),
    relied_class(0, "Connection", connection_data),
    relied_class(0, "MySQLResult", result_data),
    relied_class(1, "MysqlPacket"),
    relied_same(0, "MysqlPacket", 1),
    relied_same(0, "EOFPacketWrapper", 1),
    relied_false(0, "DEBUG"),
    relied_false(1, "DEBUG"),
    relied_int(0, "MAX_PACKET_LEN", max_packet_len),
    // The length codes as the reading of the tested releases names them.
    relied_int(1, "NULL_COLUMN", 251),
    relied_int(1, "UNSIGNED_CHAR_COLUMN", 251),
    relied_int(1, "UNSIGNED_SHORT_COLUMN", 252),
    relied_int(1, "UNSIGNED_INT24_COLUMN", 253),
    relied_int(1, "UNSIGNED_INT64_COLUMN", 254),
};

// The definitions of PyMySQL's three files, compiled once PyMySQL is
// imported (asked again while it is not: a make that throws stores nothing).
// The compile may warn, which runs Python code, hence OnceStored. A module
// whose file cannot be read this way leaves the row road closed for the process.
struct NotImportedYet {};

}  // namespace

veltrane::OnceStored<veltrane::RoadFiles> kept::pymysql_files;

namespace {

bool load_file_code() {
    try {
        return !kept::pymysql_files
                    .get([] {
                        std::optional<veltrane::RoadFiles> made = veltrane::road_files(module_names, relied);
                        if (!made) {
                            throw NotImportedYet{};
                        }
                        return std::move(*made);
                    })
                    .by_module.empty();
    } catch (const NotImportedYet&) {
        return false;
    }
}

py::handle sys_module_named(const char* name) { return veltrane::module_in_sys_modules(py::str(name)); }

// The entry of the release pymysql.VERSION names, or null for one not in the table.
const Release* known_release(py::handle pymysql) {
    py::handle version = find_entry(PyModule_GetDict(pymysql.ptr()), n_version);
    if (!version || !PyTuple_CheckExact(version.ptr()) || PyTuple_GET_SIZE(version.ptr()) < 3) {
        return nullptr;
    }
    std::optional<long long> parts[3];
    for (int i = 0; i < 3; ++i) {
        parts[i] = veltrane::exact_int(PyTuple_GET_ITEM(version.ptr(), i));
    }
    for (const Release& release : known_releases) {
        if (parts[0] == release.major && parts[1] == release.minor && parts[2] == release.micro) {
            return &release;
        }
    }
    return nullptr;
}

struct Modules {
    std::vector<py::handle> globals;
    const Release* release = nullptr;
};

// The entry of the imported PyMySQL's release, with its files' code read (once), or null.
const Release* known_release_with_file_code() {
    py::handle pymysql = sys_module_named("pymysql");
    const Release* release = pymysql ? known_release(pymysql) : nullptr;
    return release != nullptr && load_file_code() ? release : nullptr;
}

// Everything the gate reads is watched by the layer's change counter, so that
// a read sees a change made while it runs.
void watch_relied(veltrane::ChangeCounter& counter, const std::vector<py::handle>& globals) {
    for (py::handle g : globals) {
        counter.watch(g);
    }
    for (auto [module, name] : {std::pair{0, "Connection"}, std::pair{0, "MySQLResult"}, std::pair{1, "MysqlPacket"}}) {
        py::handle type = find_entry(globals[module], py::str(name));
        if (type && PyType_CheckExact(type.ptr())) {
            counter.watch(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict);
        }
    }
    for (const char* name : {"pymysql", "pymysql.cursors", "io", "datetime", "decimal"}) {
        if (py::handle module = sys_module_named(name)) {
            counter.watch(PyModule_GetDict(module.ptr()));
        }
    }
    if (py::handle builtins = veltrane::real_builtins()) {
        counter.watch(builtins);
    }
    counter.watch(PyImport_GetModuleDict());
    if (py::handle modules = veltrane::sys_modules()) {
        counter.watch(modules);
    }
}

// The modules as the row road needs them, or false.
bool genuine_modules(Modules& m) {
    m.release = known_release_with_file_code();
    if (m.release == nullptr || !veltrane::road_modules(module_names, m.globals) ||
        !veltrane::table_holds(relied, m.globals, *kept::pymysql_files.if_ready()) || !veltrane::real_builtins()) {
        return false;
    }
    py::handle converters = m.globals[2];
    // re.UNICODE alone: the flags a str pattern compiled without flags has.
    if (!veltrane::is_exact_pattern(find_entry(converters, n_datetime_re), m.release->patterns->datetime, 32) ||
        !veltrane::is_exact_pattern(find_entry(converters, n_timedelta_re), m.release->patterns->timedelta, 32)) {
        return false;
    }
    // The converters build their values with the datetime module's own types and the built-ins.
    py::handle datetime_module = find_entry(converters, n_datetime);
    py::handle real_datetime = sys_module_named("datetime");
    if (!datetime_module || !datetime_module.is(real_datetime)) {
        return false;
    }
    py::handle dt_globals = PyModule_GetDict(datetime_module.ptr());
    const PyDateTime_CAPI& api = veltrane::datetime_api();
    return veltrane::has_only_str_keys(dt_globals) &&
           find_entry(dt_globals, n_datetime).ptr() == (PyObject*)api.DateTimeType &&
           find_entry(dt_globals, n_date).ptr() == (PyObject*)api.DateType &&
           find_entry(dt_globals, n_timedelta).ptr() == (PyObject*)api.DeltaType;
}

bool is_text(py::handle value, const char* text) {
    return value && PyUnicode_CheckExact(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// The instance dict of an object, read in place (no attribute look-up), or null.
py::handle instance_dict(py::handle object) {
    PyObject** slot = _PyObject_GetDictPtr(object.ptr());
    return slot != nullptr && *slot != nullptr && PyDict_CheckExact(*slot) && veltrane::has_only_str_keys(*slot)
               ? py::handle(*slot)
               : py::handle();
}

// The connection as the row road reproduces it: the exact class, default
// decoding in utf8, the default cursor, a plain buffered reader, and none of
// the methods the reading calls shadowed on the instance.
bool road_connection(const Modules& m, py::handle conn) {
    py::handle connection_class = find_entry(m.globals[0], n_connection_class);
    if (!connection_class || reinterpret_cast<PyObject*>(Py_TYPE(conn.ptr())) != connection_class.ptr()) {
        return false;
    }
    py::handle attributes = instance_dict(conn);
    if (!attributes) {
        return false;
    }
    for (const char* shadowed : {"_read_packet", "_read_bytes", "_force_close", "query"}) {
        if (find_entry(attributes, py::str(shadowed))) {
            return false;
        }
    }
    // The release's own connections record the timeout they set exactly when it keeps it.
    if (static_cast<bool>(find_entry(attributes, n_current_timeout)) != (m.release->timeouts == Timeouts::kept)) {
        return false;
    }
    py::handle cursors = sys_module_named("pymysql.cursors");
    py::handle io = sys_module_named("io");
    if (!cursors || !io) {
        return false;
    }
    py::handle cursor_class = find_entry(PyModule_GetDict(cursors.ptr()), n_cursor_class);
    py::handle reader_class = find_entry(PyModule_GetDict(io.ptr()), n_buffered_reader);
    py::handle rfile = find_entry(attributes, n_rfile);
    py::handle decoders = find_entry(attributes, n_decoders);
    py::handle cursorclass = find_entry(attributes, n_cursorclass);
    return find_entry(attributes, n_use_unicode).ptr() == Py_True && is_text(find_entry(attributes, n_encoding), "utf8") &&
           cursor_class && cursorclass.is(cursor_class) && reader_class && rfile &&
           reinterpret_cast<PyObject*>(Py_TYPE(rfile.ptr())) == reader_class.ptr() && decoders &&
           PyDict_CheckExact(decoders.ptr());
}

// The result as its class reads it: reading through this connection, with
// none of the methods its row loop calls shadowed on the instance.
bool road_result(py::handle result, py::handle conn) {
    py::handle attributes = instance_dict(result);
    return attributes && find_entry(attributes, n_connection).is(conn) &&
           !find_entry(attributes, n_check_packet_is_eof) && !find_entry(attributes, n_read_row_from_packet);
}

// The gate: true only when every check passes; an ordinary exception closes
// it. What it reads is watched by the layer's change counter, `counter`, from
// before the checks: `seen` is the count they began at.
bool road_open(py::handle conn, Modules& m, veltrane::ChangeCounter*& counter, std::uint64_t& seen) {
    return veltrane::passes([&] {
        counter = veltrane::ChangeCounter::reporting();
        if (counter == nullptr || !veltrane::road_modules(module_names, m.globals)) {
            return false;
        }
        watch_relied(*counter, m.globals);
        seen = counter->count();
        return genuine_modules(m) && road_connection(m, conn);
    });
}

// --- field decoding ------------------------------------------------------------------

enum class Kind { bytes, text, ascii, integer, real, decimal, datetime, date, timedelta };

struct Column {
    Kind kind;
    // The handles own nothing: they stay valid only while the result keeps its converters list, so
    // columns must not outlive the reading of that result.
    py::handle encoding;   // as the result's converters hold it (borrowed from there)
    py::handle converter;  // None for none
};

// The columns' kinds from the result's (encoding, converter) pairs; false
// where one is anything the row road does not reproduce.
bool columns_of(const Modules& m, py::handle converters, std::vector<Column>& columns) {
    // The pairs are the ones PyMySQL made from the column descriptions, in column order. One
    // unknown pair rejects the whole result, since a row is decoded either by this table or by
    // PyMySQL. On false the vector may hold some columns and must not be used.
    if (!converters || !PyList_CheckExact(converters.ptr())) {
        return false;
    }
    py::handle g = m.globals[2];
    py::handle decimal_module = sys_module_named("decimal");
    py::handle decimal_class = find_entry(g, n_decimal_name);
    // Only a Decimal that is also the decimal module's own class counts. If it is not, the other
    // kinds still work, and a column with that converter closes the road for its result.
    bool decimal_genuine = decimal_module && decimal_class &&
                           find_entry(PyModule_GetDict(decimal_module.ptr()), n_decimal_name).is(decimal_class) &&
                           PyType_Check(decimal_class.ptr());
    py::handle convert_datetime = find_entry(g, n_convert_datetime);
    py::handle convert_date = find_entry(g, n_convert_date);
    py::handle convert_timedelta = find_entry(g, n_convert_timedelta);
    Py_ssize_t count = PyList_GET_SIZE(converters.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::handle pair = PyList_GET_ITEM(converters.ptr(), i);
        if (!PyTuple_CheckExact(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) {
            return false;
        }
        py::handle encoding = PyTuple_GET_ITEM(pair.ptr(), 0);
        py::handle converter = PyTuple_GET_ITEM(pair.ptr(), 1);
        bool none = converter.is_none();
        Kind kind;
        // No encoding and no converter means that the raw bytes are the value, as for binary
        // columns.
        if (encoding.is_none() && none) {
            kind = Kind::bytes;
        } else if (is_text(encoding, "utf8") && none) {
            kind = Kind::text;
        } else if (is_text(encoding, "ascii")) {
            if (none) {
                kind = Kind::ascii;
            } else if (converter.ptr() == (PyObject*)&PyLong_Type) {
                kind = Kind::integer;
            } else if (converter.ptr() == (PyObject*)&PyFloat_Type) {
                kind = Kind::real;
            } else if (decimal_genuine && converter.is(decimal_class)) {
                kind = Kind::decimal;
            } else if (converter.is(convert_datetime)) {
                // These are compared with the functions in the converters' globals, which the gate
                // has already matched with the file's code. A custom converter given to the
                // connection is a different object and ends in the false below.
                kind = Kind::datetime;
            } else if (converter.is(convert_date)) {
                kind = Kind::date;
            } else if (converter.is(convert_timedelta)) {
                kind = Kind::timedelta;
            } else {
                return false;
            }
        } else {
            return false;
        }
        columns.push_back({kind, encoding, converter});
    }
    return true;
}

// Looks at the ASCII digits alone and, unlike isdigit, does not depend on the C locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of `n` digits at `p`.
int digits_value(const char* p, std::size_t n) {
    // Does not check its input: the characters must be digits, and few enough for an int. The
    // callers pass at most six, for a fraction.
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        value = value * 10 + (p[i] - '0');
    }
    return value;
}

bool all_digits(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_digit(p[i])) {
            return false;
        }
    }
    return true;
}

// ".f" to ".ffffff": the microseconds, as _convert_second_fraction pads them; -1 when malformed.
int fraction_at(const char* p, std::size_t n) {
    // No text at all is a valid zero fraction, while a lone "." is malformed. For ".25" n is 3,
    // the digits give 25, and the loop multiplies by ten four times to reach 250000.
    if (n == 0) {
        return 0;
    }
    if (p[0] != '.' || n < 2 || n > 7 || !all_digits(p + 1, n - 1)) {
        return -1;
    }
    int value = digits_value(p + 1, n - 1);
    for (std::size_t i = n - 1; i < 6; ++i) {
        value *= 10;
    }
    return value;
}

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year and 1900 is not, since 1900 divides by 100 but not by 400. The month
    // must already be within 1 to 12, or the table is read out of bounds.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// "YYYY-MM-DD" that names a real date: its parts, else false.
bool parse_date(const char* p, std::size_t n, int& year, int& month, int& day) {
    // The length is tested first, which keeps the indexed reads below inside the text. Forms the
    // pattern would also take, such as "2024-1-5", are refused here and go to the converter.
    if (n != 10 || p[4] != '-' || p[7] != '-' || !all_digits(p, 4) || !all_digits(p + 5, 2) || !all_digits(p + 8, 2)) {
        return false;
    }
    year = digits_value(p, 4);
    month = digits_value(p + 5, 2);
    day = digits_value(p + 8, 2);
    // Month is tested before days_in_month uses it as an index. "0000-00-00" fails on the year and
    // "2024-02-30" on the day, since February 2024 has 29; both then go to PyMySQL's converter,
    // which decides what they become.
    return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

struct DateTimeParts {
    int year, month, day, hour, minute, second, micro;
};

// "YYYY-MM-DD hh:mm:ss[.ffffff]" that names a real moment: its parts, else false.
bool parse_datetime(const char* p, std::size_t n, DateTimeParts& t) {
    if (n < 19 || p[10] != ' ' || !parse_date(p, 10, t.year, t.month, t.day) || p[13] != ':' || p[16] != ':' ||
        !all_digits(p + 11, 2) || !all_digits(p + 14, 2) || !all_digits(p + 17, 2)) {
        return false;
    }
    t.hour = digits_value(p + 11, 2);
    t.minute = digits_value(p + 14, 2);
    t.second = digits_value(p + 17, 2);
    t.micro = fraction_at(p + 19, n - 19);
    return t.hour <= 23 && t.minute <= 59 && t.second <= 59 && t.micro >= 0;
}

// The value for the text the server sent, where it is certain to be what the
// converter makes; null (no error set) where the converter itself must say.
PyObject* fast_value(Kind kind, const char* p, std::size_t n) {
    switch (kind) {
        case Kind::bytes:
            return PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n));
        case Kind::text: {
            PyObject* text = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
            if (text == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
                PyErr_Clear();  // PyMySQL's own decode raises the codec's error
            }
            return text;
        }
        case Kind::ascii:
        case Kind::decimal:
            for (std::size_t i = 0; i < n; ++i) {
                if (static_cast<unsigned char>(p[i]) >= 0x80) {
                    return nullptr;
                }
            }
            return PyUnicode_DecodeASCII(p, static_cast<Py_ssize_t>(n), nullptr);
        case Kind::integer: {
            std::size_t start = n > 0 && p[0] == '-' ? 1 : 0;
            if (n == start || n - start > 19 || !all_digits(p + start, n - start)) {
                return nullptr;
            }
            if (n - start <= 18) {
                long long value = 0;
                for (std::size_t i = start; i < n; ++i) {
                    value = value * 10 + (p[i] - '0');
                }
                return PyLong_FromLongLong(start ? -value : value);
            }
            std::string text(p, n);
            return PyLong_FromString(text.c_str(), nullptr, 10);
        }
        case Kind::real: {
            if (n == 0 || n > 64) {
                return nullptr;
            }
            for (std::size_t i = 0; i < n; ++i) {
                char c = p[i];
                if (!(is_digit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
                    return nullptr;
                }
            }
            std::string text(p, n);
            char* end = nullptr;
            double value = PyOS_string_to_double(text.c_str(), &end, nullptr);
            if (value == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return nullptr;
            }
            if (end != text.c_str() + n) {
                return nullptr;
            }
            return PyFloat_FromDouble(value);
        }
        case Kind::date: {
            int year, month, day;
            if (!parse_date(p, n, year, month, day)) {
                return nullptr;
            }
            {
                const PyDateTime_CAPI& api = veltrane::datetime_api();
                return api.Date_FromDate(year, month, day, api.DateType);
            }
        }
        case Kind::datetime: {
            DateTimeParts t;
            if (!parse_datetime(p, n, t)) {
                return nullptr;
            }
            const PyDateTime_CAPI& api = veltrane::datetime_api();
            return api.DateTime_FromDateAndTime(t.year, t.month, t.day, t.hour, t.minute, t.second, t.micro,
                                                Py_None, api.DateTimeType);
        }
        case Kind::timedelta: {
            std::size_t at = n > 0 && p[0] == '-' ? 1 : 0;
            bool negative = at == 1;
            std::size_t hour_digits = 0;
            while (at + hour_digits < n && hour_digits < 4 && is_digit(p[at + hour_digits])) {
                ++hour_digits;
            }
            if (hour_digits < 1 || hour_digits > 3) {
                return nullptr;
            }
            std::size_t rest = at + hour_digits;
            if (n < rest + 6 || p[rest] != ':' || p[rest + 3] != ':' || !all_digits(p + rest + 1, 2) ||
                !all_digits(p + rest + 4, 2)) {
                return nullptr;
            }
            int hours = digits_value(p + at, hour_digits);
            int minutes = digits_value(p + rest + 1, 2);
            int seconds = digits_value(p + rest + 4, 2);
            int micro = fraction_at(p + rest + 6, n - rest - 6);
            if (micro < 0) {
                return nullptr;
            }
            int sign = negative ? -1 : 1;
            const PyDateTime_CAPI& api = veltrane::datetime_api();
            return api.Delta_FromDelta(0, sign * ((hours * 60 + minutes) * 60 + seconds), sign * micro, 1,
                                       api.DeltaType);
        }
    }
    return nullptr;
}

// The value as PyMySQL's row reading makes it: data.decode(encoding), then converter(data).
py::object converted_value(const Column& column, const char* p, std::size_t n) {
    // Uses the column's own encoding and converter objects through ordinary Python calls, so that
    // odd values and errors come out as PyMySQL gives them.
    py::object data = owned_or_throw(PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n)));
    if (!column.encoding.is_none()) {
        data = data.attr(n_decode)(column.encoding);
    }
    if (!column.converter.is_none()) {
        data = py::reinterpret_borrow<py::object>(column.converter)(data);
    }
    return data;
}

py::object field_value(const Column& column, const char* p, std::size_t n) {
    // Tries the native value first and pays for the Python calls only when it gives none. Decimal
    // columns always call the converter, but with text that is already decoded.
    if (PyObject* fast = fast_value(column.kind, p, n)) {
        py::object value = py::reinterpret_steal<py::object>(fast);
        if (column.kind == Kind::decimal) {
            return py::reinterpret_borrow<py::object>(column.converter)(value);
        }
        return value;
    }
    // Separates a real failure from a plain "not certain". Without this test the slow path would
    // run with an error already set.
    if (PyErr_Occurred()) {
        veltrane::throw_python_error();
    }
    return converted_value(column, p, n);
}

// The row of a well-formed packet, or null where PyMySQL's own reading must
// give the answer (a length that runs past the packet, a short length code).
py::object fast_row(const std::vector<Column>& columns, const unsigned char* d, std::size_t size) {
    std::vector<py::object> fields;
    // The fields are held by owning objects until the whole row is decoded, so an early return or
    // an exception in a later field releases those already made.
    fields.reserve(columns.size());
    std::size_t pos = 0;
    for (const Column& column : columns) {
        if (pos >= size) {
            break;  // PyMySQL's IndexError: no more columns in this row
        }
        unsigned c = d[pos++];
        std::uint64_t length;
        // Both bytes give None: 251 is the code for NULL, and 255 matches none of the length
        // codes, for which PyMySQL's integer reading also ends with None.
        if (c == 251 || c == 255) {
            fields.emplace_back(py::none());
            continue;
        } else if (c < 251) {
            length = c;
        } else {
            // The length follows in 2, 3 or 8 bytes, low byte first. After the code 252 the bytes
            // 0x2C 0x01 give 44 + 256 = 300.
            std::size_t width = c == 252 ? 2 : c == 253 ? 3 : 8;
            if (size - pos < width) {
                return py::object();
            }
            length = 0;
            for (std::size_t i = 0; i < width; ++i) {
                length |= static_cast<std::uint64_t>(d[pos + i]) << (8 * i);
            }
            pos += width;
        }
        // Written as a subtraction because pos never exceeds size, whereas pos + length could wrap
        // around for a large eight-byte length.
        if (length > size - pos) {
            return py::object();
        }
        fields.push_back(field_value(column, reinterpret_cast<const char*>(d + pos), static_cast<std::size_t>(length)));
        pos += static_cast<std::size_t>(length);
    }
    // The tuple may be shorter than the column list when the packet ended early. PyTuple_SET_ITEM
    // takes over the reference, which is why each field is released into it.
    py::tuple row(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        PyTuple_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(i), fields[i].release().ptr());
    }
    return row;
}

// --- columns: the column road's buffers ---------------------------------------------

// Days from 1970-01-01 to the date (proleptic Gregorian), as numpy counts them.
std::int64_t days_from_civil(int year, int month, int day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

constexpr std::int64_t micros_per_day = 86'400'000'000;

// A column of the result whose values the sink's kind holds as PyMySQL's converter would make them.
bool kind_fits(ColumnKind kind, Kind pymysql_kind) {
    switch (kind) {
        case ColumnKind::integer: return pymysql_kind == Kind::integer;
        case ColumnKind::real: return pymysql_kind == Kind::real;
        case ColumnKind::decimal: return pymysql_kind == Kind::decimal;
        case ColumnKind::datetime: return pymysql_kind == Kind::datetime;
        case ColumnKind::date: return pymysql_kind == Kind::date;
        case ColumnKind::text: return pymysql_kind == Kind::text;
        case ColumnKind::bytes: return pymysql_kind == Kind::bytes;
    }
    return false;
}

// Every column of the result is one the sink's plan holds.
bool sink_fits(const ColumnSink& sink, const std::vector<Column>& columns) {
    if (sink.plan.size() != columns.size()) {
        return false;
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (!kind_fits(sink.plan[i], columns[i].kind)) {
            return false;
        }
    }
    return true;
}

// The text's double as float() reads it; false for any text float() might read otherwise.
bool parse_real(const char* p, std::size_t n, bool decimal_digits_only, double& out) {
    if (n == 0 || n > 80) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        char c = p[i];
        bool ok = is_digit(c) || c == '.' || c == '-' ||
                  (!decimal_digits_only && (c == '+' || c == 'e' || c == 'E'));
        if (!ok) {
            return false;
        }
    }
    char text[81];
    std::memcpy(text, p, n);
    text[n] = '\0';
    char* end = nullptr;
    double value = PyOS_string_to_double(text, &end, nullptr);
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (end != text + n) {
        return false;
    }
    out = value;
    return true;
}

// An integer text as int() reads it: its 64 bits, and whether it is negative or above 2**63 - 1.
bool parse_integer(const char* p, std::size_t n, std::int64_t& bits, bool& negative, bool& above) {
    std::size_t start = n > 0 && p[0] == '-' ? 1 : 0;
    if (n == start || n - start > 20 || !all_digits(p + start, n - start)) {
        return false;
    }
    std::uint64_t value = 0;
    for (std::size_t i = start; i < n; ++i) {
        std::uint64_t digit = static_cast<std::uint64_t>(p[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    constexpr std::uint64_t int64_top = static_cast<std::uint64_t>(INT64_MAX);
    negative = start == 1 && value != 0;
    if (negative) {
        if (value > int64_top + 1) {
            return false;
        }
        bits = static_cast<std::int64_t>(-value);
        above = false;
        return true;
    }
    above = value > int64_top;
    bits = static_cast<std::int64_t>(static_cast<std::uint64_t>(value));
    return true;
}

// "YYYY-MM-DD hh:mm:ss[.ffffff]" as convert_datetime reads it: microseconds since 1970.
bool parse_datetime_micros(const char* p, std::size_t n, std::int64_t& micros) {
    DateTimeParts t;
    if (!parse_datetime(p, n, t)) {
        return false;
    }
    micros = days_from_civil(t.year, t.month, t.day) * micros_per_day +
             ((static_cast<std::int64_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 1'000'000 + t.micro;
    return true;
}

// One field into its column; false where the row road must read the row.
bool append_field(ColumnBuffer& column, const Column& pymysql_column, const char* p, std::size_t n) {
    switch (column.kind) {
        case ColumnKind::integer: {
            std::int64_t bits;
            bool negative, above;
            if (!parse_integer(p, n, bits, negative, above) || (negative && column.above_int64) ||
                (above && column.negative)) {
                return false;
            }
            column.negative |= negative;
            column.above_int64 |= above;
            column.values.push_back(bits);
            break;
        }
        case ColumnKind::real:
        case ColumnKind::decimal: {
            double value;
            if (!parse_real(p, n, column.kind == ColumnKind::decimal, value)) {
                return false;
            }
            column.values.push_back(std::bit_cast<std::int64_t>(value));
            break;
        }
        case ColumnKind::datetime: {
            std::int64_t micros;
            if (!parse_datetime_micros(p, n, micros)) {
                return false;
            }
            column.values.push_back(micros);
            break;
        }
        case ColumnKind::date:
        case ColumnKind::text:
        case ColumnKind::bytes: {
            PyObject* value = fast_value(pymysql_column.kind, p, n);
            if (value == nullptr) {
                if (PyErr_Occurred()) {
                    veltrane::throw_python_error();
                }
                return false;
            }
            column.objects.push_back(value);
            return true;
        }
    }
    column.nulls.push_back(0);
    return true;
}

void append_null(ColumnBuffer& column) {
    if (is_typed(column.kind)) {
        column.values.push_back(0);
        column.nulls.push_back(1);
        ++column.null_count;
    } else {
        column.objects.push_back(Py_NewRef(Py_None));
    }
}

// One row packet into the sink's columns, whole or not at all: false where
// the row road must read it (a length past the packet, fewer fields, a value
// the kind does not hold as the converter makes it).
bool append_row(ColumnSink& sink, const std::vector<Column>& columns, const unsigned char* d, std::size_t size) {
    std::size_t pos = 0;
    bool whole = true;
    for (std::size_t i = 0; i < columns.size() && whole; ++i) {
        ColumnBuffer& column = sink.columns[i];
        if (pos >= size) {
            whole = false;
            break;
        }
        unsigned c = d[pos++];
        std::uint64_t length;
        if (c == 251 || c == 255) {
            append_null(column);
            continue;
        } else if (c < 251) {
            length = c;
        } else {
            std::size_t width = c == 252 ? 2 : c == 253 ? 3 : 8;
            if (size - pos < width) {
                whole = false;
                break;
            }
            length = 0;
            for (std::size_t k = 0; k < width; ++k) {
                length |= static_cast<std::uint64_t>(d[pos + k]) << (8 * k);
            }
            pos += width;
        }
        if (length > size - pos) {
            whole = false;
            break;
        }
        whole = append_field(column, columns[i], reinterpret_cast<const char*>(d + pos), static_cast<std::size_t>(length));
        pos += static_cast<std::size_t>(length);
    }
    if (!whole) {
        for (ColumnBuffer& column : sink.columns) {
            column.truncate(sink.rows);
        }
        return false;
    }
    ++sink.rows;
    return true;
}

thread_local ColumnSink* armed_sink = nullptr;

// --- packets -----------------------------------------------------------------------

// What one read of a result's rows relies on beyond the gate's watched
// dicts: the connection's and the result's instance dicts, counted apart,
// and the result's converters list, whose items no watcher sees. The counts
// are those the last check began at.
class ReadWatch {
public:
    ReadWatch(veltrane::ChangeCounter& counter, std::uint64_t seen, py::handle conn, py::handle result)
        : counter_(counter), seen_(seen), conn_dict_(counter, instance_dict(conn)),
          result_dict_(counter, instance_dict(result)) {
        keep_converters();
    }

    // Python code may have changed something the read relies on since the last check.
    bool moved() const {
        return counter_.count() != seen_ || conn_dict_.count() != conn_seen_ || result_dict_.count() != result_seen_ ||
               !same_converters();
    }

    // Runs `check`; when it passes, what it saw is the state the next look compares with.
    template <class Check>
    bool checked(Check&& check) {
        std::uint64_t seen = counter_.count();
        std::uint64_t conn_seen = conn_dict_.count();
        std::uint64_t result_seen = result_dict_.count();
        if (!check()) {
            return false;
        }
        seen_ = seen;
        conn_seen_ = conn_seen;
        result_seen_ = result_seen;
        keep_converters();
        return true;
    }

    // A write of the read's own to the connection's dict: it moves nothing.
    template <class Write>
    void own_write(Write&& write) {
        bool quiet = conn_dict_.count() == conn_seen_;
        write();
        if (quiet) {
            conn_seen_ = conn_dict_.count();
        }
    }

private:
    veltrane::ChangeCounter& counter_;
    std::uint64_t seen_;
    veltrane::CountedApart conn_dict_;
    veltrane::CountedApart result_dict_;
    std::uint64_t conn_seen_ = 0;
    std::uint64_t result_seen_ = 0;
    py::object converters_;
    std::vector<py::object> pairs_;  // owned, so that an address is never reused while kept

    void keep_converters() {
        converters_ = py::reinterpret_borrow<py::object>(find_entry(result_dict_.dict(), n_converters));
        pairs_.clear();
        if (converters_ && PyList_CheckExact(converters_.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(converters_.ptr()); ++i) {
                pairs_.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(converters_.ptr(), i)));
            }
        }
    }

    bool same_converters() const {
        PyObject* list = converters_.ptr();
        if (list == nullptr || !PyList_CheckExact(list) || PyList_GET_SIZE(list) != static_cast<Py_ssize_t>(pairs_.size())) {
            return false;
        }
        for (std::size_t i = 0; i < pairs_.size(); ++i) {
            if (PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)) != pairs_[i].ptr()) {
                return false;
            }
        }
        return true;
    }
};

// The rows of one buffered result: Connection._read_packet and _read_bytes,
// with the same errors and the same state left on the connection, and
// MySQLResult._read_rowdata_packet's loop. After each point where Python code
// may have run (a refill of the reader's buffer, a converter or PyMySQL's own
// row reading), the read looks whether anything it relies on changed and asks
// the gate again; once the gate closes, the rest of the result is read as
// PyMySQL reads it, so that a change applies from the next row on.
class RowRead {
public:
    // `sink`: the column road's buffers, filled in place of rows while every row fits them, or null.
    RowRead(Modules& m, py::handle conn, py::handle result, veltrane::ChangeCounter& counter, std::uint64_t seen,
            std::vector<Column> columns, ColumnSink* sink)
        : m_(m), conn_(conn), result_(result), watch_(counter, seen, conn, result), columns_(std::move(columns)),
          sink_(sink) {
        read_ = conn.attr(n_rfile).attr(n_read);
        std::optional<long long> seq = veltrane::int_value(conn.attr(n_next_seq_id));
        if (!seq) {
            veltrane::raise(PyExc_TypeError, "the connection's sequence number is no int");
        }
        seq_ = static_cast<long>(*seq);
        // Set once: nothing else runs on the connection while the rows are read,
        // so the socket is left as the release's own reads leave it.
        py::object wanted = conn.attr(n_read_timeout);
        if (m.release->timeouts == Timeouts::read_sets) {
            conn.attr(n_sock).attr(n_settimeout)(wanted);
        } else {
            py::object current = conn.attr(n_current_timeout);
            if (!current.equal(wanted)) {
                conn.attr(n_sock).attr(n_settimeout)(wanted);
                watch_.own_write([&] { conn.attr(n_current_timeout) = wanted; });
            }
        }
    }

    void run() {
        py::list rows;
        for (;;) {
            if (watch_.moved() && !still_open()) {
                rows_from_here(rows);
                read_as_pymysql(rows);
                break;
            }
            // As the call of _read_packet for this packet would take its default.
            packet_type_ = py::reinterpret_borrow<py::object>(find_entry(m_.globals[0], n_mysql_packet));
            py::bytes data = packet();
            if (closed_) {
                // The road closed inside this packet's reads: PyMySQL's loop goes on with it.
                rows_from_here(rows);
                py::object packet = made_packet(data);
                if (truthy(result_.attr(n_check_packet_is_eof)(packet))) {
                    result_.attr(n_connection) = py::none();
                    break;
                }
                rows.append(result_.attr(n_read_row_from_packet)(packet));
                read_as_pymysql(rows);
                break;
            }
            std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
            const auto* d = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.ptr()));
            if (size == 0 || d[0] == 0xFF || (d[0] == 0xFE && size < 9)) {
                // The rare packets go through PyMySQL's own code: an error, the end, an empty packet.
                py::object packet = made_packet(data);
                if (truthy(result_.attr(n_check_packet_is_eof)(packet))) {
                    result_.attr(n_connection) = py::none();
                    break;
                }
                rows_from_here(rows);
                rows.append(result_.attr(n_read_row_from_packet)(packet));
                continue;
            }
            if (sink_ != nullptr) {
                if (!sink_unfit_ && append_row(*sink_, columns_, d, size)) {
                    continue;
                }
                rows_from_here(rows);
            }
            py::object row = fast_row(columns_, d, size);
            if (!row) {
                py::object packet = py::reinterpret_borrow<py::object>(packet_class())(data, conn_.attr(n_encoding));
                row = result_.attr(n_read_row_from_packet)(packet);
            }
            rows.append(row);
        }
        if (sink_ != nullptr) {
            // The rows are in the sink's columns: PyMySQL's cursor, and SQLAlchemy's fetch, get none.
            result_.attr(n_affected_rows) = py::int_(sink_->rows);
            result_.attr(n_rows) = py::tuple();
            return;
        }
        result_.attr(n_affected_rows) = py::int_(py::len(rows));
        result_.attr(n_rows) = py::tuple(rows);
    }

private:
    Modules& m_;
    py::handle conn_;
    py::handle result_;
    ReadWatch watch_;
    std::vector<Column> columns_;
    py::object read_;
    // The class _read_packet's default names (the gate found them the same)
    // as the packet being read began: a call takes its default when it starts.
    py::object packet_type_;
    long seq_;
    bool closed_ = false;  // the gate closed inside the packet being read
    ColumnSink* sink_;     // the column road's buffers while the rows go there, else null
    bool sink_unfit_ = false;  // the gate opened again for columns the sink's plan does not hold

    // The rows the sink holds so far, made PyMySQL's rows; the rest of the result is read as rows.
    void rows_from_here(py::list& rows) {
        if (sink_ == nullptr) {
            return;
        }
        rows = sink_->to_rows();
        sink_->declined = true;
        sink_ = nullptr;
    }

    py::handle packet_class() const { return packet_type_; }

    // The gate asked again, with what the read itself relies on: the result,
    // its columns and the connection's reader as they are now.
    bool still_open() {
        return watch_.checked([&] {
            veltrane::ChangeCounter* counter = nullptr;
            std::uint64_t seen = 0;
            std::vector<Column> columns;
            bool open = road_open(conn_, m_, counter, seen) && veltrane::passes([&] {
                            return road_result(result_, conn_) &&
                                   columns_of(m_, find_entry(instance_dict(result_), n_converters), columns);
                        });
            if (open) {
                columns_ = std::move(columns);
                read_ = conn_.attr(n_rfile).attr(n_read);
                sink_unfit_ = sink_unfit_ || (sink_ != nullptr && !sink_fits(*sink_, columns_));
            }
            return open;
        });
    }

    // MySQLResult._read_rowdata_packet's loop from here on, as PyMySQL's code runs it.
    void read_as_pymysql(py::list& rows) {
        for (;;) {
            py::object packet = result_.attr(n_connection).attr(n_read_packet)();
            if (truthy(result_.attr(n_check_packet_is_eof)(packet))) {
                result_.attr(n_connection) = py::none();
                return;
            }
            rows.append(result_.attr(n_read_row_from_packet)(packet));
        }
    }

    // The end of Connection._read_packet: the packet its default packet type
    // makes of the data, an error packet raised.
    py::object made_packet(py::handle data) {
        py::object packet = py::reinterpret_borrow<py::object>(packet_class())(data, conn_.attr(n_encoding));
        if (truthy(packet.attr(n_is_error_packet)())) {
            py::object current = conn_.attr(n_result);
            if (!current.is_none() && current.attr(n_unbuffered_active).ptr() == Py_True) {
                current.attr(n_unbuffered_active) = py::bool_(false);
            }
            packet.attr(n_raise_for_error)();
        }
        return packet;
    }

    // Python code may have run in the read: the road closes for the rest of
    // this packet where the gate does not open again.
    void after_python() {
        if (!closed_ && watch_.moved() && !still_open()) {
            closed_ = true;
        }
    }

    // The sequence number the next part must bear: the read's own, or once
    // the road has closed, the connection's as PyMySQL reads it.
    long expected_seq() {
        if (!closed_) {
            return seq_;
        }
        std::optional<long long> seq = veltrane::int_value(conn_.attr(n_next_seq_id));
        if (!seq) {
            veltrane::raise(PyExc_TypeError, "the connection's sequence number is no int");
        }
        return static_cast<long>(*seq);
    }

    py::bytes packet() {
        std::vector<py::bytes> parts;
        for (;;) {
            py::bytes header = read_bytes(4);
            const auto* h = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(header.ptr()));
            std::uint32_t to_read = h[0] | (h[1] << 8) | (h[2] << 16);
            long number = h[3];
            long expected = expected_seq();
            if (number != expected) {
                force_close();
                py::handle err = find_entry(m_.globals[0], n_err);
                if (number == 0) {
                    lost_connection(py::handle());
                }
                veltrane::raise(py::reinterpret_borrow<py::object>(err).attr(n_internal_error),
                                "Packet sequence number wrong - got %ld expected %ld", number, expected);
            }
            seq_ = (expected + 1) % 256;
            watch_.own_write([&] { conn_.attr(n_next_seq_id) = py::int_(seq_); });
            py::bytes data = read_bytes(to_read);
            if (to_read < max_packet_len && parts.empty()) {
                return data;
            }
            parts.push_back(std::move(data));
            if (to_read < max_packet_len) {
                break;
            }
        }
        py::list pieces(parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            pieces[i] = parts[i];
        }
        py::bytes empty("");
        return owned_or_throw<py::bytes>(_PyBytes_Join(empty.ptr(), pieces.ptr()));
    }

    void force_close() { conn_.attr(n_force_close)(); }

    // raise err.OperationalError(CR.CR_SERVER_LOST, "Lost connection ... during query[ (e)]")
    [[noreturn]] void lost_connection(py::handle cause) {
        py::object err = py::reinterpret_borrow<py::object>(find_entry(m_.globals[0], n_err));
        py::object code = py::reinterpret_borrow<py::object>(find_entry(m_.globals[0], n_cr)).attr(n_cr_server_lost);
        py::object message =
            cause ? owned_or_throw(PyUnicode_FromFormat("Lost connection to MySQL server during query (%S)", cause.ptr()))
                  : py::str("Lost connection to MySQL server during query");
        veltrane::raise_exception(err.attr(n_operational_error)(code, message));
    }

    // Connection._read_bytes: the reader's read, which may refill its buffer
    // through the socket's Python readinto. Once the road has closed, the
    // connection's own _read_bytes, as PyMySQL calls it.
    py::bytes read_bytes(std::size_t count) {
        if (closed_) {
            py::object data = conn_.attr(n_read_bytes)(py::int_(count));
            if (!PyBytes_Check(data.ptr())) {
                veltrane::raise(PyExc_TypeError, "the connection's reader gave %.100s, not bytes",
                                Py_TYPE(data.ptr())->tp_name);
            }
            return py::reinterpret_steal<py::bytes>(data.release());
        }
        py::object wanted = py::int_(count);
        py::object data;
        for (;;) {
            bool retry = false;
            data = try_except(
                [&] { return owned_or_throw(PyObject_CallOneArg(read_.ptr(), wanted.ptr())); },
                PyExc_BaseException,
                [&](py::handle exception) -> py::object {
                    if (veltrane::exception_matches(exception, PyExc_OSError)) {
                        py::object number = exception.attr(n_errno);
                        if (veltrane::int_value(number) == EINTR) {
                            retry = true;
                            return py::object();
                        }
                        force_close();
                        lost_connection(exception);
                    }
                    force_close();
                    veltrane::raise_exception(exception);
                });
            if (!retry) {
                break;
            }
        }
        if (!PyBytes_Check(data.ptr())) {
            veltrane::raise(PyExc_TypeError, "the connection's reader gave %.100s, not bytes", Py_TYPE(data.ptr())->tp_name);
        }
        if (static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())) < count) {
            force_close();
            lost_connection(py::handle());
        }
        after_python();
        return py::reinterpret_steal<py::bytes>(data.release());
    }
};

// --- the hooks ---------------------------------------------------------------------

}  // namespace

// The two hooks, native functions of the module namespace.
struct RowRoadHooks {
    py::object rowdata;
    py::object query_result;
};

veltrane::OnceStored<RowRoadHooks> kept::row_road_hooks;

namespace {

py::object read_rowdata(const veltrane::NativeCall& call);
py::object read_query_result(const veltrane::NativeCall& call);

// The hooks, made at the first table read with the datetime C API the row road's values are made with.
const RowRoadHooks& hooks(const Namespace& g) {
    return kept::row_road_hooks.get([&] {
        veltrane::datetime_api();
        py::str module("veltrane.tablehaul");
        py::object rowdata = veltrane::make_function({.name = "_read_rowdata_packet",
                                                      .qualname = "MySQLResult._read_rowdata_packet",
                                                      .parameters = {"self"},
                                                      .work = read_rowdata},
                                                     module, g.dict());
        py::object query_result = veltrane::make_function({.name = "_read_query_result",
                                                           .qualname = "Connection._read_query_result",
                                                           .parameters = {"self", "unbuffered"},
                                                           .work = read_query_result},
                                                          module, g.dict(), py::make_tuple(false));
        return RowRoadHooks{rowdata, query_result};
    });
}

// MySQLResult._read_rowdata_packet of one buffered result, bound to it while it is read.
py::object read_rowdata(const veltrane::NativeCall& call) {
    py::handle result = call[0];
    Modules m;
    veltrane::ChangeCounter* counter = nullptr;
    std::uint64_t seen = 0;
    py::object conn = result.attr(n_connection);
    std::vector<Column> columns;
    bool open = road_open(conn, m, counter, seen) && veltrane::passes([&] {
                    return road_result(result, conn) &&
                           columns_of(m, find_entry(instance_dict(result), n_converters), columns);
                });
    if (!open) {
        // PyMySQL's own reading, as the result's class defines it.
        py::object own = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(result.ptr())))
                             .attr(n_read_rowdata_packet);
        return own(result);
    }
    // The column road's result: read into its columns while every row fits them.
    ColumnSink* sink = armed_sink_for(conn.ptr());
    if (sink != nullptr) {
        sink->taken = true;
        if (sink_fits(*sink, columns)) {
            sink->columns.clear();
            sink->columns.reserve(columns.size());
            for (ColumnKind kind : sink->plan) {
                sink->columns.emplace_back(kind);
            }
        } else {
            sink->declined = true;
            sink = nullptr;
        }
    }
    RowRead(m, conn, result, *counter, seen, std::move(columns), sink).run();
    return py::none();
}

// Removes the hook `hook` from the instance dict of `owner`, where it still stands.
void remove_hook(py::handle owner, const Name& name, py::handle hook) {
    PyObject** slot = _PyObject_GetDictPtr(owner.ptr());
    if (slot == nullptr || *slot == nullptr) {
        return;
    }
    py::handle dict = *slot;
    // Compares by identity, so a different object that other code has since put under this name
    // stays in place. A missing entry is no error.
    py::handle present = find_entry(dict, name);
    if (present && present.is(hook)) {
        if (PyDict_DelItem(dict.ptr(), name.get().ptr()) < 0) {
            veltrane::throw_python_error();
        }
    }
}

// Connection._read_query_result, bound to the connection prepare_data reads
// through: a buffered result whose rows the row road reads, else the class's own.
py::object read_query_result(const veltrane::NativeCall& call) {
    py::handle conn = call[0];
    py::handle unbuffered = call[1];
    Modules m;
    veltrane::ChangeCounter* counter = nullptr;
    std::uint64_t seen = 0;
    if (truthy(unbuffered) || !road_open(conn, m, counter, seen)) {
        py::object own = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(conn.ptr())))
                             .attr(n_read_query_result);
        return own(conn, unbuffered);
    }
    conn.attr(n_result) = py::none();
    py::object result = py::reinterpret_borrow<py::object>(find_entry(m.globals[0], n_mysql_result))(conn);
    py::object hook = owned_or_throw(PyMethod_New(hooks(call.globals).rowdata.ptr(), result.ptr()));
    // The instance dict itself, read without an attribute look-up.
    PyObject** slot = _PyObject_GetDictPtr(result.ptr());
    if (slot == nullptr || *slot == nullptr || PyDict_SetItem(*slot, n_read_rowdata_packet.get().ptr(), hook.ptr()) < 0) {
        if (!PyErr_Occurred()) {
            veltrane::raise(PyExc_TypeError, "the result has no attribute dict");
        }
        veltrane::throw_python_error();
    }
    try {
        result.attr(n_read)();
    } catch (...) {
        try_except([&] { remove_hook(result, n_read_rowdata_packet, hook); }, PyExc_BaseException, [](py::handle) {});
        throw;
    }
    remove_hook(result, n_read_rowdata_packet, hook);
    conn.attr(n_result) = result;
    py::object status = result.attr(n_server_status);
    if (!status.is_none()) {
        conn.attr(n_server_status) = status;
    }
    return result.attr(n_affected_rows);
}

// The gate's one-time read of the file code, done before the load reads
// anything: its short-lived code trees are then freed before the first
// result, not among the row buffers, where the freed space is not reused and
// the heap grows. A failure leaves the road closed, as it would in the gate.
void load_file_code_ahead() {
    veltrane::passes([] { return known_release_with_file_code() != nullptr; });
}

// The PyMySQL connection under an SQLAlchemy connection that is open and valid, or null.
py::object dbapi_connection_of(py::handle connection) {
    return try_except(
        [&] {
            // The state is tested before the inner connection is asked for, since asking could
            // raise or, on an invalidated connection, open a new one. An exception counts as no
            // connection, and the caller then reads without the hooks.
            if (truthy(connection.attr(n_closed)) || truthy(connection.attr(n_invalidated))) {
                return py::object();
            }
            return py::object(connection.attr(n_connection).attr(n_dbapi_connection));
        },
        PyExc_Exception, [](py::handle) { return py::object(); });
}

// What a tracing proxy of the connection must leave alone: the reading
// methods the row road stands in for or calls, and the connection's state it reads.
constexpr const char* proxy_must_not_define[] = {
    "_read_query_result", "_read_packet", "_read_bytes", "_force_close", "query", "_execute_command",
    "_rfile", "_sock", "_next_seq_id", "_current_timeout", "_read_timeout", "_result", "encoding",
    "use_unicode", "decoders", "cursorclass", "server_status", "_read_ok_packet",
};

// The exact Connection that `conn` is, or that it stands in for as a
// transparent proxy (as wrapt's ObjectProxy makes them): `__wrapped__` read
// by a descriptor of C code, the proxy's classes and its own attributes
// adding nothing that the row road relies on. Null for anything else.
py::object exact_connection(py::handle conn, py::handle connection_class) {
    auto* type = Py_TYPE(conn.ptr());
    if (reinterpret_cast<PyObject*>(type) == connection_class.ptr()) {
        return py::reinterpret_borrow<py::object>(conn);
    }
    PyObject* descriptor = _PyType_Lookup(type, n_dunder_wrapped.get().ptr());  // borrowed, sets no error
    if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyGetSetDescr_Type)) {
        return py::object();
    }
    py::tuple mro = py::reinterpret_borrow<py::tuple>(type->tp_mro);
    for (py::handle base : mro) {
        if (!PyType_Check(base.ptr())) {
            return py::object();
        }
        // PyType_GetDict: the built-in types keep their dict outside tp_dict.
        py::object base_dict = owned_or_throw(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base.ptr())));
        for (const char* name : proxy_must_not_define) {
            if (find_entry(base_dict, py::str(name))) {
                return py::object();
            }
        }
    }
    if (PyObject** own = _PyObject_GetDictPtr(conn.ptr()); own != nullptr && *own != nullptr) {
        if (!PyDict_Check(*own)) {
            return py::object();
        }
        for (const char* name : proxy_must_not_define) {
            if (find_entry(*own, py::str(name))) {
                return py::object();
            }
        }
    }
    py::object wrapped = owned_or_throw(
        Py_TYPE(descriptor)->tp_descr_get(descriptor, conn.ptr(), reinterpret_cast<PyObject*>(type)));
    if (reinterpret_cast<PyObject*>(Py_TYPE(wrapped.ptr())) != connection_class.ptr()) {
        return py::object();
    }
    return wrapped;
}

}  // namespace

void ColumnBuffer::truncate(std::size_t rows) {
    if (is_typed(kind)) {
        if (values.size() > rows) {
            for (std::size_t i = rows; i < nulls.size(); ++i) {
                null_count -= nulls[i];
            }
            values.resize(rows);
            nulls.resize(rows);
        }
        return;
    }
    while (objects.size() > rows) {
        Py_DECREF(objects.back());
        objects.pop_back();
    }
}

py::object ColumnBuffer::value(std::size_t i) const {
    if (!is_typed(kind)) {
        return py::reinterpret_borrow<py::object>(objects[i]);
    }
    if (nulls[i]) {
        return py::none();
    }
    std::int64_t bits = values[i];
    switch (kind) {
        case ColumnKind::integer:
            return owned_or_throw(above_int64 ? PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(bits))
                                              : PyLong_FromLongLong(bits));
        case ColumnKind::real:
        case ColumnKind::decimal:
            // A DECIMAL's value as SQLAlchemy's to_float makes it of PyMySQL's Decimal.
            return owned_or_throw(PyFloat_FromDouble(std::bit_cast<double>(bits)));
        case ColumnKind::datetime: {
            std::int64_t days = bits >= 0 ? bits / micros_per_day : -((-bits - 1) / micros_per_day) - 1;
            std::int64_t rest = bits - days * micros_per_day;
            int year, month, day;
            civil_from_days(days, year, month, day);
            int micro = static_cast<int>(rest % 1'000'000);
            std::int64_t seconds = rest / 1'000'000;
            const PyDateTime_CAPI& api = veltrane::datetime_api();
            return owned_or_throw(api.DateTime_FromDateAndTime(
                year, month, day, static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60), micro, Py_None, api.DateTimeType));
        }
        default:
            break;
    }
    return py::none();
}

py::list ColumnSink::to_rows() {
    py::list out(0);
    for (std::size_t r = 0; r < rows; ++r) {
        py::tuple row(columns.size());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            PyTuple_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(c), columns[c].value(r).release().ptr());
        }
        out.append(row);
    }
    columns.clear();
    rows = 0;
    return out;
}

ArmedSink::ArmedSink(ColumnSink& sink) : previous_(armed_sink) { armed_sink = &sink; }
ArmedSink::~ArmedSink() { armed_sink = previous_; }

ColumnSink* armed_sink_for(PyObject* connection) {
    return armed_sink != nullptr && armed_sink->connection == connection && !armed_sink->taken ? armed_sink : nullptr;
}

py::object read_on_row_road(const Namespace& g, py::handle connection, const std::function<py::object(py::handle)>& read) {
    py::object dbapi = dbapi_connection_of(connection);
    py::handle connections = sys_module_named("pymysql.connections");
    py::handle connection_class = connections ? find_entry(PyModule_GetDict(connections.ptr()), n_connection_class)
                                              : py::handle();
    py::object conn;
    if (dbapi && connection_class) {
        conn = try_except([&] { return exact_connection(dbapi, connection_class); }, PyExc_Exception,
                          [](py::handle) { return py::object(); });
    }
    PyObject** slot = conn ? _PyObject_GetDictPtr(conn.ptr()) : nullptr;
    if (!conn || slot == nullptr || *slot == nullptr || find_entry(*slot, n_read_query_result)) {
        return read(py::handle());
    }
    py::handle query_result = hooks(g).query_result;
    load_file_code_ahead();
    py::object hook = owned_or_throw(PyMethod_New(query_result.ptr(), conn.ptr()));
    if (PyDict_SetItem(*slot, n_read_query_result.get().ptr(), hook.ptr()) < 0) {
        veltrane::throw_python_error();
    }
    py::object frame;
    try {
        frame = read(conn);
    } catch (...) {
        try_except([&] { remove_hook(conn, n_read_query_result, hook); }, PyExc_BaseException, [](py::handle) {});
        throw;
    }
    remove_hook(conn, n_read_query_result, hook);
    return frame;
}

}  // namespace tablehaul
