"""MySQLDatabaseTableHaul construction and connect, against the private MariaDB."""

import itertools
import logging
import re
import socket
import urllib.parse
import uuid

import pytest
import sqlalchemy
import sqlalchemy.exc
from sqlalchemy.engine import Engine

from veltrane import tablehaul

Haul = tablehaul.MySQLDatabaseTableHaul
NOT_GIVEN = "All connection parameters must be provided and not None."
CONNECTED = "Successfully connected to the database."
CONNECT_ERROR = "Error connecting to the database: "
# Every character that changes a URL's meaning, and a space.
AWKWARD = "p@ss:w/rd?#%20 x"


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.INFO)
    return caplog


def root_lines(caplog, level=None):
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == "root" and (level is None or r.levelname == level)]


def assert_secret_absent(secret, caplog, capsys):
    """Neither the secret nor its URL form shows in a log line or printed text."""
    forms = {secret, urllib.parse.quote(secret, safe=""), urllib.parse.quote_plus(secret)}
    out, err = capsys.readouterr()
    texts = [r.getMessage() for r in caplog.records] + [caplog.text, out, err]
    for form in forms:
        assert not [text for text in texts if form in text], form


def server_host(server):
    return f"{server.host}:{server.port}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def awkward_user(mariadb):
    """An account whose name and password are full of URL delimiters."""
    name = "u@:/ " + uuid.uuid4().hex[:8]
    mariadb.create_user(name, AWKWARD)
    try:
        yield name
    finally:
        mariadb.drop_user(name)


# --- constructor ----------------------------------------------------------------

VALID = ("user", "secret", "db.example:3306", "shop")


@pytest.mark.parametrize("position", range(4), ids=["username", "password", "host", "database"])
@pytest.mark.parametrize("falsy", [None, "", 0, False, []], ids=repr)
def test_falsy_connection_value_is_refused_before_anything_is_stored(position, falsy, log):
    values = list(VALID)
    values[position] = falsy
    haul = Haul.__new__(Haul)
    with pytest.raises(ValueError) as raised:
        haul.__init__(*values)
    assert raised.value.args == (NOT_GIVEN,)
    assert vars(haul) == {}
    assert root_lines(log) == []


@pytest.mark.parametrize("values, url", [
    (("user", "secret", "localhost", "shop"), "mysql+pymysql://user:secret@localhost/shop"),
    (("user", "secret", "127.0.0.1:3307", 5), "mysql+pymysql://user:secret@127.0.0.1:3307/5"),
    ((" ", "0", " ", "0"), "mysql+pymysql://%20:0@ /0"),
    (("a.b-c_d~e", "Aa9-._~", "h", "d"), "mysql+pymysql://a.b-c_d~e:Aa9-._~@h/d"),
])
def test_connection_string_for_accepted_values(values, url, log):
    haul = Haul(*values)
    assert list(vars(haul).items()) == [("connection_string", url), ("engine", None),
                                        ("cache_path", "."), ("cache_file", "db_cache.pkl")]
    assert root_lines(log) == []


@pytest.mark.parametrize("user, password", [("me@home:x/y", AWKWARD), ("\u00e4 b", "\u20ac%+&=;")])
def test_user_and_password_are_percent_encoded_and_decode_back(user, password):
    haul = Haul(user, password, "127.0.0.1:3306", "shop")
    quoted = urllib.parse.quote(user, safe="") + ":" + urllib.parse.quote(password, safe="")
    assert haul.connection_string == f"mysql+pymysql://{quoted}@127.0.0.1:3306/shop"
    url = sqlalchemy.engine.make_url(haul.connection_string)
    assert (url.username, url.password, url.host, url.port, url.database) == (
        user, password, "127.0.0.1", 3306, "shop")


@pytest.mark.parametrize("cache_path, cache_file", [(None, "c.pkl"), ("/tmp", ""), (b"bytes", 7)])
def test_cache_location_is_stored_unchanged(cache_path, cache_file):
    haul = Haul("u", "p", "h", "d", cache_path=cache_path, cache_file=cache_file)
    assert haul.cache_path is cache_path and haul.cache_file is cache_file


def test_constructor_run_again_resets_all_four_attributes(mariadb, fresh_database, log):
    haul = Haul(mariadb.user, mariadb.password, server_host(mariadb), fresh_database, "/a", "a.pkl")
    haul.connect()
    assert isinstance(haul.engine, Engine)
    haul.__init__("other", "pw", "h2", "db2")
    assert vars(haul) == {"connection_string": "mysql+pymysql://other:pw@h2/db2", "engine": None,
                          "cache_path": ".", "cache_file": "db_cache.pkl"}


# --- connect --------------------------------------------------------------------

def test_connect_logs_once_and_each_call_makes_a_new_engine(mariadb, fresh_database, log, capsys):
    haul = Haul(mariadb.user, mariadb.password, server_host(mariadb), fresh_database)
    assert haul.connect() is None
    first = haul.engine
    assert isinstance(first, Engine) and first.url.database == fresh_database
    assert root_lines(log) == [("INFO", CONNECTED)]
    assert haul.connect() is None
    assert isinstance(haul.engine, Engine) and haul.engine is not first
    assert root_lines(log) == [("INFO", CONNECTED)] * 2
    assert_secret_absent(mariadb.password, log, capsys)


def test_awkward_user_name_and_password_log_in(mariadb, fresh_database, awkward_user, log, capsys):
    haul = Haul(awkward_user, AWKWARD, server_host(mariadb), fresh_database)
    haul.connect()
    assert root_lines(log) == [("INFO", CONNECTED)]
    with haul.engine.connect() as connection:
        who = connection.exec_driver_sql("SELECT CURRENT_USER()").scalar()
    assert who.startswith(awkward_user + "@")
    assert_secret_absent(AWKWARD, log, capsys)


def _failing_connection_values(mariadb, fresh_database):
    return {
        "wrong password": (mariadb.user, mariadb.password + "x", server_host(mariadb), fresh_database),
        "awkward wrong password": (mariadb.user, AWKWARD, server_host(mariadb), fresh_database),
        "unknown database": (mariadb.user, mariadb.password, server_host(mariadb), "no_such_db"),
        "closed port": (mariadb.user, mariadb.password, f"127.0.0.1:{free_port()}", fresh_database),
    }


@pytest.mark.parametrize("case", ["wrong password", "awkward wrong password", "unknown database", "closed port"])
def test_failed_test_connection_logs_once_and_reraises_the_driver_error(
        case, mariadb, fresh_database, log, capsys):
    values = _failing_connection_values(mariadb, fresh_database)[case]
    haul = Haul(*values)
    with pytest.raises(sqlalchemy.exc.OperationalError) as raised:
        haul.connect()
    error = raised.value
    # The driver's own exception: its traceback still reaches into PyMySQL.
    assert "pymysql" in type(error.orig).__module__
    frames = []
    tb = error.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_filename)
        tb = tb.tb_next
    assert any("pymysql" in frame for frame in frames)
    (line,) = root_lines(log)
    assert line == ("ERROR", CONNECT_ERROR + str(error))
    assert isinstance(haul.engine, Engine)
    assert haul.engine.url == sqlalchemy.engine.make_url(haul.connection_string)
    assert_secret_absent(values[1], log, capsys)


def test_reraised_error_is_the_very_object_the_test_connection_raised(mariadb, fresh_database, log, monkeypatch):
    raised_inside = []

    class Watched:
        """The real engine; records what entering its connection raises."""

        def __init__(self, url):
            self.engine = sqlalchemy.create_engine(url)

        def connect(self):
            try:
                return self.engine.connect()
            except Exception as error:
                raised_inside.append(error)
                raise

    monkeypatch.setattr(tablehaul, "create_engine", Watched)
    haul = Haul(mariadb.user, "wrong", server_host(mariadb), fresh_database)
    with pytest.raises(sqlalchemy.exc.OperationalError) as raised:
        haul.connect()
    assert raised_inside == [raised.value]
    assert raised.value is raised_inside[0]
    assert root_lines(log, "ERROR") == [("ERROR", CONNECT_ERROR + str(raised.value))]


# In the URL the last two end in an escape ("%40", "%25"), the third starts with one.
@pytest.mark.parametrize("suffix", ["", "@", "%", "@lead"], ids=["plain", "ends-in-at", "ends-in-percent", "escape-first"])
def test_password_in_a_server_message_is_masked(suffix, mariadb, log, capsys):
    # The server quotes an unknown database name back: here it is the password.
    secret = "Vq7" + uuid.uuid4().hex[:12] + suffix
    if suffix == "@lead":
        secret = "@" + secret[:-5]
    user = "masked_" + uuid.uuid4().hex[:8]
    mariadb.create_user(user, secret)
    try:
        haul = Haul(user, secret, server_host(mariadb), secret)
        with pytest.raises(sqlalchemy.exc.OperationalError) as raised:
            haul.connect()
    finally:
        mariadb.drop_user(user)
    assert secret in str(raised.value)  # the exception itself is left as raised
    (line,) = root_lines(log)
    assert line[1].startswith(CONNECT_ERROR) and "***" in line[1]
    assert line[1] == CONNECT_ERROR + str(raised.value).replace(secret, "***")
    assert_secret_absent(secret, log, capsys)


def test_create_engine_error_leaves_engine_and_masks_both_password_forms(
        mariadb, fresh_database, log, capsys, monkeypatch):
    haul = Haul(mariadb.user, mariadb.password, server_host(mariadb), fresh_database)
    haul.connect()
    engine = haul.engine
    haul.__init__("user", AWKWARD, "127.0.0.1", "db")
    haul.engine = engine
    seen = []

    def refusing(*args, **kwargs):
        seen.append((args, kwargs))
        raise sqlalchemy.exc.ArgumentError(f"cannot use {args[0]} (password {AWKWARD})")

    monkeypatch.setattr(tablehaul, "create_engine", refusing)
    with pytest.raises(sqlalchemy.exc.ArgumentError) as raised:
        haul.connect()
    assert seen == [((haul.connection_string,), {})]
    assert haul.engine is engine
    quoted = urllib.parse.quote(AWKWARD, safe="")
    assert root_lines(log, "ERROR") == [
        ("ERROR", CONNECT_ERROR + "cannot use mysql+pymysql://user:***@127.0.0.1/db (password ***)")]
    assert quoted in str(raised.value)  # only the log line is masked
    assert_secret_absent(AWKWARD, log, capsys)


@pytest.mark.parametrize("secret", [AWKWARD, "Plain9secret"], ids=["quoted differs", "quoted same"])
def test_masking_replaces_every_occurrence_of_both_forms(secret, log, monkeypatch):
    quoted = urllib.parse.quote(secret, safe="")
    message = f"{secret} | {quoted} | {secret}{secret} | {quoted}-{quoted} | end"

    def refusing(url):
        raise sqlalchemy.exc.ArgumentError(message)

    monkeypatch.setattr(tablehaul, "create_engine", refusing)
    haul = Haul("user", secret, "127.0.0.1", "db")
    with pytest.raises(sqlalchemy.exc.ArgumentError):
        haul.connect()
    assert root_lines(log) == [("ERROR", CONNECT_ERROR + "*** | *** | ****** | ***-*** | end")]


def test_unparsable_url_edited_after_construction_leaves_engine_unchanged(log):
    haul = Haul("user", "secret", "h", "d")
    haul.connection_string = "not a url"
    with pytest.raises(sqlalchemy.exc.ArgumentError) as raised:
        haul.connect()
    assert haul.engine is None
    assert root_lines(log) == [("ERROR", CONNECT_ERROR + str(raised.value))]


@pytest.mark.parametrize("case", ["port that is not a number", "rebound create_engine"])
def test_other_errors_pass_through_without_a_log_line(case, monkeypatch, log, capsys):
    if case == "port that is not a number":
        # create_engine itself raises ValueError for it.
        haul, expected = Haul("user", "secret", "127.0.0.1:notaport", "d"), ValueError
    else:
        monkeypatch.setattr(tablehaul, "create_engine", lambda url: 1 / 0)
        haul, expected = Haul("user", "secret", "h", "d"), ZeroDivisionError
    with pytest.raises(expected):
        haul.connect()
    assert haul.engine is None
    assert root_lines(log) == []
    assert_secret_absent("secret", log, capsys)


def test_rebound_logging_receives_the_lines(mariadb, fresh_database, monkeypatch):
    calls = []

    class Recorder:
        INFO = logging.INFO

        @staticmethod
        def basicConfig(**kwargs):
            calls.append(("basicConfig", (), kwargs))

        @staticmethod
        def info(*args, **kwargs):
            calls.append(("info", args, kwargs))

        @staticmethod
        def error(*args, **kwargs):
            calls.append(("error", args, kwargs))

    monkeypatch.setattr(tablehaul, "logging", Recorder)
    haul = Haul(mariadb.user, mariadb.password, server_host(mariadb), fresh_database)
    haul.connect()
    haul.connection_string += "_missing"
    with pytest.raises(sqlalchemy.exc.OperationalError):
        haul.connect()
    assert [call[0] for call in calls] == ["basicConfig", "info", "error"]
    assert calls[0][2] == {"level": logging.INFO}
    assert calls[1][1:] == ((CONNECTED,), {})
    (message,), kwargs = calls[2][1:]
    assert message.startswith(CONNECT_ERROR) and kwargs == {}


# --- what the URL and the driver let through ----------------------------------

@pytest.mark.parametrize("database", ["shop?local_infile=1", "a/b", "x#y", "50%", "d b", "\u00fcn\u00ef"])
def test_database_name_is_percent_encoded_and_decodes_back(database):
    haul = Haul("user", "secret", "127.0.0.1:3306", database)
    assert haul.connection_string == "mysql+pymysql://user:secret@127.0.0.1:3306/" + urllib.parse.quote(
        database, safe="")
    url = sqlalchemy.engine.make_url(haul.connection_string)
    assert (url.database, dict(url.query), url.host, url.port) == (database, {}, "127.0.0.1", 3306)


HOST_RULE = ("The host must be a host name or address, optionally followed by ':port'; "
             "an IPv6 address goes in brackets, as in '[::1]:3306'.")


@pytest.mark.parametrize("host", [
    "127.0.0.1:3306?charset=latin1&x=1",  # driver options
    "127.0.0.1:3306?local_infile=1",
    "db.example/other",                   # another database
    "db.example#frag",
    "me:pw@db.example",                   # a user part
    "@",
    # After a bracketed address only ":port": anything else would end the
    # URL's match there and lose the database, or move the address's end.
    "[127.0.0.1]x",
    "[::1]extra",
    "[::1]%2Fother",
    "[x] y",
    "[::1] :3306",
    "[::1]:3306]",
    "[::1]]",
    "[[::1]]",
    "[::1]:",
    "[::1]:abc",
    "[::1]:33a6",
    "[::1]:\u0663",                       # a digit int() takes, of another script
    "[::1]:3306:1",
    "[]",
    "[]:3306",
    "[::1",
    "[",
])
def test_host_refused_before_anything_is_stored(host, log):
    haul = Haul.__new__(Haul)
    with pytest.raises(ValueError) as raised:
        haul.__init__("user", "s3cret-pw", host, "shop")
    error = raised.value
    assert error.args == (HOST_RULE,)
    assert error.__context__ is None and error.__cause__ is None
    assert vars(haul) == {}
    assert root_lines(log) == []


class FormatRaises:
    """A credential whose own format() fails, with the given exception."""

    def __init__(self, error):
        self.error = error

    def __format__(self, spec):
        raise self.error


@pytest.mark.parametrize("position", [0, 1, 3])
def test_credential_that_is_no_utf8_is_refused_without_its_text(position, log):
    values = ["user", "s3cret-pw", "127.0.0.1", "shop"]
    values[position] = "pw\udcff-secret"  # a lone surrogate: no UTF-8 exists for it
    haul = Haul.__new__(Haul)
    with pytest.raises(ValueError) as raised:
        haul.__init__(*values)
    error = raised.value
    assert error.args == ("The user name, password and database name must be encodable as UTF-8.",)
    # The codec's error holds the text; it is neither the context nor the cause.
    assert error.__context__ is None and error.__cause__ is None
    assert vars(haul) == {}
    assert root_lines(log) == []


@pytest.mark.parametrize("error", [
    TypeError("q"),
    UnicodeEncodeError("ascii", "\u20ac", 0, 1, "not the URL's encoding"),
], ids=["TypeError", "UnicodeEncodeError of format()"])
def test_error_of_a_credentials_own_format_propagates_unchanged(error):
    with pytest.raises(type(error)) as raised:
        Haul(FormatRaises(error), "s3cret-pw", "127.0.0.1", "shop")
    assert raised.value is error


@pytest.mark.parametrize("host, name, port", [
    ("localhost", "localhost", None),
    ("db.example", "db.example", None),
    ("db.example:3307", "db.example", 3307),
    ("10.0.0.5", "10.0.0.5", None),
    ("127.0.0.1:3306", "127.0.0.1", 3306),
    ("[::1]", "::1", None),
    ("[::1]:3306", "::1", 3306),
    ("[2001:db8::7]:3310", "2001:db8::7", 3310),
    ("[127.0.0.1]", "127.0.0.1", None),
    ("[::ffff:127.0.0.1]:3306", "::ffff:127.0.0.1", 3306),
    ("[fe80::1%25eth0]:3306", "fe80::1%25eth0", 3306),
    ("[a b]:0", "a b", 0),
    ("[::1]:03306", "::1", 3306),
    ("db]x", "db]x", None),                # a bracket only opens an address at the start
    ("db[1]:3306", "db[1]", 3306),
])
def test_accepted_host_goes_into_the_url_as_given(host, name, port):
    haul = Haul("user", "secret", host, "shop")
    assert haul.connection_string == f"mysql+pymysql://user:secret@{host}/shop"
    url = sqlalchemy.engine.make_url(haul.connection_string)
    assert (url.host, url.port, url.database, dict(url.query)) == (name, port, "shop", {})


# A bracketed address and an optional port of ASCII digits, nothing else.
BRACKETED = re.compile(r"\[([^\[\]]+)\](?::([0-9]+))?")


def test_every_short_host_is_refused_or_keeps_its_address_port_and_database():
    # Hosts made of the pieces that move SQLAlchemy's match: brackets, a
    # colon, digits, other text, an encoded slash and a space.
    pieces = ["[", "]", ":", "1", "x", "%2F", " "]
    accepted_bracketed = 0
    for size in range(1, 6):
        for parts in itertools.product(pieces, repeat=size):
            host = "".join(parts)
            form = BRACKETED.fullmatch(host)
            try:
                haul = Haul("user", "secret", host, "shop")
            except ValueError as error:
                assert error.args == (HOST_RULE,), host
                # Only a bracketed host breaks the rule: these pieces hold no /?#@.
                assert host.startswith("[") and form is None, host
                continue
            if host.startswith("["):
                assert form is not None, host
                url = sqlalchemy.engine.make_url(haul.connection_string)
                port = int(form[2]) if form[2] else None
                assert (url.host, url.port, url.database, dict(url.query)) == (form[1], port, "shop", {}), host
                accepted_bracketed += 1
                continue
            try:
                url = sqlalchemy.engine.make_url(haul.connection_string)
            except ValueError as error:
                assert "invalid literal for int()" in str(error), host  # a port that is no number: loud
                continue
            assert (url.database, dict(url.query)) == ("shop", {}), host
    assert accepted_bracketed > 100


@pytest.fixture
def awkward_database(mariadb):
    """A database whose name would add a driver option and break a plain URL."""
    name = "shop?local_infile=1#/%" + uuid.uuid4().hex[:8]
    mariadb.execute(f"CREATE DATABASE `{name}`")
    try:
        yield name
    finally:
        mariadb.execute(f"DROP DATABASE `{name}`")


def test_awkward_database_name_reaches_exactly_that_database_without_options(mariadb, awkward_database, log):
    from pymysql.constants import CLIENT

    haul = Haul(mariadb.user, mariadb.password, server_host(mariadb), awkward_database)
    haul.connect()
    assert root_lines(log) == [("INFO", CONNECTED)]
    with haul.engine.connect() as connection:
        assert connection.exec_driver_sql("SELECT DATABASE()").scalar() == awkward_database
        assert not connection.connection.dbapi_connection.client_flag & CLIENT.LOCAL_FILES


class KeepEverything(logging.Handler):
    """Keeps every record as emitted, args and all, as a structured log handler would."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


def texts_held(value, seen=None):
    """Every text reachable from a log record's fields: exceptions with their args and `object`."""
    seen = set() if seen is None else seen
    if id(value) in seen:
        return
    seen.add(id(value))
    if isinstance(value, (str, bytes)):
        yield value if isinstance(value, str) else value.decode("latin-1")
    elif isinstance(value, BaseException):
        yield str(value)
        for part in (value.args, getattr(value, "object", None), value.__cause__, value.__context__):
            yield from texts_held(part, seen)
    elif isinstance(value, (tuple, list)):
        for part in value:
            yield from texts_held(part, seen)
    elif isinstance(value, dict):
        for part in value.items():
            yield from texts_held(part, seen)
    elif value is not None:
        yield repr(value)


@pytest.mark.parametrize("secret", ["pw-\u5bc6\u7801", "\u00ff\u0100"], ids=["cjk", "just past latin-1"])
def test_password_outside_latin1_is_refused_before_the_driver_sees_it(secret, mariadb, fresh_database, log, capsys):
    import gc

    kept = KeepEverything()
    pool = logging.getLogger("sqlalchemy.pool")
    old_level = pool.level
    pool.setLevel(logging.DEBUG)
    logging.getLogger().addHandler(kept)
    try:
        haul = Haul(mariadb.user, secret, server_host(mariadb), fresh_database)
        with pytest.raises(ValueError) as raised:
            haul.connect()
    finally:
        logging.getLogger().removeHandler(kept)
        pool.setLevel(old_level)
    error = raised.value
    assert error.args == ("PyMySQL sends passwords as Latin-1: the password holds a character outside Latin-1.",)
    assert error.__cause__ is None and error.__context__ is None
    # The engine was created, as before: only the test connection is not made.
    assert isinstance(haul.engine, Engine) and haul.engine.url.password == secret
    assert haul.engine.pool.checkedout() == 0 and haul.engine.pool.checkedin() == 0
    # The whole password, its URL form, and each of its non-ASCII characters.
    forms = {secret, urllib.parse.quote(secret, safe="")} | {c for c in secret if ord(c) > 0x7F}
    for text in (str(error), repr(error), repr(error.args)):
        assert not any(form in text for form in forms)
    for record in kept.records:
        held = list(texts_held((record.msg, record.args, record.exc_info, record.getMessage())))
        assert not [text for text in held if any(form in text for form in forms)], record.__dict__
    del raised, error
    gc.collect()
    assert not [o for o in gc.get_objects() if isinstance(o, UnicodeEncodeError) and o.object == secret]
    assert root_lines(log) == []
    assert_secret_absent(secret, log, capsys)


class EngineWithUrl:
    """A stand-in engine: the real URL, and a connect that raises what it is given."""

    def __init__(self, url, error):
        self.url = sqlalchemy.engine.make_url(url)
        self.error = error

    def connect(self):
        raise self.error


@pytest.mark.parametrize("where, encoding", [
    ("test connection", "latin-1"),   # a Latin-1 error that is not the password's
    ("test connection", "ascii"),
    ("create_engine", "latin-1"),
], ids=["connect-latin-1", "connect-ascii", "create_engine-latin-1"])
def test_other_unicode_encode_errors_pass_through_unchanged(where, encoding, monkeypatch, log):
    error = UnicodeEncodeError(encoding, "text \u20ac", 5, 6, "ordinal not in range")

    def engine_for(url):
        if where == "create_engine":
            raise error
        return EngineWithUrl(url, error)

    monkeypatch.setattr(tablehaul, "create_engine", engine_for)
    haul = Haul("user", "latin-1 p\u00e4ss", "127.0.0.1:1", "d")
    with pytest.raises(UnicodeEncodeError) as raised:
        haul.connect()
    assert raised.value is error
    assert root_lines(log) == []


def test_latin1_password_stored_from_its_latin1_bytes_logs_in(mariadb, fresh_database, log, capsys):
    import hashlib

    secret = "p\u00e4ssw\u00f6rd\u00a7\u00ff"  # up to the last character of Latin-1
    user = "latin1_" + uuid.uuid4().hex[:8]
    digest = hashlib.sha1(hashlib.sha1(secret.encode("latin-1")).digest()).hexdigest().upper()
    mariadb.create_user(user, "placeholder")
    try:
        for host in ("localhost", "127.0.0.1", "%"):
            mariadb.execute("ALTER USER %s@%s IDENTIFIED BY PASSWORD %s", (user, host, "*" + digest))
        haul = Haul(user, secret, server_host(mariadb), fresh_database)
        haul.connect()
    finally:
        mariadb.drop_user(user)
    assert root_lines(log) == [("INFO", CONNECTED)]
    assert_secret_absent(secret, log, capsys)
