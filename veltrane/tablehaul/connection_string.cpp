// The connection string and the credentials in it: the percent-encoding of
// the user name, password and database name, the rule a host must follow,
// the check of the password PyMySQL will send, and the redaction of the
// password from the ERROR lines. It touches urllib.parse's quote and unquote
// (kept by the module body), the engine's URL, and the namespace's logging.
#include <optional>
#include <string>

#include "veltrane/tablehaul/tablehaul.hpp"

namespace tablehaul {
namespace {

const Name n_logging{"logging"};
const Name n_error{"error"};
const Name n_replace{"replace"};
const Name n_url{"url"};
const Name n_password{"password"};

// Every character outside the unreserved set percent-encoded, so that "@",
// ":", "/", "?" or "#" in a credential or a database name cannot change what
// the URL means; SQLAlchemy decodes the pieces back.
py::str url_quoted(py::handle value) {
    // Only the encoding of the text is turned into the ValueError; an error of format() itself stands.
    py::str text = text_of(value);
    std::optional<py::str> quoted = try_except(
        [&]() -> std::optional<py::str> { return url_quoting().quote(text, py::arg("safe") = ""); },
        PyExc_UnicodeEncodeError, [](py::handle) -> std::optional<py::str> { return std::nullopt; });
    if (!quoted) {
        // Raised outside the handler: the codec error, which carries the text itself, is not its context.
        veltrane::raise(PyExc_ValueError, "The user name, password and database name must be encodable as UTF-8.");
    }
    return *quoted;
}

[[noreturn]] void refuse_host() {
    veltrane::raise(builtins().value_error,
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
    py::object clear = url_quoting().unquote(quoted);
    py::str stars("***");
    for (py::handle secret : {clear, py::object(quoted)}) {
        if (py::len(secret) > 0) {
            text = text.attr(n_replace)(secret, stars);
        }
    }
    return text;
}

}  // namespace

py::str connection_string(py::handle username, py::handle password, py::handle host, py::handle database) {
    py::str quoted_username = url_quoted(username);
    py::str quoted_password = url_quoted(password);
    py::str host_text = text_of(host);  // may carry ":port"
    require_plain_host(host_text);
    py::str quoted_database = url_quoted(database);
    return join_text({py::str("mysql+pymysql://"), quoted_username, py::str(":"), quoted_password, py::str("@"),
                      host_text, py::str("/"), quoted_database});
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
    py::object text = owned_or_throw(PyObject_Str(password.ptr()));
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

void log_error(const Namespace& g, const char* prefix, py::handle exception, py::handle url) {
    py::str line = join_text({py::str(prefix), redacted_text(exception, url)});
    g[n_logging].attr(n_error)(line);
}

}  // namespace tablehaul
