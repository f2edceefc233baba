"""Statements and their placeholders (the lexer of the server's text parts, the placeholder scanner and the
formatting engine, through mogrify), with standard_conforming_strings on and off: a statement is merged or
refused with the documented classes; the scanner asks for the positional parameters in order, and given exactly
as many values the formatting engine agrees with it and places each once, in order."""

import atheris
import harness

with atheris.instrument_imports(include=["torvane2"]):
    import torvane2
    from torvane2.extensions import AsIs

REFUSALS = (torvane2.ProgrammingError, ValueError, TypeError, KeyError, IndexError)
# The formatting engine's complaints about the number of values, which the scanner's count rules out.
COUNT_ERRORS = ("not enough arguments for format string", "not all arguments converted during string formatting")
cursors = [
    harness.connect().cursor(),
    harness.connect(options="-c standard_conforming_strings=off").cursor(),
]


def marker(key):
    return "<@%s@>" % (key,)


class Positional:
    """Parameters whose item i is the marker of placeholder i; the indexes asked for are noted."""

    def __init__(self, length):
        self.length = length
        self.asked = []

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        self.asked.append(index)
        if not isinstance(index, int) or not 0 <= index < self.length:
            raise IndexError("no parameter %r" % (index,))
        return AsIs(marker(index))


class Named(dict):
    """Parameters that give the marker of any name."""

    def __missing__(self, name):
        return AsIs(marker(name))


def placed_in_order(statement, merged, count):
    """Whether each of the `count` markers stands once in `merged`, in order (when none is in the statement)."""
    markers = [marker(i).encode() for i in range(count)]
    if any(m in statement for m in markers):
        return True
    positions = [merged.find(m) for m in markers]
    return all(merged.count(m) == 1 for m in markers) and positions == sorted(positions)


def merge_exactly(cursor, statement, count):
    """mogrify with exactly as many values as the scanner asked for: merged, or refused for another reason than
    their number."""
    try:
        return cursor.mogrify(statement, Positional(count))
    except REFUSALS as e:
        harness.check(not any(c in str(e) for c in COUNT_ERRORS), "the engine counts otherwise", statement, e)
        return harness.REFUSED


def test_one_input(data):
    for cursor in cursors:
        probe = Positional(len(data))
        harness.outcome(REFUSALS, cursor.mogrify, data, probe)
        asked = [i for i in probe.asked if isinstance(i, int)]  # a named placeholder asks for its name
        count = len(asked)
        harness.check(asked == list(range(count)), "parameters asked out of order", data, probe.asked)
        if count:
            merged = merge_exactly(cursor, data, count)
            if merged is not harness.REFUSED:
                harness.check(placed_in_order(data, merged, count), "values misplaced", data, merged)
        harness.outcome(REFUSALS, cursor.mogrify, data, Named())


harness.fuzz(test_one_input, harness.table_texts("test_interpolation.py", "test_execute.py", "test_sql.py"))
