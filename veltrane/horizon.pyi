from typing import Dict

import pandas as pd
from langchain_core.tools import BaseTool
from pydantic import BaseModel

def conv_date(dt: str) -> str: ...
def ts_forecast(df: pd.DataFrame, period: int) -> pd.DataFrame: ...

class ForecastInput(BaseModel):
    df: pd.DataFrame
    period: int

    class Config:
        arbitrary_types_allowed: bool

class ForecastTool(BaseTool):
    # Both have defaults ("forecast" and a one-line description), so
    # ForecastTool() needs no arguments; either may be passed to override it.
    name: str = ...
    description: str = ...
    # The forecast table, or an error record {"error": message}.
    def _run(self, input: str) -> pd.DataFrame | Dict[str, str]: ...  # type: ignore[override]
    async def _arun(self, data: str) -> str: ...  # type: ignore[override]
