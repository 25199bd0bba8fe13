"""Native glue for data-analysis agents.

The modules are imported on demand, so a host that only forecasts never
pays for SQLAlchemy, and one that only loads tables never imports LangChain:

    from veltrane import horizon     # ts_forecast, conv_date, ForecastTool
    from veltrane import tablehaul   # MySQLDatabaseTableHaul
"""
