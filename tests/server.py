"""Throwaway PostgreSQL 15 server for the tests and the demo: a private data directory, socket and port.

Every server lives in its own temporary directory and listens on a free loopback port, so several can run at once.
When the process runs as root, every server-side program runs as the `postgres` OS user. stop() removes everything.
"""

import atexit
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from collections import namedtuple

__all__ = [
    "TestServer",
    "StandbyServer",
    "PgBouncer",
    "LogRecord",
    "conninfo",
    "pg_bindir",
    "pgbouncer_path",
    "psql",
    "wait_until",
]

_HERE = os.path.dirname(os.path.abspath(__file__))
_MODULE_SOURCE = os.path.join(_HERE, "server_module", "database_mode.c")
_FALLBACK_BINDIR = "/usr/lib/postgresql/15/bin"

# "%m [%p] %a: " prefixes every log record: time with milliseconds and zone, backend pid, application name.
_LOG_PREFIX = "%m [%p] %a: "
_RECORD_RE = re.compile(
    r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+ \[(\d+)\] (.*?): "
    r"(LOG|ERROR|FATAL|PANIC|WARNING|NOTICE|INFO|DEBUG\d?|DETAIL|HINT|STATEMENT|CONTEXT|QUERY|LOCATION):  (.*)$"
)
# "statement: " for simple queries; "execute <name>: " for the extended protocol's Execute step.
_STATEMENT_RE = re.compile(r"^(?:statement|execute [^:]*): (.*)$", re.DOTALL)

LogRecord = namedtuple("LogRecord", "pid application_name level message")


def _pg_config(option):
    try:
        return subprocess.run(["pg_config", option], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def pg_bindir():
    """Directory of the PostgreSQL 15 server programs (initdb, pg_ctl, postgres, psql)."""
    for d in (_pg_config("--bindir"), _FALLBACK_BINDIR):
        if d and os.access(os.path.join(d, "initdb"), os.X_OK) and os.access(os.path.join(d, "pg_ctl"), os.X_OK):
            return d
    raise RuntimeError(
        "PostgreSQL 15 server programs not found (pg_config --bindir, %s); run scripts/bootstrap" % _FALLBACK_BINDIR
    )


_PLAIN_VALUE = re.compile(r"^[A-Za-z0-9_./:@+,-]+$")


def conninfo(**params):
    """Keyword connection string from the given parameters, values quoted the way libpq reads them."""
    parts = []
    for key, value in params.items():
        value = str(value)
        if not _PLAIN_VALUE.match(value):
            value = "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"
        parts.append("%s=%s" % (key, value))
    return " ".join(parts)


def _clean_env():
    """The environment without PG* variables, which would silently redirect or alter client connections, and
    without LD_PRELOAD, so that a test run under a sanitizer runtime does not load it into the server."""
    return {k: v for k, v in os.environ.items() if not k.startswith("PG") and k != "LD_PRELOAD"}


def psql(dsn, sql, check=True, bindir=None):
    """Runs `sql` (one or more statements, psql meta-commands allowed) with psql; returns the CompletedProcess.

    Output is unaligned and tuples-only, so a one-value query's stdout is just that value and a newline.
    """
    cmd = [
        os.path.join(bindir or pg_bindir(), "psql"),
        "-X",
        "-w",
        "-q",
        "-A",
        "-t",
        "-v",
        "ON_ERROR_STOP=1",
        "-d",
        dsn,
        "-f",
        "-",
    ]
    proc = subprocess.run(cmd, input=sql, capture_output=True, text=True, env=_clean_env())
    if check and proc.returncode != 0:
        raise RuntimeError("psql failed (%d): %s" % (proc.returncode, proc.stderr.strip()))
    return proc


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TestServer:
    """A PostgreSQL server of its own. Use start()/stop() or `with TestServer() as server:`.

    Attributes once started: host (the unix socket directory), port, dbname, superuser, password_user, password,
    tmpdir, data_dir, log_path, bindir.
    """

    __test__ = False  # not a pytest test class

    superuser = "postgres"
    password_user = "tvpass"
    password = "s3cr:et pw'x"  # needs quoting in a connection string
    dbname = "torvane2_test"

    def __init__(self):
        self.bindir = None
        self.tmpdir = None
        self.port = None
        self._runas = None

    # -- life cycle

    def start(self):
        if self.tmpdir is not None:
            raise RuntimeError("server already started")
        self.bindir = pg_bindir()
        self._runas = None
        if os.geteuid() == 0:
            import pwd

            try:
                self._runas = pwd.getpwnam("postgres")
            except KeyError:
                raise RuntimeError("running as root needs the 'postgres' OS user (from the postgresql-15 package)")
        base = tempfile.gettempdir()
        if len(base) > 60:  # unix socket paths are limited to about 107 bytes
            base = "/tmp"
        self.tmpdir = tempfile.mkdtemp(prefix="torvane2-pg-", dir=base)
        atexit.register(self.stop)
        try:
            os.chmod(self.tmpdir, 0o755)
            if self._runas:
                os.chown(self.tmpdir, self._runas.pw_uid, self._runas.pw_gid)
            self.data_dir = os.path.join(self.tmpdir, "data")
            self.log_path = os.path.join(self.tmpdir, "server.log")
            module = self._build_module()
            self._run_server_side(
                [
                    os.path.join(self.bindir, "initdb"),
                    "-D",
                    self.data_dir,
                    "-U",
                    self.superuser,
                    "-E",
                    "UTF8",
                    "--locale=C",
                    "--auth=trust",
                    "--no-sync",
                    "--no-instructions",
                ]
            )
            self._write_config(module)
            self._start_postmaster()
            self._create_objects()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        """Stops the server and removes its directory. Safe to call more than once."""
        tmpdir, self.tmpdir = self.tmpdir, None
        if tmpdir is None:
            return
        atexit.unregister(self.stop)
        data_dir = os.path.join(tmpdir, "data")
        if os.path.exists(os.path.join(data_dir, "postmaster.pid")):
            pg_ctl = os.path.join(self.bindir, "pg_ctl")
            for mode in ("fast", "immediate"):
                if (
                    self._run_server_side(
                        [pg_ctl, "-D", data_dir, "-m", mode, "-w", "-t", "30", "stop"], check=False
                    ).returncode
                    == 0
                ):
                    break
            else:
                self._kill_postmaster(data_dir)
        shutil.rmtree(tmpdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- connection strings

    def dsn(self, **params):
        """Keyword connection string for the superuser over the unix socket; `params` add or override keywords."""
        base = dict(host=self.tmpdir, port=self.port, dbname=self.dbname, user=self.superuser)
        base.update(params)
        return conninfo(**base)

    def dsn_password(self, **params):
        """Connection string for the password role over TCP on 127.0.0.1 (scram-sha-256)."""
        base = dict(
            host="127.0.0.1", port=self.port, dbname=self.dbname, user=self.password_user, password=self.password
        )
        base.update(params)
        return conninfo(**base)

    @property
    def host(self):
        return self.tmpdir

    def psql(self, sql, dsn=None, check=True):
        """Runs `sql` with psql as the superuser (or on `dsn`); see the module's psql()."""
        return psql(dsn or self.dsn(application_name="torvane2-harness"), sql, check=check, bindir=self.bindir)

    # -- server log

    def log_mark(self):
        """Position in the server log; pass it to statements_since() or log_since()."""
        return os.path.getsize(self.log_path)

    def log_since(self, mark):
        """Text the server logged after `mark`."""
        with open(self.log_path, "rb") as f:
            f.seek(mark)
            return f.read().decode("utf-8", "replace")

    def log_records_since(self, mark):
        """LogRecord(pid, application_name, level, message) for each record logged after `mark`.

        Lines of a multi-line message are joined with newlines again.
        """
        records = []
        for line in self.log_since(mark).split("\n"):
            m = _RECORD_RE.match(line)
            if m:
                records.append([int(m.group(1)), m.group(2), m.group(3), m.group(4)])
            elif line.startswith("\t") and records:  # the server indents the continuation lines of a message
                records[-1][3] += "\n" + line[1:]
        return [LogRecord(*r) for r in records]

    def statements_since(self, mark, application_name=None, pid=None):
        """Texts of the statements the server logged after `mark`, optionally only those of one session.

        `application_name` is compared with the name as the server logs it (at most 63 bytes, non-ASCII as "?").
        """
        out = []
        for rec in self.log_records_since(mark):
            if rec.level != "LOG":
                continue
            if application_name is not None and rec.application_name != application_name:
                continue
            if pid is not None and rec.pid != pid:
                continue
            m = _STATEMENT_RE.match(rec.message)
            if m:
                out.append(m.group(1))
        return out

    # -- internals

    def _run_server_side(self, cmd, check=True):
        """Runs a server program, as the postgres OS user when we are root."""
        program = os.path.basename(cmd[0])
        if self._runas:
            cmd = ["runuser", "-u", "postgres", "--"] + cmd
        proc = subprocess.run(cmd, cwd="/", capture_output=True, text=True, env=_clean_env(), stdin=subprocess.DEVNULL)
        if check and proc.returncode != 0:
            raise RuntimeError("%s failed (%d):\n%s%s" % (program, proc.returncode, proc.stdout, proc.stderr))
        return proc

    def _build_module(self):
        build = os.path.join(self.tmpdir, "build")
        os.mkdir(build)
        target = os.path.join(build, "database_mode.so")
        includedir = _pg_config("--includedir-server") or "/usr/include/postgresql/15/server"
        cc = os.environ.get("CC") or shutil.which("gcc") or "cc"
        proc = subprocess.run(
            [
                cc,
                "-O2",
                "-fPIC",
                "-shared",
                "-Wall",
                "-Wmissing-prototypes",
                "-I",
                includedir,
                "-o",
                target,
                _MODULE_SOURCE,
            ],
            capture_output=True,
            text=True,
        )
        if proc.returncode != 0:
            raise RuntimeError("building the database_mode server module failed:\n" + proc.stderr)
        os.chmod(build, 0o755)
        os.chmod(target, 0o755)
        return target

    def _write_config(self, module):
        settings = {
            "listen_addresses": "'127.0.0.1'",
            "unix_socket_directories": "'%s'" % self.tmpdir,
            "wal_level": "logical",
            "max_prepared_transactions": "20",
            "max_wal_senders": "10",
            "max_replication_slots": "10",
            "log_statement": "'all'",
            "log_line_prefix": "'%s'" % _LOG_PREFIX,
            "fsync": "off",
            "synchronous_commit": "off",
            "full_page_writes": "off",
            "shared_preload_libraries": "'%s'" % module,
        }
        with open(os.path.join(self.data_dir, "postgresql.conf"), "a") as f:
            f.write("\n# torvane2 test server\n")
            for key, value in settings.items():
                f.write("%s = %s\n" % (key, value))
        hba = [
            "# TYPE  DATABASE     USER    ADDRESS        METHOD",
            "local   all          all                    trust",
            "local   replication  all                    trust",
            "host    all          %s  127.0.0.1/32   scram-sha-256" % self.password_user,
            "host    replication  %s  127.0.0.1/32   scram-sha-256" % self.password_user,
            "host    all          all     127.0.0.1/32   trust",
            "host    replication  all     127.0.0.1/32   trust",
        ]
        with open(os.path.join(self.data_dir, "pg_hba.conf"), "w") as f:
            f.write("\n".join(hba) + "\n")

    def _start_postmaster(self):
        """Starts on a free port; another process may take the port first, so a failed bind is retried."""
        pg_ctl = os.path.join(self.bindir, "pg_ctl")
        for attempt in range(5):
            self.port = _free_port()
            mark = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
            proc = self._run_server_side(
                [
                    pg_ctl,
                    "-D",
                    self.data_dir,
                    "-l",
                    self.log_path,
                    "-w",
                    "-t",
                    "60",
                    "-o",
                    "-p %d" % self.port,
                    "start",
                ],
                check=False,
            )
            if proc.returncode == 0:
                return
            log = self.log_since(mark) if os.path.exists(self.log_path) else ""
            if "could not bind" not in log and "could not create" not in log:
                break
        raise RuntimeError("the test server did not start:\n%s%s\n%s" % (proc.stdout, proc.stderr, log))

    def _create_objects(self):
        pw = self.password.replace("'", "''")
        self.psql(
            "CREATE ROLE %s LOGIN PASSWORD '%s';\n"
            "CREATE DATABASE %s;\n"
            "GRANT ALL ON DATABASE %s TO %s;\n"
            "\\connect %s\n"
            "GRANT ALL ON SCHEMA public TO %s;\n"
            % (self.password_user, pw, self.dbname, self.dbname, self.password_user, self.dbname, self.password_user),
            dsn=self.dsn(dbname="postgres", application_name="torvane2-harness"),
        )

    @staticmethod
    def _kill_postmaster(data_dir):
        try:
            with open(os.path.join(data_dir, "postmaster.pid")) as f:
                pid = int(f.readline())
        except (OSError, ValueError):
            return
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            return
        for _ in range(100):  # the postmaster's children exit once it is gone
            try:
                os.kill(pid, 0)
            except OSError:
                return
            time.sleep(0.05)


def _private_dir(prefix, server):
    """A new directory beside `server`'s, owned by the user its programs run as."""
    path = tempfile.mkdtemp(prefix=prefix, dir=os.path.dirname(server.tmpdir))
    os.chmod(path, 0o755)
    if server._runas:
        os.chown(path, server._runas.pw_uid, server._runas.pw_gid)
    return path


def wait_until(predicate, timeout, what):
    """Polls `predicate` every 50 ms until it returns true; RuntimeError naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out after %ss waiting for %s" % (timeout, what))
        time.sleep(0.05)


def _accepts_tcp(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class StandbyServer(TestServer):
    """A streaming-replication standby of a running TestServer, made with pg_basebackup.

    It has its own directory, socket and port; promote() turns it into a writable server.
    """

    def __init__(self, primary):
        super().__init__()
        self.primary = primary

    def start(self):
        if self.tmpdir is not None:
            raise RuntimeError("server already started")
        self.bindir = self.primary.bindir
        self._runas = self.primary._runas
        self.tmpdir = _private_dir("torvane2-pg-standby-", self.primary)
        atexit.register(self.stop)
        try:
            self.data_dir = os.path.join(self.tmpdir, "data")
            self.log_path = os.path.join(self.tmpdir, "server.log")
            module = self._build_module()
            # -R writes standby.signal and the primary_conninfo that streams from the primary.
            self._run_server_side(
                [
                    os.path.join(self.bindir, "pg_basebackup"),
                    "-D",
                    self.data_dir,
                    "-R",
                    "-X",
                    "stream",
                    "-c",
                    "fast",
                    "-h",
                    self.primary.tmpdir,
                    "-p",
                    str(self.primary.port),
                    "-U",
                    self.primary.superuser,
                ]
            )
            # The copied postgresql.conf points at the primary's socket and module; later lines win.
            self._write_config(module)
            self._start_postmaster()
        except BaseException:
            self.stop()
            raise
        return self

    def promote(self, timeout=30):
        """Ends recovery; returns once the server accepts writes."""
        self._run_server_side(
            [os.path.join(self.bindir, "pg_ctl"), "-D", self.data_dir, "-w", "-t", str(timeout), "promote"]
        )
        wait_until(
            lambda: self.psql("SELECT pg_is_in_recovery()").stdout.strip() == "f",
            timeout,
            "the promoted standby to leave recovery",
        )


def pgbouncer_path():
    """The pgbouncer program (Debian package pgbouncer), or None when it is not installed."""
    return shutil.which("pgbouncer") or next(
        (p for p in ("/usr/sbin/pgbouncer", "/usr/bin/pgbouncer") if os.access(p, os.X_OK)), None
    )


class PgBouncer:
    """A PgBouncer in front of a running TestServer, listening on its own loopback port.

    Clients are trusted for the server's superuser and password role; every database is forwarded to the
    server's unix socket. `pool_mode` is "session", "transaction" or "statement". Use start()/stop() or a
    with-block; dsn() gives a connection string through the bouncer.
    """

    __test__ = False

    def __init__(self, server, pool_mode="session", pool_size=5):
        self.server = server
        self.pool_mode = pool_mode
        self.pool_size = pool_size
        self.tmpdir = None
        self.port = None

    def start(self):
        program = pgbouncer_path()
        if program is None:
            raise RuntimeError("pgbouncer is not installed (Debian package pgbouncer)")
        self.tmpdir = _private_dir("torvane2-bouncer-", self.server)
        atexit.register(self.stop)
        try:
            self.port = _free_port()
            self.log_path = os.path.join(self.tmpdir, "pgbouncer.log")
            users = os.path.join(self.tmpdir, "userlist.txt")
            with open(users, "w") as f:
                for user in (self.server.superuser, self.server.password_user):
                    f.write('"%s" ""\n' % user)
            ini = os.path.join(self.tmpdir, "pgbouncer.ini")
            with open(ini, "w") as f:
                f.write("[databases]\n* = host=%s port=%d\n\n[pgbouncer]\n" % (self.server.tmpdir, self.server.port))
                for key, value in (
                    ("listen_addr", "127.0.0.1"),
                    ("listen_port", self.port),
                    ("unix_socket_dir", ""),
                    ("auth_type", "trust"),
                    ("auth_file", users),
                    ("pool_mode", self.pool_mode),
                    ("default_pool_size", self.pool_size),
                    ("max_client_conn", 200),
                    ("logfile", self.log_path),
                    ("pidfile", os.path.join(self.tmpdir, "pgbouncer.pid")),
                    ("ignore_startup_parameters", "extra_float_digits"),
                ):
                    f.write("%s = %s\n" % (key, value))
            self.server._run_server_side([program, "-d", ini])  # -d: it detaches once listening
            wait_until(lambda: _accepts_tcp(self.port), 10, "pgbouncer to listen")
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        """Stops the bouncer (its server connections close with it) and removes its directory."""
        tmpdir, self.tmpdir = self.tmpdir, None
        if tmpdir is None:
            return
        atexit.unregister(self.stop)
        try:
            with open(os.path.join(tmpdir, "pgbouncer.pid")) as f:
                pid = int(f.readline())
        except (OSError, ValueError):
            pid = None
        if pid is not None:
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.kill(pid, sig)
                    wait_until(lambda: not _process_exists(pid), 5, "pgbouncer to exit")
                    break
                except OSError:
                    break
                except RuntimeError:
                    continue
        shutil.rmtree(tmpdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def dsn(self, **params):
        """Keyword connection string for the server's superuser through the bouncer (TCP on 127.0.0.1)."""
        base = dict(host="127.0.0.1", port=self.port, dbname=self.server.dbname, user=self.server.superuser)
        base.update(params)
        return conninfo(**base)


def _process_exists(pid):
    try:
        os.kill(pid, 0)  # PermissionError: it exists, as another user's
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True
