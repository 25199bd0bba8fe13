"""Run by test_packaging.py with the interpreter of a fresh environment that holds
only the installed wheel or sdist and the pinned dependencies: the kit's main
calls, reported as one JSON object on standard output.

    python installed_smoke.py USER PASSWORD HOST:PORT DATABASE CACHE_FOLDER
"""

import contextlib
import io
import json
import pathlib
import sys
import warnings

warnings.filterwarnings("ignore", message="Support for class-based `config` is deprecated")

import pandas as pd  # noqa: E402

import veltrane  # noqa: E402
from veltrane import horizon, tablehaul  # noqa: E402

user, password, host, database, cache_folder = sys.argv[1:]
report = {"package": str(pathlib.Path(veltrane.__file__).resolve().parent)}

report["conv_date"] = horizon.conv_date("Jan 5, 2023")

series = pd.DataFrame({"timestamp": ["2023-01-01", "2023-01-02", "2023-01-04"], "values": [10, 12, 16]})
forecast = horizon.ts_forecast(series, 3)
report["ts_forecast"] = {"columns": list(forecast.columns), "dates": list(forecast["dates"]),
                         "values": [float(value) for value in forecast["Forecasted_values"]]}

tool = horizon.ForecastTool()
valid = tool.run("{'data_input': {'date': ['2024-01-01', '2024-02-01', '2024-03-01'],"
                 " 'values': [100, 110, 125.5]}, 'period': 2}")
report["tool_valid"] = {"type": type(valid).__name__, "dates": list(valid["dates"])}
stderr = io.StringIO()
with contextlib.redirect_stderr(stderr):
    invalid = tool.run("not json")
report["tool_invalid"] = {"returned": invalid, "stderr_last_line": stderr.getvalue().splitlines()[-1]}

haul = tablehaul.MySQLDatabaseTableHaul(user, password, host, database, cache_path=cache_folder)
haul.connect()
schema = io.StringIO()
with contextlib.redirect_stdout(schema):
    haul.print_table_schemas()
report["schema"] = schema.getvalue().splitlines()
frames = haul.prepare_data()
report["tables"] = {frame.name: frame.to_dict(orient="list") for frame in frames}
report["cache_files"] = sorted(path.name for path in pathlib.Path(cache_folder).iterdir())

print(json.dumps(report))
