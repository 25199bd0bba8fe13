from typing import Any

import pandas as pd
from sqlalchemy.engine import Engine

class MySQLDatabaseTableHaul:
    connection_string: str
    engine: Engine | None
    cache_path: Any
    cache_file: Any
    def __init__(
        self,
        username: object,
        password: object,
        host: object,
        database: object,
        cache_path: Any = ".",
        cache_file: Any = "db_cache.pkl",
    ) -> None: ...
    def connect(self) -> None: ...
    # The tables as DataFrames (each with .name and .attrs["name"]). A cache
    # file written by other code comes back as whatever object it holds.
    def prepare_data(self) -> list[pd.DataFrame]: ...
    def print_table_schemas(self) -> None: ...
