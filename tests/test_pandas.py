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
    i = pd.Series(range(n), dtype="int64")
    base = pd.Timestamp("2021-03-04 05:06:07.123456", tz="UTC")
    return pd.DataFrame({
        "id": i,
        "small": pd.array([None if k % 7 == 0 else k % 1000 - 500 for k in range(n)], dtype="Int64"),
        "ratio": [float("nan") if k % 11 == 0 else k / 8 - 3.25 for k in range(n)],
        "label": [None if k % 13 == 0 else "row %d: it's 100%% \u00e9" % k for k in range(n)],
        "stamp": [pd.NaT if k % 17 == 0 else base + pd.Timedelta(seconds=37 * k, microseconds=k) for k in range(n)],
        "amount": [None if k % 19 == 0 else decimal.Decimal(k) / 16 - decimal.Decimal("9999.0625")
                   for k in range(n)],
    })


def normalized(frame):
    """The frame as plain comparable columns: NULLs as None, timestamps as UTC datetimes."""
    out = {}
    for name in frame.columns:
        col = frame[name]
        if name == "stamp":
            col = pd.to_datetime(col, utc=True)
            values = [None if pd.isna(v) else v.to_pydatetime() for v in col]
        else:
            values = [None if v is None or (not isinstance(v, (str, decimal.Decimal)) and pd.isna(v)) else v
                      for v in col.tolist()]
        out[name] = values
    return out


# method=None goes through executemany, which the dialect turns into pages of multi-row VALUES statements;
# method="multi" makes pandas build one multi-row INSERT per chunk, which SQLAlchemy compiles anew each time
# (most of its cost), so it gets a smaller frame.
@pytest.mark.parametrize("method, rows, chunksize", [(None, ROWS, None), ("multi", 6_000, 500)])
def test_to_sql_and_read_sql_round_trip(engine, method, rows, chunksize):
    frame = make_frame(rows)
    table = "pandas_rt_%s" % (method or "rows")
    frame.to_sql(table, engine, if_exists="replace", index=False, method=method, chunksize=chunksize,
                 dtype={"amount": sa.Numeric(14, 4), "stamp": sa.DateTime(timezone=True)})

    whole = pd.read_sql(sa.text("SELECT * FROM %s ORDER BY id" % table), engine, coerce_float=False)
    chunk_rows = rows * 3 // 10
    chunks = list(pd.read_sql(sa.text("SELECT * FROM %s ORDER BY id" % table), engine, coerce_float=False,
                              chunksize=chunk_rows))
    assert [len(c) for c in chunks] == [chunk_rows] * 3 + [rows - 3 * chunk_rows]
    expected = normalized(frame)
    assert normalized(whole) == expected
    assert normalized(pd.concat(chunks, ignore_index=True)) == expected
    assert all(isinstance(v, decimal.Decimal) for v in whole["amount"] if v is not None)
    assert whole["id"].dtype == "int64"
    with engine.begin() as conn:
        conn.execute(sa.text("DROP TABLE %s" % table))


def test_read_sql_with_parameters_and_dates(engine):
    frame = pd.read_sql(sa.text("SELECT CAST(:d AS date) AS d, CAST(:n AS int) * 2 AS n, :t AS t"), engine,
                        params={"d": datetime.date(2020, 2, 29), "n": 21, "t": "x'y"}, parse_dates=["d"])
    assert frame["n"].tolist() == [42] and frame["t"].tolist() == ["x'y"]
    assert frame["d"].tolist() == [pd.Timestamp("2020-02-29")]
