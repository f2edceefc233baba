"""The type stubs: shipped with the package, consistent with the running module, and precise enough for mypy
to check user code.

stubtest compares the stubs with the module: every name on both sides, methods against properties. What it
cannot see is whether an attribute of the extension accepts assignment; that comes from the extension's
member and getset tables, read here through the descriptors made from them.
"""

import ast
import ctypes
import os
import re
import subprocess
import sys
import textwrap
import types

import pytest

import torvane2
from torvane2 import _torvane

pytest.importorskip("mypy", reason="mypy is in the test requirements")

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(torvane2.__file__)
ALLOWLIST = os.path.join(HERE, "stubtest_allowlist.txt")
STUBS = ["__init__.pyi", "_torvane.pyi", "errors.pyi", "extensions.pyi", "sql.pyi", "tz.pyi"]


@pytest.fixture(scope="module")
def run_mypy(tmp_path_factory):
    """Runs a mypy tool (the installed torvane2 is found through this interpreter) and returns its output."""
    workdir = tmp_path_factory.mktemp("mypy")

    def run(*args, module="mypy"):
        done = subprocess.run(
            [sys.executable, "-m", module, *args], cwd=str(workdir), capture_output=True, text=True, timeout=600
        )
        return done.returncode, done.stdout + done.stderr

    run.workdir = workdir
    return run


def test_stubs_ship_with_the_package():
    present = set(os.listdir(PACKAGE))
    assert {"py.typed", *STUBS} <= present


def test_package_passes_strict_mypy(run_mypy):
    code, out = run_mypy("--strict", "--cache-dir", str(run_mypy.workdir / "cache"), "-p", "torvane2")
    assert code == 0, out


def test_stubs_match_the_module(run_mypy):
    code, out = run_mypy(
        "--ignore-disjoint-bases",
        "--ignore-unused-allowlist",
        "--allowlist",
        ALLOWLIST,
        "torvane2",
        module="mypy.stubtest",
    )
    assert code == 0, out


class _MemberDef(ctypes.Structure):  # PyMemberDef
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("type", ctypes.c_int),
        ("offset", ctypes.c_ssize_t),
        ("flags", ctypes.c_int),
        ("doc", ctypes.c_char_p),
    ]


class _GetSetDef(ctypes.Structure):  # PyGetSetDef
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("get", ctypes.c_void_p),
        ("set", ctypes.c_void_p),
        ("doc", ctypes.c_char_p),
        ("closure", ctypes.c_void_p),
    ]


READONLY = 1  # the member flag


def runtime_kind(descriptor):
    """What the extension's table entry behind a class attribute makes: "method", "read-only" or "writable"."""
    if isinstance(descriptor, types.MemberDescriptorType):
        entry_type = _MemberDef
    elif isinstance(descriptor, types.GetSetDescriptorType):
        entry_type = _GetSetDef
    else:
        return "method"
    # The descriptor points to its table entry right after the head common to descriptors (PyDescr_COMMON).
    head = object.__basicsize__ + 3 * ctypes.sizeof(ctypes.c_void_p)
    entry = entry_type.from_address(ctypes.c_void_p.from_address(id(descriptor) + head).value)
    assert entry.name.decode() == descriptor.__name__
    writable = not entry.flags & READONLY if entry_type is _MemberDef else entry.set is not None
    return "writable" if writable else "read-only"


def stub_kinds(text):
    """{class: {attribute: kind}} of the classes of a stub, with what they inherit from the stub's own classes. A
    property without setter or a ClassVar is read-only for instances, an annotated attribute writable."""
    classes = {node.name: node for node in ast.parse(text).body if isinstance(node, ast.ClassDef)}

    def kinds(node):
        found = {}
        for base in node.bases:
            if isinstance(base, ast.Name) and base.id in classes:
                found.update(kinds(classes[base.id]))
        for item in node.body:
            if isinstance(item, ast.FunctionDef):
                decorators = {ast.unparse(d) for d in item.decorator_list}
                if "property" in decorators:
                    found[item.name] = "read-only"
                elif item.name + ".setter" in decorators:
                    found[item.name] = "writable"
                else:
                    found[item.name] = "method"
            elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                classvar = ast.unparse(item.annotation).startswith("ClassVar[")
                found[item.target.id] = "read-only" if classvar else "writable"
        return found

    return {name: kinds(node) for name, node in classes.items()}


def test_stub_kinds():
    stub = (
        "class A:\n    x: int\n    y: ClassVar[int]\n    @property\n    def z(self) -> int: ...\n"
        "    @z.setter\n    def z(self, v: int) -> None: ...\n    def m(self) -> None: ...\n"
        "class B(A):\n    @property\n    def x(self) -> int: ...\n"
    )
    assert stub_kinds(stub) == {
        "A": {"x": "writable", "y": "read-only", "z": "writable", "m": "method"},
        "B": {"x": "read-only", "y": "read-only", "z": "writable", "m": "method"},
    }


def test_every_table_entry_is_in_the_stubs_with_its_kind():
    with open(os.path.join(PACKAGE, "_torvane.pyi")) as f:
        stubs = stub_kinds(f.read())
    with open(ALLOWLIST) as f:
        allowed = [re.compile(line.strip()) for line in f if line.strip() and not line.startswith("#")]
    wrong = []
    for name, cls in sorted(vars(_torvane).items()):
        if not isinstance(cls, type):
            continue
        for attribute, descriptor in vars(cls).items():
            path = "torvane2._torvane.%s.%s" % (name, attribute)
            if attribute.startswith("__") or any(a.fullmatch(path) for a in allowed):
                continue
            kind, stub = runtime_kind(descriptor), stubs.get(name, {}).get(attribute)
            if stub != kind:
                wrong.append("%s: %s in the module, %s in the stubs" % (path, kind, stub or "missing"))
    assert wrong == []


USER_CODE = """
import datetime
import uuid
from typing import Any

import torvane2
from torvane2 import errors, extensions, extras, sql
from torvane2.pool import PoolError, ThreadedConnectionPool

conn = torvane2.connect("dbname=x", application_name="typed")
reveal_type(conn)
cur = conn.cursor()
reveal_type(cur)
cur.execute("SELECT %s, %s", (1, "x"))
cur.execute(sql.SQL("SELECT {}").format(sql.Identifier("a")))
reveal_type(cur.fetchall())
reveal_type(cur.description)
reveal_type(cur.rowcount)
reveal_type(cur.mogrify("SELECT 1"))
dict_cur = conn.cursor(cursor_factory=extras.RealDictCursor)
reveal_type(dict_cur)
named = conn.cursor("server_side", extras.NamedTupleCursor, withhold=True)
reveal_type(named)
reveal_type(extras.execute_values(cur, "INSERT INTO t VALUES %s", [(1, 2)], fetch=True))
extras.execute_batch(cur, "INSERT INTO t VALUES (%(a)s)", [{"a": 1}])
reveal_type(extras.register_composite("card", conn))
extras.register_default_json(conn, loads=lambda s: s)
cur.execute("SELECT %s, %s", (extras.Json({"a": 1}), uuid.uuid4()))
reveal_type(extensions.parse_dsn("dbname=x"))
reveal_type(extensions.make_dsn(dbname="x"))
reveal_type(torvane2._torvane.new_type((114,), "J", lambda s, c: s))
reveal_type(conn.info.server_version)
reveal_type(errors.lookup("23505"))
try:
    conn.commit()
except errors.UniqueViolation as e:
    reveal_type(e.diag.sqlstate)
except torvane2.Error as e:
    reveal_type(e.vxcode)
pool = ThreadedConnectionPool(1, 5, "dbname=x")
with pool.connection() as pooled:
    reveal_type(pooled)
reveal_type(pool.getconn())
reveal_type(torvane2.extensions.Xid.from_string("x"))
reveal_type(cur.callproc("f", [1, 2]))
reveal_type(cur.callproc("f", {"a": 1}))
cur.copy_expert("COPY t TO STDOUT", open("/dev/null", "w"))
with conn:
    pass
# Rows are typed by the cursor that fetches them.
reveal_type(cur.fetchone())
for row in dict_cur:
    reveal_type(row)
reveal_type(named.fetchmany(2))
reveal_type(torvane2.connect("", cursor_factory=extras.DictCursor).cursor().fetchall())
reveal_type(extras.execute_values(dict_cur, "INSERT INTO t VALUES %s RETURNING a", [(1,)], fetch=True))
dict_pool: ThreadedConnectionPool[extensions.connection[extras.RealDictCursor]] = ThreadedConnectionPool(
    1, 2, cursor_factory=extras.RealDictCursor, check=ThreadedConnectionPool.check_connection
)
reveal_type(dict_pool.getconn().cursor().fetchone())
"""

EXPECTED_TYPES = [
    "torvane2._torvane.connection[torvane2._torvane.cursor[tuple[Any, ...]]]",
    "torvane2._torvane.cursor[tuple[Any, ...]]",
    "list[tuple[Any, ...]]",
    "tuple[torvane2._torvane.Column, ...] | None",
    "int",
    "bytes",
    "torvane2.extras.RealDictCursor",
    "torvane2.extras.NamedTupleCursor",
    "list[tuple[Any, ...]]",
    "torvane2.extras.CompositeCaster",
    "dict[str, str]",
    "str",
    "torvane2._torvane._Typecaster",
    "int",
    "type[torvane2._torvane.Error]",
    "str | None",
    "str | None",
    "torvane2._torvane.connection[torvane2._torvane.cursor[tuple[Any, ...]]]",
    "torvane2._torvane.connection[torvane2._torvane.cursor[tuple[Any, ...]]]",
    "torvane2._torvane.Xid",
    "list[int]",
    "None",
    "tuple[Any, ...] | None",
    "torvane2.extras.RealDictRow",
    "list[torvane2.extras.NamedTupleRow]",
    "list[torvane2.extras.DictRow]",
    "list[torvane2.extras.RealDictRow]",
    "torvane2.extras.RealDictRow | None",
]


def _revealed(out):
    # Older mypy versions write builtin types with their module.
    return [
        line.split('Revealed type is "', 1)[1].rstrip('"').replace("builtins.", "")
        for line in out.splitlines()
        if "Revealed type is" in line
    ]


def test_user_code_types(run_mypy):
    program = run_mypy.workdir / "user_code.py"
    program.write_text(textwrap.dedent(USER_CODE))
    code, out = run_mypy("--strict", "--cache-dir", str(run_mypy.workdir / "cache"), str(program))
    assert [line for line in out.splitlines() if ": error:" in line] == []
    assert _revealed(out) == EXPECTED_TYPES


def test_readme_examples_pass_strict_mypy(run_mypy):
    """Every complete example of the README (a block that starts with its imports) type-checks as user code."""
    with open(os.path.join(os.path.dirname(HERE), "README.md")) as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    examples = [b for b in blocks if b.startswith(("import ", "from "))]
    assert len(examples) >= 7
    paths = []
    for number, example in enumerate(examples):
        path = run_mypy.workdir / ("readme_%d.py" % number)
        path.write_text(example)
        paths.append(str(path))
    code, out = run_mypy("--strict", "--cache-dir", str(run_mypy.workdir / "cache"), *paths)
    assert code == 0, out


@pytest.mark.parametrize(
    "line, error",
    [
        ("cur.execute(1)", "arg-type"),
        ("cur.fetchmany('3')", "arg-type"),
        ("conn.cursor(cursor_factory=dict)", "type-var"),
        ("conn.autocommit = 'yes'", "assignment"),
        ("cur.rowcount.upper()", "attr-defined"),
        ("extras.execute_values(cur, 'INSERT INTO t VALUES %s', [(1,)], page_size='10')", "call-overload"),
        ("torvane2.connect(port=5432).no_such_method()", "attr-defined"),
        ("ThreadedConnectionPool(1, 2).putconn('conn')", "arg-type"),
    ],
)
def test_user_code_errors_are_caught(run_mypy, line, error):
    # A file of its own per case: mypy's cache could take a rewritten file of the same size for unchanged.
    program = run_mypy.workdir / ("wrong_%d.py" % abs(hash(line)))
    program.write_text(
        "import torvane2\nfrom torvane2 import extras\nfrom torvane2.pool import ThreadedConnectionPool\n"
        "conn = torvane2.connect('')\ncur = conn.cursor()\n" + line + "\n"
    )
    code, out = run_mypy("--strict", "--cache-dir", str(run_mypy.workdir / "cache"), str(program))
    assert code == 1 and "[%s]" % error in out, out
