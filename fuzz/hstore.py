"""hstore output: a text parses into a dict of str keys to str or None values, or is refused with DataError;
the text the server writes for that dict, or for a dict drawn from the input, parses back into it."""

import atheris
import harness

with atheris.instrument_imports(include=["torvane2"]):
    import torvane2
    from torvane2 import extras


def quoted(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def hstore_text(value):
    return ", ".join("%s=>%s" % (quoted(k), "NULL" if v is None else quoted(v)) for k, v in value.items())


def test_one_input(data):
    text = data.decode("utf-8", "surrogateescape")
    value = harness.outcome(torvane2.DataError, extras.HstoreAdapter.parse, text, None)
    if value is not harness.REFUSED:
        harness.check(
            isinstance(value, dict)
            and all(isinstance(k, str) and (v is None or isinstance(v, str)) for k, v in value.items()),
            "not a dict of str to str or None",
            text,
            value,
        )
        parses_back(value)
    values = harness.drawn_values(data, 8)
    parses_back({key or "": value for key, value in zip(values[::2], values[1::2])})


def parses_back(value):
    server_text = hstore_text(value)
    again = extras.HstoreAdapter.parse(server_text, None)
    harness.check(again == value, "the server's text of the value parses differently", value, server_text, again)


harness.fuzz(test_one_input, harness.table_texts("test_extras.py"))
