"""veltrane.tablehaul as a module: namespace, class shape, import once, logging set-up."""

import datetime
import inspect
import logging
import os
import pickle
import types

import pandas
import pytest
import sqlalchemy
import sqlalchemy.exc

from conftest import run_python
from veltrane import tablehaul

Haul = tablehaul.MySQLDatabaseTableHaul
LOG_FORMAT = "%(asctime)s - %(levelname)s - %(message)s"


def test_namespace_binds_the_libraries_in_import_order():
    own = [name for name in vars(tablehaul) if not (name.startswith("__") and name.endswith("__"))]
    assert own == ["sqlalchemy", "inspect", "pd", "os", "pickle", "logging", "datetime", "timedelta",
                   "create_engine", "SQLAlchemyError", "MySQLDatabaseTableHaul"]
    assert tablehaul.__doc__ is None
    assert tablehaul.__name__ == "veltrane.tablehaul"


@pytest.mark.parametrize("name, expected", [
    ("sqlalchemy", sqlalchemy),
    ("inspect", sqlalchemy.inspect),
    ("pd", pandas),
    ("os", os),
    ("pickle", pickle),
    ("logging", logging),
    ("datetime", datetime.datetime),
    ("timedelta", datetime.timedelta),
    ("create_engine", sqlalchemy.create_engine),
    ("SQLAlchemyError", sqlalchemy.exc.SQLAlchemyError),
])
def test_namespace_binding(name, expected):
    assert getattr(tablehaul, name) is expected


def test_module_defines_no_function_of_its_own():
    own = [name for name, value in vars(tablehaul).items()
           if getattr(value, "__module__", None) == "veltrane.tablehaul"]
    assert own == ["MySQLDatabaseTableHaul"]


def test_class_is_a_plain_class():
    assert type(Haul) is type
    assert Haul.__module__ == "veltrane.tablehaul"
    assert Haul.__qualname__ == Haul.__name__ == "MySQLDatabaseTableHaul"
    assert Haul.__doc__ is None
    assert Haul.__bases__ == (object,)
    # type() itself adds __dict__, __weakref__ and __doc__ after the given namespace.
    assert list(vars(Haul)) == ["__module__", "__init__", "connect", "prepare_data", "print_table_schemas",
                                "__dict__", "__weakref__", "__doc__"]


@pytest.mark.parametrize("method, parameters, defaults", [
    ("__init__", ["self", "username", "password", "host", "database", "cache_path", "cache_file"],
     {"cache_path": ".", "cache_file": "db_cache.pkl"}),
    ("connect", ["self"], {}),
    ("prepare_data", ["self"], {}),
    ("print_table_schemas", ["self"], {}),
])
def test_method_shape(method, parameters, defaults):
    function = vars(Haul)[method]
    assert function.__qualname__ == f"MySQLDatabaseTableHaul.{method}"
    assert function.__name__ == method
    assert function.__module__ == "veltrane.tablehaul"
    assert function.__doc__ is None
    signature = inspect.signature(function)
    assert list(signature.parameters) == parameters
    assert {p.kind for p in signature.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert {name: p.default for name, p in signature.parameters.items() if p.default is not p.empty} == defaults
    # The function's own __defaults__ holds them too, as a Python function's does.
    assert function.__defaults__ == (tuple(defaults.values()) or None)


def test_methods_bind_like_functions_and_class_can_be_subclassed():
    class Named(Haul):
        def __init__(self, label, *args):
            super().__init__(*args)
            self.label = label

    haul = Named("mine", "user", "pw", "host", "db")
    assert vars(haul) == {"connection_string": "mysql+pymysql://user:pw@host/db", "engine": None,
                          "cache_path": ".", "cache_file": "db_cache.pkl", "label": "mine"}
    bound = haul.connect
    assert bound.__self__ is haul and bound.__func__ is vars(Haul)["connect"]
    assert isinstance(haul, Haul)


# A plain Python class of the same shape gives the interpreter's own messages.
class MySQLDatabaseTableHaul:
    def __init__(self, username, password, host, database, cache_path=".", cache_file="db_cache.pkl"):
        pass

    def connect(self):
        pass

    def prepare_data(self):
        pass

    def print_table_schemas(self):
        pass


TWIN = MySQLDatabaseTableHaul
del MySQLDatabaseTableHaul


@pytest.mark.parametrize("call", [
    lambda cls: cls(),
    lambda cls: cls("u", "p", "h"),
    lambda cls: cls("u", "p", "h", "d", ".", "c.pkl", "extra"),
    lambda cls: cls("u", "p", "h", "d", port=3306),
    lambda cls: cls("u", "p", "h", "d").connect(1),
    lambda cls: cls("u", "p", "h", "d").prepare_data(force=True),
    lambda cls: cls("u", "p", "h", "d").print_table_schemas(None),
    lambda cls: cls.connect(),
], ids=["no arguments", "no database", "one too many", "unknown keyword", "connect(1)", "prepare_data(force=True)",
        "print_table_schemas(None)", "connect unbound"])
def test_wrong_calls_raise_the_interpreters_type_error(call):
    with pytest.raises(TypeError) as expected:
        call(TWIN)
    with pytest.raises(TypeError) as got:
        call(Haul)
    assert str(got.value) == str(expected.value)


def test_import_again_and_reload_give_the_same_module_without_new_logging_setup(tmp_path):
    run_python("""
        import importlib, logging, sys
        from veltrane import tablehaul
        module, cls = tablehaul, tablehaul.MySQLDatabaseTableHaul
        root = logging.getLogger()
        assert len(root.handlers) == 1
        # Undo the set-up: a second run of the body would install it again.
        root.removeHandler(root.handlers[0])
        root.setLevel(logging.WARNING)
        assert importlib.reload(tablehaul) is module
        del sys.modules["veltrane.tablehaul"]
        import veltrane.tablehaul as again
        assert again is module and again.MySQLDatabaseTableHaul is cls
        assert sys.modules["veltrane.tablehaul"] is module
        assert root.handlers == [] and root.level == logging.WARNING
    """, tmp_path)


def test_import_configures_a_root_logger_without_handlers(tmp_path):
    result = run_python("""
        import logging, sys
        root = logging.getLogger()
        assert root.handlers == []
        import veltrane.tablehaul
        (handler,) = root.handlers
        assert type(handler) is logging.StreamHandler and handler.stream is sys.stderr
        assert handler.formatter._fmt == %r
        assert root.level == logging.INFO
        logging.info("ready")
        logging.debug("not shown")
    """ % LOG_FORMAT, tmp_path)
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1
    stamp, level, message = lines[0].split(" - ")
    datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S,%f")
    assert (level, message) == ("INFO", "ready")


def test_import_leaves_an_installed_handler_alone(tmp_path):
    result = run_python("""
        import logging, sys
        handler = logging.StreamHandler(sys.stdout)
        handler.setFormatter(logging.Formatter("host: %(message)s"))
        root = logging.getLogger()
        root.addHandler(handler)
        root.setLevel(logging.WARNING)
        import veltrane.tablehaul
        veltrane.tablehaul.MySQLDatabaseTableHaul("u", "p", "h", "d")
        assert root.handlers == [handler] and root.level == logging.WARNING
        assert handler.formatter._fmt == "host: %(message)s"
        logging.info("dropped")
        logging.warning("kept")
    """, tmp_path)
    assert result.stdout == "host: kept\n"
    assert result.stderr == ""


def test_missing_sqlalchemy_fails_the_import_and_leaves_nothing(tmp_path):
    run_python("""
        import logging, sys
        sys.modules["sqlalchemy"] = None  # makes `import sqlalchemy` fail
        try:
            import veltrane.tablehaul
        except ModuleNotFoundError as error:
            assert error.name == "sqlalchemy", error
        else:
            raise AssertionError("import succeeded")
        assert "veltrane.tablehaul" not in sys.modules
        import veltrane
        assert not hasattr(veltrane, "tablehaul")
        assert logging.getLogger().handlers == []
        # Once the library is back, a new import runs the whole body.
        del sys.modules["sqlalchemy"]
        import veltrane.tablehaul as tablehaul
        assert tablehaul.MySQLDatabaseTableHaul.__qualname__ == "MySQLDatabaseTableHaul"
        assert tablehaul.inspect is sys.modules["sqlalchemy"].inspect
        assert len(logging.getLogger().handlers) == 1
    """, tmp_path)
