"""The road of a data-analysis agent, end to end, on a small sample database.

1. A MariaDB server with a sample database of monthly sales: a private one
   started from the machine's server binaries, or the existing server named
   by VELTRANE_TEST_MYSQL=user:password@host:port.
2. veltrane.tablehaul loads it: connect, print_table_schemas, prepare_data,
   and a second prepare_data that is served from the cache file.
3. A scripted LangChain agent (no network, no real model) calls the tool
   "forecast" from veltrane.horizon on one of the loaded series. Its first
   call leaves out "period", as models do, and gets an error record back;
   its second call gets the forecast table, which is printed. The first
   call's traceback on standard error is expected, and announced as such.
4. A picture of the history and the forecast is written to a PNG file
   (veltrane-forecast.png in the working directory, or --picture PATH).
5. A summary: the tables loaded, whether the cache served, the forecast rows
   and the picture's path.

Standard output is flushed line by line, so a run whose two streams go into
one pipe or file reads in the order things happened.

Run it with:  bash scripts/example.sh [--picture PATH]
"""

import argparse
import json
import os
import pathlib
import shutil
import sys
import tempfile
import warnings

# The imports below take seconds: say so, on standard error beside the set-up's lines.
print("example: importing matplotlib, pandas, LangChain and veltrane", file=sys.stderr, flush=True)

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

import private_mariadb  # noqa: E402

warnings.filterwarnings("ignore", message="Support for class-based `config` is deprecated")

import matplotlib  # noqa: E402

matplotlib.use("Agg")  # files only: no display is needed

import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402
import langchain.agents  # noqa: E402
from langchain_core.language_models.fake import FakeListLLM  # noqa: E402
from langchain_core.language_models.fake_chat_models import FakeMessagesListChatModel  # noqa: E402
from langchain_core.messages import AIMessage, ToolMessage  # noqa: E402
from langchain_core.prompts import PromptTemplate  # noqa: E402

from veltrane import horizon, tablehaul  # noqa: E402

SALES = [
    ("2024-01-01", 1200.0), ("2024-02-01", 1260.5), ("2024-03-01", 1315.0),
    ("2024-04-01", 1390.25), ("2024-05-01", 1444.0), ("2024-06-01", 1510.75),
]
PROMPT = PromptTemplate.from_template(
    "Answer with the tools.\n{tools}\nTool names: {tool_names}\nQuestion: {input}\n{agent_scratchpad}"
)


def make_sample_database(server, name):
    server.create_database(name)
    server.execute(
        "CREATE TABLE monthly_sales (month DATE PRIMARY KEY, revenue DECIMAL(10, 2) NOT NULL)",
        database=name,
    )
    server.execute(
        "CREATE TABLE regions (id INT PRIMARY KEY, name VARCHAR(40) NOT NULL)", database=name
    )
    for month, revenue in SALES:
        server.execute("INSERT INTO monthly_sales VALUES (%s, %s)", (month, revenue), database=name)
    server.execute("INSERT INTO regions VALUES (1, 'North'), (2, 'South')", database=name)


def scripted_agent_turn(tool, inputs):
    """One agent turn whose (fake) model calls the forecast tool once per input: the observations.
    LangChain 1.x builds agents with create_agent; the 0.2 line with AgentExecutor."""
    if hasattr(langchain.agents, "create_agent"):
        return tool_calling_turn(tool, inputs)
    model = FakeListLLM(responses=[
        *(f"I should forecast the series.\nAction: forecast\nAction Input: {text}" for text in inputs),
        "I now know the final answer.\nFinal Answer: the forecast is in the observation.",
    ])
    agent = langchain.agents.create_react_agent(model, [tool], PROMPT)
    executor = langchain.agents.AgentExecutor(agent=agent, tools=[tool], return_intermediate_steps=True)
    result = executor.invoke({"input": "Forecast the next three months of revenue."})
    return [observation for _action, observation in result["intermediate_steps"]]


class ScriptedToolCallingModel(FakeMessagesListChatModel):
    """Plays its replies in order; an agent binds the tools to it, which it need not read."""

    def bind_tools(self, tools, **kwargs):
        return self


def tool_calling_turn(tool, inputs):
    """The 1.x road: the model calls the tool with its one string argument; the tool messages are the observations."""
    model = ScriptedToolCallingModel(responses=[
        *(AIMessage(content="", tool_calls=[{"name": "forecast", "args": {"input": text}, "id": f"call-{i}"}])
          for i, text in enumerate(inputs)),
        AIMessage(content="The forecast is in the tool message."),
    ])
    agent = langchain.agents.create_agent(model, [tool])
    state = agent.invoke({"messages": [("user", "Forecast the next three months of revenue.")]})
    return [message.content for message in state["messages"] if isinstance(message, ToolMessage)]


def draw_forecast(history, forecast, path):
    """Writes the observed series and its forecast to a PNG file."""
    months = pd.to_datetime(pd.Series(history["date"]))
    future = pd.to_datetime(forecast["dates"])
    figure, axes = plt.subplots(figsize=(8, 4.5), dpi=100)
    axes.plot(months, history["values"], marker="o", color="tab:blue", label="monthly_sales.revenue")
    # The dashed line starts at the last observation, so the two parts join;
    # only the forecast points get its markers.
    axes.plot([months.iloc[-1], *future], [history["values"][-1], *forecast["Forecasted_values"]],
              marker="o", markevery=slice(1, None), linestyle="--", color="tab:orange",
              label="forecast (linear trend)")
    axes.set_title("Revenue: history and forecast by the tool 'forecast'")
    axes.set_xlabel("month")
    axes.set_ylabel("revenue")
    axes.grid(True, alpha=0.3)
    axes.legend(loc="upper left")
    figure.autofmt_xdate()
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path)
    plt.close(figure)


def main():
    # Every line of standard output is out before anything else (the connect
    # log line, the expected traceback) reaches standard error.
    sys.stdout.reconfigure(line_buffering=True)
    arguments = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    arguments.add_argument("--picture", type=pathlib.Path, default=pathlib.Path("veltrane-forecast.png"),
                           help="PNG file to write (default: veltrane-forecast.png)")
    picture = arguments.parse_args().picture.resolve()
    if os.environ.get("VELTRANE_TEST_MYSQL"):
        print("example: connecting to the MariaDB server of VELTRANE_TEST_MYSQL", file=sys.stderr, flush=True)
    else:
        print("example: starting a private MariaDB server (127.0.0.1, a free port)", file=sys.stderr, flush=True)
    server = private_mariadb.start_server()
    database = "veltrane_demo"
    cache_dir = tempfile.mkdtemp(prefix="veltrane-demo-")
    try:
        if database in {row[0] for row in server.execute("SHOW DATABASES")}:
            server.drop_database(database)
        make_sample_database(server, database)

        haul = tablehaul.MySQLDatabaseTableHaul(
            server.user, server.password, f"{server.host}:{server.port}", database, cache_path=cache_dir
        )
        haul.connect()
        print("== Schema")
        haul.print_table_schemas()
        tables = haul.prepare_data()
        print("== Loaded from the database:", ", ".join(df.name for df in tables))
        # prepare_data serves the cache file whenever it exists.
        cache_hit = pathlib.Path(cache_dir, haul.cache_file).is_file()
        cached = haul.prepare_data()
        print("== Served from the cache file:", ", ".join(df.name for df in cached))

        sales = next(df for df in cached if df.name == "monthly_sales")
        history = {
            "date": [str(month) for month in sales["month"]],
            "values": [float(revenue) for revenue in sales["revenue"]],
        }
        # Models often write Python-style quotes, which the tool accepts, and
        # often forget "period", which it does not.
        forgot_period = json.dumps({"data_input": history}).replace('"', "'")
        with_period = json.dumps({"data_input": history, "period": 3}).replace('"', "'")
        tool = horizon.ForecastTool()
        print("== Agent turn: two calls of the tool \"forecast\". The first leaves out \"period\":"
              " the traceback that follows on stderr is expected")
        error, table = scripted_agent_turn(tool, [forgot_period, with_period])
        print("== Agent call without \"period\": the tool answers with an error record")
        print(error)
        print("== Agent call with \"period\": 3, the forecast table")
        print(table)
        if isinstance(table, str):
            # A tool message holds the table as its text; the picture needs the table itself.
            table = tool.invoke(with_period)

        draw_forecast(history, table, picture)
        print("== Summary")
        print(f"tables loaded: {len(tables)} ({', '.join(df.name for df in tables)})")
        print(f"cache hit: {'yes' if cache_hit else 'no'}")
        print(f"forecast rows: {len(table)}")
        print(f"picture: {picture}")
    finally:
        shutil.rmtree(cache_dir, ignore_errors=True)
        try:
            server.drop_database(database)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
