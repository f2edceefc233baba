"""Array output: a text gives a (nested) list or is refused, with DataError for a malformed array or the
element conversion's own error; every element caster sees the same structure, and so does every client
encoding for a text of ASCII bytes; the text the server writes for a list of bytes elements gives it back."""

import decimal

import atheris
import harness

with atheris.instrument_imports(include=["torvane2"]):
    import torvane2
    from torvane2 import _torvane

# What an element conversion may raise (int(), float() and Decimal() refusals, a bad boolean, a date out of range,
# a text that is not UTF-8), besides the array's own DataError.
REFUSALS = (
    torvane2.DataError,
    torvane2.InterfaceError,
    torvane2.NotSupportedError,
    ValueError,
    OverflowError,
    decimal.InvalidOperation,
)
ELEMENT_CASTERS = [
    _torvane.STRINGARRAY,
    _torvane.INTEGERARRAY,
    _torvane.FLOATARRAY,
    _torvane.DECIMALARRAY,
    _torvane.BOOLEANARRAY,
    _torvane.BINARYARRAY,
    _torvane.PYDATEARRAY,
    _torvane.PYINTERVALARRAY,
]
# The client encodings whose characters may hold bytes that read as delimiters: the array scan steps over them.
MULTIBYTE = ["SJIS", "BIG5", "GBK", "UHC", "GB18030", "JOHAB"]
cursors = [harness.connect(client_encoding=encoding).cursor() for encoding in MULTIBYTE]


def array_text(value):
    if value is None:
        return b"NULL"
    if isinstance(value, list):
        return b"{" + b",".join(map(array_text, value)) + b"}"
    return b'"' + value.replace(b"\\", b"\\\\").replace(b'"', b'\\"') + b'"'


def shape(value):
    return [shape(v) for v in value] if isinstance(value, list) else value is None


def test_one_input(data):
    value = harness.outcome(torvane2.DataError, _torvane.BYTESARRAY, data)
    for caster in ELEMENT_CASTERS:
        other = harness.outcome(REFUSALS, caster, data)
        if value is harness.REFUSED or other is harness.REFUSED:
            continue
        harness.check(shape(other) == shape(value), "%s sees another structure" % caster.name, data, value, other)
    for cursor in cursors:
        other = harness.outcome(torvane2.DataError, _torvane.BYTESARRAY, data, cursor)
        if data.isascii():
            harness.check(other == value, "%s reads it otherwise" % cursor.connection.encoding, data, value, other)
    if value is harness.REFUSED:
        return
    harness.check(isinstance(value, list), "not a list", data, value)
    text = array_text(value)
    again = _torvane.BYTESARRAY(text)
    harness.check(again == value, "the server's text of the list gives another", data, text, again)


harness.fuzz(test_one_input, harness.table_texts("test_arrays.py", "test_typecast.py"))
