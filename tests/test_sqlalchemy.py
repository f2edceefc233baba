"""The SQLAlchemy dialect: URLs, types both ways, RETURNING and batched INSERTs, isolation levels and autocommit,
server-side cursors, lost connections, oracle mode. SQLAlchemy's own compliance suite runs from scripts/sqla-suite."""

import datetime
import decimal
import uuid

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

sa = pytest.importorskip("sqlalchemy")
from sqlalchemy.dialects import postgresql as pg  # noqa: E402

import torvane2  # noqa: E402
from torvane2.extensions import parse_dsn  # noqa: E402


def url_for(dsn, **query):
    params = parse_dsn(dsn)
    params.update(query)
    return sa.URL.create("quillora+torvane2", query=params)


@pytest.fixture
def make_engine(dsn):
    """Engine factory over the test server; every engine is disposed at the end of the test."""
    made = []

    def make(dsn_=None, query=None, **kwargs):
        engine = sa.create_engine(url_for(dsn_ or dsn, **(query or {})), **kwargs)
        made.append(engine)
        return engine

    yield make
    for engine in made:
        engine.dispose()


@pytest.fixture
def engine(make_engine):
    return make_engine()


@pytest.fixture
def metadata(engine):
    md = sa.MetaData()
    yield md
    md.drop_all(engine)


@pytest.mark.parametrize("scheme", ["quillora+torvane2", "postgresql+torvane2"])
def test_url_schemes_reach_the_server(server, scheme):
    """Entry-point registration, URL translation with a password that needs quoting, server_version_info."""
    url = sa.URL.create(
        scheme,
        username=server.password_user,
        password=server.password,
        host="127.0.0.1",
        port=server.port,
        database=server.dbname,
        query={"application_name": "sqla url"},
    )
    engine = sa.create_engine(url)
    try:
        with engine.connect() as conn:
            row = conn.execute(
                sa.text(
                    "SELECT current_user, current_setting('application_name'), "
                    "current_setting('server_version_num')::int"
                )
            ).one()
        assert row[:2] == (server.password_user, "sqla url")
        assert engine.dialect.driver == "torvane2"
        assert engine.dialect.server_version_info == (row[2] // 10000, row[2] % 10000)
        assert isinstance(engine.dialect, torvane2.sqlalchemy.TorvaneDialect)
    finally:
        engine.dispose()


@pytest.mark.parametrize(
    "url, message",
    [
        ("quillora+torvane2://u@h1/db?host=h2", "either in the URL's address"),
        ("quillora+torvane2://u@/db?host=h1:1&host=h2:2&port=2", "Can't mix"),
        ("quillora+torvane2://u@/db?host=h1,h2&port=1,2,3", "don't match"),
        ("quillora+torvane2://u@/db?host=h1&port=x", "non-integer"),
        ("quillora+torvane2://u@/db?sslmode=a&sslmode=b", "more than once"),
    ],
)
def test_bad_urls_are_refused_before_connecting(url, message):
    with pytest.raises(sa.exc.ArgumentError, match=message):
        sa.create_engine(url)


def test_multihost_url_translation():
    url = sa.make_url(
        "quillora+torvane2://u:p@/db?host=a:5432&host=b:5433&target_session_attrs=read-write&oracle_mode=yes"
    )
    args, kwargs = sa.create_engine(url).dialect.create_connect_args(url)
    assert args == []
    assert kwargs == {
        "user": "u",
        "password": "p",
        "dbname": "db",
        "host": "a,b",
        "port": "5432,5433",
        "target_session_attrs": "read-write",
        "options": "-c database_mode=oracle",
    }


ROUND_TRIPS = [
    (sa.Integer, 2**31 - 1),
    (sa.BigInteger, -(2**63)),
    (sa.Numeric(20, 6), decimal.Decimal("-12345678901234.123456")),
    (sa.Numeric(10, 2, asdecimal=False), 12.5),
    (sa.Float, 1.5e-300),
    (sa.Float(asdecimal=True), decimal.Decimal("0.5")),
    (sa.Boolean, False),
    (sa.String(40), "quote ' percent % colon :x backslash \\ é"),
    (sa.Text, "line\nbreak\ttab"),
    (sa.JSON, {"nested": [1, 2.5, None, True, {"k": "é"}], "empty": {}}),
    (pg.JSONB, [{"a": 1}, "text", None]),
    (sa.Uuid, uuid.UUID("12345678-1234-5678-1234-567812345678")),
    (sa.Uuid(as_uuid=False), "12345678-1234-5678-1234-567812345678"),
    (pg.ARRAY(sa.Integer), [1, None, -3]),
    (pg.ARRAY(sa.Text), ["a", "b,c", 'd"e', ""]),
    (pg.ARRAY(sa.Integer), []),
    (pg.ARRAY(sa.Uuid), [uuid.UUID(int=1), None]),
    (pg.ARRAY(pg.JSONB), [{"a": [1]}, "s", None]),
    (pg.ARRAY(sa.Enum("x", "y", name="sqla_letters")), ["y", "x"]),
    (sa.Date, datetime.date(2024, 2, 29)),
    (sa.Time, datetime.time(23, 59, 58, 123456)),
    (sa.DateTime, datetime.datetime(1999, 12, 31, 23, 59, 59, 5)),
    (sa.DateTime(timezone=True), datetime.datetime(2024, 6, 1, 12, 0, tzinfo=datetime.timezone.utc)),
    (sa.Interval, datetime.timedelta(days=-3, seconds=5, microseconds=7)),
    (sa.LargeBinary, b"\x00\x01\xff'\\"),
    (sa.Enum("red", "green", name="sqla_color"), "green"),
]


@pytest.mark.parametrize(
    "type_, value", ROUND_TRIPS, ids=lambda x: repr(x)[:40] if not isinstance(x, type) else x.__name__
)
def test_types_round_trip(engine, metadata, type_, value):
    table = sa.Table(
        "sqla_types",
        metadata,
        sa.Column("id", sa.Integer, primary_key=True),
        sa.Column("v", type_),
        sa.Column("missing", type_),
    )
    metadata.create_all(engine)
    with engine.begin() as conn:
        new_id = conn.execute(table.insert().returning(table.c.id), {"v": value, "missing": None}).scalar_one()
        row = conn.execute(sa.select(table.c.v, table.c.missing).where(table.c.id == new_id)).one()
        # The value as a bound parameter in a WHERE clause finds the row too (json has no equality operator).
        if not isinstance(sa.types.to_instance(type_), sa.JSON):
            found = conn.execute(sa.select(sa.func.count()).where(table.c.v == value)).scalar_one()
            assert found == 1
    assert row == (value, None)
    assert type(row[0]) is type(value)


# The dialect's parameters are positional unless named ones are asked for: the driver takes both.
PARAMSTYLES = pytest.mark.parametrize("paramstyle", [None, "pyformat"], ids=["positional", "pyformat"])


@PARAMSTYLES
def test_many_row_inserts(server, make_engine, metadata, paramstyle):
    """With RETURNING: pages of one multi-row VALUES statement, rows in the order of the parameters. Without: the
    cursor's executemany, whose rowcount counts every row."""
    engine = make_engine(
        query={"application_name": "sqla_batch"}, insertmanyvalues_page_size=1000, paramstyle=paramstyle
    )
    table = sa.Table(
        "sqla_batch",
        metadata,
        sa.Column("id", sa.Integer, primary_key=True),
        sa.Column("name", sa.String(20)),
        sa.Column("qty", sa.Integer),
    )
    metadata.create_all(engine)
    rows = [{"name": "n%d" % i, "qty": i} for i in range(2500)]
    mark = server.log_mark()
    with engine.begin() as conn:
        returned = conn.execute(
            table.insert().returning(table.c.id, table.c.qty, sort_by_parameter_order=True), rows
        ).all()
        statements = server.statements_since(mark, application_name="sqla_batch")
        assert conn.execute(table.insert(), rows).rowcount == 2500
        assert conn.execute(sa.select(sa.func.count(), sa.func.sum(table.c.qty))).one() == (5000, 2 * 3123750)
    assert len([s for s in statements if s.startswith("INSERT")]) == 3  # 2500 rows in pages of 1000
    assert [r.qty for r in returned] == list(range(2500))
    assert len({r.id for r in returned}) == 2500


@PARAMSTYLES
def test_percent_signs_reach_the_server_as_written(make_engine, metadata, paramstyle):
    """The driver reads "%" only outside literals, quoted names, dollar quotes and comments, so only those are
    doubled: in operators, text(), quoted names, literals rendered inline and DDL comments each "%" arrives once."""
    engine = make_engine(paramstyle=paramstyle)
    table = sa.Table(
        "per % cent",
        metadata,
        sa.Column("col%p", sa.Integer, primary_key=True),
        sa.Column("label", sa.String(20), server_default="50% off"),
        comment="100% 'quoted' %%",
    )
    metadata.create_all(engine)
    with engine.begin() as conn:
        conn.execute(table.insert(), {"col%p": 7})
        conn.execute(table.insert(), {"col%p": 9, "label": "it's 5%"})
        rows = conn.execute(
            sa.select(
                table.c["col%p"] % 4,
                table.c.label,
                sa.literal_column("'%d%%'"),
                sa.literal("a%b", literal_execute=True),
            ).order_by(table.c["col%p"])
        ).all()
        assert rows == [(3, "50% off", "%d%%", "a%b"), (1, "it's 5%", "%d%%", "a%b")]
        assert conn.execute(
            sa.text("SELECT 10 % 3, '%s' || :p, \"col%p\" FROM \"per % cent\" WHERE label LIKE '%off'"), {"p": "%"}
        ).one() == (1, "%s%", 7)
    assert sa.inspect(engine).get_table_comment("per % cent")["text"] == "100% 'quoted' %%"


PERCENT_TEXTS = [
    "SELECT 10 % 3",
    "SELECT '100%', \"col%\", 5 % 2",
    "SELECT 'it''s 5%' || E'\\'%' || '%'",
    "SELECT $$ 50% $$, $tag$ %$$% $tag$, $1 % 2, a$b % 3",
    "SELECT 1 -- 10% off\n% 2",
    "SELECT /* outer /* 5% */ % */ 7 % 2",
    "SELECT 'unterminated %",
    'SELECT "x""%" % 1',
]


def compiled_text(text, backslash_escapes=False):
    """`text` as the dialect's compiler renders it for the driver."""
    from torvane2.sqlalchemy.dialect import TorvaneDialect

    dialect = TorvaneDialect()
    dialect._backslash_escapes = backslash_escapes
    return str(sa.text(text).compile(dialect=dialect))


@pytest.mark.parametrize("text", PERCENT_TEXTS)
def test_percent_doubling_matches_the_driver(cur, text):
    """What the compiler doubles, the driver's scanner collapses back: the server gets the text as written."""
    assert cur.mogrify(compiled_text(text), ()).decode() == text


@pytest.mark.parametrize("standard_strings", [True, False])
def test_percent_doubling_matches_the_driver_on_random_text(dsn, standard_strings):
    conn = torvane2.connect(dsn)
    try:
        cur = conn.cursor()
        cur.execute("SET standard_conforming_strings = %s" % ("on" if standard_strings else "off"))

        @settings(max_examples=300, deadline=None)
        @given(st.text(alphabet="%'\"$-/*\nEe_a1 \\", min_size=1, max_size=30))
        def check(text):
            assert cur.mogrify(compiled_text(text, not standard_strings), ()).decode() == text

        check()
    finally:
        conn.close()


def test_update_and_delete_rowcounts(engine, metadata):
    table = sa.Table(
        "sqla_counts", metadata, sa.Column("id", sa.Integer, primary_key=True), sa.Column("qty", sa.Integer)
    )
    metadata.create_all(engine)
    with engine.begin() as conn:
        conn.execute(table.insert(), [{"id": i, "qty": 0} for i in range(10)])
        result = conn.execute(
            table.update().where(table.c.id == sa.bindparam("key")).values(qty=sa.bindparam("q")),
            [{"key": i, "q": i} for i in range(0, 10, 2)] + [{"key": 99, "q": 0}],
        )
        assert result.rowcount == 5
        assert conn.execute(table.delete().where(table.c.qty > 4)).rowcount == 2
        deleted = conn.execute(table.delete().where(table.c.qty == 4).returning(table.c.id)).scalars().all()
        assert deleted == [4]


def test_transactions_and_savepoints(engine, metadata):
    table = sa.Table("sqla_tx", metadata, sa.Column("n", sa.Integer, primary_key=True))
    metadata.create_all(engine)
    with engine.connect() as conn:
        with conn.begin():
            conn.execute(table.insert(), {"n": 1})
            savepoint = conn.begin_nested()
            conn.execute(table.insert(), {"n": 2})
            savepoint.rollback()
            with pytest.raises(sa.exc.IntegrityError):
                with conn.begin_nested():
                    conn.execute(table.insert(), {"n": 1})
            conn.execute(table.insert(), {"n": 3})
        with conn.begin():
            conn.execute(table.insert(), {"n": 4})
            conn.rollback()
        assert conn.execute(sa.select(table.c.n).order_by(table.c.n)).scalars().all() == [1, 3]


@pytest.fixture
def twophase_table(engine, metadata):
    table = sa.Table("sqla_twophase", metadata, sa.Column("n", sa.Integer))
    metadata.create_all(engine)
    yield table
    with engine.connect() as conn:  # a failed test may leave its transaction prepared, holding the table
        for xid in conn.recover_twophase():
            conn.rollback_prepared(xid, recover=True)


def count_rows(engine, table):
    with engine.connect() as conn:
        return conn.scalar(sa.select(sa.func.count()).select_from(table))


@pytest.mark.parametrize("prepare", [False, True])
@pytest.mark.parametrize("commit", [True, False])
def test_two_phase_transaction(engine, twophase_table, prepare, commit):
    with engine.connect() as conn:
        transaction = conn.begin_twophase()
        conn.execute(twophase_table.insert(), {"n": 1})
        if prepare:
            transaction.prepare()
            with engine.connect() as other:
                assert transaction.xid in other.recover_twophase()
        if commit:
            transaction.commit()
        else:
            transaction.rollback()
        assert conn.connection.dbapi_connection.tpc_recover() == []
    assert count_rows(engine, twophase_table) == int(commit)


@pytest.mark.parametrize("commit", [True, False])
def test_prepared_transaction_ended_from_another_connection(engine, twophase_table, commit):
    conn = engine.connect()
    transaction = conn.begin_twophase()
    conn.execute(twophase_table.insert(), {"n": 1})
    transaction.prepare()
    conn.invalidate()  # the session that prepared it is gone; the transaction stays prepared on the server
    with engine.connect() as other:
        assert other.scalar(sa.select(sa.func.count()).select_from(twophase_table)) == 0  # opens a transaction
        assert transaction.xid in other.recover_twophase()
        end = other.commit_prepared if commit else other.rollback_prepared
        end(transaction.xid, recover=True)
        assert other.recover_twophase() == []
    assert count_rows(engine, twophase_table) == int(commit)


@pytest.mark.parametrize(
    "level, attribute", [("READ COMMITTED", 1), ("REPEATABLE READ", 2), ("SERIALIZABLE", 3), ("READ UNCOMMITTED", 4)]
)
def test_isolation_levels_through_the_connection(engine, level, attribute):
    with engine.connect().execution_options(isolation_level=level) as conn:
        assert conn.get_isolation_level() == level
        assert conn.scalar(sa.text("SHOW transaction_isolation")).upper() == level
        raw = conn.connection.dbapi_connection
        assert (raw.autocommit, raw.isolation_level) == (False, attribute)
    with engine.connect() as conn:  # back in the pool, the connection returned to the default
        assert conn.get_isolation_level() == engine.dialect.default_isolation_level
        assert conn.connection.dbapi_connection.isolation_level is None


def test_autocommit(server, make_engine, metadata):
    engine = make_engine(query={"application_name": "sqla_auto"})
    table = sa.Table("sqla_auto", metadata, sa.Column("n", sa.Integer))
    metadata.create_all(engine)
    mark = server.log_mark()
    with engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        assert conn.get_isolation_level() == "AUTOCOMMIT"
        assert conn.connection.dbapi_connection.autocommit is True
        conn.execute(table.insert(), {"n": 1})
        conn.execute(sa.text("VACUUM sqla_auto"))  # refused inside a transaction block
        conn.rollback()  # nothing to undo: the row stays
    logged = server.statements_since(mark, application_name="sqla_auto")
    assert "BEGIN" not in logged
    with engine.connect() as conn:
        assert conn.scalar(sa.select(sa.func.count()).select_from(table)) == 1
        assert conn.connection.dbapi_connection.autocommit is False
    # An engine-wide setting applies to every connection.
    auto = make_engine(isolation_level="AUTOCOMMIT")
    with auto.connect() as conn:
        assert conn.connection.dbapi_connection.autocommit is True


def test_readonly_and_deferrable(engine):
    with engine.connect().execution_options(
        postgresql_readonly=True, postgresql_deferrable=True, isolation_level="SERIALIZABLE"
    ) as conn:
        assert conn.scalar(sa.text("SHOW transaction_read_only")) == "on"
        assert conn.scalar(sa.text("SHOW transaction_deferrable")) == "on"
        with pytest.raises(sa.exc.InternalError, match="read-only transaction"):
            conn.execute(sa.text("CREATE TABLE sqla_never (n int)"))
    with engine.connect() as conn:
        assert conn.scalar(sa.text("SHOW transaction_read_only")) == "off"


@pytest.mark.parametrize("isolation_level", [None, "AUTOCOMMIT"])
def test_stream_results_read_a_batch_at_a_time(server, make_engine, isolation_level):
    """Inside a transaction through a named cursor; in autocommit through a streaming cursor (no DECLARE)."""
    engine = make_engine(query={"application_name": "sqla_stream"})
    mark = server.log_mark()
    with engine.connect() as conn:
        if isolation_level:
            conn = conn.execution_options(isolation_level=isolation_level)
        result = conn.execution_options(stream_results=True, max_row_buffer=100).execute(
            sa.text("SELECT generate_series(1, 1000) AS n")
        )
        chunks = [[r.n for r in part] for part in result.partitions(100)]
    assert sum(chunks, []) == list(range(1, 1001))
    assert [len(c) for c in chunks] == [100] * 10
    logged = server.statements_since(mark, application_name="sqla_stream")
    declares = [s for s in logged if s.startswith("DECLARE")]
    fetches = [s for s in logged if s.startswith("FETCH")]
    if isolation_level == "AUTOCOMMIT":
        assert declares == [] and fetches == []
        assert [s for s in logged if "generate_series" in s] == ["SELECT generate_series(1, 1000) AS n"]
    else:
        assert len(declares) == 1 and "WITH HOLD" not in declares[0]
        assert len(fetches) >= 10 and not any("ALL" in s for s in fetches)  # a batch at a time


def test_stream_left_unread_in_autocommit_is_dropped_when_the_connection_ends(make_engine):
    engine = make_engine(pool_size=1, max_overflow=0)
    with engine.connect().execution_options(isolation_level="AUTOCOMMIT", stream_results=True) as conn:
        result = conn.execute(sa.text("SELECT generate_series(1, 100000) AS n"))
        assert result.fetchone().n == 1
        with pytest.raises(sa.exc.ProgrammingError, match="streaming cursor"):
            conn.execute(sa.text("SELECT 1"))
    with engine.connect() as conn:  # the same connection, back from the pool
        assert conn.scalar(sa.text("SELECT 42")) == 42


def _terminate(server, application_name):
    server.psql(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '%s'" % application_name
    )


def test_lost_connection_is_invalidated_and_replaced(server, make_engine):
    engine = make_engine(query={"application_name": "sqla_lost"}, pool_size=1, max_overflow=0)
    with engine.connect() as conn:
        first_pid = conn.scalar(sa.text("SELECT pg_backend_pid()"))
    _terminate(server, "sqla_lost")
    with engine.connect() as conn:
        with pytest.raises(sa.exc.OperationalError) as info:
            conn.execute(sa.text("SELECT 1"))
        assert info.value.connection_invalidated
    with engine.connect() as conn:
        assert conn.scalar(sa.text("SELECT pg_backend_pid()")) != first_pid

    # With pre-ping the pool notices on checkout and the caller never sees the failure.
    pinged = make_engine(query={"application_name": "sqla_ping"}, pool_size=1, max_overflow=0, pool_pre_ping=True)
    with pinged.connect() as conn:
        conn.scalar(sa.text("SELECT 1"))
    _terminate(server, "sqla_ping")
    with pinged.connect().execution_options(isolation_level="SERIALIZABLE") as conn:
        assert conn.scalar(sa.text("SELECT 2")) == 2


def test_is_disconnect_classification(engine):
    dialect = engine.dialect
    with engine.connect() as conn:
        raw = conn.connection.dbapi_connection
        with pytest.raises(sa.exc.ProgrammingError) as info:
            conn.execute(sa.text("SELEC 1"))
        assert not dialect.is_disconnect(info.value.orig, raw, None)
        conn.rollback()
        with pytest.raises(sa.exc.DBAPIError) as info:
            conn.execute(sa.text("SELECT pg_terminate_backend(pg_backend_pid())"))
        assert info.value.connection_invalidated
    assert dialect.is_disconnect(torvane2.OperationalError("SSL SYSCALL error: EOF detected"), None, None)
    assert not dialect.is_disconnect(ValueError("server closed the connection unexpectedly"), None, None)


def test_oracle_mode(dsn, make_engine, metadata):
    engine = make_engine(oracle_mode=True)
    table = sa.Table(
        "sqla_oracle",
        metadata,
        sa.Column("id", sa.Integer, primary_key=True),
        sa.Column("whole", sa.Numeric(9, 0)),
        sa.Column("label", sa.String(20)),
    )
    metadata.create_all(engine)
    with engine.begin() as conn:
        assert conn.scalar(sa.text("SHOW database_mode")) == "oracle"
        conn.execute(table.insert(), [{"whole": decimal.Decimal(i), "label": "it's :%d" % i} for i in range(3)])
        rows = conn.execute(sa.select(table.c.whole, table.c.label).order_by(table.c.id)).all()
        assert rows == [(decimal.Decimal(i), "it's :%d" % i) for i in range(3)]
        assert all(type(r.whole) is decimal.Decimal for r in rows)
        assert conn.scalar(sa.text("SELECT CAST(:v AS int) + 1"), {"v": 41}) == 42
    assert sa.inspect(engine).get_columns("sqla_oracle")[1]["type"].precision == 9
    # The URL spelling of the option.
    with make_engine(query={"oracle_mode": "true"}).connect() as conn:
        assert conn.scalar(sa.text("SHOW database_mode")) == "oracle"


def test_json_serializer_hooks(make_engine, metadata):
    engine = make_engine(
        json_serializer=lambda v: '{"wrapped": %d}' % v, json_deserializer=lambda text: ("parsed", text)
    )
    table = sa.Table(
        "sqla_json_hooks", metadata, sa.Column("id", sa.Integer, primary_key=True), sa.Column("doc", pg.JSONB)
    )
    metadata.create_all(engine)
    with engine.begin() as conn:
        conn.execute(table.insert(), {"doc": 7})
        assert conn.scalar(sa.select(table.c.doc)) == ("parsed", '{"wrapped": 7}')


def test_reflection_and_orm(engine, metadata):
    from sqlalchemy import orm

    sa.Table(
        "sqla_parent",
        metadata,
        sa.Column("id", sa.Integer, primary_key=True),
        sa.Column("tags", pg.ARRAY(sa.String)),
        sa.Column("doc", pg.JSONB, server_default="{}"),
        comment="parents",
    )
    metadata.create_all(engine)
    reflected = sa.Table("sqla_parent", sa.MetaData(), autoload_with=engine)
    assert [c.name for c in reflected.columns] == ["id", "tags", "doc"]
    assert isinstance(reflected.c.doc.type, pg.JSONB) and reflected.comment == "parents"

    class Base(orm.DeclarativeBase):
        pass

    class Parent(Base):
        __table__ = reflected

    with orm.Session(engine) as session:
        session.add_all([Parent(tags=["a", "b"]), Parent(tags=[], doc={"k": [1]})])
        session.commit()
        got = session.scalars(sa.select(Parent).order_by(Parent.id)).all()
        assert [(p.tags, p.doc) for p in got] == [(["a", "b"], {}), ([], {"k": [1]})]
