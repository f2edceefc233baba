"""Connection strings: a string parses into a dict of str parameters or is refused with ProgrammingError
(ValueError for a NUL byte); make_dsn of that dict, alone or with an override, and of parameters drawn from the
input, parses back into it."""

import atheris
import harness

with atheris.instrument_imports(include=["torvane2"]):
    import torvane2
    from torvane2 import extensions


KEYWORDS = ["host", "port", "dbname", "user", "password", "options", "application_name", "sslmode", "service"]


def test_one_input(data):
    params = harness.outcome((torvane2.ProgrammingError, ValueError), extensions.parse_dsn, data)
    if params is not harness.REFUSED:
        harness.check(
            isinstance(params, dict) and all(isinstance(k, str) and isinstance(v, str) for k, v in params.items()),
            "not a dict of str",
            data,
            params,
        )
        parses_back(params)
        if is_utf8(data):
            override = data[::-1].decode("utf-8", "replace").replace("\0", "")
            merged = extensions.parse_dsn(extensions.make_dsn(data.decode(), application_name=override))
            harness.check(merged == dict(params, application_name=override), "make_dsn lost an override", data, merged)
    drawn = harness.drawn_values(data, len(KEYWORDS))
    parses_back({k: v for k, v in zip(KEYWORDS, drawn) if v is not None})


def is_utf8(data):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def parses_back(params):
    text = extensions.make_dsn(**params)
    again = extensions.parse_dsn(text)
    harness.check(again == params, "make_dsn of the parameters parses differently", params, text, again)


harness.fuzz(test_one_input, harness.table_texts("test_functions.py", "test_connection.py", "test_multihost.py"))
