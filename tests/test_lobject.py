"""Large objects: the lobject type in every mode, its file-like methods with 64-bit offsets, client
file import and export, and the rules that keep an object from outliving its transaction."""

import gc
import hashlib
import itertools
import threading
import weakref

import pytest

import torvane2
from torvane2 import extensions as ext
from torvane2.extensions import lobject


def object_count(conn):
    cur = conn.cursor()
    cur.execute("SELECT count(*) FROM pg_largeobject_metadata")
    return cur.fetchone()[0]


def object_exists(dsn, oid):
    with torvane2.connect(dsn) as c:
        cur = c.cursor()
        cur.execute("SELECT count(*) FROM pg_largeobject_metadata WHERE oid = %s", (oid,))
        return cur.fetchone()[0] == 1


@pytest.fixture
def stored(conn):
    """The OID of a committed object holding b'hello w\\xc3\\xb6rld' (UTF-8 text)."""
    lo = conn.lobject(mode="wb")
    lo.write("hello w\u00f6rld".encode())
    conn.commit()
    yield lo.oid
    if not conn.closed:
        conn.rollback()
        conn.autocommit = True
        conn.cursor().execute("SELECT lo_unlink(oid) FROM pg_largeobject_metadata WHERE oid = %s", (lo.oid,))


def test_new_object_is_opened_for_writing_in_text_mode(conn):
    lo = conn.lobject()
    assert lo.mode == "wt" and lo.oid > 0 and not lo.closed
    assert isinstance(lo, lobject)
    assert lo.write("h\u00e9") == 3
    assert lo.write(b"!") == 1
    assert lo.tell() == 4
    assert repr(lo) == str(lo) == "<lobject object at 0x%x; closed: 0>" % id(lo)
    assert lo.read() == ""  # at the end; the server lets a writer read too
    lo.seek(0)
    assert lo.read() == "h\u00e9!"
    conn.rollback()
    assert repr(lo).endswith("closed: 0>")  # closed only by close() or the connection


@pytest.mark.parametrize(
    "mode, stored_mode, data",
    [
        ("r", "rt", "hello w\u00f6rld"),
        ("rt", "rt", "hello w\u00f6rld"),
        ("", "rt", "hello w\u00f6rld"),
        ("t", "rt", "hello w\u00f6rld"),
        ("rb", "rb", "hello w\u00f6rld".encode()),
        ("b", "rb", "hello w\u00f6rld".encode()),
        ("rw", "rwt", "hello w\u00f6rld"),
        ("rwt", "rwt", "hello w\u00f6rld"),
        ("rwb", "rwb", "hello w\u00f6rld".encode()),
    ],
)
def test_reading_modes(conn, stored, mode, stored_mode, data):
    lo = conn.lobject(stored, mode)
    assert lo.mode == stored_mode
    assert lo.read() == data
    lo.seek(0)
    assert lo.read(5) == data[:5]
    assert lo.read(1000) == data[5:]
    assert lo.read() == data[:0]


@pytest.mark.parametrize("mode, stored_mode", [("w", "wt"), ("wt", "wt"), ("wb", "wb")])
def test_writing_modes(conn, stored, mode, stored_mode):
    lo = conn.lobject(stored, mode)
    assert lo.mode == stored_mode
    lo.seek(6)
    lo.write(b"W")
    lo.close()
    assert conn.lobject(stored, "rb").read() == "hello W\u00f6rld".encode()


@pytest.mark.parametrize("mode", ["n", "nt", "nb"])
def test_mode_n_opens_nothing(conn, dsn, stored, tmp_path, mode):
    lo = conn.lobject(stored, mode)
    assert lo.mode == "n" and lo.closed
    with pytest.raises(torvane2.InterfaceError, match="lobject already closed"):
        lo.read()
    lo.export(str(tmp_path / "out"))
    assert (tmp_path / "out").read_bytes() == "hello w\u00f6rld".encode()
    lo.unlink()
    conn.commit()
    assert not object_exists(dsn, stored)


@pytest.mark.parametrize("mode", ["x", "rr", "wr", "bt", "rwx", "nrw", "tb", " r"])
def test_bad_mode(conn, mode):
    before = object_count(conn)
    with pytest.raises(ValueError, match="bad mode for lobject: '%s'" % mode):
        conn.lobject(mode=mode)
    assert object_count(conn) == before


def test_new_oid_and_factory(conn):
    lo = conn.lobject(new_oid=987654)
    assert lo.oid == 987654
    with pytest.raises(torvane2.DatabaseError):
        conn.lobject(new_oid=987654)  # taken
    conn.rollback()

    class Mine(lobject):
        pass

    mine = conn.lobject(lobject_factory=Mine)
    assert type(mine) is Mine and mine.mode == "wt"
    with pytest.raises(TypeError, match="lobject factory must be subclass of torvane2.extensions.lobject"):
        conn.lobject(lobject_factory=lambda *args: object())
    seen = []
    conn.lobject(mine.oid, "rb", lobject_factory=lambda *args: seen.append(args) or lobject(*args))
    assert seen == [(conn, mine.oid, "rb", 0)]
    conn.rollback()


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        (dict(oid=-1), OverflowError),
        (dict(oid=2**32), OverflowError),
        (dict(new_oid=-5), OverflowError),
        (dict(mode=3), TypeError),
        (dict(new_file=b"x"), TypeError),
        (dict(oid="1"), TypeError),
    ],
)
def test_bad_arguments(conn, kwargs, exc):
    with pytest.raises(exc):
        conn.lobject(**kwargs)
    assert conn.status == ext.STATUS_READY


def test_write_refuses_other_types(conn):
    lo = conn.lobject()
    for value in (42, bytearray(b"x"), None):
        with pytest.raises(TypeError, match="lobject.write requires a string; got %s instead" % type(value).__name__):
            lo.write(value)
    assert lo.tell() == 0


def test_autocommit_is_refused(conn, stored):
    conn.autocommit = True
    with pytest.raises(torvane2.ProgrammingError, match="can't use a lobject outside of transactions"):
        conn.lobject()
    with pytest.raises(torvane2.ProgrammingError, match="can't use a lobject outside of transactions"):
        lobject(conn, stored)
    conn.autocommit = False
    lo = conn.lobject(stored, "rb")
    conn.rollback()
    conn.autocommit = True
    for call in (lo.read, lo.tell, lambda: lo.export("/tmp/never")):
        with pytest.raises(torvane2.ProgrammingError, match="can't use a lobject outside of transactions"):
            call()
    lo.close()  # nothing to do: the descriptor died with its transaction


@pytest.mark.parametrize("end", ["commit", "rollback"])
def test_object_of_an_ended_transaction_never_touches_another(conn, stored, end):
    old = conn.lobject(stored, "rwb")
    getattr(conn, end)()
    new = conn.lobject(stored, "rb")  # the server reuses the descriptor number
    assert new.read(5) == b"hello"
    for call in (old.read, lambda: old.write(b"X"), lambda: old.seek(0), old.tell, old.truncate):
        with pytest.raises(torvane2.ProgrammingError, match="lobject isn't valid anymore"):
            call()
    old.close()
    old = None  # its deallocation closes nothing either
    assert new.tell() == 5 and not new.closed
    assert new.read() == " w\u00f6rld".encode()
    new.close()
    assert new.closed
    for call in (new.read, new.tell, lambda: new.seek(0), new.truncate, lambda: new.write(b"x")):
        with pytest.raises(torvane2.InterfaceError, match="lobject already closed"):
            call()
    new.close()


def test_closed_connection(dsn, stored, tmp_path):
    c = torvane2.connect(dsn)
    lo = c.lobject(stored, "rb")
    c.close()
    assert lo.closed
    with pytest.raises(torvane2.InterfaceError, match="lobject already closed"):
        lo.read()
    for call in (lo.unlink, lambda: lo.export(str(tmp_path / "x"))):
        with pytest.raises(torvane2.InterfaceError, match="connection already closed"):
            call()
    lo.close()
    lo = None  # nor does its deallocation
    with pytest.raises(torvane2.InterfaceError, match="connection already closed"):
        c.lobject()


def test_callback_closing_the_connection(conn):
    class Closing(lobject):
        def __init__(self, *args):
            conn.close()

    lo = conn.lobject(lobject_factory=Closing)
    assert lo.closed
    with pytest.raises(torvane2.InterfaceError, match="lobject already closed"):
        lo.write(b"x")


def test_cycle_through_the_connection_is_collected(dsn):
    class Conn(torvane2.extensions.connection):
        pass

    c = Conn(dsn)
    c.kept = c.lobject()
    watch = weakref.ref(c)
    del c
    gc.collect()
    assert watch() is None


def test_unlink_and_missing_objects(conn, stored, dsn):
    lo = conn.lobject(stored, "rb")
    conn.commit()
    lo.unlink()  # starts a transaction of its own
    conn.commit()
    assert not object_exists(dsn, stored)
    with pytest.raises(torvane2.OperationalError, match="does not exist"):
        conn.lobject(stored, "rb")
    conn.rollback()
    lo = conn.lobject()
    oid = lo.oid
    conn.rollback()  # a new object disappears with its transaction
    assert not object_exists(dsn, oid)


def test_import_failures_leave_nothing(conn, tmp_path):
    before = object_count(conn)
    with pytest.raises(torvane2.OperationalError, match="could not open file"):
        conn.lobject(new_file=str(tmp_path / "missing"))
    assert object_count(conn) == before
    with pytest.raises(torvane2.OperationalError, match="could not read"):
        conn.lobject(new_file=str(tmp_path))  # a directory opens but cannot be read
    assert object_count(conn) == before
    conn.commit()
    assert object_count(conn) == before
    conn.rollback()


def test_export_to_an_unwritable_path(conn, stored, tmp_path):
    lo = conn.lobject(stored, "rb")
    with pytest.raises(torvane2.OperationalError, match="could not open file"):
        lo.export(str(tmp_path / "no" / "such" / "dir"))
    assert not (tmp_path / "no").exists()
    assert lo.read(5) == b"hello"  # the object and its transaction are intact
    lo.export(str(tmp_path / "ok"))
    assert (tmp_path / "ok").read_bytes() == "hello w\u00f6rld".encode()


def test_seek_beyond_2gb(conn):
    far = 3 * 2**30
    lo = conn.lobject(mode="wb")
    assert lo.seek(far) == far
    assert lo.write(b"xyz") == 3
    assert lo.tell() == far + 3
    assert lo.seek(-2, 1) == far + 1
    assert lo.seek(0, 2) == far + 3
    conn.commit()
    lo = conn.lobject(lo.oid, "rwb")
    lo.seek(far)
    assert lo.read(3) == b"xyz"
    lo.truncate(2**31 + 1)
    assert lo.seek(0, 2) == 2**31 + 1
    lo.seek(2**31)
    assert lo.read(10) == b"\0"
    lo.seek(2**31)
    assert lo.read(2**40) == b"\0"  # bounded by what the object holds
    lo.truncate()
    assert lo.seek(0, 2) == 0
    with pytest.raises(torvane2.OperationalError, match="seek target: -1"):
        lo.seek(-1)
    conn.rollback()
    lo.unlink()
    conn.commit()


CHUNK = 1024 * 1024


def chunks(total):
    """Deterministic, varied data: every megabyte differs."""
    for i in range(total // CHUNK):
        yield hashlib.sha256(b"%d" % i).digest() * (CHUNK // 32)


def test_100mb_round_trip(conn, tmp_path, dsn):
    total = 100 * CHUNK
    expected = hashlib.sha256()
    lo = conn.lobject(mode="wb")
    for data in chunks(total):
        assert lo.write(data) == len(data)
        expected.update(data)
    assert lo.tell() == total
    conn.commit()

    lo = conn.lobject(lo.oid, "rb")
    got = hashlib.sha256()
    for data in chunks(total):
        piece = lo.read(len(data))
        assert piece == data
        got.update(piece)
    assert lo.read(CHUNK) == b""
    assert got.digest() == expected.digest()

    path = tmp_path / "exported"
    lo.export(str(path))
    assert hashlib.sha256(path.read_bytes()).digest() == expected.digest()

    copy = conn.lobject(new_file=str(path))
    assert copy.oid != lo.oid and copy.mode == "wt"
    conn.commit()
    copy = conn.lobject(copy.oid, "rwb")
    assert hashlib.sha256(copy.read()).digest() == expected.digest()
    copy.truncate(CHUNK + 5)
    copy.seek(0)
    assert copy.read() == b"".join(itertools.islice(chunks(total), 2))[: CHUNK + 5]
    for oid in (lo.oid, copy.oid):
        conn.lobject(oid, "n").unlink()
    conn.commit()
    assert not object_exists(dsn, lo.oid) and not object_exists(dsn, copy.oid)


def test_owned_connection_visited_once(conn):
    lo = conn.lobject()
    assert gc.is_tracked(lo)
    assert gc.get_referents(lo) == [conn]


def test_threads_sharing_a_connection(conn):
    data = bytes(range(256)) * 64
    oids = []
    for _ in range(4):
        lo = conn.lobject(mode="wb")
        lo.write(data)
        oids.append(lo.oid)
    conn.commit()
    errors = []

    def work(oid):
        try:
            lo = conn.lobject(oid, "rb")
            for offset in range(0, len(data), 997):
                assert lo.seek(offset) == offset
                assert lo.read(300) == data[offset : offset + 300]
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(oid,)) for oid in oids]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for oid in oids:
        conn.lobject(oid, "n").unlink()
    conn.commit()
