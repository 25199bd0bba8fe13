pytest_plugins = ["mariadb_fixtures"]
