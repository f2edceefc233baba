"""bytea values: the decoder of both server output forms, the chunk objects behind the returned
memoryviews, and values of every byte and of 10 MB read back from the server."""

import pytest

from torvane2 import _torvane as tv


@pytest.mark.parametrize(
    "text, expected",
    [
        (b"\\x0041ff", b"\x00\x41\xff"),
        (b"\\x", b""),
        (b"\\xDEADbeef", b"\xde\xad\xbe\xef"),
        (b"\\x00 41\nff\r\n", b"\x00\x41\xff"),  # blanks and line ends between digits are skipped
        (b"\\x0g4", b"\x04"),  # non-digits are skipped
        (b"\\x414", b"A"),  # a last lone digit is dropped
        (b"\\x01020304 0506g0708", bytes(range(1, 9))),  # a blank after runs of pairs, then a non-digit
        (b"\\x0102030", b"\x01\x02\x03"),
        (b"", b""),
        (b"abc", b"abc"),
        (b"a\\000b\\\\", b"a\x00b\\"),
        (b"\\101\\377\\0", b"A\xff0"),
        (b"\\400\\18", b"40018"),  # not octal triples: the backslash escapes the next character
        (b"x\\", b"x\\"),  # a backslash that ends the text escapes nothing and is kept
        (b"\\", b"\\"),
        (b"\\\\x00", b"\\x00"),  # escape form of a text that starts with a backslash and x
        (b"\x80\xff", b"\x80\xff"),
    ],
)
def test_decode(text, expected):
    assert bytes(tv.BINARY(text)) == expected


def _hex_reference(digits):
    """The hex form's rule: pairs of digits, other bytes skipped, a last lone digit dropped."""
    values = [int(chr(c), 16) for c in digits if chr(c) in "0123456789abcdefABCDEF"]
    return bytes(high << 4 | low for high, low in zip(values[::2], values[1::2]))


def _hex_texts():
    """Runs of digits of every length up to 40 (lower and upper case), each also with a byte that is no digit
    (blank, letter, beyond ASCII, just outside the digit and letter ranges) in every place."""
    for length in range(41):
        digits = b"".join(b"%x" % ((i * 7 + 5) % 16) for i in range(length))
        for run in (digits, digits.upper()):
            yield run
            for i in range(length):
                for bad in (b" ", b"g", b"\xc3", b"/", b":", b"`", b"@", b"G"):
                    yield run[:i] + bad + run[i + 1 :]
                    yield run[:i] + bad + run[i:]


def test_hex_decoding_agrees_with_its_rule():
    for digits in _hex_texts():
        assert bytes(tv.BINARY(b"\\x" + digits)) == _hex_reference(digits), digits


def test_memoryview_over_a_chunk():
    view = tv.BINARY("\\x00ff41")
    assert isinstance(view, memoryview) and view.readonly
    assert (view.format, view.itemsize, view.ndim, len(view)) == ("c", 1, 1, 3)
    assert list(view) == [b"\x00", b"\xff", b"A"] and view[2] == b"A"
    chunk = view.obj
    assert type(chunk).__name__ == "chunk" and type(chunk).__doc__ == "memory chunk"
    assert repr(chunk).startswith("<memory chunk at 0x") and repr(chunk).endswith(" size 3>")
    with pytest.raises(TypeError):
        view[0] = b"x"
    with pytest.raises(TypeError):
        type(chunk)()
    del view
    assert bytes(memoryview(chunk)) == b"\x00\xffA"  # the chunk outlives the view it came with
    assert tv.BINARY(None) is None


ALL_BYTES = bytes(range(256))
BIG = bytes(range(256)) * (10 * 1024 * 1024 // 256)


@pytest.mark.parametrize("output", ["hex", "escape"])
@pytest.mark.parametrize("value", [ALL_BYTES, BIG, b""], ids=["all-bytes", "10MB", "empty"])
def test_round_trip(cur, output, value):
    cur.execute("SET bytea_output = %s", (output,))
    cur.execute("SELECT %s::bytea, NULL::bytea", (value,))
    got, null = cur.fetchone()
    assert isinstance(got, memoryview) and bytes(got) == value and null is None
    cur.execute("SELECT %s::bytea", (got,))  # a fetched value is a parameter like any bytes
    assert bytes(cur.fetchone()[0]) == value
