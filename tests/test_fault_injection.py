"""Client-library failures injected at every step of the main operations.

The extension's client library layer can make the nth call of one of its operations fail (ZRTfaultInject,
reached here through ctypes, like ZRTfaultOperation, which lists those operations). For each operation below, a
child interpreter walks every library call it makes, failing each in turn in every mode, and checks that the
failure surfaces as a clear torvane2 error, that the connection is left closed or usable, and that the walk
leaves none of the driver's objects behind. Every call the library can fail is made to fail by some operation.
"""

import ctypes
import json
import os
import subprocess
import sys
import textwrap

import pytest

import torvane2


def library_calls():
    """The library operations that can be made to fail, as the library lists them."""
    operation = ctypes.CDLL(torvane2._torvane.__file__).ZRTfaultOperation
    operation.restype = ctypes.c_char_p
    calls = []
    while (name := operation(len(calls))) is not None:
        calls.append(name.decode())
    return calls


# The failures that are reported with a standard exception rather than a torvane2 error: an escape that the
# library refuses (it finds the text invalid in the client encoding), and a binary escape or the rows kept by
# executemany(returning=True) running out of memory.
OTHER_ERRORS = {
    "ZRTescapeStringConn": "ValueError",
    "ZRTescapeByteaConn": "MemoryError",
    "ZRTResultAppendRows": "MemoryError",
}

# Each operation: (needs a connection made beforehand, the statements that run it with `conn`, `dsn`, `ext`).
OPERATIONS = {
    "connect": (False, "conn = torvane2.connect(dsn)"),
    "execute_autocommit": (True, "conn.autocommit = True\ncur = conn.cursor()\ncur.execute('SELECT 1')"),
    "execute_in_transaction": (True, "cur = conn.cursor()\ncur.execute('SELECT %s', ('x',))\ncur.fetchall()"),
    "fetch": (True, "cur = conn.cursor()\ncur.execute('SELECT generate_series(1, 3)')\ncur.fetchone()\ncur.fetchall()"),
    # every result with rows compacted
    "fetch_compacted": (
        True,
        "import ctypes\nthreshold = ctypes.CDLL(torvane2._torvane.__file__).ZRTsetCompactThreshold\n"
        "threshold.argtypes = [ctypes.c_size_t]\nthreshold(0)\n"
        "cur = conn.cursor()\ncur.execute('SELECT generate_series(1, 3)')\ncur.fetchall()",
    ),
    "named_cursor": (
        True,
        "cur = conn.cursor('walk')\ncur.itersize = 2\ncur.execute('SELECT generate_series(1, 5)')\n"
        "cur.fetchmany(2)\nlist(cur)\ncur.close()",
    ),
    "executemany": (
        True,
        "cur = conn.cursor()\ncur.executemany('SELECT %s', [(1,), ('x',), (3,)])\nconn.commit()\n"
        "cur.executemany('SELECT %s', [(1.5,), (2.5,), (3.5,)], returning=True)\ncur.fetchall()\nconn.commit()\n"
        "cur.executemany('SELECT 1 / %s', [(1,), (0,), (3,)])",
    ),
    "commit": (True, "conn.cursor().execute('SELECT 1')\nconn.commit()"),
    "rollback": (True, "conn.cursor().execute('SELECT 1')\nconn.rollback()"),
    # The identifier is escaped by the library for the session; no such transaction is prepared.
    "two_phase_rollback": (True, "conn.tpc_rollback('walk')"),
    "set_client_encoding": (True, "conn.set_client_encoding('LATIN1')"),
    "set_session": (
        True,
        "conn.set_session(readonly=True, isolation_level='SERIALIZABLE')\nconn.cursor().execute('SELECT 1')",
    ),
    "reset": (True, "conn.cursor().execute('SELECT 1')\nconn.reset()"),
    "mogrify": (True, "conn.cursor().mogrify('%s %s %s', (\"it's\", b'\\x00\\xff', ['a', None]))"),
    "quote_ident": (True, "ext.quote_ident('a\"b', conn)"),
    "encrypt_password": (True, "ext.encrypt_password('secret', 'alice', conn)"),
    "async": (
        False,
        "conn = torvane2.connect(dsn, async_=True)\nwait(conn)\ncur = conn.cursor()\n"
        "cur.execute('SELECT generate_series(1, 3)')\nwait(conn)\ncur.fetchall()",
    ),
    "cooperative": (
        False,
        "ext.set_wait_callback(wait_select)\nconn = torvane2.connect(dsn)\ncur = conn.cursor()\n"
        "cur.execute('SELECT %s', ('x',))\ncur.fetchall()\nconn.commit()",
    ),
    "large_object": (
        True,
        "lo = conn.lobject(mode='wb')\nlo.write(b'abc')\nlo.close()\nconn.commit()\n"
        "lo = conn.lobject(lo.oid, 'rb')\nlo.read()\nlo.export('/dev/null')\nlo.unlink()\nconn.commit()\n"
        "conn.lobject(new_file=torvane2.__file__).unlink()\nconn.commit()",
    ),
    "copy_to": (
        True,
        "import io\nconn.cursor().copy_expert('COPY (SELECT generate_series(1, 3)) TO STDOUT', io.StringIO())",
    ),
    "copy_from": (
        True,
        "import io\ncur = conn.cursor()\ncur.execute('CREATE TEMP TABLE walk (a int)')\n"
        "cur.copy_from(io.BytesIO(b'1\\n2\\n3\\n'), 'walk', size=2)\nconn.commit()",
    ),
}

CHILD = textwrap.dedent(
    """
    import ctypes, gc, json, select, sys, time
    import torvane2
    from torvane2 import extensions as ext
    from torvane2.extras import wait_select

    dsn, needs_conn, body = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
    calls, other_errors = json.loads(sys.argv[4]), json.loads(sys.argv[5])
    library = ctypes.CDLL(torvane2._torvane.__file__)
    inject = library.ZRTfaultInject
    inject.argtypes = [ctypes.c_char_p, ctypes.c_long, ctypes.c_int]
    code = compile(body, "<operation>", "exec")
    NULL, ERROR, LOST = 1, 2, 3

    def wait(conn):
        # Drives an asynchronous connection to POLL_OK; a poll that never ends is a problem.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            state = conn.poll()
            if state == ext.POLL_OK:
                return
            fd = conn.fileno()
            select.select([fd] if state == ext.POLL_READ else [], [fd] if state == ext.POLL_WRITE else [], [], 1)
        raise AssertionError("poll() never completes")

    def check_usable(conn):
        if conn.async_:
            cur = conn.cursor()
            cur.execute("SELECT 1")
            wait(conn)
        else:
            conn.rollback()
            cur = conn.cursor()
            cur.execute("SELECT 1")
        return cur.fetchone() == (1,)

    def disarm(call):
        return inject(call.encode(), 0, 0)

    def attempt(call, nth, mode, problems):
        # Runs the operation with the nth call failing; answers whether the fault fired.
        scope = {"torvane2": torvane2, "ext": ext, "dsn": dsn, "wait": wait, "wait_select": wait_select}
        if needs_conn:
            scope["conn"] = torvane2.connect(dsn)
        assert inject(call.encode(), nth, mode) == 0
        where = "%s #%d mode %d" % (call, nth, mode)
        error = None
        try:
            exec(code, scope)
        except torvane2.Error as e:
            error = e
        except Exception as e:
            if type(e).__name__ == other_errors.get(call):
                error = e
            else:
                problems.append("%s: %s raised, not a torvane2 error: %r" % (where, type(e).__name__, e))
        finally:
            ext.set_wait_callback(None)
        if disarm(call) > 0:
            return False
        if isinstance(error, torvane2.Error) and not str(error).strip():
            problems.append("%s: %s without a message" % (where, type(error).__name__))
        conn = scope.get("conn")
        if conn is not None and not conn.closed:
            try:
                if not check_usable(conn):
                    problems.append("%s: the connection answers wrongly afterwards" % where)
            except (torvane2.Error, AssertionError) as e:
                if not conn.closed:
                    problems.append("%s: the connection stays open but unusable: %r" % (where, e))
            conn.close()
        return True

    def walk(problems):
        # The faults fired, per library call.
        fired = dict.fromkeys(calls, 0)
        for call in calls:
            for mode in (NULL, ERROR, LOST):
                nth = 1
                while attempt(call, nth, mode, problems):
                    fired[call] += 1
                    nth += 1
        return fired

    def driver_objects():
        # The driver's objects alive: connections, cursors, adapters, errors holding results.
        gc.collect()
        return sum(1 for o in gc.get_objects() if type(o).__module__.startswith("torvane2"))

    problems = []
    walk(problems)  # warms up caches, and finds the problems
    before = driver_objects()
    fired = walk([])
    left = driver_objects() - before
    if left:
        problems.append("%d driver objects left behind by %d injected faults" % (left, sum(fired.values())))
    print(json.dumps({"fired": fired, "problems": problems}))
    """
)


# The library calls that each operation's walk made fail.
EXERCISED = {}


@pytest.mark.parametrize("operation", sorted(OPERATIONS))
def test_injected_failures(operation, dsn):
    needs_conn, body = OPERATIONS[operation]
    args = [dsn, "1" if needs_conn else "0", body, json.dumps(library_calls()), json.dumps(OTHER_ERRORS)]
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, *args],
        capture_output=True,
        text=True,
        timeout=240,
        env=dict(os.environ, PYTHONSAFEPATH="1"),
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    EXERCISED[operation] = {call for call, count in report["fired"].items() if count}
    assert EXERCISED[operation]
    assert not report["problems"], "\n".join(report["problems"])


def test_every_injection_site_is_exercised():
    if EXERCISED.keys() != OPERATIONS.keys():
        pytest.skip("needs the walks of all the operations, run before it")
    calls = library_calls()
    assert OTHER_ERRORS.keys() <= set(calls)
    assert [call for call in calls if not any(call in fired for fired in EXERCISED.values())] == []
