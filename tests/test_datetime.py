"""Dates, times, timestamps and intervals: round trips through the server, the parsers of the
server's text, the tzinfo factory, the literals of the datetime wrapper and the DB-API constructors."""

import datetime as dt
import os
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import torvane2
from torvane2 import _torvane as tv
from torvane2.tz import FixedOffsetTimezone

UTC = dt.timezone.utc


def tz(minutes=0, seconds=0):
    return dt.timezone(dt.timedelta(minutes=minutes, seconds=seconds))


@pytest.fixture
def utc_cur(cur):
    cur.execute("SET TIME ZONE 'UTC'")
    return cur


class Recorder:
    """A tzinfo factory that records the minutes it is given."""

    def __init__(self):
        self.calls = []

    def __call__(self, minutes):
        self.calls.append(minutes)
        return tz(minutes)


@pytest.fixture
def recorder(cur):
    cur.tzinfo_factory = Recorder()
    return cur.tzinfo_factory


# ---- round trips through the server -------------------------------------------------------------


@pytest.mark.parametrize(
    "value, sqltype",
    [
        (dt.date(2020, 1, 2), "date"),
        (dt.date(1, 1, 1), "date"),
        (dt.date(9999, 12, 31), "date"),
        (dt.date(1900, 2, 28), "date"),
        (dt.time(0, 0), "time"),
        (dt.time(12, 34, 56, 789), "time"),
        (dt.time(23, 59, 59, 999999), "time"),
        (dt.time(12, 34, 56, 5, tzinfo=tz(330)), "timetz"),
        (dt.time(1, 2, 3, tzinfo=tz(-210)), "timetz"),
        (dt.datetime(2020, 1, 2, 3, 4, 5, 6), "timestamp"),
        (dt.datetime(1, 1, 1), "timestamp"),
        (dt.datetime(9999, 12, 31, 23, 59, 59, 999999), "timestamp"),
        (dt.datetime(2020, 1, 2, 3, 4, 5, 123456, tzinfo=tz(330)), "timestamptz"),
        (dt.datetime(2020, 1, 2, 3, 4, 5, tzinfo=tz(-210)), "timestamptz"),
        (dt.datetime(1890, 1, 1, 12, 0, tzinfo=tz(19, 32)), "timestamptz"),  # a local mean time offset
        (dt.datetime(2020, 6, 1, tzinfo=UTC), "timestamptz"),
        (dt.timedelta(0), "interval"),
        (dt.timedelta(microseconds=1), "interval"),
        (dt.timedelta(microseconds=-1), "interval"),
        (dt.timedelta(days=-1, seconds=5), "interval"),
        (dt.timedelta(days=3, hours=-4, microseconds=500000), "interval"),
        (dt.timedelta(days=-40, hours=25, minutes=-3), "interval"),
        (dt.timedelta(days=999999999), "interval"),
        (dt.timedelta(days=-999999999), "interval"),
    ],
)
def test_round_trip(utc_cur, value, sqltype):
    utc_cur.execute("SELECT %s, pg_typeof(%s)::text", (value, value))
    back, server_type = utc_cur.fetchone()
    assert server_type == {
        "timetz": "time with time zone",
        "timestamptz": "timestamp with time zone",
        "timestamp": "timestamp without time zone",
        "time": "time without time zone",
    }.get(sqltype, sqltype)
    assert back == value and type(back) is type(value)
    if isinstance(value, (dt.time, dt.datetime)):
        assert (back.tzinfo is None) == (value.tzinfo is None)


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("'infinity'::date", dt.date.max),
        ("'-infinity'::date", dt.date.min),
        ("'infinity'::timestamp", dt.datetime.max),
        ("'-infinity'::timestamp", dt.datetime.min),
        ("'infinity'::timestamptz", dt.datetime.max.replace(tzinfo=FixedOffsetTimezone(0))),
        ("'-infinity'::timestamptz", dt.datetime.min.replace(tzinfo=FixedOffsetTimezone(0))),
        ("'12345-01-01'::date", dt.date(9999, 1, 1)),  # years beyond 9999 are clamped
        ("'12345-06-07 08:09:10'::timestamp", dt.datetime(9999, 6, 7, 8, 9, 10)),
        ("'1 year 2 mons -3 days +04:05:06.5'::interval", dt.timedelta(days=422, seconds=14706, microseconds=500000)),
        (
            "'-1 year -2 mons +3 days -04:05:06.5'::interval",
            dt.timedelta(days=-422, seconds=-14706, microseconds=-500000),
        ),
        ("'24:00:00'::time", dt.time(0, 0)),
    ],
)
def test_server_forms(utc_cur, sql, expected):
    utc_cur.execute("SELECT " + sql)
    value = utc_cur.fetchone()[0]
    assert value == expected and type(value) is type(expected)
    if isinstance(expected, dt.datetime):
        assert value.tzinfo == expected.tzinfo


def test_infinity_without_tzinfo_factory(utc_cur):
    utc_cur.tzinfo_factory = None
    utc_cur.execute("SELECT 'infinity'::timestamptz, '-infinity'::timestamptz, '2020-01-02 03:04+05:30'::timestamptz")
    assert utc_cur.fetchone() == (dt.datetime.max, dt.datetime.min, dt.datetime(2020, 1, 1, 21, 34))


@pytest.mark.parametrize(
    "sql",
    [
        "'0044-03-15 BC'::date",
        "'0001-01-01 BC'::date",
        "'0044-03-15 12:00 BC'::timestamp",
        "'0044-03-15 12:00+00 BC'::timestamptz",
    ],
)
def test_bc_dates_raise(utc_cur, sql):
    utc_cur.execute("SELECT " + sql)
    with pytest.raises(ValueError, match="year -?[0-9]+ is out of range"):
        utc_cur.fetchone()


@pytest.mark.parametrize("sql", ["'-178000000 years'::interval", "'2147483647 days'::interval"])
def test_interval_beyond_timedelta_raises(utc_cur, sql):
    utc_cur.execute("SELECT " + sql)
    with pytest.raises(OverflowError, match="days=-?[0-9]+; must have magnitude <= 999999999"):
        utc_cur.fetchone()


def test_nulls(utc_cur):
    utc_cur.execute("SELECT NULL::date, NULL::time, NULL::timestamp, NULL::timestamptz, NULL::interval")
    assert utc_cur.fetchone() == (None,) * 5


# ---- time zones ----------------------------------------------------------------------------------


def test_default_factory_shares_one_tzinfo_per_offset(utc_cur):
    assert utc_cur.tzinfo_factory is FixedOffsetTimezone
    utc_cur.execute("SET TIME ZONE 'Asia/Kolkata'")
    utc_cur.execute(
        "SELECT '2020-01-02 03:04:05+00'::timestamptz + g * interval '1 hour', '12:00+05:30'::timetz "
        "FROM generate_series(1, 3) g"
    )
    rows = utc_cur.fetchall()
    tzinfos = {id(v.tzinfo) for row in rows for v in row}
    assert len(tzinfos) == 1 and rows[0][0].tzinfo is FixedOffsetTimezone(330)
    assert rows[0][0] == dt.datetime(2020, 1, 2, 4, 4, 5, tzinfo=UTC)


def test_factory_gets_offset_in_rounded_minutes(cur, recorder):
    cur.execute("SET TIME ZONE 'Europe/Amsterdam'")  # local mean time +00:19:32 before 1892
    cur.execute("SELECT '1890-01-01 12:00:00'::timestamptz, '1890-01-01 12:00:00'::timestamptz::text")
    value, text = cur.fetchone()
    assert text == "1890-01-01 12:00:00+00:19:32"
    assert value == dt.datetime(1890, 1, 1, 12, 0, tzinfo=tz(20)) and recorder.calls == [20]


@pytest.mark.parametrize(
    "text, minutes",
    [
        ("2020-01-02 12:34:56.5+05:30", 330),
        ("2020-01-02 12:34:56+05:30:30", 331),
        ("2020-01-02 12:34:56-05:30:30", -331),
        ("2020-01-02 12:34:56+05:30:29", 330),
        ("2020-01-02 12:34:56-03", -180),
        ("2020-01-02 12:34:56+00", 0),
    ],
)
def test_factory_minutes(cur, recorder, text, minutes):
    value = tv.DATETIMETZ(text, cur)
    assert recorder.calls == [minutes] and value.utcoffset() == dt.timedelta(minutes=minutes)


def test_factory_none_gives_naive_values(cur):
    cur.tzinfo_factory = None
    assert tv.DATETIMETZ("2020-01-02 12:34:56.5+05:30", cur) == dt.datetime(2020, 1, 2, 12, 34, 56, 500000)
    assert tv.TIME("12:34:56+05:30", cur) == dt.time(12, 34, 56)


def test_without_cursor_the_default_factory_applies():
    assert tv.DATETIMETZ("2020-01-02 12:00:00+02").tzinfo is FixedOffsetTimezone(120)


def test_failing_factory_fails_the_fetch(cur):
    def factory(minutes):
        raise ZeroDivisionError("no zones today")

    cur.tzinfo_factory = factory
    cur.execute("SELECT '2020-01-02 12:00+02'::timestamptz")
    with pytest.raises(ZeroDivisionError, match="no zones today"):
        cur.fetchone()
    cur.tzinfo_factory = lambda minutes: 42
    with pytest.raises(TypeError, match="tzinfo"):
        tv.TIME("12:00:00+02", cur)


# ---- the parsers -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "caster, text, expected",
    [
        ("DATE", "2020-01-02", dt.date(2020, 1, 2)),
        ("PYDATE", "infinity", dt.date.max),
        ("DATE", "12345-01-01", dt.date(9999, 1, 1)),
        ("TIME", "12:34:56.5", dt.time(12, 34, 56, 500000)),
        ("TIME", "12:34:56.000001", dt.time(12, 34, 56, 1)),
        ("TIME", "12:34:60", dt.time(12, 35, 0)),
        ("PYTIME", "24:00:00", dt.time(0, 0, 0)),
        ("DATETIME", "2020-01-02T03:04:05", dt.datetime(2020, 1, 2, 3, 4, 5)),
        ("DATETIME", "2020-01-02 03:04:05", dt.datetime(2020, 1, 2, 3, 4, 5)),
        ("PYDATETIME", "-infinity", dt.datetime.min),
        ("DATETIMETZ", "2020-01-02", dt.datetime(2020, 1, 2)),
        ("INTERVAL", "1 year 2 mons 3 days 04:05:06.789", dt.timedelta(days=428, seconds=14706, microseconds=789000)),
        ("INTERVAL", "-1 days +02:03:04", dt.timedelta(days=-1, seconds=7384)),
        ("INTERVAL", "1 day -02:03:04", dt.timedelta(days=1, seconds=-7384)),
        ("INTERVAL", "00:00:00.1234567", dt.timedelta(microseconds=123457)),
        ("INTERVAL", "00:00:00.000000000001", dt.timedelta(0)),
        ("PYINTERVAL", "12345", dt.timedelta(microseconds=12345)),
        ("INTERVAL", "0x10", dt.timedelta(microseconds=16)),
        ("INTERVAL", "99999999999", dt.timedelta(microseconds=99999999999)),  # a count too big for a component
        ("INTERVAL", "2147483647:00:00.999999", dt.timedelta(hours=2147483647, microseconds=999999)),
        ("INTERVAL", "-9223372036854775808", dt.timedelta(microseconds=-(2**63))),  # the smallest 64-bit count
        ("DATE", "99999999999999999999-01-01", dt.date(9999, 1, 1)),  # saturated, then clamped
    ],
)
def test_parse(caster, text, expected):
    for value in (text, text.encode()):
        parsed = getattr(tv, caster)(value)
        assert parsed == expected and type(parsed) is type(expected)


OFFSET_OUT_OF_RANGE = "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24)"


@pytest.mark.parametrize(
    "caster, text, exc, message",
    [
        ("DATE", "x", torvane2.DataError, "unable to parse date"),
        ("DATE", "2020-01", torvane2.DataError, "unable to parse date"),
        ("DATETIME", "2020-01-02 12:34", torvane2.DataError, "unable to parse time"),
        ("TIME", "12:34", torvane2.DataError, "unable to parse time"),
        ("TIME", "12.34:56", torvane2.DataError, "unable to parse time"),
        ("TIME", "12:34+05", torvane2.DataError, "unable to parse time"),
        ("TIME", "23:59:60", ValueError, "minute must be in 0..59"),
        ("TIME", "12::56", ValueError, "minute must be in 0..59"),  # a missing number is not zero
        ("DATE", "2020-13-01", ValueError, "month must be in 1..12"),
        ("DATE", "0001-01-01 BC", ValueError, "year 0 is out of range"),
        ("TIME", "12:00:00.1234567", ValueError, "microsecond must be in 0..999999"),
        ("DATE", "2020-4294967297-01", ValueError, "month must be in 1..12"),  # saturated, never wrapped to 1
        ("TIME", "4294967308:00:00", ValueError, "hour must be in 0..23"),
        ("TIME", "12:99999999999:60", ValueError, "minute must be in 0..59"),
        ("INTERVAL", "P1D", torvane2.NotSupportedError, "iso_8601 intervalstyle currently not supported"),
        ("INTERVAL", "99999999999 days", OverflowError, "interval component too big"),
        ("INTERVAL", "2562047788:00:54.775807", OverflowError, "interval component too big"),
        ("INTERVAL", "00:00:00.12345678901", OverflowError, "interval component too big"),
        ("INTERVAL", "1000000000 days", OverflowError, "days=1000000000; must have magnitude <= 999999999"),
        ("INTERVAL", "9" * 40, OverflowError, None),
        ("INTERVAL", "", ValueError, None),
        ("INTERVAL", "abc", ValueError, "invalid literal for int() with base 10: 'abc'"),
        ("INTERVAL", "12\x0034", ValueError, "expected number of microseconds, got 12\x0034"),
        # An offset a tzinfo cannot give: refused at once, not when the value is used.
        ("DATETIMETZ", "2020-01-02 12:34:56+24", ValueError, OFFSET_OUT_OF_RANGE),
        ("TIME", "12:34:56-25:30", ValueError, OFFSET_OUT_OF_RANGE),
    ],
)
def test_bad_text(caster, text, exc, message):
    with pytest.raises(exc) as info:
        getattr(tv, caster)(text)
    if message:
        assert str(info.value) == message


CASTERS = [
    "DATE",
    "TIME",
    "DATETIME",
    "DATETIMETZ",
    "INTERVAL",
    "PYDATE",
    "PYTIME",
    "PYDATETIME",
    "PYDATETIMETZ",
    "PYINTERVAL",
]
ALPHABET = st.sampled_from(list(b"0123456789 -+:.TBCPymdx\x00\xff"))


def outcome(caster, value, cur):
    try:
        return getattr(tv, caster)(value, cur)
    except (torvane2.DataError, torvane2.NotSupportedError, ValueError, OverflowError) as e:
        return type(e)


@settings(max_examples=300, deadline=None)
@given(st.sampled_from(CASTERS), st.lists(ALPHABET, max_size=40).map(bytes), st.binary(max_size=4))
def test_random_text_gives_value_or_exception(cursor_for_hypothesis, caster, text, tail):
    # The same text followed by more bytes that the caster is told not to read: equal outcomes
    # show that no parser reads past its length.
    cur = cursor_for_hypothesis
    alone = outcome(caster, text, cur)
    padded = memoryview(text + tail + b"9:1")[: len(text)]
    assert outcome(caster, padded, cur) == alone


@settings(max_examples=500, deadline=None)
@given(
    st.sampled_from(["DATE", "TIME", "DATETIME", "DATETIMETZ"]),
    st.tuples(st.integers(0, 9999), st.integers(0, 13), st.integers(0, 32)),
    st.tuples(st.integers(0, 25), st.integers(0, 61), st.integers(0, 61)),
    st.text("0123456789", max_size=7),
    st.sampled_from("+-"),
    st.lists(st.integers(0, 99), max_size=4),
)
def test_server_forms_read_as_any_form(cursor_for_hypothesis, caster, date, time, fraction, sign, offset):
    # The forms the server writes are read at fixed places; the same value written otherwise (a "T" between
    # date and time, a blank after the time) takes the general reading, which must agree.
    date = "%04d-%02d-%02d" % date
    time = "%02d:%02d:%02d" % time + ("." + fraction if fraction else "")
    time += sign + ":".join("%02d" % part for part in offset) if offset else ""
    server, other = {
        "DATE": (date, date + "T"),
        "TIME": (time, time + " "),
    }.get(caster, (date + " " + time, date + "T" + time + " "))
    cur = cursor_for_hypothesis
    assert repr(outcome(caster, server, cur)) == repr(outcome(caster, other, cur))


@pytest.fixture(scope="module")
def cursor_for_hypothesis(dsn):
    conn = torvane2.connect(dsn)
    try:
        yield conn.cursor()
    finally:
        conn.close()


# ---- callbacks that close or reuse the cursor -----------------------------------------------------


FACTORY_REUSE = r"""
import datetime, sys, torvane2
conn = torvane2.connect(sys.argv[1])
cur = conn.cursor()
def factory(minutes):
    {action}
    return datetime.timezone(datetime.timedelta(minutes=minutes))
cur.tzinfo_factory = factory
cur.execute("SELECT '2020-01-02 10:00+02'::timestamptz, g, 'text' FROM generate_series(1, 3) g")
try:
    rows = cur.fetchall()
except torvane2.Error as e:
    print("error", type(e).__name__)
else:
    print("rows", len(rows))
"""


@pytest.mark.parametrize(
    "action, expected",
    [
        ("cur.close()", "error InterfaceError"),
        ("cur.execute('SELECT 1')", "error InterfaceError"),
        ("cur.execute('SET TIME ZONE UTC')", "error InterfaceError"),
        ("conn.close()", "rows 3"),  # the cursor keeps its result
    ],
)
def test_factory_may_close_or_reuse_its_cursor(dsn, action, expected):
    out = subprocess.run(
        [sys.executable, "-c", FACTORY_REUSE.format(action=action), dsn], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected


# ---- the datetime wrapper and its literals -----------------------------------------------------------


@pytest.mark.parametrize(
    "value, literal",
    [
        (dt.date(2020, 1, 2), b"'2020-01-02'::date"),
        (dt.datetime(2020, 1, 2, 3, 4, 5), b"'2020-01-02T03:04:05'::timestamp"),
        (dt.datetime(2020, 1, 2, 3, 4, 5, 6, tzinfo=tz(-210)), b"'2020-01-02T03:04:05.000006-03:30'::timestamptz"),
        (dt.time(12, 0, 0, 5), b"'12:00:00.000005'::time"),
        (dt.time(12, 0, tzinfo=tz(330)), b"'12:00:00+05:30'::timetz"),
        (dt.timedelta(hours=1, microseconds=5), b"'0 days 3600.000005 seconds'::interval"),
        (dt.timedelta(microseconds=-1), b"'-1 days 86399.999999 seconds'::interval"),
    ],
)
def test_literals(value, literal):
    adapted = tv.adapt(value)
    assert type(adapted).__name__ == "datetime" and adapted.adapted is value
    assert adapted.getquoted() == literal and str(adapted) == literal.decode()


def test_wrapper_type():
    wrapper = type(tv.adapt(dt.date(2020, 1, 2)))
    assert wrapper.__module__ == "torvane2._torvane" and not hasattr(tv, "datetime")
    assert wrapper.__doc__ == "datetime(datetime, type) -> new datetime wrapper object"
    assert [tv.adapt(v).type for v in (dt.time(), dt.date.today(), dt.datetime.now(), dt.timedelta())] == [0, 1, 2, 3]
    for cls, function in [
        (dt.date, tv.DateFromPy),
        (dt.time, tv.TimeFromPy),
        (dt.datetime, tv.TimestampFromPy),
        (dt.timedelta, tv.IntervalFromPy),
    ]:
        assert tv.adapters[(cls, tv.ISQLQuote)] is function
    assert wrapper(dt.date(2020, 1, 2), 1).getquoted() == b"'2020-01-02'::date"
    # A datetime wrapped as a date keeps its full ISO text under the date cast.
    assert tv.DateFromPy(dt.datetime(2020, 1, 2, 3, 4)).getquoted() == b"'2020-01-02T03:04:00'::date"

    class Sub(wrapper):
        pass

    assert Sub(dt.timedelta(1), 3).getquoted() == b"'1 days 0.000000 seconds'::interval"


class StrangeDate(dt.date):
    def isoformat(self):
        return 12


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((dt.date(2020, 1, 2),), ValueError, "invalid datetime wrapper type code: -1"),
        ((dt.timedelta(1), -5), ValueError, "invalid datetime wrapper type code: -5"),
        ((dt.date(2020, 1, 2), 3), TypeError, "an interval wrapper needs a timedelta, got datetime.date"),
        ((object(), 2), AttributeError, None),
        ((StrangeDate(2020, 1, 2), 1), TypeError, "Expected bytes or unicode string, got int instead"),
    ],
)
def test_wrapper_errors(args, exc, message):
    wrapper = type(tv.adapt(dt.date(2020, 1, 2)))
    with pytest.raises(exc) as info:
        wrapper(*args).getquoted()
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "function, value",
    [
        ("DateFromPy", dt.time()),
        ("TimeFromPy", dt.date.today()),
        ("TimestampFromPy", dt.date.today()),
        ("IntervalFromPy", 1),
    ],
)
def test_from_py_checks_its_argument(function, value):
    with pytest.raises(TypeError):
        getattr(tv, function)(value)


# ---- DB-API constructors ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "built, expected",
    [
        (lambda: torvane2.Date(2002, 12, 25), dt.date(2002, 12, 25)),
        (lambda: torvane2.Time(13, 45, 30), dt.time(13, 45, 30)),
        (lambda: torvane2.Time(1, 2, 3.5), dt.time(1, 2, 3, 500000)),
        (lambda: torvane2.Time(1, 2, 3.0000005), dt.time(1, 2, 3, 1)),  # halves away from zero
        (lambda: torvane2.Time(1, 2, 3, tz(60)), dt.time(1, 2, 3, tzinfo=tz(60))),
        (lambda: torvane2.Timestamp(2002, 12, 25, 13, 45, 30), dt.datetime(2002, 12, 25, 13, 45, 30)),
        (lambda: torvane2.Timestamp(2020, 1, 2), dt.datetime(2020, 1, 2)),
        (lambda: torvane2.Timestamp(2020, 1, 2, 3, 4, 5.25, UTC), dt.datetime(2020, 1, 2, 3, 4, 5, 250000, UTC)),
    ],
)
def test_dbapi_constructors(utc_cur, built, expected):
    wrapper = built()
    assert wrapper.adapted == expected
    utc_cur.execute("SELECT %s", (wrapper,))
    assert utc_cur.fetchone()[0] == expected


def test_ticks_constructors(utc_cur):
    import time

    ticks = time.mktime((2002, 12, 25, 13, 45, 30, 0, 0, -1)) + 0.25
    assert torvane2.DateFromTicks(ticks).adapted == dt.date(2002, 12, 25)
    assert torvane2.TimeFromTicks(ticks).adapted == dt.time(13, 45, 30, 250000)
    stamp = torvane2.TimestampFromTicks(ticks).adapted
    assert stamp.tzinfo is torvane2.tz.LOCAL
    assert stamp.replace(tzinfo=None) == dt.datetime(2002, 12, 25, 13, 45, 30, 250000)
    utc_cur.execute("SELECT %s, %s", (torvane2.DateFromTicks(ticks), torvane2.TimeFromTicks(ticks)))
    assert utc_cur.fetchone() == (dt.date(2002, 12, 25), dt.time(13, 45, 30, 250000))


def test_date_from_ticks_west_of_greenwich():
    code = "import torvane2; print(torvane2.DateFromTicks(0).adapted, torvane2.TimeFromTicks(0.5).adapted)"
    env = dict(os.environ, TZ="America/New_York")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60, check=True)
    assert out.stdout.split() == ["1969-12-31", "19:00:00.500000"]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: torvane2.Timestamp(2020, 1, 2, 0, 0, 59.9999999), ValueError, "microsecond must be in 0..999999"),
        (lambda: torvane2.Date(2020, 2, 30), ValueError, "day is out of range for month"),
        (lambda: torvane2.Time(25, 0, 0), ValueError, "hour must be in 0..23"),
        (lambda: torvane2.Time(1, 0, float("nan")), ValueError, "second must be in 0..59"),
        (lambda: torvane2.Time(1, 0, 1e300), ValueError, "second must be in 0..59"),
        (lambda: torvane2.Time(1, 0, 0, "UTC"), TypeError, None),
        (lambda: torvane2.DateFromTicks(1e300), torvane2.InterfaceError, "failed localtime call"),
        (lambda: torvane2.TimestampFromTicks(float("nan")), torvane2.InterfaceError, "failed localtime call"),
    ],
)
def test_constructor_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message:
        assert str(info.value) == message


def test_constructor_docs():
    assert torvane2.Date.__doc__ == "Date(year, month, day) -> new date\n\nBuild an object holding a date value."
    assert torvane2.TimestampFromTicks.__doc__ == (
        "TimestampFromTicks(ticks) -> new timestamp\n\n"
        "Build an object holding a timestamp value from the given ticks value.\n\n"
        "Ticks are the number of seconds since the epoch; see the documentation of the standard Python time "
        "module for details)."
    )
    for name in ("DateFromPy", "TimeFromPy", "TimestampFromPy", "IntervalFromPy"):
        assert getattr(tv, name).__doc__.startswith(name + "(datetime.")
    for name in ("Date", "Time", "Timestamp", "DateFromTicks", "TimeFromTicks", "TimestampFromTicks"):
        assert getattr(torvane2, name) is getattr(tv, name)
