"""The README's snippets and commands, run as written, and the claims beside them; the commands of
DEVELOPING.md too."""

import ast
import asyncio
import datetime
import json
import logging
import os
import pathlib
import re
import shlex
import socket
import subprocess
import sys
import threading
import time
import types
import uuid

import pandas as pd
import pytest
from langchain_core.messages import AIMessage, ToolMessage

import veltrane.horizon as horizon
import veltrane.tablehaul as tablehaul
from conftest import LINE, run_python
from readme_snippets import DESCRIPTION, DEVELOPING, README, readme_snippet, readme_snippets, readme_table
from scripted_chat import ScriptedChatModel, call_forecast

PYDANTIC_WARNING = "PydanticDeprecatedSince20: Support for class-based `config` is deprecated"


def run_snippets(*names, **given):
    """Runs the named README snippets one after another in one namespace that starts with ``given``."""
    namespace = dict(given)
    for name in names:
        exec(compile(readme_snippet(name), f"README.md <{name}>", "exec"), namespace)
    return namespace


def shell_commands(*documents):
    """The commands of the sh blocks of the README and DEVELOPING.md (or of ``documents``), each
    without its trailing comment."""
    for document in documents or (README, DEVELOPING):
        for block in re.findall(r"^```sh\n(.*?)^```$", document.read_text(encoding="utf-8"), re.M | re.S):
            for line in block.splitlines():
                command = shlex.split(line, comments=True)
                if command:
                    yield command


def wheel_policy():
    (policy,) = re.findall(r"reaches the policy `(manylinux_2_\d+_x86_64)`", README.read_text(encoding="utf-8"))
    return policy


def dist_products():
    """What scripts/dist.sh leaves in dist/: the sdist and the wheel of the policy the README names."""
    return {"dist/veltrane-0.1.0.tar.gz", f"dist/veltrane-0.1.0-cp312-cp312-{wheel_policy()}.whl"}


ROOT = README.parent
LINE_PINS = {"0.2": "constraints.txt", "1": "constraints-1.txt"}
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
        case ["pip", "install", "-c", pins, *_] if pins != LINE_PINS[LINE]:
            # The other line's pins cannot hold in this environment: the packaging
            # tests install them into an environment of their own.
            return "test_packaging.py", 'pip_install(venv, env, both_wheelhouses, "-c", PINS[line]', None
        case ["pip", "install", "-c", pins, ".", *more] if set(more) <= {"langgraph"}:
            # Resolved against this environment: the pins must hold for the kit as it declares
            # itself (and for langgraph, which they pin too).
            return ([sys.executable, "-m", "pip", "install", "--dry-run", "--no-index", "--no-build-isolation",
                     "--disable-pip-version-check", "-c", pins, ".", *more],
                    r"Would install veltrane-0\.1\.0\n?$", here)
        case ["pip", "install", product] if product.endswith(".whl") and product in dist_products():
            # Made by scripts/dist.sh, installed into fresh environments without a compiler.
            return "test_packaging.py", 'install = [wheel, "--only-binary=:all:"]', None
        case ["pip", "install", product] if product.endswith(".tar.gz") and product in dist_products():
            return "test_packaging.py", "install = [sdist]", None
        case [python, script] if python == README_PYTHON and script.startswith("bench/"):
            # The environment's interpreter, with this process's environment (and preloads).
            return [sys.executable, script, "--help"], r"(?s)^usage: ", dict(cwd=ROOT)
        case ["bash", "scripts/dist.sh"]:
            return "test_packaging.py", "def dist(", None
        case ["bash", "scripts/test-sanitized.sh"] | ["VELTRANE_LINE=1", "bash", "scripts/test-sanitized.sh"]:
            return ".ci/run", "bash scripts/test-sanitized.sh -q", None
        case ["bash", "scripts/test-pair.sh"]:
            return ".ci/run", "bash scripts/test-pair.sh -q", None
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
    assert {"constraints.txt", "constraints-1.txt", "scripts/dist.sh"} <= set(named)
    # dist/ holds what scripts/dist.sh makes, under the names it gives them.
    assert [word for word in named if not (ROOT / word).exists() and word not in dist_products()] == []


def test_the_user_installs_from_the_folder_a_wheel_or_the_sdist():
    # Never from an index: the kit is on none.
    installs = [command for command in shell_commands(README) if command[:2] == ["pip", "install"]]
    assert [command for command in installs if "veltrane" in command] == []
    sources = {word for command in installs for word in command[2:] if word == "." or word.startswith("dist/")}
    assert sources == {"."} | dist_products()
    assert {tuple(command) for command in installs} >= {
        ("pip", "install", "-c", "constraints-1.txt", "."), ("pip", "install", "-c", "constraints.txt", ".")}
    # The long description, for someone who has the wheel or the sdist, installs those files.
    described = [command for command in shell_commands(DESCRIPTION) if command[:2] == ["pip", "install"]]
    assert sorted(command[2:] for command in described) == sorted([pathlib.PurePath(product).name]
                                                                 for product in dist_products())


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


@pytest.mark.parametrize("pins", ["constraints.txt", "constraints-1.txt"])
def test_the_pin_files_say_they_hold_the_tested_releases(pins):
    # Not the newest: newer releases come in only with the refresh DEVELOPING.md describes.
    header = " ".join(line.lstrip("# ") for line in (ROOT / pins).read_text().splitlines() if line.startswith("#"))
    assert "The tested releases of the" in header and "DEVELOPING.md" in header
    assert "newest release of every package" not in header
    guide = " ".join(DEVELOPING.read_text(encoding="utf-8").split())
    assert "## The pins of each line, and how they are refreshed" in DEVELOPING.read_text(encoding="utf-8")
    assert f"`{pins}`" in guide and "**the tested releases**" in guide


def test_every_snippet_is_run_here_or_type_checked():
    # host-calls is checked by test_strict_typing.py; the rest by the tests below.
    assert list(readme_snippets()) == [
        "quick-forecast", "quick-tool", "quick-load", "host-calls",
        "describe-tool", "tool-calling-agent", "langgraph-agent", "agent-1", "langgraph-agent-1",
        "offline-model", "async-call", "async-agent",
        "cache", "connect-timeout", "logging-before-import", "logging-force", "pydantic-warning",
    ]


# --- the quick start ---------------------------------------------------------------


def test_the_quick_start_comes_before_everything_else():
    headings = re.findall(r"^(#+) (.*)$", README.read_text(encoding="utf-8"), re.M)
    sections = [title for level, title in headings if level == "##"]
    assert sections[:2] == ["Contents", "Quick start"]
    # Its snippets are the first of the README: a forecast and a load, each a few lines.
    assert list(readme_snippets())[:3] == ["quick-forecast", "quick-tool", "quick-load"]
    assert all(len(readme_snippet(name).splitlines()) <= 10 for name in ("quick-forecast", "quick-tool", "quick-load"))


def printed_after(snippet):
    """The text block that follows the snippet under "It prints:"."""
    text = README.read_text(encoding="utf-8")
    after = text[text.index(f"<!-- snippet: {snippet} -->"):]
    return re.search(r"^It prints:\n\n```text\n(.*?)^```$", after, re.M | re.S)[1]


def test_the_quick_forecast_prints_what_the_readme_shows(capsys):
    run_snippets("quick-forecast")
    shown = printed_after("quick-forecast")
    assert capsys.readouterr().out == shown
    # The tool gives the same table for the same series in the model's text.
    run_snippets("quick-tool")
    assert capsys.readouterr().out == shown


def test_the_quick_load_runs_as_written_against_a_server(mariadb, fresh_database, tmp_path, monkeypatch, capsys):
    mariadb.execute("CREATE TABLE orders (id INT PRIMARY KEY, amount DECIMAL(8, 2))", database=fresh_database)
    mariadb.execute("INSERT INTO orders VALUES (1, 10.50), (2, 7.25)", database=fresh_database)
    placeholder = '"reader", "secret", "127.0.0.1:3306", "shop"'
    code = readme_snippet("quick-load")
    assert code.count(placeholder) == 1
    # Only the server's values are the reader's own.
    values = ", ".join(json.dumps(value) for value in (mariadb.user, mariadb.password, f"{mariadb.host}:{mariadb.port}",
                                                       fresh_database))
    monkeypatch.chdir(tmp_path)
    exec(compile(code.replace(placeholder, values), "README.md <quick-load>", "exec"), {})
    assert capsys.readouterr().out == "Table: orders\n  id: INTEGER\n  amount: DECIMAL(8, 2)\norders (2, 2)\n"
    assert os.listdir(tmp_path) == ["db_cache.pkl"]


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


# Each recipe asks the question and prints the answer, on its own line.
@pytest.mark.parametrize("recipe", [
    pytest.param("tool-calling-agent", marks=pytest.mark.line("0.2")),
    pytest.param("langgraph-agent", marks=pytest.mark.line("0.2")),
    pytest.param("agent-1", marks=pytest.mark.line("1")),
    pytest.param("langgraph-agent-1", marks=[pytest.mark.line("1"),
                                             pytest.mark.filterwarnings("ignore:create_react_agent has been moved")]),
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


ASYNC_TEXT = MONTHLY
# The README's names for the agents of its table, and how each is built on this line.


def async_agents():
    """{the README's call: a function of the model that builds the agent}, for the agents of this line."""
    import langgraph.prebuilt

    agents = {"`create_react_agent(model, [tool]).ainvoke(...)`":
              lambda model: langgraph.prebuilt.create_react_agent(model, [horizon.ForecastTool()])}
    if LINE == "0.2":
        from langchain.agents import AgentExecutor, create_tool_calling_agent
        from langchain_core.prompts import ChatPromptTemplate

        prompt = ChatPromptTemplate.from_messages([("human", "{input}"), ("placeholder", "{agent_scratchpad}")])
        agents["`AgentExecutor(...).ainvoke(...)`"] = lambda model: AgentExecutor(
            agent=create_tool_calling_agent(model, [horizon.ForecastTool()], prompt), tools=[horizon.ForecastTool()])
    else:
        from langchain.agents import create_agent

        agents["`create_agent(model, [tool]).ainvoke(...)`"] = lambda model: create_agent(model, [horizon.ForecastTool()])
        agents["the recipes above (`ToolErrorMiddleware`, `handle_tool_errors=True`), `.ainvoke(...)`"] = "recipes-1"
    return agents


def agent_of_recipe(snippet, model):
    """The agent that a recipe builds, without the question it asks."""
    namespace = run_snippets("describe-tool", model=model)
    exec(compile(readme_snippet(snippet).split("\nstate = ")[0].split("\nreply = ")[0], f"README.md <{snippet}>",
                 "exec"), namespace)
    return namespace.get("agent") or namespace.get("graph") or namespace["executor"]


def async_outcome(agent):
    """What the README's table says for one asynchronous agent run: "raises `X`" or "error tool message"."""
    inputs = ({"input": "Forecast."} if type(agent).__name__ == "AgentExecutor"
              else {"messages": [("user", "Forecast.")]})
    try:
        state = asyncio.run(agent.ainvoke(inputs))
    except TypeError as error:
        assert str(error) == "ForecastTool._arun() got an unexpected keyword argument 'input'"
        return "raises `TypeError`"
    error = state["messages"][2]
    assert type(error) is ToolMessage and error.status == "error"
    assert "ForecastTool._arun() got an unexpected keyword argument 'input'" in error.content
    # The run went on, without a forecast.
    assert "Forecasted_values" not in state["messages"][-1].content
    return "error tool message"


def tool_outcome(call):
    with pytest.raises((NotImplementedError, TypeError)) as raised:
        asyncio.run(call())
    expected = {NotImplementedError: "ForecastTool does not support async",
                TypeError: "ForecastTool._arun() got an unexpected keyword argument 'input'"}[type(raised.value)]
    assert str(raised.value) == expected
    return f"raises `{type(raised.value).__name__}`"


def after_the_call(messages):
    return AIMessage(content="after: " + messages[-1].content)


@pytest.mark.filterwarnings("ignore:create_react_agent has been moved")
def test_the_async_table_says_what_each_call_does_on_this_line():
    rows = {row[0]: row[1 if LINE == "0.2" else 2] for row in readme_table("async-calls")}
    tool = horizon.ForecastTool()
    tool_call = {"name": "forecast", "args": {"input": ASYNC_TEXT}, "id": "call-1", "type": "tool_call"}
    outcomes = {
        "`tool.ainvoke(text)`, `tool.arun(text)`": {tool_outcome(lambda: tool.ainvoke(ASYNC_TEXT)),
                                                    tool_outcome(lambda: tool.arun(ASYNC_TEXT))},
        '`tool.ainvoke({"input": text})`, a tool call': {tool_outcome(lambda: tool.ainvoke({"input": ASYNC_TEXT})),
                                                          tool_outcome(lambda: tool.ainvoke(tool_call))},
    }
    for call, make in async_agents().items():
        if make == "recipes-1":
            made = [agent_of_recipe(snippet, ScriptedChatModel(script=[call_forecast(ASYNC_TEXT), after_the_call]))
                    for snippet in ("agent-1", "langgraph-agent-1")]
        else:
            made = [make(ScriptedChatModel(script=[call_forecast(ASYNC_TEXT), after_the_call]))]
        outcomes[call] = {async_outcome(agent) for agent in made}
    # Every row of this line's column is run; a row the line lacks names what is missing.
    assert set(rows) == set(outcomes) | {call for call, said in rows.items() if said.startswith("(")}
    assert {call: said for call, said in rows.items() if not said.startswith("(")} == {
        call: outcome for call, (outcome,) in outcomes.items()}


@pytest.mark.filterwarnings("ignore:create_react_agent has been moved")
@pytest.mark.parametrize("recipe", [pytest.param("langgraph-agent", marks=pytest.mark.line("0.2")),
                                    pytest.param("agent-1", marks=pytest.mark.line("1")),
                                    pytest.param("langgraph-agent-1", marks=pytest.mark.line("1"))])
def test_an_agent_in_a_worker_thread_forecasts_from_async_code(recipe, capsys):
    model = ScriptedChatModel(script=[call_forecast(ASYNC_TEXT), lambda messages: AIMessage(content=messages[-1].content)])
    namespace = run_snippets("async-agent", graph=agent_of_recipe(recipe, model))
    assert capsys.readouterr().out == str(horizon.ForecastTool().run(ASYNC_TEXT)) + "\n"
    assert namespace["state"]["messages"][2].status == "success"


def test_a_decimal_value_needs_its_apostrophes_escaped(capfd):
    (quoted,) = re.findall(r'a text `"(Decimal\(\\u0027[\d.]+\\u0027\))"`', README.read_text(encoding="utf-8"))
    text = '{"data_input": {"date": ["2024-01-01", "2024-01-02"], "values": ["%s", 2]}, "period": 1}'
    escaped = horizon.ForecastTool().run(text % quoted)
    assert type(escaped) is pd.DataFrame  # a text left as it is would fail the fit
    assert escaped["Forecasted_values"].tolist() == pytest.approx([-8.5])  # 12.50, 2, then the next day
    plain = horizon.ForecastTool().run(text % quoted.replace("\\u0027", "'"))
    assert list(plain) == ["error"] and plain["error"].startswith("Expecting ',' delimiter")
    capfd.readouterr()


# --- troubleshooting -------------------------------------------------------------------


@pytest.mark.parametrize("mistake, text, record", [pytest.param(*row, id=row[0]) for row in readme_table("tool-errors")])
def test_the_tool_gives_the_error_record_the_readme_shows(mistake, text, record, capfd):
    # Each cell is in backticks: the text as a model writes it, the record as Python shows it.
    given, shown = (re.fullmatch(r"`(.*)`", cell)[1] for cell in (text, record))
    assert repr(horizon.ForecastTool().run(given)) == shown
    # The traceback went to standard error, ending with the record's text.
    err = capfd.readouterr().err
    assert err.startswith("Traceback (most recent call last):\n")
    assert err.endswith(ast.literal_eval(shown)["error"] + "\n")


def troubleshooting_rows():
    text = README.read_text(encoding="utf-8")
    section = text[text.index("## Troubleshooting"):text.index("## Behaviour worth knowing")]
    return {re.match(r"\| `([^`]*)`", line)[1]: line for line in section.splitlines() if re.match(r"\| `", line)}


def raised_by(work):
    try:
        work()
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    raise AssertionError("nothing was raised")


def frame(**columns):
    return pd.DataFrame(columns)


# The troubleshooting rows whose error this process can make: each row's text is how the error begins.
KIT_ERRORS = {
    "KeyError: 'timestamp'": lambda: horizon.ts_forecast(frame(date=["2024-01-01", "2024-01-02"], values=[1, 2]), 1),
    "ZeroDivisionError: division by zero": lambda: horizon.ts_forecast(frame(timestamp=["2024-01-01"], values=[1]), 1),
    "ValueError: Expected 2D array, got 1D array instead: array=[]. ...":
        lambda: horizon.ts_forecast(frame(timestamp=["2024-01-01", "2024-01-02"], values=[1, 2]), 0),
    "TypeError: Argument 'period' has incorrect type (expected int, got float)":
        lambda: horizon.ts_forecast(frame(timestamp=["2024-01-01", "2024-01-02"], values=[1, 2]), 2.0),
    "ValueError: All connection parameters must be provided and not None.":
        lambda: tablehaul.MySQLDatabaseTableHaul("reader", "", "127.0.0.1", "shop"),
    "ValueError: The host must be a host name or address, optionally followed by ':port'; ...":
        lambda: tablehaul.MySQLDatabaseTableHaul("reader", "secret", "db.example/other", "shop"),
    "ValueError: PyMySQL sends passwords as Latin-1: the password holds a character outside Latin-1.":
        lambda: tablehaul.MySQLDatabaseTableHaul("reader", "pässwörd€", "127.0.0.1:1", "shop").connect(),
    "ConnectionError: Database connection not established.":
        lambda: tablehaul.MySQLDatabaseTableHaul("reader", "secret", "127.0.0.1", "shop").print_table_schemas(),
    "NotImplementedError: ForecastTool does not support async": lambda: asyncio.run(horizon.ForecastTool().ainvoke("x")),
    "TypeError: ForecastTool._arun() got an unexpected keyword argument 'input'":
        lambda: asyncio.run(horizon.ForecastTool().ainvoke({"input": "x"})),
}


@pytest.mark.parametrize("shown", KIT_ERRORS)
def test_the_troubleshooting_errors_are_those_the_kit_raises(shown):
    row = troubleshooting_rows()
    assert shown in row or any(f"`{shown}`" in line for line in row.values())
    # A row may quote the start of a long message, up to " ...", with its line breaks as spaces.
    raised = " ".join(raised_by(KIT_ERRORS[shown]).split())
    assert raised.startswith(shown.removesuffix(" ...")), raised


@pytest.mark.parametrize("code", ["2003", "1045", "1049"])
def test_the_troubleshooting_connection_errors_are_the_servers(code, mariadb, fresh_database):
    [(quoted,)] = [re.findall(r"`OperationalError: (\(%s, .*?)\)?`" % code, line)
                   for shown, line in troubleshooting_rows().items() if shown.startswith(f"OperationalError: ({code},")]
    values = {"2003": (mariadb.user, mariadb.password, f"127.0.0.1:{free_port()}", fresh_database),
              "1045": (mariadb.user, mariadb.password + "x", f"{mariadb.host}:{mariadb.port}", fresh_database),
              "1049": (mariadb.user, mariadb.password, f"{mariadb.host}:{mariadb.port}", fresh_database + "x")}[code]
    raised = raised_by(tablehaul.MySQLDatabaseTableHaul(*values).connect)
    assert raised.startswith("OperationalError: (pymysql.err.OperationalError) ")
    assert raised.removeprefix("OperationalError: (pymysql.err.OperationalError) ").startswith(
        quoted.removesuffix(" ...").removesuffix(" ...\""))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_the_troubleshooting_entry_for_the_kits_own_folder():
    # Run from the repository root, the source folder veltrane/ is found before the installed package.
    run = run_python("from veltrane import horizon\nhorizon.ts_forecast\n", ROOT, check=False)
    assert "AttributeError: module 'veltrane.horizon' has no attribute 'ts_forecast'" in run.stderr
    assert "`AttributeError: module 'veltrane.horizon' has no attribute 'ts_forecast'`" in README.read_text(encoding="utf-8")


# --- dates ------------------------------------------------------------------------------


def test_missing_parts_of_a_date_come_from_today():
    text = " ".join(README.read_text(encoding="utf-8").split())
    day = re.search(r"Run on (\d{4})-(\d\d)-(\d\d), `'2024-01'` gives `2024-01-(\d\d)`, `'Jan 2024'` gives "
                    r"`2024-01-(\d\d)`, and `'March'` gives `(\d{4})-03-(\d\d)`", text)
    assert day, "the README's example of missing parts is gone"
    year, _, today, *given = day.groups()
    # The example is self-consistent: the day (and for 'March' the year) of the run.
    assert given == [today, today, year, today]
    # And the kit does that today.
    now = datetime.date.today()
    assert horizon.conv_date("2024-01") == horizon.conv_date("Jan 2024") == f"2024-01-{now.day:02d}"
    if now.day <= 31:
        assert horizon.conv_date("March") == f"{now.year}-03-{now.day:02d}"


# --- connections ------------------------------------------------------------------------


@pytest.fixture
def silent_server():
    """A listener that takes connections and never sends a MySQL server's greeting."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    try:
        yield f"127.0.0.1:{listener.getsockname()[1]}"
    finally:
        listener.close()


def test_connect_has_no_timeout_of_its_own(silent_server, caplog):
    haul = tablehaul.MySQLDatabaseTableHaul("reader", "secret", silent_server, "shop")
    raised = []
    waiting = threading.Thread(target=lambda: raised.append(raised_by(haul.connect)), daemon=True)
    print("waiting 3 s on a server that never answers", file=sys.stderr)
    waiting.start()
    waiting.join(3)
    assert waiting.is_alive() and raised == []


def test_the_readme_timeout_ends_the_wait(silent_server):
    code = readme_snippet("connect-timeout")
    assert code.count("read_timeout=30") == 1
    # The same snippet with a wait of 1 s, so that the test does not take 30.
    started = time.monotonic()
    with pytest.raises(Exception) as raised:
        exec(compile(code.replace("read_timeout=30", "read_timeout=1"), "README.md <connect-timeout>", "exec"),
             dict(tablehaul=tablehaul, user="reader", password="secret", host=silent_server, database="shop"))
    assert time.monotonic() - started < 10
    assert type(raised.value).__name__ == "OperationalError"
    assert "(2013, 'Lost connection to MySQL server during query (timed out)')" in str(raised.value)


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
