"""Connection strings: a string parses into a dict of str parameters or is refused with ProgrammingError
(ValueError for a NUL byte); make_dsn of that dict, alone or with an override, parses back into it."""

import atheris
import harness

with atheris.instrument_imports(include=["torvane2"]):
    import torvane2
    from torvane2 import extensions


def test_one_input(data):
    params = harness.outcome((torvane2.ProgrammingError, ValueError), extensions.parse_dsn, data)
    if params is harness.REFUSED:
        return
    harness.check(
        isinstance(params, dict) and all(isinstance(k, str) and isinstance(v, str) for k, v in params.items()),
        "not a dict of str",
        data,
        params,
    )
    again = extensions.parse_dsn(extensions.make_dsn(**params))
    harness.check(again == params, "make_dsn of the parameters parses differently", data, again)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return
    override = data[::-1].decode("utf-8", "replace").replace("\0", "")
    merged = extensions.parse_dsn(extensions.make_dsn(text, application_name=override))
    harness.check(merged == dict(params, application_name=override), "make_dsn lost an override", data, merged)


harness.fuzz(test_one_input, harness.table_texts("test_functions.py", "test_connection.py", "test_multihost.py"))
