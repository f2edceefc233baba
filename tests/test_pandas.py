"""pandas through a torvane2 SQLAlchemy engine: DataFrame.to_sql (row batches and method="multi") and read_sql,
whole and in chunks."""

import datetime
import decimal

import pytest

pd = pytest.importorskip("pandas")
sa = pytest.importorskip("sqlalchemy")

from torvane2.extensions import parse_dsn  # noqa: E402

ROWS = 100_000


@pytest.fixture(scope="module")
def engine(dsn):
    engine = sa.create_engine(sa.URL.create("quillora+torvane2", query=parse_dsn(dsn)))
    yield engine
    engine.dispose()


def make_frame(n):
    """ints, nullable ints, floats with NaN, text with quotes and None, tz-aware timestamps with NaT, Decimal."""
    k = pd.Series(range(n), dtype="int64")
    stamps = pd.Timestamp("2021-03-04 05:06:07.123456", tz="UTC") + pd.to_timedelta(k * 37_000_001, unit="us")
    return pd.DataFrame(
        {
            "id": k,
            "small": pd.array([None if k % 7 == 0 else k % 1000 - 500 for k in range(n)], dtype="Int64"),
            "ratio": [float("nan") if k % 11 == 0 else k / 8 - 3.25 for k in range(n)],
            "label": [None if k % 13 == 0 else "row %d: it's 100%% \u00e9" % k for k in range(n)],
            "stamp": stamps.where(k % 17 != 0),
            "amount": [
                None if k % 19 == 0 else decimal.Decimal(k) / 16 - decimal.Decimal("9999.0625") for k in range(n)
            ],
        }
    )


def normalized(frame):
    """The frame as plain comparable columns: NULLs as None, timestamps as UTC nanoseconds."""
    out = {}
    for name in frame.columns:
        col = frame[name]
        if name == "stamp":
            col = pd.to_datetime(col, utc=True).astype("int64").where(col.notna())
        out[name] = [
            None if v is None or (not isinstance(v, (str, decimal.Decimal)) and pd.isna(v)) else v for v in col.tolist()
        ]
    return out


# method=None goes through the cursor's executemany, whose rowcount (what to_sql returns) counts every row of a chunk;
# method="multi" makes pandas build one multi-row INSERT per chunk, which SQLAlchemy compiles anew each time
# (most of its cost), so it gets a smaller frame. The big table is read back in chunks (a server-side cursor),
# the small one whole.
@pytest.mark.parametrize("method, rows, read_chunk", [(None, ROWS, 30_000), ("multi", 6_000, None)])
def test_to_sql_and_read_sql_round_trip(engine, method, rows, read_chunk):
    frame = make_frame(rows)
    table = "pandas_rt_%s" % (method or "rows")
    inserted = frame.to_sql(
        table,
        engine,
        if_exists="replace",
        index=False,
        method=method,
        chunksize=500 if method else 40_000,
        dtype={"amount": sa.Numeric(14, 4), "stamp": sa.DateTime(timezone=True)},
    )
    assert inserted == rows

    back = pd.read_sql(
        sa.text("SELECT * FROM %s ORDER BY id" % table), engine, coerce_float=False, chunksize=read_chunk
    )
    if read_chunk:
        chunks = list(back)
        assert [len(c) for c in chunks] == [read_chunk] * 3 + [rows - 3 * read_chunk]
        back = pd.concat(chunks, ignore_index=True)
    assert normalized(back) == normalized(frame)
    assert back["id"].dtype == "int64"
    assert all(isinstance(v, decimal.Decimal) for v in back["amount"] if v is not None)
    with engine.begin() as conn:
        conn.execute(sa.text("DROP TABLE %s" % table))


def test_read_sql_with_parameters_and_dates(engine):
    frame = pd.read_sql(
        sa.text("SELECT CAST(:d AS date) AS d, CAST(:n AS int) * 2 AS n, :t AS t"),
        engine,
        params={"d": datetime.date(2020, 2, 29), "n": 21, "t": "x'y"},
        parse_dates=["d"],
    )
    assert frame["n"].tolist() == [42] and frame["t"].tolist() == ["x'y"]
    assert frame["d"].tolist() == [pd.Timestamp("2020-02-29")]
