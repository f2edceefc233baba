"""torvane2.aio is typed: the README's asyncio example passes mypy --strict, and misuses are caught."""

import os
import re
import subprocess
import sys

import pytest

pytest.importorskip("mypy", reason="mypy is in the test requirements")

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


def asyncio_example():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## asyncio\n", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def mypy(tmp_path, code):
    program = tmp_path / "program.py"
    program.write_text(code)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(program)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    return done.returncode, done.stdout + done.stderr


def test_readme_example_passes_strict_mypy(tmp_path):
    code, out = mypy(tmp_path, asyncio_example())
    assert code == 0, out


@pytest.mark.parametrize(
    "line, error",
    [
        ("await cur.execute(1)", "arg-type"),
        ("cur.fetchone()", "unused-coroutine"),
        ("conn.autocommit = 'yes'", "assignment"),
        ("await pool.connection(timeout='5').__aenter__()", "arg-type"),
    ],
)
def test_misuses_are_caught(tmp_path, line, error):
    code, out = mypy(
        tmp_path,
        "import torvane2.aio\nfrom torvane2.aio.pool import AsyncConnectionPool\n\n\nasync def f() -> None:\n"
        "    conn = await torvane2.aio.connect('')\n    cur = conn.cursor()\n"
        "    pool = AsyncConnectionPool(1, 2, '')\n    " + line + "\n",
    )
    assert code == 1 and "[%s]" % error in out, out


ROWS_PROGRAM = """
from torvane2 import extras
from torvane2.aio import AsyncConnection, connect
from torvane2.aio.pool import AsyncConnectionPool


async def f() -> None:
    conn = await connect("")
    reveal_type(await conn.cursor().fetchone())
    async for row in conn.cursor("named"):
        reveal_type(row)
    reveal_type(await conn.cursor(cursor_factory=extras.RealDictCursor).fetchall())
    named = await connect("", cursor_factory=extras.NamedTupleCursor)
    reveal_type(await named.cursor().fetchmany(2))
    pool = AsyncConnectionPool(1, 2, "", check=AsyncConnectionPool.check_connection)
    async with pool.connection() as pooled:
        reveal_type(await pooled.cursor().fetchone())
    dict_pool: AsyncConnectionPool[AsyncConnection[extras.RealDictRow]] = AsyncConnectionPool(
        1, 2, "", cursor_factory=extras.RealDictCursor
    )
    reveal_type(await (await dict_pool.getconn()).cursor().fetchone())
"""


def test_rows_are_typed_by_the_cursor(tmp_path):
    code, out = mypy(tmp_path, ROWS_PROGRAM)
    revealed = [line.split('Revealed type is "', 1)[1].rstrip('"') for line in out.splitlines() if "Revealed" in line]
    assert revealed == [
        "tuple[Any, ...] | None",
        "tuple[Any, ...]",
        "list[torvane2.extras.RealDictRow]",
        "list[torvane2.extras.NamedTupleRow]",
        "tuple[Any, ...] | None",
        "torvane2.extras.RealDictRow | None",
    ], out
