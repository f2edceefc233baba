"""Composite values: a record text parses into its fields (str, or None for a null field), or is refused with
DataError; the text the server writes for those fields, or for fields drawn from the input, parses back into
them."""

import atheris
import harness

with atheris.instrument_imports(include=["torvane2"]):
    import torvane2
    from torvane2 import extras

# The server quotes an empty field and one holding any of these.
_NEEDS_QUOTES = set('"\\(),') | set(" \t\n\r\v\f")


def field_text(field):
    if field is None:
        return ""
    if field and not _NEEDS_QUOTES.intersection(field):
        return field
    return '"%s"' % field.replace("\\", "\\\\").replace('"', '""')


def test_one_input(data):
    text = data.decode("utf-8", "surrogateescape")
    fields = harness.outcome(torvane2.DataError, extras._parse_record, text)
    if fields is not harness.REFUSED:
        harness.check(
            isinstance(fields, list) and fields and all(f is None or isinstance(f, str) for f in fields),
            "not a list of fields",
            text,
            fields,
        )
        parses_back(fields)
    parses_back(harness.drawn_values(data, 6) or [None])


def parses_back(fields):
    server_text = "(%s)" % ",".join(map(field_text, fields))
    again = extras._parse_record(server_text)
    harness.check(again == fields, "the server's text of the fields parses differently", fields, server_text, again)


harness.fuzz(test_one_input, harness.table_texts("test_extras.py"))
