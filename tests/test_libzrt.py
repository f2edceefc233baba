"""The client library layer's guarantees, checked by a small native program built from the sources."""

import os
import pathlib
import shutil
import subprocess

import pytest

import torvane2

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def selftest(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc or not (ROOT / "libzrt" / "zrt.c").exists():
        pytest.skip("needs a C compiler and the libzrt sources")
    include = subprocess.run(["pg_config", "--includedir"], capture_output=True, text=True, check=True).stdout.strip()
    exe = tmp_path_factory.mktemp("zrt") / "zrt_selftest"
    subprocess.run(
        [
            cc,
            "-std=c11",
            "-Wall",
            "-Wextra",
            "-Werror",
            "-I",
            str(ROOT / "libzrt"),
            "-I",
            include,
            str(ROOT / "libzrt" / "zrt.c"),
            str(ROOT / "libzrt" / "tests" / "zrt_selftest.c"),
            "-lpq",
            "-o",
            str(exe),
        ],
        check=True,
    )
    return exe


def test_null_handles_and_bounds(selftest, server, dsn):
    uri = "quillora://%s@127.0.0.1:%d/%s" % (server.superuser, server.port, server.dbname)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # a sanitizer run preloads its runtime
    out = subprocess.run([str(selftest), dsn, uri], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_library_version_is_the_loaded_one():
    import ctypes.util

    libpq = ctypes.CDLL(ctypes.util.find_library("pq"))
    assert torvane2.extensions.libzrt_version() == libpq.PQlibVersion()
    assert torvane2.__libzrt_version__ == 120002
