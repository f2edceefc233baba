"""Time zone objects for the date and time values the server returns."""

import datetime
import time

ZERO = datetime.timedelta(0)
_DAY = datetime.timedelta(days=1)


class FixedOffsetTimezone(datetime.tzinfo):
    """Fixed offset in minutes east from UTC (or a timedelta).

    Instances are cached per (offset, name): asking twice for the same offset gives the same
    object, which keeps the many datetimes of a result sharing their tzinfo.
    """

    _name = None
    _offset = ZERO
    _cache = {}

    def __init__(self, offset=None, name=None):
        if offset is not None:
            if not isinstance(offset, datetime.timedelta):
                offset = datetime.timedelta(minutes=offset)
            # As for datetime.timezone: utcoffset() must give an offset within a day.
            if not -_DAY < offset < _DAY:
                raise ValueError(
                    "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24)"
                )
            self._offset = offset
        if name is not None:
            self._name = name

    def __new__(cls, offset=None, name=None):
        key = (offset, name)
        try:
            return cls._cache[key]
        except KeyError:
            tz = super().__new__(cls)
            tz.__init__(offset, name)  # an offset out of range is refused before it is cached
            cls._cache[key] = tz
            return tz

    def __repr__(self):
        return "torvane2.tz.FixedOffsetTimezone(offset=%r, name=%r)" % (self._offset, self._name)

    def __eq__(self, other):
        if isinstance(other, FixedOffsetTimezone):
            return self._offset == other._offset
        return NotImplemented

    def __ne__(self, other):
        if isinstance(other, FixedOffsetTimezone):
            return self._offset != other._offset
        return NotImplemented

    def __hash__(self):
        return hash(self._offset)

    def __getinitargs__(self):
        return self._offset, self._name

    def __reduce__(self):
        return (type(self), (self._offset, self._name))

    def utcoffset(self, dt):
        return self._offset

    def tzname(self, dt):
        if self._name is not None:
            return self._name
        # The sign applies to the whole offset: -90 minutes is -01:30, not -02:30.
        total = self._offset.total_seconds()
        minutes, seconds = divmod(abs(total), 60)
        hours, minutes = divmod(minutes, 60)
        rv = "%s%02d" % ("-" if total < 0 else "+", hours)
        if minutes or seconds:
            rv += ":%02d" % minutes
            if seconds:
                rv += ":%02d" % seconds
        return rv

    def dst(self, dt):
        return ZERO


STDOFFSET = datetime.timedelta(seconds=-time.timezone)
DSTOFFSET = datetime.timedelta(seconds=-time.altzone) if time.daylight else STDOFFSET
DSTDIFF = DSTOFFSET - STDOFFSET


class LocalTimezone(datetime.tzinfo):
    """Platform idea of the local time zone, with daylight saving time where it applies."""

    def utcoffset(self, dt):
        return DSTOFFSET if self._isdst(dt) else STDOFFSET

    def dst(self, dt):
        return DSTDIFF if self._isdst(dt) else ZERO

    def tzname(self, dt):
        return time.tzname[self._isdst(dt)]

    def _isdst(self, dt):
        tt = (dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.weekday(), 0, -1)
        stamp = time.mktime(tt)
        return time.localtime(stamp).tm_isdst > 0


LOCAL = LocalTimezone()
