"""The README's snippets for agent builders, run as written, and the claims beside them."""

import json
import logging
import os
import pathlib
import re
import shlex
import subprocess
import sys
import types
import uuid

import pandas as pd
import pytest
from langchain_core.messages import AIMessage, ToolMessage

import veltrane.horizon as horizon
import veltrane.tablehaul as tablehaul
from conftest import LINE, run_python
from readme_snippets import README, readme_snippet, readme_snippets
from scripted_chat import ScriptedChatModel, call_forecast

PYDANTIC_WARNING = "PydanticDeprecatedSince20: Support for class-based `config` is deprecated"


def run_snippets(*names, **given):
    """Runs the named README snippets one after another in one namespace that starts with ``given``."""
    namespace = dict(given)
    for name in names:
        exec(compile(readme_snippet(name), f"README.md <{name}>", "exec"), namespace)
    return namespace


def shell_commands():
    """The commands of the README's sh blocks, each without its trailing comment."""
    for block in re.findall(r"^```sh\n(.*?)^```$", README.read_text(encoding="utf-8"), re.M | re.S):
        for line in block.splitlines():
            command = shlex.split(line, comments=True)
            if command:
                yield command


ROOT = README.parent
# The README's commands use the environment that the two commands build; the suite
# may run in another one that holds the kit, which stands in for it.
README_PYTHON = ".venv/bin/python"


def offline_check(command):
    """How the suite checks a README command without a network: a command to run
    here and a pattern its output must match, or the test that runs it."""
    here = dict(env=command_env(), cwd=ROOT)
    # The bash scripts start an interpreter without the sanitizers' preload, which
    # an instrumented build needs; in that run the sanitized script stands in.
    sanitized = os.environ.get("VELTRANE_SANITIZE") == "1"
    match command:
        case ["bash", "scripts/example.sh"]:
            if sanitized:
                return "test_example.py", "def run_example(", None
            return [*command, "--help"], r"usage: agent_demo\.py \[-h\] \[--picture PICTURE\]", here
        case ["bash", "scripts/test.sh"] | ["VELTRANE_LINE=1", "bash", "scripts/test.sh"]:
            script = "scripts/test-sanitized.sh" if sanitized else "scripts/test.sh"
            if command[0].startswith("VELTRANE_LINE="):
                here["env"] = dict(here["env"], VELTRANE_LINE=command[0].partition("=")[2])
            return ["bash", script, "--collect-only", "-q", "tests/test_readme.py"], r"\d+ tests collected", here
        case ["pip", "install", "-c", "constraints.txt", *_] if LINE != "0.2":
            # The 0.2 line's pins cannot hold in this environment of the other line: the
            # packaging tests install them into an environment of their own.
            return "test_packaging.py", 'pip_install(venv, env, both_wheelhouses, "-c", PINS[line]', None
        case ["pip", "install", "-c", "constraints.txt", "veltrane", "langgraph"]:
            return ([sys.executable, "-m", "pip", "install", "--dry-run", "--no-index", "--disable-pip-version-check",
                     "-c", "constraints.txt", "veltrane", "langgraph"],
                    r"Requirement already satisfied: langgraph", here)
        case ["pip", "install", "-c", "constraints.txt", "."]:
            # Resolved against this environment: the pins must hold for the kit as it declares itself.
            return ([sys.executable, "-m", "pip", "install", "--dry-run", "--no-index", "--no-build-isolation",
                     "--disable-pip-version-check", "-c", "constraints.txt", "."],
                    r"Would install veltrane-0\.1\.0\n?$", here)
        case ["pip", "install", "-c", "constraints.txt", "langgraph"]:
            return ([sys.executable, "-m", "pip", "install", "--dry-run", "--no-index", "--disable-pip-version-check",
                     "-c", "constraints.txt", "langgraph"], r"Requirement already satisfied: langgraph", here)
        case [python, script] if python == README_PYTHON and script.startswith("bench/"):
            # The environment's interpreter, with this process's environment (and preloads).
            return [sys.executable, script, "--help"], r"(?s)^usage: ", dict(cwd=ROOT)
        case ["bash", "scripts/dist.sh"]:
            return "test_packaging.py", "def dist(", None
        case ["bash", "scripts/test-sanitized.sh"] | ["VELTRANE_LINE=1", "bash", "scripts/test-sanitized.sh"]:
            return ".ci/run", "bash scripts/test-sanitized.sh -q", None
    return None


def command_env():
    env = {name: value for name, value in os.environ.items() if not name.startswith(("LD_PRELOAD", "ASAN_", "UBSAN_"))}
    env.update(VELTRANE_VENV=sys.prefix, VELTRANE_SKIP_INSTALL="1", PIP_CONFIG_FILE=os.devnull)
    return env


def test_every_shell_command_names_files_that_exist():
    commands = list(shell_commands())
    # The two commands, the sanitized suite, the installs, dist.sh and the benchmarks.
    assert len(commands) >= 10 and ["bash", "scripts/test.sh"] in commands
    named = [word for command in commands for word in command
             if word != README_PYTHON and not word.startswith("-")
             and ("/" in word or word == "." or re.search(r"\.(sh|txt|py|toml)$", word))]
    assert "constraints.txt" in named and "scripts/dist.sh" in named
    assert [word for word in named if not (ROOT / word).exists()] == []


def test_every_shell_command_has_an_offline_check():
    assert [command for command in shell_commands() if offline_check(command) is None] == []


@pytest.mark.parametrize("command", [pytest.param(command, id=" ".join(command)) for command in shell_commands()])
def test_each_shell_command_runs_offline(command):
    checked, expected, options = offline_check(command)
    if options is None:
        # Run in full elsewhere: the file that does it still does.
        where = ROOT / checked if checked.startswith(".") else pathlib.Path(__file__).parent / checked
        assert expected in where.read_text(encoding="utf-8")
        return
    done = subprocess.run(checked, capture_output=True, text=True, timeout=600, **options)
    assert done.returncode == 0, f"{checked}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    assert re.search(expected, done.stdout, re.M), done.stdout[-3000:]


def test_every_snippet_is_run_here_or_type_checked():
    # host-calls is checked by test_strict_typing.py; the rest by the tests below.
    assert list(readme_snippets()) == [
        "host-calls", "describe-tool", "tool-calling-agent", "langgraph-agent", "agent-1", "langgraph-agent-1",
        "offline-model", "async-call",
        "logging-before-import", "logging-force", "cache", "pydantic-warning",
    ]


# --- how a model learns the input format --------------------------------------------


def model_that_follows_the_description():
    """Calls the tool with the example that the tool's description shows, then repeats what it got back."""
    model = ScriptedChatModel(script=[])

    def call_the_example(messages):
        [schema] = model.calls[-1][1]
        example = re.search(r"^\{.*\}$", schema["function"]["description"], re.M)
        assert example, "the description shows no example input"
        return call_forecast(example.group())

    model.script.extend([call_the_example, lambda messages: AIMessage(content="Forecast:\n" + messages[-1].content)])
    return model


def documented_forecast(namespace):
    """The table that the description's own example gives, as the text a model reads."""
    example = re.search(r"^\{.*\}$", namespace["FORECAST_FORMAT"], re.M).group()
    table = horizon.ForecastTool().run(example)
    assert type(table) is pd.DataFrame and len(table) == 2
    return str(table)


def assert_the_model_read_the_format(model, namespace):
    assert namespace["tool"].name == "forecast"
    for tools in (tools for _, tools in model.calls):
        [schema] = tools
        assert schema["function"]["name"] == "forecast"
        assert schema["function"]["description"] == namespace["FORECAST_FORMAT"]
        assert schema["function"]["parameters"]["properties"] == {"input": {"type": "string"}}
    for key in ('"data_input"', '"date"', '"values"', '"period"'):
        assert key in namespace["FORECAST_FORMAT"]


@pytest.mark.line("0.2")
def test_described_tool_in_a_tool_calling_agent(capsys):
    model = model_that_follows_the_description()
    namespace = run_snippets("describe-tool", "tool-calling-agent", model=model)
    assert_the_model_read_the_format(model, namespace)
    expected = "Forecast:\n" + documented_forecast(namespace)
    assert namespace["reply"]["output"] == expected
    assert capsys.readouterr().out == expected + "\n"


# The graph agents of each line: LangGraph's prebuilt agent on 0.2, create_agent on 1.x.
@pytest.mark.parametrize("recipe", [pytest.param("langgraph-agent", marks=pytest.mark.line("0.2")),
                                    pytest.param("agent-1", marks=pytest.mark.line("1"))])
def test_described_tool_in_a_graph_agent(recipe, capsys):
    model = model_that_follows_the_description()
    namespace = run_snippets("describe-tool", recipe, model=model)
    assert_the_model_read_the_format(model, namespace)
    tool_message = namespace["state"]["messages"][2]
    assert type(tool_message) is ToolMessage and tool_message.status == "success"
    expected = "Forecast:\n" + documented_forecast(namespace)
    assert capsys.readouterr().out == expected + "\n"


def test_the_readme_quotes_the_description_a_model_receives():
    (quoted,) = re.findall(r'its own description is\nthe text `("[^`]*")`', README.read_text(encoding="utf-8"))
    assert json.loads(quoted) == horizon.ForecastTool().description


# --- a model without a network ---------------------------------------------------------

MONTHLY = ("{'data_input': {'date': ['2024-01-01', '2024-02-01', '2024-03-01'], 'values': [100, 110, 125.5]},"
           " 'period': 2}")


def test_the_monthly_series_dates_are_those_the_readme_gives():
    text = " ".join(README.read_text(encoding="utf-8").split())
    claimed = re.search(r"`2024-03-01` \(31 and 29 days apart, 30 on average\) are followed by `(\S+)` and `(\S+)`", text)
    assert claimed and list(horizon.ForecastTool().run(MONTHLY)["dates"]) == list(claimed.groups())


# Each recipe that asks the question and prints the answer, on its own line.
@pytest.mark.parametrize("recipe", [
    pytest.param("tool-calling-agent", marks=pytest.mark.line("0.2")),
    pytest.param("langgraph-agent", marks=pytest.mark.line("0.2")),
    pytest.param("agent-1", marks=pytest.mark.line("1")),
])
def test_the_shipped_scripted_model_runs_each_recipe_offline(recipe, capsys):
    namespace = run_snippets("offline-model", "describe-tool", recipe)
    table = horizon.ForecastTool().run(MONTHLY)
    assert list(table["dates"]) == ["2024-03-31", "2024-04-30"]
    assert capsys.readouterr().out == str(table) + "\n"
    # It saw the tool as a provider model does, in both of its calls.
    assert [[schema["function"]["name"] for schema in tools] for _, tools in namespace["model"].calls] == [
        ["forecast"], ["forecast"]]


def test_langchains_generic_fake_model_cannot_bind_the_tool():
    from langchain_core.language_models.fake_chat_models import GenericFakeChatModel

    with pytest.raises(NotImplementedError):
        GenericFakeChatModel(messages=iter([])).bind_tools([horizon.ForecastTool()])


GUESSED = AIMessage(content="", tool_calls=[{
    "name": "forecast", "id": "call-1",
    "args": {"data_input": {"date": ["2024-01-01", "2024-02-01"], "values": [1, 2]}, "period": 1},
}])


@pytest.mark.line("1")
@pytest.mark.filterwarnings("ignore:create_react_agent has been moved")
@pytest.mark.parametrize("snippet, result", [("agent-1", "agent"), ("langgraph-agent-1", "graph")])
def test_the_recipes_of_the_1_line_hand_a_guessed_call_back_to_the_model(snippet, result, capsys):
    def answer(messages):
        return AIMessage(content="the tool said: " + messages[-1].content)

    model = ScriptedChatModel(script=[GUESSED, answer])
    namespace = run_snippets("describe-tool", model=model)
    # Only the agent is built: the question is asked here.
    code = readme_snippet(snippet).split("\nstate = ")[0]
    exec(compile(code, f"README.md <{snippet}>", "exec"), namespace)
    state = namespace[result].invoke({"messages": [("user", "Forecast.")]})
    error = state["messages"][2]
    assert type(error) is ToolMessage and error.status == "error"
    assert "unexpected keyword argument 'data_input'" in error.content
    assert state["messages"][-1].content == "the tool said: " + error.content
    capsys.readouterr()


# --- async code ----------------------------------------------------------------------


def test_async_code_runs_the_tool_in_a_thread():
    namespace = run_snippets("async-call")
    table = namespace["table"]
    assert type(table) is pd.DataFrame
    assert list(table.columns) == ["dates", "Forecasted_values"] and len(table) == 2


# --- logging -------------------------------------------------------------------------

# Log lines after the host's set-up: one of the kit's own constructors, then the host's.
LOG_PROBE = """
import logging
from veltrane import tablehaul
tablehaul.MySQLDatabaseTableHaul("user", "password", "127.0.0.1:3306", "shop")
logging.info("probe info")
logging.warning("probe warning")
"""


@pytest.mark.parametrize("snippet", ["logging-before-import", "logging-force"])
def test_the_host_keeps_control_of_logging(snippet, tmp_path):
    run = run_python(readme_snippet(snippet) + LOG_PROBE, tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stderr == "WARNING root: probe warning\n"


@pytest.mark.parametrize("host_setup", [
    "from veltrane import tablehaul\nimport logging\nlogging.basicConfig(level=logging.WARNING)\n",
    "import logging\nlogging.getLogger().setLevel(logging.WARNING)\nfrom veltrane import tablehaul\n",
], ids=["basicConfig after the import", "root level alone before the import"])
def test_without_that_the_kit_set_up_wins(host_setup, tmp_path):
    run = run_python(host_setup + LOG_PROBE, tmp_path)
    assert run.returncode == 0, run.stderr
    assert re.fullmatch(r"\S+ \S+ - INFO - probe info\n\S+ \S+ - WARNING - probe warning\n", run.stderr), run.stderr


# --- the cache file ------------------------------------------------------------------


@pytest.fixture
def two_databases(mariadb):
    names = ["t_" + uuid.uuid4().hex for _ in range(2)]
    for name, table in zip(names, ("orders", "customers")):
        mariadb.create_database(name)
        mariadb.execute(f"CREATE TABLE {table} (id INT PRIMARY KEY)", database=name)
    try:
        yield names
    finally:
        for name in names:
            mariadb.drop_database(name)


def connection_values(mariadb):
    return dict(user=mariadb.user, password=mariadb.password, host=f"{mariadb.host}:{mariadb.port}")


def haul_of(mariadb, database, cache_path):
    return tablehaul.MySQLDatabaseTableHaul(mariadb.user, mariadb.password, f"{mariadb.host}:{mariadb.port}",
                                            database, cache_path=cache_path)


def table_names(frames):
    return sorted(frame.name for frame in frames)


def test_cache_snippet_keeps_one_file_per_database(mariadb, two_databases, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    shop, crm = two_databases

    def run(database):
        namespace = run_snippets("cache", database=database, **connection_values(mariadb))
        return table_names(namespace["frames"]), table_names(namespace["fresh"])

    assert run(shop) == (["orders"], ["orders"])
    assert run(crm) == (["customers"], ["customers"])
    mariadb.execute("CREATE TABLE refunds (id INT PRIMARY KEY)", database=shop)
    # The file serves until it is deleted; then the database is read again.
    assert run(shop) == (["orders"], ["orders", "refunds"])
    assert sorted(os.listdir("cache")) == sorted([f"{shop}.pkl", f"{crm}.pkl"])


def test_one_cache_file_for_two_databases_serves_the_first_ones_tables(mariadb, two_databases, tmp_path):
    hauls = [haul_of(mariadb, name, str(tmp_path)) for name in two_databases]
    for haul in hauls:
        haul.connect()
    assert [table_names(haul.prepare_data()) for haul in hauls] == [["orders"], ["orders"]]


def test_missing_cache_folder_fails_after_reading_every_table(mariadb, two_databases, tmp_path, monkeypatch, caplog):
    read = []

    def read_sql_table(table_name, connection):
        read.append(table_name)
        return pd.read_sql_table(table_name, connection)

    monkeypatch.setattr(tablehaul, "pd", types.SimpleNamespace(read_sql_table=read_sql_table))
    missing = tmp_path / "missing"
    haul = haul_of(mariadb, two_databases[0], str(missing))
    haul.connect()
    caplog.clear()
    with caplog.at_level(logging.INFO), pytest.raises(FileNotFoundError) as raised:
        haul.prepare_data()
    assert read == ["orders"]
    assert [(record.levelname, record.getMessage()) for record in caplog.records] == [
        ("ERROR", f"Error fetching tables: {raised.value}")]
    assert not missing.exists()


# --- the pydantic warning ------------------------------------------------------------


def test_the_filter_silences_the_pydantic_warning(tmp_path):
    run = run_python(readme_snippet("pydantic-warning"), tmp_path)
    assert (run.returncode, run.stderr) == (0, "")


def test_the_warning_shows_when_the_main_script_imports_the_module(tmp_path):
    run = run_python("from veltrane import horizon\n", tmp_path)
    assert run.returncode == 0, run.stderr
    assert PYDANTIC_WARNING in run.stderr
    # The README's text of it is the one pydantic gives.
    assert re.search(r"^```text\n(PydanticDeprecatedSince20: .*?) \.\.\.\n```$", README.read_text(encoding="utf-8"), re.M)[1] in run.stderr


def test_the_warning_is_hidden_when_another_module_imports_it(tmp_path):
    (tmp_path / "host_module.py").write_text("from veltrane import horizon\n")
    run = run_python("import host_module\n", tmp_path)
    assert (run.returncode, run.stderr) == (0, "")
