"""bytea output, hex and escape forms: every text decodes to bytes without an error, and both forms of the
decoded bytes, as the server writes them, decode back to them."""

import atheris
import harness

with atheris.instrument_imports(include=["torvane2"]):
    from torvane2 import _torvane


def hex_form(value):
    return b"\\x" + value.hex().encode()


def escape_form(value):
    return b"".join(b"\\\\" if c == 0x5C else bytes([c]) if 0x20 <= c < 0x7F else b"\\%03o" % c for c in value)


def test_one_input(data):
    decoded = _torvane.BINARY(data)  # decoding never fails: any exception is a finding
    harness.check(isinstance(decoded, memoryview), "not a memoryview", data, decoded)
    value = bytes(decoded)
    for form in (hex_form, escape_form):
        text = form(value)
        harness.check(bytes(_torvane.BINARY(text)) == value, "%s does not decode back" % form.__name__, data, text)


harness.fuzz(test_one_input, harness.table_texts("test_binary.py", "test_typecast.py"))
