"""Throw-away MariaDB servers for tests.

``start_server()`` returns either a private server built from the machine's
Debian MariaDB binaries (started in a temporary directory, bound to
127.0.0.1 on a free port, removed again on ``stop()`` or interpreter exit),
or, when ``VELTRANE_TEST_MYSQL=user:password@host:port`` is set, a handle to
an existing server that is never shut down.

Both kinds expose ``host``, ``port``, ``user``, ``password`` and
``socket_path`` plus the same helper methods.

Only the standard library and PyMySQL are used.
"""

from __future__ import annotations

import atexit
import collections
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import typing

import pymysql

__all__ = [
    "ENV_VAR",
    "ExistingMariaDB",
    "PrivateMariaDB",
    "find_binaries",
    "parse_server_spec",
    "server_from_env",
    "start_server",
]

ENV_VAR = "VELTRANE_TEST_MYSQL"

_NAME_RE = re.compile(r"^[A-Za-z0-9_]+$")
_SEARCH_DIRS = ("/usr/bin", "/usr/sbin")
# sun_path is 108 bytes on Linux; keep a margin.
_MAX_SOCKET_PATH = 100
_BIND_ERRORS = ("Address already in use", "Bind on TCP/IP port")


def find_binaries() -> tuple[str, str]:
    """Return the paths of ``mariadb-install-db`` and ``mariadbd``."""
    search = os.pathsep.join(
        [os.environ.get("PATH", "")] + list(_SEARCH_DIRS))
    found = {}
    for name in ("mariadb-install-db", "mariadbd"):
        path = shutil.which(name, path=search)
        if path is None:
            raise RuntimeError(
                f"{name} not found on PATH or in {', '.join(_SEARCH_DIRS)}; "
                "a private test database needs the MariaDB server binaries: "
                "run `apt-get install mariadb-server`")
        found[name] = path
    return found["mariadb-install-db"], found["mariadbd"]


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _tail(path: str, limit: int = 6000) -> str:
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - limit))
            return f.read().decode("utf-8", "replace")
    except OSError as exc:
        return f"<cannot read {path}: {exc}>"


def _check_name(name: str) -> str:
    if not isinstance(name, str) or not _NAME_RE.match(name):
        raise ValueError(f"invalid database name {name!r}: "
                         "only letters, digits and '_' are allowed")
    return name


def _pdeathsig_preexec():
    """Return a preexec_fn that makes the child get SIGTERM when we die.

    atexit does not run on SIGKILL or os._exit, and a stray mariadbd would
    keep its port and temp dir forever, so let the kernel stop it.
    """
    if not sys.platform.startswith("linux"):
        return None
    try:
        import ctypes
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None
    parent = os.getpid()

    def preexec():
        prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG
        # The parent may have died before prctl took effect.
        if os.getppid() != parent:
            os._exit(1)

    return preexec


class _ServerBase:
    """Helpers shared by private and existing servers."""

    host: str
    port: int
    user: str
    password: str
    socket_path: str | None

    _USER_HOSTS = ("localhost", "127.0.0.1", "%")

    def __init__(self) -> None:
        # Thread ids of connections the helpers open themselves, so that
        # connection_count() ignores ones the server has not reaped yet.
        self._internal_ids: collections.deque[int] = collections.deque(
            maxlen=512)
        self._created_users: list[str] = []

    # Subclasses supply the admin connection parameters.
    def _admin_params(self) -> dict:
        raise NotImplementedError

    def admin_connection(self, database: str | None = None):
        """New autocommit PyMySQL connection with the admin account."""
        params = self._admin_params()
        if database is not None:
            params["database"] = database
        return pymysql.connect(autocommit=True, charset="utf8mb4",
                               connect_timeout=10, **params)

    def _internal_connection(self, database=None):
        conn = self.admin_connection(database)
        self._internal_ids.append(conn.thread_id())
        return conn

    def execute(self, sql: str, params=None, database: str | None = None):
        """Run one statement as admin; return its rows as a list."""
        conn = self._internal_connection(database)
        try:
            with conn.cursor() as cur:
                cur.execute(sql, params)
                return list(cur.fetchall()) if cur.description else []
        finally:
            conn.close()

    def create_database(self, name: str) -> str:
        self.execute(f"CREATE DATABASE `{_check_name(name)}` "
                     "CHARACTER SET utf8mb4")
        return name

    def drop_database(self, name: str) -> None:
        self.execute(f"DROP DATABASE IF EXISTS `{_check_name(name)}`")

    def create_user(self, name: str, password: str,
                    grant_option: bool = False) -> None:
        """Create ``name`` for localhost, 127.0.0.1 and '%', with ALL on *.*."""
        grant = "GRANT ALL PRIVILEGES ON *.* TO %s@%s"
        if grant_option:
            grant += " WITH GRANT OPTION"
        conn = self._internal_connection()
        try:
            with conn.cursor() as cur:
                for host in self._USER_HOSTS:
                    cur.execute("CREATE USER %s@%s IDENTIFIED BY %s",
                                (name, host, password))
                    cur.execute(grant, (name, host))
        finally:
            conn.close()
        self._created_users.append(name)

    def drop_user(self, name: str) -> None:
        conn = self._internal_connection()
        try:
            with conn.cursor() as cur:
                for host in self._USER_HOSTS:
                    cur.execute("DROP USER IF EXISTS %s@%s", (name, host))
        finally:
            conn.close()
        if name in self._created_users:
            self._created_users.remove(name)

    def connection_count(self) -> int:
        """Client connections the server sees, not counting the asker.

        Without the PROCESS privilege (possible on an existing server) only
        the account's own connections are visible.
        """
        ignored = list(self._internal_ids)
        sql = ("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
               "WHERE ID <> CONNECTION_ID() AND COMMAND <> 'Daemon' "
               "AND USER NOT IN ('system user', 'event_scheduler')")
        if ignored:
            sql += " AND ID NOT IN (" + ",".join(["%s"] * len(ignored)) + ")"
        return int(self.execute(sql, ignored or None)[0][0])

    def wait_connection_count(self, expected: int,
                              timeout: float = 10.0) -> int:
        """Poll until connection_count() == expected; return the last count.

        Disconnects are processed asynchronously by the server, so a count
        taken right after a close can still include the closed connection.
        """
        deadline = time.monotonic() + timeout
        while True:
            count = self.connection_count()
            if count == expected or time.monotonic() >= deadline:
                return count
            time.sleep(0.05)

    def stop(self) -> None:
        raise NotImplementedError

    def __enter__(self):
        return self

    def __exit__(self, *exc_info) -> None:
        self.stop()


class PrivateMariaDB(_ServerBase):
    """A mariadbd of our own in a temporary directory.

    The server starts in the constructor. It listens on 127.0.0.1 only and on
    a unix socket inside the temp dir; the OS user running Python is the
    MariaDB admin (root when run as root) via unix_socket authentication.
    """

    host = "127.0.0.1"

    def __init__(self, user: str = "veltrane", password: str | None = None,
                 start_timeout: float = 60.0,
                 die_with_parent: bool = True) -> None:
        super().__init__()
        self.user = user
        self.password = (password if password is not None
                         else secrets.token_urlsafe(18))
        self.start_timeout = start_timeout
        self.port: int = 0
        self.process: subprocess.Popen | None = None
        self._owner_pid = os.getpid()
        self._lock = threading.Lock()
        self._stopped = False
        self._log_file: typing.BinaryIO | None = None
        self._die_with_parent = die_with_parent

        self._install_db, self._mariadbd = find_binaries()
        self.admin_user = pwd.getpwuid(os.geteuid()).pw_name

        self.base_dir = tempfile.mkdtemp(prefix="veltrane-mariadb-")
        if len(os.path.join(self.base_dir, "mysqld.sock")) > _MAX_SOCKET_PATH:
            os.rmdir(self.base_dir)
            self.base_dir = tempfile.mkdtemp(prefix="veltrane-mariadb-",
                                             dir="/tmp")
        self.datadir = os.path.join(self.base_dir, "data")
        # Its own tmpdir: at start mariadbd deletes every "#sql*" file in
        # its tmpdir, which would otherwise be $TMPDIR or /tmp, shared with
        # every other server on the machine.
        self.tmpdir = os.path.join(self.base_dir, "tmp")
        self.socket_path: str = os.path.join(self.base_dir, "mysqld.sock")
        self.pid_file = os.path.join(self.base_dir, "mysqld.pid")
        self.log_path = os.path.join(self.base_dir, "mysqld.log")
        self.install_log_path = os.path.join(self.base_dir, "install.log")
        atexit.register(self.stop)
        try:
            os.mkdir(self.tmpdir, 0o700)
            self._install()
            self._start()
            self._create_app_user()
        except BaseException:
            self.stop()
            raise

    @property
    def pid(self) -> int | None:
        return self.process.pid if self.process is not None else None

    def _admin_params(self) -> dict:
        return {"unix_socket": self.socket_path, "user": self.admin_user}

    def _install(self) -> None:
        cmd = [
            self._install_db,
            "--no-defaults",  # must come first: ignore /etc/mysql
            f"--datadir={self.datadir}",
            # Passed on to the bootstrap server, which cleans its tmpdir too.
            f"--tmpdir={self.tmpdir}",
            "--auth-root-authentication-method=socket",
            f"--auth-root-socket-user={self.admin_user}",
            "--skip-test-db",
            # --force skips the hostname lookup (DNS) the script would do.
            "--force",
            "--skip-name-resolve",
        ]
        # Deliberately no --user: with it the script also chowns the system
        # PAM plugin directory.
        rc: int | str
        with open(self.install_log_path, "wb") as log:
            try:
                rc = subprocess.run(cmd, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT,
                                    timeout=120).returncode
            except subprocess.TimeoutExpired:
                rc = "timeout"
        if rc != 0:
            raise RuntimeError(
                f"mariadb-install-db failed ({rc}):\n"
                + _tail(self.install_log_path))

    def _command(self) -> list[str]:
        cmd = [
            self._mariadbd,
            "--no-defaults",
            f"--datadir={self.datadir}",
            f"--tmpdir={self.tmpdir}",
            "--bind-address=127.0.0.1",
            f"--port={self.port}",
            f"--socket={self.socket_path}",
            f"--pid-file={self.pid_file}",
            f"--log-error={self.log_path}",
            "--skip-name-resolve",
            # Debian's /etc/mysql config would otherwise provide these.
            "--character-set-server=utf8mb4",
            "--collation-server=utf8mb4_general_ci",
            "--innodb-buffer-pool-size=64M",
        ]
        if os.geteuid() == 0:
            cmd.append("--user=root")
        return cmd

    def _start(self) -> None:
        for attempt in range(3):
            self.port = _free_port()
            self._log_file = open(self.log_path, "ab")
            self.process = subprocess.Popen(
                self._command(), stdin=subprocess.DEVNULL,
                stdout=self._log_file, stderr=subprocess.STDOUT,
                start_new_session=True,
                preexec_fn=(_pdeathsig_preexec()
                            if self._die_with_parent else None))
            try:
                self._wait_ready()
                return
            except RuntimeError:
                log = _tail(self.log_path)
                exited = self.process.returncode is not None
                self._kill_process()
                # Another process may have taken the port we picked.
                if exited and attempt < 2 and any(
                        e in log for e in _BIND_ERRORS):
                    continue
                raise

    def _wait_ready(self) -> None:
        assert self.process is not None
        deadline = time.monotonic() + self.start_timeout
        last_error = None
        while time.monotonic() < deadline:
            rc = self.process.poll()
            if rc is not None:
                raise RuntimeError(
                    f"mariadbd exited with status {rc} during startup; "
                    f"end of its log:\n{_tail(self.log_path)}")
            if os.path.exists(self.socket_path):
                try:
                    self._internal_connection().close()
                    return
                except pymysql.err.OperationalError as exc:
                    last_error = exc
            time.sleep(0.05)
        raise RuntimeError(
            f"mariadbd did not accept connections within "
            f"{self.start_timeout:.0f}s (last error: {last_error}); "
            f"end of its log:\n{_tail(self.log_path)}")

    def _create_app_user(self) -> None:
        # GRANT OPTION lets this account itself create users for tests.
        self.create_user(self.user, self.password, grant_option=True)
        # The app user belongs to the server, not to stop()'s cleanup list.
        self._created_users.remove(self.user)

    def _kill_process(self) -> None:
        proc = self.process
        if proc is not None and proc.poll() is None:
            # Only ever our own child's PID.
            proc.terminate()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=30)
        if self._log_file is not None:
            self._log_file.close()
            self._log_file = None

    def stop(self) -> None:
        """Shut the server down and delete its temp dir; safe to repeat."""
        with self._lock:
            if self._stopped:
                return
            self._stopped = True
            atexit.unregister(self.stop)
            # A forked child inherits this object; the server is not its own.
            if os.getpid() != self._owner_pid:
                return
            try:
                self._kill_process()
            finally:
                shutil.rmtree(self.base_dir, ignore_errors=True)

    def __repr__(self) -> str:
        state = "stopped" if self._stopped else f"pid={self.pid}"
        return f"<PrivateMariaDB 127.0.0.1:{self.port} {state}>"


def parse_server_spec(spec: str) -> tuple[str, str, str, int]:
    """Split ``user:password@host:port`` into (user, password, host, port).

    The password may be empty or contain ':' and '@'; the port defaults to
    3306 and the host to 127.0.0.1. IPv6 hosts go in brackets.
    """
    userinfo, at, hostport = spec.rpartition("@")
    if not at or not userinfo:
        raise ValueError(
            f"{ENV_VAR} must look like user:password@host:port, got {spec!r}")
    user, _, password = userinfo.partition(":")
    if not user:
        raise ValueError(f"{ENV_VAR}: empty user name in {spec!r}")
    port = 3306
    if hostport.startswith("["):
        host, bracket, rest = hostport[1:].partition("]")
        if not bracket or (rest and not rest.startswith(":")):
            raise ValueError(f"{ENV_VAR}: bad host in {spec!r}")
        port_text = rest[1:]
    else:
        host, _, port_text = hostport.partition(":")
    if port_text:
        if not port_text.isdigit() or not 0 < int(port_text) < 65536:
            raise ValueError(f"{ENV_VAR}: bad port in {spec!r}")
        port = int(port_text)
    return user, password, host or "127.0.0.1", port


class ExistingMariaDB(_ServerBase):
    """An already running server reached over TCP; never shut down.

    The account must be allowed to create and drop databases and users.
    stop() only drops the users this object created with create_user().
    """

    socket_path = None

    def __init__(self, user: str, password: str, host: str = "127.0.0.1",
                 port: int = 3306) -> None:
        super().__init__()
        self.user = user
        self.password = password
        self.host = host
        self.port = port
        self._stopped = False

    @classmethod
    def from_env(cls, environ=None) -> "ExistingMariaDB | None":
        """Build from $VELTRANE_TEST_MYSQL; None when it is unset or empty."""
        spec = (os.environ if environ is None else environ).get(ENV_VAR)
        if not spec:
            return None
        return cls(*parse_server_spec(spec))

    def _admin_params(self) -> dict:
        return {"host": self.host, "port": self.port, "user": self.user,
                "password": self.password}

    def stop(self) -> None:
        if self._stopped:
            return
        self._stopped = True
        for name in list(self._created_users):
            self.drop_user(name)

    def __repr__(self) -> str:
        return f"<ExistingMariaDB {self.user}@{self.host}:{self.port}>"


def server_from_env() -> ExistingMariaDB | None:
    return ExistingMariaDB.from_env()


def start_server(**kwargs):
    """The $VELTRANE_TEST_MYSQL server if set, else a new PrivateMariaDB.

    kwargs go to PrivateMariaDB and are ignored for an existing server.
    """
    existing = ExistingMariaDB.from_env()
    if existing is not None:
        return existing
    return PrivateMariaDB(**kwargs)
