"""Date, time, timestamp and interval output: every text gives a value of the column's Python type or is
refused with DataError, ValueError, OverflowError or NotSupportedError; the text the server writes for that
value gives it back."""

import datetime

import atheris
import harness

with atheris.instrument_imports(include=["torvane2"]):
    import torvane2
    from torvane2 import _torvane

REFUSALS = (torvane2.DataError, torvane2.NotSupportedError, ValueError, OverflowError)


def date_text(value):
    return "%04d-%02d-%02d" % (value.year, value.month, value.day)


def time_text(value):
    text = "%02d:%02d:%02d" % (value.hour, value.minute, value.second)
    if value.microsecond:
        text += (".%06d" % value.microsecond).rstrip("0")
    offset = value.utcoffset()
    if offset is not None:
        seconds = int(offset.total_seconds())
        sign, seconds = "-" if seconds < 0 else "+", abs(seconds)
        text += "%s%02d" % (sign, seconds // 3600)
        if seconds % 3600:
            text += ":%02d" % (seconds // 60 % 60)
        if seconds % 60:
            text += ":%02d" % (seconds % 60)
    return text


def datetime_text(value):
    return "%s %s" % (date_text(value), time_text(value))


def interval_text(value):
    seconds = value.seconds
    text = "%d days %02d:%02d:%02d" % (value.days, seconds // 3600, seconds // 60 % 60, seconds % 60)
    return text + (".%06d" % value.microseconds if value.microseconds else "")


# caster, the type of its values, the server's text of a value
CASTERS = [
    (_torvane.PYDATE, datetime.date, date_text),
    (_torvane.PYTIME, datetime.time, time_text),
    (_torvane.PYDATETIME, datetime.datetime, datetime_text),
    (_torvane.PYDATETIMETZ, datetime.datetime, datetime_text),
    (_torvane.PYINTERVAL, datetime.timedelta, interval_text),
]


def test_one_input(data):
    for caster, kind, server_text in CASTERS:
        value = harness.outcome(REFUSALS, caster, data)
        if value is harness.REFUSED:
            continue
        harness.check(type(value) is kind, "%s gave a %s" % (caster.name, type(value).__name__), data, value)
        text = server_text(value)
        again = caster(text)
        harness.check(
            again == value, "%s: the server's text of the value gives another" % caster.name, data, text, again
        )
        harness.check(
            getattr(again, "tzinfo", None) == getattr(value, "tzinfo", None), "the zone changed", data, text, again
        )


harness.fuzz(test_one_input, harness.table_texts("test_datetime.py", "test_typecast.py"))
