"""Statements and their placeholders (the lexer of the server's text parts, the placeholder scanner and the
formatting engine, through mogrify), with standard_conforming_strings on and off: a statement is merged or
refused with the documented classes; the scanner asks for the positional parameters in order, and given exactly
as many values the formatting engine agrees with it and places each once, in order. Any text, written into a
string, a quoted name, a dollar quote or a comment as the server reads them, stays as it is there and hides its
percent signs, and a placeholder right after that part is one."""

import atheris
import harness

with atheris.instrument_imports(include=["torvane2"]):
    import torvane2
    from torvane2.extensions import AsIs

REFUSALS = (torvane2.ProgrammingError, ValueError, TypeError, KeyError, IndexError)
# The formatting engine's complaints about the number of values, which the scanner's count rules out.
COUNT_ERRORS = ("not enough arguments for format string", "not all arguments converted during string formatting")
# SJIS: a trailing byte of a character may be a backslash, which the lexer must not read as one.
sjis = harness.connect(client_encoding="SJIS").cursor()
cursors = [
    harness.connect().cursor(),
    harness.connect(options="-c standard_conforming_strings=off").cursor(),
    sjis,
]


def string(text):
    # Backslashes doubled too: the same text whether standard_conforming_strings is on or off.
    return b"'" + text.replace(b"\\", b"\\\\").replace(b"'", b"''") + b"'"


def escape_string(text):
    return b"E" + string(text)


def quoted_name(text):
    return b'"' + text.replace(b'"', b'""') + b'"'


def dollar_quote(text):
    return b"$q$" + text + b"$q$" if (text + b"$q$").find(b"$q$") == len(text) else None


def line_comment(text):
    return b"-- " + text + b"\n" if b"\n" not in text and b"\r" not in text else None


def block_comment(text):
    return b"/* " + text + b" */" if b"/*" not in text and b"*/" not in text else None


QUOTINGS = [string, escape_string, quoted_name, dollar_quote, line_comment, block_comment]


def sjis_part(quoting, data):
    """The text part of `quoting` in SJIS when data is SJIS text (quoted in UTF-8, where no byte of a multibyte
    character is ASCII), else None."""
    try:
        part = quoting(data.decode("cp932").encode())
    except UnicodeDecodeError:
        return None
    return part and part.decode().encode("cp932")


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
        for quoting in QUOTINGS:
            part = sjis_part(quoting, data) if cursor is sjis else quoting(data)
            if part is not None:
                merged = cursor.mogrify(b"SELECT " + part + b" %s", [AsIs("1")])
                harness.check(merged == b"SELECT " + part + b" 1", "%s read otherwise" % quoting.__name__, part, merged)


harness.fuzz(test_one_input, harness.table_texts("test_interpolation.py", "test_execute.py", "test_sql.py"))
