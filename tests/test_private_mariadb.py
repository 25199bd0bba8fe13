"""Tests of the MariaDB test-server fixtures themselves."""

import contextlib
import os
import socket
import uuid

import pymysql
import pytest

import private_mariadb


def _app_connection(server, **overrides):
    params = dict(host=server.host, port=server.port, user=server.user,
                  password=server.password, connect_timeout=10)
    params.update(overrides)
    return pymysql.connect(**params)


def _tcp_reachable(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(2)
            s.connect((host, port))
        return True
    except OSError:
        return False


def _other_local_addresses():
    """Addresses of this machine other than 127.0.0.1."""
    found = set()
    # A UDP connect sends nothing; it only picks the outgoing interface.
    with contextlib.suppress(OSError), \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("192.0.2.1", 9))
        found.add(s.getsockname()[0])
    with contextlib.suppress(OSError):
        found.update(socket.gethostbyname_ex(socket.gethostname())[2])
    if socket.has_ipv6:
        with contextlib.suppress(OSError), \
                socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
            found.add("::1")
    found.discard("127.0.0.1")
    found.discard("0.0.0.0")
    return sorted(found)


def test_app_user_logs_in_over_tcp_and_sees_fresh_database(
        mariadb, fresh_database):
    conn = _app_connection(mariadb, database=fresh_database,
                           charset="utf8mb4")
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT HOST FROM information_schema.PROCESSLIST "
                        "WHERE ID = CONNECTION_ID()")
            assert cur.fetchone()[0].startswith(mariadb.host + ":")
            cur.execute("SHOW DATABASES")
            assert (fresh_database,) in cur.fetchall()
            cur.execute("SHOW TABLES")
            assert cur.fetchall() == ()
            # Non-BMP text must survive: the server default is utf8mb4.
            cur.execute("CREATE TABLE t (id INT PRIMARY KEY, name TEXT)")
            cur.execute("INSERT INTO t VALUES (1, %s)", ("Zoë 📈",))
            conn.commit()
            cur.execute("SELECT name FROM t")
            assert cur.fetchall() == (("Zoë 📈",),)
    finally:
        conn.close()


@pytest.mark.parametrize("overrides", [
    {"password": "not-the-password"},
    {"user": "no_such_user"},
], ids=["wrong-password", "unknown-user"])
def test_bad_credentials_are_rejected(mariadb, overrides):
    with pytest.raises(pymysql.err.OperationalError) as err:
        _app_connection(mariadb, **overrides).close()
    assert err.value.args[0] == 1045  # ER_ACCESS_DENIED_ERROR


def test_private_server_listens_on_loopback_only(mariadb):
    if not isinstance(mariadb, private_mariadb.PrivateMariaDB):
        pytest.skip("binding of an existing server is not ours to check")
    assert _tcp_reachable("127.0.0.1", mariadb.port)
    others = _other_local_addresses()
    if not others:
        pytest.skip("no local address besides 127.0.0.1")
    reachable = [a for a in others if _tcp_reachable(a, mariadb.port)]
    assert reachable == [], f"server also reachable on {reachable}"


@pytest.mark.parametrize("extra", [1, 4])
def test_connection_count_follows_open_connections(mariadb, extra):
    baseline = mariadb.connection_count()
    conns = [_app_connection(mariadb) for _ in range(extra)]
    try:
        assert mariadb.wait_connection_count(baseline + extra) \
            == baseline + extra
    finally:
        for conn in conns:
            conn.close()
    assert mariadb.wait_connection_count(baseline) == baseline


def test_stop_ends_server_and_removes_its_files():
    try:
        private_mariadb.find_binaries()
    except RuntimeError as exc:
        pytest.skip(str(exc))
    with private_mariadb.PrivateMariaDB(user="other_app",
                                        password="s3cret:@x") as server:
        base_dir, port, proc = server.base_dir, server.port, server.process
        assert os.path.isdir(server.datadir)
        assert server.connection_count() == 0
        conn = _app_connection(server)
        with conn.cursor() as cur:
            cur.execute("SELECT CURRENT_USER()")
            assert cur.fetchone()[0].startswith("other_app@")
        assert server.connection_count() == 1
        conn.close()
    assert proc.returncode is not None
    assert not os.path.exists(base_dir)
    assert not _tcp_reachable("127.0.0.1", port)
    server.stop()  # a second stop is harmless


def test_existing_server_mode_uses_env_account(mariadb, monkeypatch):
    monkeypatch.setenv(
        private_mariadb.ENV_VAR,
        f"{mariadb.user}:{mariadb.password}@{mariadb.host}:{mariadb.port}")
    existing = private_mariadb.start_server()
    assert isinstance(existing, private_mariadb.ExistingMariaDB)
    assert existing.socket_path is None

    suffix = uuid.uuid4().hex[:12]
    db = existing.create_database("t_" + suffix)
    try:
        assert existing.execute(
            "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA "
            "WHERE SCHEMA_NAME = %s", (db,)) == [(db,)]
    finally:
        existing.drop_database(db)

    extra_user = "u_" + suffix
    existing.create_user(extra_user, "pw")
    conn = _app_connection(existing, user=extra_user, password="pw")
    conn.close()
    existing.stop()
    # stop() drops only what it created; the server itself keeps running.
    assert mariadb.execute(
        "SELECT COUNT(*) FROM mysql.user WHERE User = %s", (extra_user,)) \
        == [(0,)]
    assert mariadb.execute("SELECT 1") == [(1,)]


@pytest.mark.parametrize("spec, expected", [
    ("app:pw@db.example:3307", ("app", "pw", "db.example", 3307)),
    ("app:@10.0.0.5", ("app", "", "10.0.0.5", 3306)),
    ("app@10.0.0.5:3310", ("app", "", "10.0.0.5", 3310)),
    ("app:p:w@d@127.0.0.1:1", ("app", "p:w@d", "127.0.0.1", 1)),
    ("app:pw@[::1]:3308", ("app", "pw", "::1", 3308)),
    ("app:pw@", ("app", "pw", "127.0.0.1", 3306)),
])
def test_server_spec_parsing(spec, expected):
    assert private_mariadb.parse_server_spec(spec) == expected


@pytest.mark.parametrize("spec", [
    "no-at-sign", ":pw@host", "app:pw@host:port", "app:pw@host:70000",
    "app:pw@[::1", "@host",
])
def test_server_spec_rejects_malformed(spec):
    with pytest.raises(ValueError):
        private_mariadb.parse_server_spec(spec)


def test_private_server_leaves_other_servers_temporary_files_alone(
        tmp_path, monkeypatch):
    # A server without a tmpdir of its own takes $TMPDIR and, at start,
    # deletes every "#sql*" file there: other servers' temporary tables.
    try:
        private_mariadb.find_binaries()
    except RuntimeError as exc:
        pytest.skip(str(exc))
    shared = tmp_path / "shared-tmp"
    shared.mkdir()
    planted = [shared / "#sql-temptable-1a2b-3-4.MAI",
               shared / "#sql-alter-5-6.frm", shared / "#sql_7_0.MAD"]
    for path in planted:
        path.write_bytes(b"another server's")
    monkeypatch.setenv("TMPDIR", str(shared))
    with private_mariadb.PrivateMariaDB(user="tmp_app") as server:
        tmpdir = server.execute("SELECT @@tmpdir")[0][0]
        assert os.path.realpath(tmpdir) == os.path.realpath(server.tmpdir)
        assert server.tmpdir.startswith(server.base_dir + os.sep)
        # A query that needs an on-disk temporary table writes it there.
        server.execute("SELECT SQL_BIG_RESULT seq FROM seq_1_to_1000 "
                       "GROUP BY seq ORDER BY RAND() LIMIT 1", database="mysql")
    assert sorted(name for name in os.listdir(shared)
                  if name.startswith("#sql")) == sorted(p.name for p in planted)
    for path in planted:
        assert path.read_bytes() == b"another server's"
