"""The benchmark: torvane2, asyncpg and pg8000 against the floor, a C program doing the same work on libpq alone.

Run it with bench/run, which sets up bench/.venv and builds the floor first:
    bench/run                       every workload
    bench/run fetch_ints copy_out   only these
    bench/run --list                the workloads
    bench/run --repeat 1 --drivers torvane2 --wrap "perf record -o /tmp/perf.data" fetch_ints
                                    profile one driver's child (perf report -i /tmp/perf.data)
    bench/run --instructions select1 insert executemany fetch_ints
                                    count instructions instead of timing

Each repetition of each workload runs every driver once, in turn, each in a child process of its own: the child
connects and prepares its input, then times the work alone (elapsed and its own CPU time) and reports its peak
resident memory, so every driver's peak is its own. The table shows medians over the repetitions, their ratios to
the floor's and the peak memory ("+" is the growth during the work). A driver that cannot do a workload shows "n/a"
and the error.

With --instructions, each child runs once (by default) under valgrind's callgrind instead, which counts the
instructions the client runs between the marks of marks.c around the work: the floor's and each driver's own
(connection setup and process start are outside; for asyncpg the event loop's work is inside, for every driver the
interpreter's). The counts do not depend on the machine's load, unlike elapsed time; the table shows them per row
(per statement for the workloads of single statements) beside their ratio to the floor's. Callgrind runs the client
some fifty times slower: workloads of more than 20,000 rows run a tenth of them in this mode.
"""

import argparse
import asyncio
import ctypes
import datetime
import decimal
import inspect
import io
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FLOOR = os.path.join(HERE, "build", "floor")
MARKS = os.path.join(HERE, "build", "marks.so")

# The queries of n rows.
INTS = "SELECT g FROM generate_series(1, {n}) g"
TYPES = (
    "SELECT g, g::int8 * 1000, g / 3.0::float8, (g / 7.0)::numeric(12,4), 'row ' || g, g % 2 = 0, "
    "timestamp '2024-01-01' + g * interval '1 second', date '2024-01-01' + g % 1000 "
    "FROM generate_series(1, {n}) g"
)
ARRAYS = (
    "SELECT ARRAY[g, g+1, g+2, g+3, g+4, g+5, g+6, g+7, g+8, g+9], "
    "ARRAY['a' || g, 'b' || g, 'c' || g, 'd' || g, 'e' || g], convert_to(lpad(g::text, 100, 'x'), 'UTF8') "
    "FROM generate_series(1, {n}) g"
)
COPY_QUERY = "SELECT g, 'row ' || g, (g + 0.5)::float8 FROM generate_series(1, {n}) g"
COPY_OUT = "COPY (%s) TO STDOUT" % COPY_QUERY
COPY_IN = "COPY bench_rows (a, b, c) FROM STDIN"
TABLE = "CREATE UNLOGGED TABLE bench_rows (a int, b text, c float8)"
# The typed rows' table: the types of the TYPES query.
TYPED_COLUMNS = ["a", "b", "c", "d", "e", "f", "g", "h"]
TYPED_TABLE = (
    "CREATE UNLOGGED TABLE bench_typed (a int, b int8, c float8, d numeric(12,4), e text, f bool, g timestamp, h date)"
)
COPY_TYPED_IN = "COPY bench_typed (%s) FROM STDIN" % ", ".join(TYPED_COLUMNS)
INSERT = "INSERT INTO bench_rows (a, b, c) VALUES (%s, %s, %s)"
INSERT_NUMBERED = "INSERT INTO bench_rows (a, b, c) VALUES ($1, $2, $3)"
ITERSIZE = 2000
VALUES_PAGE = 100  # execute_values' default page size
SCALED_ABOVE = 20000  # under callgrind, workloads of more rows run a tenth of them


def bench_rows(n):
    """The rows the INSERT workloads write; the floor formats the same ones."""
    return [(i, "row %d" % i, i + 0.5) for i in range(n)]


def copy_text(n):
    """What COPY_OUT produces: the input of the COPY IN workload, and the text of copy_rows(n)."""
    return "".join("%d\trow %d\t%d.5\n" % (g, g, g) for g in range(1, n + 1)).encode()


def copy_rows(n):
    """The rows of copy_text(n) as Python values."""
    return [(g, "row %d" % g, g + 0.5) for g in range(1, n + 1)]


def typed_rows(n):
    """The values of the TYPES query, in Python."""
    start, first_day = datetime.datetime(2024, 1, 1), datetime.date(2024, 1, 1)
    second, day = datetime.timedelta(seconds=1), datetime.timedelta(days=1)
    return [
        (
            g,
            g * 1000,
            g / 3.0,
            decimal.Decimal(g * 10000 // 7).scaleb(-4),
            "row %d" % g,
            g % 2 == 0,
            start + g * second,
            first_day + g % 1000 * day,
        )
        for g in range(1, n + 1)
    ]


def typed_text(n):
    """The COPY text of typed_rows(n)."""
    return "".join(
        "%d\t%d\t%r\t%s\t%s\t%s\t%s\t%s\n" % (a, b, c, d, e, "t" if f else "f", g, h)
        for a, b, c, d, e, f, g, h in typed_rows(n)
    ).encode()


class Workload:
    def __init__(
        self,
        name,
        title,
        n,
        floor,
        unit="row",
        writes=False,
        data=False,
        table="bench_rows",
        text=copy_text,
        again=False,
    ):
        self.name = name
        self.title = title  # {n} stands for the count
        self.n = n  # the count of rows (or statements) in the timed runs
        self.unit = unit  # what the count counts
        self.floor = floor  # the floor's arguments; {n} stands for the count
        self.writes = writes  # `table` must hold n rows afterwards; it is emptied before each run
        self.data = data  # the child reads the COPY data file
        self.table = table
        self.text = text  # n -> the COPY data (the floor's input)
        # the work runs once on the same connection before the timed run, as in a program that runs its statements
        # again and again: the timed run is the second
        self.again = again
        self.drivers = {}  # label -> function(connection parameters, n) -> work

    def count(self, counting):
        """The count the workload runs with, timed or under callgrind (counting)."""
        return self.n // 10 if counting and self.n > SCALED_ABOVE else self.n

    def describe(self, n):
        return self.title.format(n=f"{n:,}")

    def floor_args(self, n):
        return [arg.format(n=n) for arg in self.floor]


WORKLOADS = {}


def workload(name, title, n, floor, **kwargs):
    WORKLOADS[name] = Workload(name, title, n, floor, **kwargs)


workload("fetch_ints", "{n} ints, fetchall", 1000000, ["fetch", INTS])
workload("select1", "{n} x SELECT 1", 5000, ["repeat", "{n}", "SELECT 1"], unit="statement")
workload(
    "insert",
    "{n} x single-row INSERT with 3 parameters, in a transaction",
    5000,
    ["insert", "{n}"],
    unit="statement",
    writes=True,
)
workload(
    "executemany",
    "executemany of {n} rows of 3 parameters, in a transaction (floor: pipeline mode)",
    20000,
    ["pipeline", "{n}"],
    writes=True,
)
workload(
    "named_cursor",
    "named cursor iterating {n} ints, %d rows a fetch" % ITERSIZE,
    1000000,
    ["cursor", INTS, str(ITERSIZE)],
)
workload(
    "fetch_stream",
    "streamed cursor iterating {n} ints, fetchmany(%d) (floor: single-row mode)" % ITERSIZE,
    1000000,
    ["stream", INTS],
)
workload("fetch_types", "{n} rows of int, int8, float8, numeric, text, bool, timestamp, date", 100000, ["fetch", TYPES])
workload("fetch_arrays", "{n} rows of int[10], text[5], bytea of 100 bytes", 100000, ["fetch", ARRAYS])
for _name, _query in (("fetch_ints", INTS), ("fetch_types", TYPES), ("fetch_arrays", ARRAYS)):
    workload(
        _name + "_again",
        WORKLOADS[_name].title + ", the statement's second run on the connection",
        WORKLOADS[_name].n,
        ["fetch", _query, "again"],
        again=True,
    )
workload("copy_out", "COPY {n} rows out to memory", 1000000, ["copy_out", COPY_OUT])
workload(
    "copy_in", "COPY the same {n} rows in, in a transaction", 1000000, ["copy_in", COPY_IN], writes=True, data=True
)
for _name, _n in (("values_20k", 20000), ("values_100k", 100000)):
    workload(
        _name,
        "execute_values of {n} rows, in a transaction (floor: pages of %d rows)" % VALUES_PAGE,
        _n,
        ["values", "{n}", str(VALUES_PAGE)],
        writes=True,
    )

for _name, _n in (("copy_records_100k", 100000), ("copy_records_1m", 1000000)):
    workload(
        _name,
        "copy_records of {n} rows of int, text, float8, in a transaction (floor: their COPY text)",
        _n,
        ["copy_in", COPY_IN],
        writes=True,
        data=True,
    )
workload(
    "copy_records_typed",
    "copy_records of {n} rows of int, int8, float8, numeric, text, bool, timestamp, date (floor: their COPY text)",
    100000,
    ["copy_in", COPY_TYPED_IN],
    writes=True,
    data=True,
    table="bench_typed",
    text=typed_text,
)
workload(
    "to_sql",
    "pandas DataFrame.to_sql of {n} rows of int, text, float8 through SQLAlchemy (floor: their COPY text)",
    200000,
    ["copy_in", COPY_IN],
    writes=True,
    data=True,
)

DRIVERS = ("torvane2", "asyncpg", "pg8000")


def driver(workload_name, label):
    """Registers the function that prepares `label`'s work for a workload (outside the timing), given the connection
    parameters, the count (of rows or statements) and, for the COPY IN workload, the data."""

    def register(prepare):
        WORKLOADS[workload_name].drivers[label] = prepare
        return prepare

    return register


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def check_rows(rows, n, types):
    check(len(rows) == n, "%d rows instead of %d" % (len(rows), n))
    got = tuple(type(v).__name__ for v in rows[0])
    check(got == types, "first row has types %s, expected %s" % (got, types))


def check_arrays(rows, n):
    check(len(rows) == n, "%d rows instead of %d" % (len(rows), n))
    ints, texts, data = rows[0]
    check(
        list(ints) == list(range(1, 11)) and list(texts) == ["a1", "b1", "c1", "d1", "e1"],
        "first row's arrays came back as %r, %r" % (ints, texts),
    )
    check(
        isinstance(data, (bytes, memoryview, bytearray)) and len(data) == 100,
        "bytea came back as %s" % type(data).__name__,
    )


# workload -> (query, check of the n fetched rows)
FETCHES = {
    "fetch_ints": (INTS, lambda rows, n: check_rows(rows, n, ("int",))),
    "fetch_types": (
        TYPES,
        lambda rows, n: check_rows(rows, n, ("int", "int", "float", "Decimal", "str", "bool", "datetime", "date")),
    ),
    "fetch_arrays": (ARRAYS, check_arrays),
}
FETCHES.update({name + "_again": fetch for name, fetch in FETCHES.items()})


# -- the DB-API drivers: torvane2 and pg8000


def torvane2_connect(params):
    import torvane2

    return torvane2.connect(**params)


def pg8000_connect(params):
    import pg8000.dbapi

    return pg8000.dbapi.connect(
        user=params["user"], database=params["dbname"], unix_sock="%s/.s.PGSQL.%d" % (params["host"], params["port"])
    )


def dbapi_fetch(connect, query, checker):
    def prepare(params, n):
        conn = connect(params)
        sql = query.format(n=n)

        def work():
            cur = conn.cursor()
            cur.execute(sql)
            checker(cur.fetchall(), n)

        return work

    return prepare


def dbapi_select1(connect):
    def prepare(params, n):
        conn = connect(params)
        conn.autocommit = True

        def work():
            cur = conn.cursor()
            for _ in range(n):
                cur.execute("SELECT 1")
                cur.fetchall()

        return work

    return prepare


def dbapi_insert(connect):
    def prepare(params, n):
        conn = connect(params)
        rows = bench_rows(n)

        def work():
            cur = conn.cursor()
            for row in rows:
                cur.execute(INSERT, row)
            conn.commit()

        return work

    return prepare


def dbapi_executemany(connect):
    def prepare(params, n):
        conn = connect(params)
        rows = bench_rows(n)

        def work():
            conn.cursor().executemany(INSERT, rows)
            conn.commit()

        return work

    return prepare


for _label, _connect in (("torvane2", torvane2_connect), ("pg8000", pg8000_connect)):
    for _name, (_query, _checker) in FETCHES.items():
        driver(_name, _label)(dbapi_fetch(_connect, _query, _checker))
    driver("select1", _label)(dbapi_select1(_connect))
    driver("insert", _label)(dbapi_insert(_connect))
    driver("executemany", _label)(dbapi_executemany(_connect))


@driver("named_cursor", "torvane2")
def _(params, n):
    conn = torvane2_connect(params)

    def work():
        cur = conn.cursor("bench_cursor")
        cur.itersize = ITERSIZE
        cur.execute(INTS.format(n=n))
        got = sum(1 for _ in cur)
        check(got == n, "%d rows" % got)
        conn.commit()

    return work


@driver("named_cursor", "pg8000")
def _(params, n):
    conn = pg8000_connect(params)

    def work():
        # pg8000's DB-API cursors are client-side: a server-side cursor is declared and fetched by hand.
        cur = conn.cursor()
        cur.execute("DECLARE bench_cursor NO SCROLL CURSOR FOR " + INTS.format(n=n))
        got = 0
        while True:
            cur.execute("FETCH FORWARD %d FROM bench_cursor" % ITERSIZE)
            rows = cur.fetchall()
            if not rows:
                break
            got += len(rows)
        check(got == n, "%d rows" % got)
        conn.commit()

    return work


@driver("fetch_stream", "torvane2")
def _(params, n):
    conn = torvane2_connect(params)

    def work():
        cur = conn.cursor(stream=True)
        cur.itersize = ITERSIZE
        cur.execute(INTS.format(n=n))
        got = 0
        while rows := cur.fetchmany(ITERSIZE):
            got += len(rows)
        check(got == n and cur.rowcount == n, "%d rows" % got)
        conn.commit()

    return work


@driver("copy_out", "torvane2")
def _(params, n):
    conn = torvane2_connect(params)

    def work():
        out = io.BytesIO()
        conn.cursor().copy_expert(COPY_OUT.format(n=n), out)
        return out.tell()

    return work


@driver("copy_out", "pg8000")
def _(params, n):
    conn = pg8000_connect(params)

    def work():
        out = io.BytesIO()
        conn.cursor().execute(COPY_OUT.format(n=n), stream=out)
        return out.tell()

    return work


@driver("copy_in", "torvane2")
def _(params, n, data):
    conn = torvane2_connect(params)
    source = io.BytesIO(data)

    def work():
        conn.cursor().copy_from(source, "bench_rows", columns=("a", "b", "c"))
        conn.commit()

    return work


@driver("copy_in", "pg8000")
def _(params, n, data):
    conn = pg8000_connect(params)
    source = io.BytesIO(data)

    def work():
        conn.cursor().execute(COPY_IN, stream=source)
        conn.commit()

    return work


def torvane2_values(params, n):
    from torvane2.extras import execute_values

    conn = torvane2_connect(params)
    rows = bench_rows(n)

    def work():
        execute_values(conn.cursor(), "INSERT INTO bench_rows (a, b, c) VALUES %s", rows, page_size=VALUES_PAGE)
        conn.commit()

    return work


for _name in ("values_20k", "values_100k"):
    driver(_name, "torvane2")(torvane2_values)


@driver("copy_records_100k", "torvane2")
@driver("copy_records_1m", "torvane2")
def _(params, n, data):
    conn = torvane2_connect(params)
    rows = copy_rows(n)

    def work():
        conn.cursor().copy_records("bench_rows", rows, ["a", "b", "c"])
        conn.commit()

    return work


@driver("copy_records_typed", "torvane2")
def _(params, n, data):
    conn = torvane2_connect(params)
    rows = typed_rows(n)

    def work():
        conn.cursor().copy_records("bench_typed", rows, TYPED_COLUMNS)
        conn.commit()

    return work


def sqlalchemy_to_sql(url, method, chunksize=None):
    """DataFrame.to_sql of copy_rows(n) into bench_rows through a SQLAlchemy engine on `url`(params), `chunksize` rows
    per statement (all of them by default)."""

    def prepare(params, n, data):
        import pandas
        import sqlalchemy

        engine = sqlalchemy.create_engine(url(params))
        frame = pandas.DataFrame(copy_rows(n), columns=["a", "b", "c"])
        connection = engine.connect()

        def work():
            frame.to_sql("bench_rows", connection, if_exists="append", index=False, method=method, chunksize=chunksize)
            connection.commit()

        return work

    return prepare


def torvane2_url(params):
    import sqlalchemy

    return sqlalchemy.URL.create("quillora+torvane2", query={k: str(v) for k, v in params.items()})


def pg8000_url(params):
    import sqlalchemy

    socket = "%s/.s.PGSQL.%d" % (params["host"], params["port"])
    return sqlalchemy.URL.create(
        "postgresql+pg8000", username=params["user"], database=params["dbname"], query={"unix_sock": socket}
    )


def to_sql_copy(*args):
    from torvane2.extras import to_sql_copy

    return to_sql_copy(*args)


driver("to_sql", "torvane2 to_sql_copy")(sqlalchemy_to_sql(torvane2_url, to_sql_copy))
# One statement of 600,000 parameters is more than pg8000 can send: pages of 1,000 rows for method="multi".
driver("to_sql", "torvane2 multi")(sqlalchemy_to_sql(torvane2_url, "multi", 1000))
driver("to_sql", "pg8000 multi")(sqlalchemy_to_sql(pg8000_url, "multi", 1000))

# -- SQLAlchemy Core executemany: conn.execute(insert(t), rows) through each driver's dialect

workload(
    "sqlalchemy_executemany",
    "SQLAlchemy Core execute(insert(t), {n} rows of int, text, float8), in a transaction (floor: pipeline mode)",
    50000,
    ["pipeline", "{n}"],
    writes=True,
)


def sqlalchemy_table():
    import sqlalchemy

    return sqlalchemy.Table(
        "bench_rows",
        sqlalchemy.MetaData(),
        sqlalchemy.Column("a", sqlalchemy.Integer),
        sqlalchemy.Column("b", sqlalchemy.Text),
        sqlalchemy.Column("c", sqlalchemy.Float),
    )


def sqlalchemy_rows(n):
    return [{"a": a, "b": b, "c": c} for a, b, c in bench_rows(n)]


def sqlalchemy_executemany(url):
    """The workload through a blocking engine on `url`(params)."""

    def prepare(params, n):
        import sqlalchemy

        table, rows = sqlalchemy_table(), sqlalchemy_rows(n)
        connection = sqlalchemy.create_engine(url(params)).connect()

        def work():
            with connection.begin():
                connection.execute(table.insert(), rows)

        return work

    return prepare


def sqlalchemy_executemany_async(url):
    """The workload through an asyncio engine on `url`(params)."""

    async def prepare(params, n):
        from sqlalchemy.ext.asyncio import create_async_engine

        table, rows = sqlalchemy_table(), sqlalchemy_rows(n)
        connection = await create_async_engine(url(params)).connect()

        async def work():
            async with connection.begin():
                await connection.execute(table.insert(), rows)

        return work

    return prepare


def asyncpg_url(params):
    import sqlalchemy

    return sqlalchemy.URL.create(
        "postgresql+asyncpg",
        username=params["user"],
        database=params["dbname"],
        query={"host": params["host"], "port": str(params["port"])},
    )


def torvane2_async_url(params):
    return torvane2_url(params).set(drivername="quillora+torvane2_async")


driver("sqlalchemy_executemany", "torvane2")(sqlalchemy_executemany(torvane2_url))
driver("sqlalchemy_executemany", "torvane2 aio")(sqlalchemy_executemany_async(torvane2_async_url))
driver("sqlalchemy_executemany", "asyncpg")(sqlalchemy_executemany_async(asyncpg_url))
driver("sqlalchemy_executemany", "pg8000")(sqlalchemy_executemany(pg8000_url))

# -- asyncpg


async def asyncpg_connect(params):
    import asyncpg

    return await asyncpg.connect(
        host=params["host"], port=params["port"], user=params["user"], database=params["dbname"]
    )


def asyncpg_fetch(query, checker):
    async def prepare(params, n):
        conn = await asyncpg_connect(params)
        sql = query.format(n=n)

        async def work():
            checker(await conn.fetch(sql), n)

        return work

    return prepare


for _name, (_query, _checker) in FETCHES.items():
    driver(_name, "asyncpg")(asyncpg_fetch(_query, _checker))


@driver("select1", "asyncpg")
async def _(params, n):
    conn = await asyncpg_connect(params)

    async def work():
        for _ in range(n):
            await conn.fetch("SELECT 1")

    return work


@driver("insert", "asyncpg")
async def _(params, n):
    conn = await asyncpg_connect(params)
    rows = bench_rows(n)

    async def work():
        async with conn.transaction():
            for row in rows:
                await conn.execute(INSERT_NUMBERED, *row)

    return work


def asyncpg_many(by_copy):
    """executemany of n rows, or copy_records_to_table of them, in a transaction."""

    async def prepare(params, n):
        conn = await asyncpg_connect(params)
        rows = bench_rows(n)

        async def work():
            async with conn.transaction():
                if by_copy:
                    await conn.copy_records_to_table("bench_rows", records=rows, columns=["a", "b", "c"])
                else:
                    await conn.executemany(INSERT_NUMBERED, rows)

        return work

    return prepare


def asyncpg_copy_records(rows, table, columns):
    """copy_records_to_table of rows(n) into the table, in a transaction."""

    async def prepare(params, n, data):
        conn = await asyncpg_connect(params)
        records = rows(n)

        async def work():
            async with conn.transaction():
                await conn.copy_records_to_table(table, records=records, columns=columns)

        return work

    return prepare


driver("copy_records_100k", "asyncpg")(asyncpg_copy_records(copy_rows, "bench_rows", ["a", "b", "c"]))
driver("copy_records_1m", "asyncpg")(asyncpg_copy_records(copy_rows, "bench_rows", ["a", "b", "c"]))
driver("copy_records_typed", "asyncpg")(asyncpg_copy_records(typed_rows, "bench_typed", TYPED_COLUMNS))
driver("executemany", "asyncpg")(asyncpg_many(False))
for _name in ("values_20k", "values_100k"):
    driver(_name, "asyncpg executemany")(asyncpg_many(False))
    driver(_name, "asyncpg copy_records_to_table")(asyncpg_many(True))


@driver("named_cursor", "asyncpg")
async def _(params, n):
    conn = await asyncpg_connect(params)

    async def work():
        got = 0
        async with conn.transaction():
            async for _ in conn.cursor(INTS.format(n=n), prefetch=ITERSIZE):
                got += 1
        check(got == n, "%d rows" % got)

    return work


@driver("fetch_stream", "asyncpg")
async def _(params, n):
    conn = await asyncpg_connect(params)

    async def work():
        # asyncpg streams through a portal fetched a batch at a time.
        got = 0
        async with conn.transaction():
            cursor = await conn.cursor(INTS.format(n=n))
            while rows := await cursor.fetch(ITERSIZE):
                got += len(rows)
        check(got == n, "%d rows" % got)

    return work


@driver("copy_out", "asyncpg")
async def _(params, n):
    conn = await asyncpg_connect(params)

    async def work():
        out = io.BytesIO()
        await conn.copy_from_query(COPY_QUERY.format(n=n), output=out)
        return out.tell()

    return work


@driver("copy_in", "asyncpg")
async def _(params, n, data):
    conn = await asyncpg_connect(params)
    source = io.BytesIO(data)

    async def work():
        async with conn.transaction():
            await conn.copy_to_table("bench_rows", source=source, columns=["a", "b", "c"])

    return work


# -- asyncio: torvane2.aio against asyncpg (above) and the blocking torvane2

workload("select1_aio", "{n} x SELECT 1 under asyncio", 5000, ["repeat", "{n}", "SELECT 1"], unit="statement")
workload("fetch_ints_aio", "{n} ints, fetchall under asyncio", 1000000, ["fetch", INTS])
workload(
    "executemany_aio",
    "executemany of {n} rows of 3 parameters under asyncio, in a transaction (floor: pipeline mode)",
    20000,
    ["pipeline", "{n}"],
    writes=True,
)
POOL_TASKS = 10
workload(
    "pool_aio",
    "{n} x SELECT 1 through a pool of %d, from as many tasks taking a connection per query (floor: one connection)"
    % POOL_TASKS,
    5000,
    ["repeat", "{n}", "SELECT 1"],
    unit="statement",
)
workload(
    "copy_records_aio",
    "copy_records of {n} rows of int, text, float8 under asyncio, in a transaction (floor: their COPY text)",
    100000,
    ["copy_in", COPY_IN],
    writes=True,
    data=True,
)
driver("select1_aio", "torvane2")(dbapi_select1(torvane2_connect))
driver("fetch_ints_aio", "torvane2")(dbapi_fetch(torvane2_connect, *FETCHES["fetch_ints"]))
driver("executemany_aio", "torvane2")(dbapi_executemany(torvane2_connect))
driver("select1_aio", "asyncpg")(WORKLOADS["select1"].drivers["asyncpg"])
driver("fetch_ints_aio", "asyncpg")(WORKLOADS["fetch_ints"].drivers["asyncpg"])
driver("executemany_aio", "asyncpg")(WORKLOADS["executemany"].drivers["asyncpg"])
driver("copy_records_aio", "torvane2")(WORKLOADS["copy_records_100k"].drivers["torvane2"])
driver("copy_records_aio", "asyncpg")(WORKLOADS["copy_records_100k"].drivers["asyncpg"])


async def aio_connect(params):
    import torvane2.aio

    return await torvane2.aio.connect(**params)


@driver("select1_aio", "torvane2 aio")
async def _(params, n):
    conn = await aio_connect(params)
    conn.autocommit = True

    async def work():
        cur = conn.cursor()
        for _ in range(n):
            await cur.execute("SELECT 1")
            await cur.fetchall()

    return work


@driver("fetch_ints_aio", "torvane2 aio")
async def _(params, n):
    conn = await aio_connect(params)

    async def work():
        cur = conn.cursor()
        await cur.execute(INTS.format(n=n))
        check_rows(await cur.fetchall(), n, ("int",))

    return work


@driver("executemany_aio", "torvane2 aio")
async def _(params, n):
    conn = await aio_connect(params)
    rows = bench_rows(n)

    async def work():
        await conn.cursor().executemany(INSERT, rows)
        await conn.commit()

    return work


# executemany ten times over: long enough for its elapsed time to stand out of a busy machine's noise.
workload("executemany_200k", WORKLOADS["executemany"].title, 200000, ["pipeline", "{n}"], writes=True)
workload("executemany_aio_200k", WORKLOADS["executemany_aio"].title, 200000, ["pipeline", "{n}"], writes=True)
for _label in ("torvane2", "asyncpg"):
    driver("executemany_200k", _label)(WORKLOADS["executemany"].drivers[_label])
for _label in ("torvane2", "torvane2 aio", "asyncpg"):
    driver("executemany_aio_200k", _label)(WORKLOADS["executemany_aio"].drivers[_label])


@driver("copy_records_aio", "torvane2 aio")
async def _(params, n, data):
    conn = await aio_connect(params)
    rows = copy_rows(n)

    async def work():
        await conn.cursor().copy_records("bench_rows", rows, ["a", "b", "c"])
        await conn.commit()

    return work


@driver("pool_aio", "torvane2 aio")
async def _(params, n):
    from torvane2.aio.pool import AsyncConnectionPool

    pool = AsyncConnectionPool(POOL_TASKS, POOL_TASKS, **params)
    await pool.open()

    async def task():
        for _ in range(n // POOL_TASKS):
            async with pool.connection() as conn:
                conn.autocommit = True
                cur = conn.cursor()
                await cur.execute("SELECT 1")
                await cur.fetchall()

    async def work():
        await asyncio.gather(*(task() for _ in range(POOL_TASKS)))

    return work


@driver("pool_aio", "asyncpg")
async def _(params, n):
    import asyncpg

    pool = await asyncpg.create_pool(
        host=params["host"],
        port=params["port"],
        user=params["user"],
        database=params["dbname"],
        min_size=POOL_TASKS,
        max_size=POOL_TASKS,
    )

    async def task():
        for _ in range(n // POOL_TASKS):
            async with pool.acquire() as conn:
                await conn.fetch("SELECT 1")

    async def work():
        await asyncio.gather(*(task() for _ in range(POOL_TASKS)))

    return work


# -- the child


def peak_kb():
    """The process's peak resident memory (VmHWM). Unlike ru_maxrss, it starts afresh at exec, so it never shows
    the parent's size."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


def child(label, name, n, params, data_path):
    """Runs one driver's work once and prints its time and memory as one JSON line."""
    prepare = WORKLOADS[name].drivers[label]
    marks = ctypes.CDLL(MARKS)

    loop = asyncio.new_event_loop()

    def wait(value):
        return loop.run_until_complete(value) if inspect.isawaitable(value) else value

    args = [params, n]
    if WORKLOADS[name].data:
        with open(data_path, "rb") as f:
            args.append(f.read())
    try:
        work = wait(prepare(*args))
        if WORKLOADS[name].again:
            wait(work())
        base = peak_kb()
        marks.work_begins()
        start, cpu_start = time.perf_counter(), time.process_time()
        result = wait(work())
        seconds, cpu = time.perf_counter() - start, time.process_time() - cpu_start
        marks.work_ends()
        if name == "copy_out":
            check(
                result == os.path.getsize(data_path),
                "%s bytes copied out instead of %d" % (result, os.path.getsize(data_path)),
            )
    except Exception as e:
        print(json.dumps({"error": "%s: %s" % (type(e).__name__, str(e).strip().splitlines()[0] if str(e) else "")}))
        return
    peak = peak_kb()
    print(json.dumps({"seconds": seconds, "cpu": cpu, "base_kb": base, "peak_kb": peak}))


# -- the runner

# Counts the client's instructions between the marks: instrumentation and collection start off, and the marks turn
# them on and off.
CALLGRIND = ["valgrind", "--quiet", "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no"]


def run_child(cmd):
    # A fixed hash seed keeps the children's work the same from one run to the next.
    env = dict(os.environ, PYTHONHASHSEED="0")
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=600, env=env)
    except subprocess.TimeoutExpired:
        return {"error": "no answer within 600 seconds"}
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    error = (proc.stderr.strip().splitlines() or ["exit status %d" % proc.returncode])[-1]
    return {"error": error}


def count_child(cmd, out_path):
    """Runs the child under callgrind; its report gains the instructions counted."""
    report = run_child(CALLGRIND + ["--callgrind-out-file=" + out_path] + cmd)
    if "error" in report:
        return report
    with open(out_path) as f:
        totals = [int(line.split()[1]) for line in f if line.startswith("totals:")]
    os.remove(out_path)
    if not totals or not totals[0]:
        return {"error": "callgrind counted nothing between the marks (built without valgrind? remove bench/build)"}
    report["instructions"] = totals[0]
    return report


def row_count(srv, table):
    return int(srv.psql("SELECT count(*) FROM %s" % table).stdout)


def measure(srv, names, labels, repeat, wrap, counting):
    """Runs the workloads' children, timed or under callgrind (counting); returns (workload, label) -> reports."""
    params = dict(host=srv.host, port=srv.port, dbname=srv.dbname, user=srv.superuser)
    results = {}
    for name in names:
        w = WORKLOADS[name]
        n = w.count(counting)
        data_path = os.path.join(srv.tmpdir, "%s-%d.data" % (w.text.__name__, n))
        if (w.data or name == "copy_out") and not os.path.exists(data_path):
            with open(data_path, "wb") as f:
                f.write(w.text(n))
        runners = (
            {}
            if labels and "floor" not in labels
            else {"floor": [FLOOR, srv.dsn()] + w.floor_args(n) + ([data_path] if w.data else [])}
        )
        for label in sorted(w.drivers, key=lambda label: DRIVERS.index(label.split()[0])):
            if not labels or label.split()[0] in labels:
                child_args = dict(label=label, name=name, n=n, params=params, data=data_path)
                runners[label] = shlex.split(wrap) + [
                    sys.executable,
                    os.path.abspath(__file__),
                    "--child",
                    json.dumps(child_args),
                ]
        print("%s ..." % name, end="", flush=True, file=sys.stderr)
        for _ in range(repeat):
            for label, cmd in runners.items():
                reports = results.setdefault((name, label), [])
                if reports and "error" in reports[0]:
                    continue  # a driver that failed once is not tried again
                if w.writes:
                    srv.psql("TRUNCATE %s" % w.table)
                report = count_child(cmd, os.path.join(srv.tmpdir, "callgrind.out")) if counting else run_child(cmd)
                if w.writes and "error" not in report and row_count(srv, w.table) != n:
                    report = {"error": "%s holds %d rows instead of %d" % (w.table, row_count(srv, w.table), n)}
                reports.append(report)
            print(".", end="", flush=True, file=sys.stderr)
        print(file=sys.stderr)
    return results


def workload_results(name, results):
    """The floor's reports (None when it failed or did not run) and each label's, of one workload."""
    floor = results.get((name, "floor"))
    return (floor if floor and "error" not in floor[0] else None), [
        (label, reports) for (n, label), reports in results.items() if n == name
    ]


def report(names, results, repeat):
    print(
        "medians of %d repetitions. seconds: elapsed; CPU: the client process's own CPU seconds (steadier than "
        "elapsed time on a busy machine);\nx floor: over the floor's; peak MB: the child's peak resident memory "
        "(+ its growth during the work)" % repeat
    )
    print("%-34s %9s %8s %9s %8s %18s" % ("workload / driver", "seconds", "x floor", "CPU", "x floor", "peak MB"))
    for name in names:
        w = WORKLOADS[name]
        print("%s: %s" % (name, w.describe(w.n)))
        floor, runs = workload_results(name, results)
        for label, reports in runs:
            if "error" in reports[0]:
                print("  %-32s n/a: %s" % (label, reports[0]["error"]))
                continue
            line = "  %-32s" % label
            for key in ("seconds", "cpu"):
                value = statistics.median(r[key] for r in reports)
                floor_value = statistics.median(r[key] for r in floor) if floor else 0
                line += " %9.4f %8s" % (value, "%.2fx" % (value / floor_value) if floor_value else "-")
            peak = statistics.median(r["peak_kb"] for r in reports) / 1024
            growth = statistics.median(r["peak_kb"] - r["base_kb"] for r in reports) / 1024
            print(line + " %18s" % ("%.1f (+%.1f)" % (peak, growth)))


def report_instructions(names, results, repeat):
    print(
        "client instructions between the marks around the work, counted by callgrind%s; x floor: over the floor's.\n"
        "Workloads of more than %s rows run a tenth of them in this mode."
        % (" (medians of %d runs)" % repeat if repeat > 1 else "", f"{SCALED_ABOVE:,}")
    )
    print("%-34s %15s %10s %8s" % ("workload / driver", "instructions", "per unit", "x floor"))
    for name in names:
        w = WORKLOADS[name]
        n = w.count(True)
        print("%s: %s; instructions per %s" % (name, w.describe(n), w.unit))
        floor, runs = workload_results(name, results)
        floor_value = statistics.median(r["instructions"] for r in floor) if floor else 0
        for label, reports in runs:
            if "error" in reports[0]:
                print("  %-32s n/a: %s" % (label, reports[0]["error"]))
                continue
            value = statistics.median(r["instructions"] for r in reports)
            ratio = "%.2fx" % (value / floor_value) if floor_value else "-"
            print("  %-32s %15s %10s %8s" % (label, f"{value:,.0f}", f"{value / n:,.0f}", ratio))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        a = json.loads(sys.argv[2])
        child(a["label"], a["name"], a["n"], a["params"], a["data"])
        return
    parser = argparse.ArgumentParser(description="torvane2, asyncpg and pg8000 against libpq alone.")
    parser.add_argument("workloads", nargs="*", help="workloads to run (default: all)")
    parser.add_argument("--list", action="store_true", help="name the workloads and stop")
    parser.add_argument("--repeat", type=int, help="repetitions of each workload (default 5, or 1 with --instructions)")
    parser.add_argument("--drivers", default="", help="comma-separated drivers to run (floor, %s)" % ", ".join(DRIVERS))
    parser.add_argument("--wrap", default="", help="command line the drivers' children run under (e.g. perf)")
    parser.add_argument(
        "--instructions",
        action="store_true",
        help="count the client's instructions in the work under callgrind instead of timing it",
    )
    args = parser.parse_args()
    if args.list:
        for w in WORKLOADS.values():
            print("%-14s %s" % (w.name, w.describe(w.n)))
        return
    unknown = [n for n in args.workloads if n not in WORKLOADS]
    if unknown:
        parser.error("unknown workloads: %s (see --list)" % ", ".join(unknown))
    if args.instructions and args.wrap:
        parser.error("--instructions runs the children under callgrind: no --wrap with it")
    if args.instructions and not shutil.which("valgrind"):
        parser.error("--instructions needs valgrind (Debian package valgrind)")
    names = [n for n in WORKLOADS if n in args.workloads or not args.workloads]
    labels = [d for d in args.drivers.split(",") if d]
    repeat = args.repeat or (1 if args.instructions else 5)

    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    from server import TestServer

    with TestServer() as srv:
        # The test server logs every statement; a benchmark measures the work, not the log.
        srv.psql("ALTER SYSTEM SET log_statement = 'none'; SELECT pg_reload_conf();")
        srv.psql(TABLE)
        srv.psql(TYPED_TABLE)
        results = measure(srv, names, labels, repeat, args.wrap, args.instructions)
    (report_instructions if args.instructions else report)(names, results, repeat)


if __name__ == "__main__":
    main()
