"""What the fuzzing targets share: their seeds, taken from the test tables; the check on what a parser may
raise; a connection for the targets that need one; and the entry point that hands a target to the fuzzer.

Each target is a script that fuzz/run.py runs under the fuzzing build (AddressSanitizer, UndefinedBehaviorSanitizer
and coverage counters in the extension; atheris's libFuzzer preloaded). Its arguments go to libFuzzer: a corpus
directory to grow, or input files to run once each, such as a finding to replay.
"""

import ast
import hashlib
import os
import sys

import atheris

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT, "tests")
# The connection string of the server that fuzz/run.py starts for the targets that need a connection.
DSN_VARIABLE = "TORVANE2_FUZZ_DSN"


def _is_parametrize(node):
    return isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "parametrize"


def table_texts(*test_files):
    """The str and bytes constants of the test tables of `test_files` (names in tests/), as bytes.

    The tables are the values of `pytest.mark.parametrize` and the module-level constants named in capitals.
    """
    tables = []
    for name in test_files:
        with open(os.path.join(TESTS, name), encoding="utf-8") as f:
            tree = ast.parse(f.read())
        for node in ast.walk(tree):
            if _is_parametrize(node):
                tables += node.args[1:] + [k.value for k in node.keywords]
        for node in tree.body:
            if isinstance(node, ast.Assign) and all(isinstance(t, ast.Name) and t.id.isupper() for t in node.targets):
                tables.append(node.value)
    texts = set()
    for table in tables:
        for node in ast.walk(table):
            if isinstance(node, ast.Constant) and isinstance(node.value, (str, bytes)):
                value = node.value
                texts.add(value.encode("utf-8", "surrogatepass") if isinstance(value, str) else value)
    return sorted(texts)


class Finding(AssertionError):
    """A property of a parser that does not hold: the fuzzer reports it as it reports a crash."""


def check(condition, what, *values):
    if not condition:
        raise Finding(what + "".join("\n  %r" % (v,) for v in values))


REFUSED = object()  # what `outcome` returns when the parser refused its input with an allowed exception


def outcome(allowed, parse, *args):
    """parse(*args), or REFUSED when it raised one of the `allowed` exception classes with a message; any other
    exception (SystemError among them) goes on to the fuzzer as a finding."""
    try:
        return parse(*args)
    except allowed as e:
        check(str(e), "%s raised without a message" % type(e).__name__, args)
        return REFUSED


def drawn_values(data, most):
    """Up to `most` values drawn from `data`: None, or a str of any characters but NUL (which no text of the
    server holds). For the targets that also build a value, write it as the server does and parse it back."""
    provider = atheris.FuzzedDataProvider(data)
    values = []
    for _ in range(provider.ConsumeIntInRange(0, most)):
        if provider.ConsumeBool():
            values.append(None)
        else:
            values.append(provider.ConsumeUnicodeNoSurrogates(provider.ConsumeIntInRange(0, 16)).replace("\0", ""))
    return values


def connect(**params):
    """A new connection to the server that fuzz/run.py started, with the connection parameters `params` added."""
    import torvane2

    sys.path.insert(0, TESTS)
    from server import conninfo

    dsn = os.environ.get(DSN_VARIABLE)
    if not dsn:
        raise RuntimeError("%s is not set: run the target with fuzz/run.py, which starts a server" % DSN_VARIABLE)
    return torvane2.connect(dsn + " " + conninfo(**params))


def fuzz(test_one_input, seeds):
    """Runs the fuzzer on `test_one_input(data: bytes)` with the command line's libFuzzer arguments.

    When these name corpus directories, the `seeds` join the first, where libFuzzer keeps the inputs that reach new
    code; input files are run once each instead."""
    inputs = [a for a in sys.argv[1:] if not a.startswith("-")]
    if inputs and os.path.isdir(inputs[0]):
        for seed in seeds:
            with open(os.path.join(inputs[0], hashlib.sha1(seed).hexdigest()), "wb") as f:
                f.write(seed)
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
