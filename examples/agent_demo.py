"""The road of a data-analysis agent, end to end, on a small sample database.

1. A MariaDB server with a sample database of monthly sales: a private one
   started from the machine's server binaries, or the existing server named
   by VELTRANE_TEST_MYSQL=user:password@host:port.
2. veltrane.tablehaul loads it: connect, print_table_schemas, prepare_data,
   and a second prepare_data that is served from the cache file.
3. A scripted LangChain agent (no network, no real model) calls the tool
   "forecast" from veltrane.horizon on one of the loaded series and prints
   the forecast table; a bad tool input comes back as an error record.

Run it with:  bash scripts/example.sh
"""

import json
import pathlib
import shutil
import sys
import tempfile
import warnings

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

import private_mariadb  # noqa: E402

warnings.filterwarnings("ignore", message="Support for class-based `config` is deprecated")

from langchain.agents import AgentExecutor, create_react_agent  # noqa: E402
from langchain_core.language_models.fake import FakeListLLM  # noqa: E402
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


def scripted_agent_turn(tool, tool_input):
    """One agent turn whose (fake) model decides to call the forecast tool."""
    model = FakeListLLM(responses=[
        f"I should forecast the series.\nAction: forecast\nAction Input: {tool_input}",
        "I now know the final answer.\nFinal Answer: the forecast is in the observation.",
    ])
    agent = create_react_agent(model, [tool], PROMPT)
    executor = AgentExecutor(agent=agent, tools=[tool], return_intermediate_steps=True)
    result = executor.invoke({"input": "Forecast the next three months of revenue."})
    (_action, observation), = result["intermediate_steps"]
    return observation


def main():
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
        cached = haul.prepare_data()
        print("== Served from the cache file:", ", ".join(df.name for df in cached))

        sales = next(df for df in cached if df.name == "monthly_sales")
        series = {
            "data_input": {
                "date": [str(month) for month in sales["month"]],
                "values": [float(revenue) for revenue in sales["revenue"]],
            },
            "period": 3,
        }
        # Models often write Python-style quotes; the tool accepts them.
        tool_input = json.dumps(series).replace('"', "'")
        tool = horizon.ForecastTool()
        print("== Agent observation from the tool 'forecast'")
        print(scripted_agent_turn(tool, tool_input))

        print("== A bad tool input comes back as an error record (its traceback goes to stderr)")
        print(tool.run("{'data_input': {'date': ['2024-01-01'], 'values': [1]}, 'period': 3}"))
    finally:
        shutil.rmtree(cache_dir, ignore_errors=True)
        try:
            server.drop_database(database)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
