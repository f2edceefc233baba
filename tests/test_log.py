"""The diagnostic log: configuration from sys_service.conf, levels, the line layout, the load and unload lines, the
exported entry points and the fallback files. The configuration is read once per process, so each scenario runs
in a fresh interpreter and the test reads the files it left behind.
"""

import errno
import os
import re
import stat
import subprocess
import sys
import textwrap
from datetime import datetime

import pytest

import torvane2

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(torvane2.__file__)))
# The short name the log gives the interpreter's executable.
EXE_NAME = re.match(r"[A-Za-z0-9_-]*", os.path.basename(os.path.realpath(sys.executable))).group()

PRELUDE = """\
import ctypes, errno, os, sys, threading
import torvane2
lib = ctypes.CDLL(torvane2._torvane.__file__, use_errno=True)
"""

HEADER = re.compile(
    r"^ \[(?P<ts>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}0)\]\[(?P<tid>\d+)\]#(?P<level>[A-Z0-9]+)#:"
    r"(?P<src>.{10,30}?)\[(?P<label>\w+)\](?P<line>\d+): (?:\[(?P<tag>INFO|ERROR)\] )?",
    re.M,
)


def run(code, cwd, **env):
    """Runs `code` in a new interpreter that imports torvane2; env values of None unset the variable."""
    environ = {k: v for k, v in os.environ.items() if k != "QUILLORA_CONFDIR"}
    environ["PYTHONPATH"] = PACKAGE_PARENT
    for k, v in env.items():
        if v is None:
            environ.pop(k, None)
        else:
            environ[k] = v
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
        cwd=cwd,
        env=environ,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def records(text):
    """The log's lines as header fields plus message (messages may hold line ends of their own)."""
    found = list(HEADER.finditer(text))
    assert text.startswith(" [") or not text
    out = []
    for m, nxt in zip(found, found[1:] + [None]):
        rec = m.groupdict()
        rec["message"] = text[m.end() : nxt.start() if nxt else len(text)]
        out.append(rec)
    return out


def configure(directory, log, level=None):
    text = "TORVANE2Log=%s\n" % log
    if level is not None:
        text += "TORVANE2LogLevel=%s\n" % level
    (directory / "sys_service.conf").write_text(text)


def has_attach_line(path):
    return path.exists() and "exe name=%s\n" % EXE_NAME in path.read_text()


@pytest.mark.parametrize(
    "confdir, conf_file",
    [
        ("conf", "conf/sys_service.conf"),
        ("conf/", "conf/sys_service.conf"),
        # A trailing backslash also counts as a separator: here it is part of the file's name.
        ("conf\\", "conf\\sys_service.conf"),
        ("", "work/QuilloraES/sys_service.conf"),
        (None, "work/QuilloraES/sys_service.conf"),
    ],
)
def test_config_lookup(tmp_path, confdir, conf_file):
    (tmp_path / "conf").mkdir()
    (tmp_path / "work" / "QuilloraES").mkdir(parents=True)
    candidates = ["conf/sys_service.conf", "conf\\sys_service.conf", "work/QuilloraES/sys_service.conf"]
    for i, name in enumerate(candidates):
        (tmp_path / name).write_text("TORVANE2Log=%s/%d.log\nTORVANE2LogLevel=debug2\n" % (tmp_path, i))
    run(
        "",
        cwd=tmp_path / "work",
        QUILLORA_CONFDIR=None if confdir is None else confdir and "%s/%s" % (tmp_path, confdir),
    )
    used = [name for i, name in enumerate(candidates) if has_attach_line(tmp_path / ("%d.log" % i))]
    assert used == [conf_file]


@pytest.mark.parametrize(
    "text, written",
    [
        ("TORVANE2Log={a}\n", "a.log"),
        (" TORVANE2Log={a}\n", None),
        ("TORVANE2Log = {a}\n", None),
        ("TORVANE2Log ={a}\n", None),
        ("torvane2log={a}\n", None),
        ("TORVANE2Logfile={a}\n", None),
        ("TORVANE2Log={a}\nTORVANE2Log={b}\n", "a.log"),
        ("TORVANE2Log=\nTORVANE2Log={b}\n", None),  # the first match wins, even when empty
        ("[torvane]\n# TORVANE2Log={b}\nTORVANE2Log={a}", "a.log"),  # last line without a line end
        ("TORVANE2Log={a}\r\n", "a.log"),
        ("TORVANE2Log={a} \n", "a.log "),  # trailing blanks belong to the value
        ("x" * 1023 + "TORVANE2Log={b}\nTORVANE2Log={a}\n", "a.log"),  # the tail of a long line is no line
    ],
)
def test_key_matching(tmp_path, text, written):
    conf = "TORVANE2LogLevel=debug2\n" + text.format(a=tmp_path / "a.log", b=tmp_path / "b.log")
    (tmp_path / "sys_service.conf").write_bytes(conf.encode())
    run("", cwd=tmp_path, QUILLORA_CONFDIR=str(tmp_path))
    logs = [p.name for p in tmp_path.iterdir() if p.name != "sys_service.conf"]
    assert logs == ([written] if written else [])
    assert not written or has_attach_line(tmp_path / written)


@pytest.mark.parametrize(
    "value, number",
    [
        ("DEBUG3", 12),
        ("Debug5", 10),
        ("debug2", 13),
        ("debug1", 14),
        ("log", 15),
        ("panic", 22),
        ("verbose", 15),
        ("", 15),
        ("debug2 ", 15),
        (None, 15),
    ],
)
def test_level_names(tmp_path, value, number):
    log = tmp_path / "tv.log"
    text = "TORVANE2Log=%s\n" % log
    if value is not None:
        text += "TORVANE2LogLevel=" + value  # last line, without a line end
    (tmp_path / "sys_service.conf").write_text(text)
    out = run('print(ctypes.c_int.in_dll(lib, "tvlog_level").value)', cwd=tmp_path, QUILLORA_CONFDIR=str(tmp_path))
    assert int(out) == number
    assert has_attach_line(log) == (number <= 13)


@pytest.mark.parametrize("level", ["debug2", None])
def test_connection_lines(tmp_path, server, dsn_password, level):
    log = tmp_path / "tv.log"
    configure(tmp_path, log, level)
    out = run(
        """
        t = threading.Thread(target=lambda: None)
        t.start()
        t.join()
        torvane2.connect(os.environ["TV_DSN"]).close()
        print(lib.GetTORVANE2ThreadId())
        """,
        cwd=tmp_path,
        QUILLORA_CONFDIR=str(tmp_path),
        TV_DSN=dsn_password,
    )
    text = log.read_text()
    if level is None:
        assert text == ""
        return
    assert server.password not in text
    recs = records(text)
    assert [r["label"] for r in recs] == ["tvlib_attach", "connection_init", "connection_setup", "tvlib_detach"]
    assert recs[0]["message"] == "exe name=%s\n" % EXE_NAME
    assert recs[-1]["message"] == "DETACHING torvane2.pyd\n"
    sources = {"connection_init": "connection_type", "connection_setup": "connection_int"}
    for r in recs:
        datetime.strptime(r["ts"][:-1], "%Y-%m-%d %H:%M:%S.%f")
        assert (r["tid"], r["level"], r["src"]) == (out.strip(), "DEBUG2", sources.get(r["label"], "   libinit"))
        assert r["tag"] == (None if r["src"] == "   libinit" else "INFO")
    assert recs[1]["message"].startswith("\ndsn--") and "\npNewDSN--" in recs[1]["message"]
    assert recs[2]["message"].startswith("\nconnection_str--") and recs[2]["message"].endswith("\n\n")
    assert "password=xxx" in recs[1]["message"] and "password=xxx" in recs[2]["message"]


# The levels a configuration may name, and the number of each printed level name.
LEVELS = {"DEBUG5": 10, "DEBUG4": 11, "DEBUG3": 12, "DEBUG2": 13, "DEBUG1": 14}


def test_each_line_prints_the_level_that_writes_it(tmp_path, dsn):
    # The same work at each level: a level writes exactly the lines printed with that level or a higher one.
    written = {}
    for name, number in LEVELS.items():
        directory = tmp_path / name
        directory.mkdir()
        configure(directory, directory / "tv.log", name.lower())
        run(
            """
            conn = torvane2.connect(os.environ["TV_DSN"])
            cur = conn.cursor()
            cur.execute("SELECT %s, %s", (1, "x"))
            cur.executemany("SELECT %(a)s", [{"a": 1}, {"a": 2}])
            try:
                cur.execute("SELECT %(a)s, %s", {"a": 1})
            except torvane2.ProgrammingError:
                pass
            conn.close()
            """,
            cwd=directory,
            QUILLORA_CONFDIR=str(directory),
            TV_DSN=dsn,
        )
        recs = records((directory / "tv.log").read_text())
        written[number] = [(r["level"], r["src"], r["label"], r["line"], r["tag"], r["message"]) for r in recs]
    everything = written[LEVELS["DEBUG5"]]
    assert {line[0] for line in everything} == {"DEBUG5", "DEBUG3", "DEBUG2"}
    for number, lines in written.items():
        assert lines == [line for line in everything if LEVELS[line[0]] >= number]


def test_tvprintf_fallback_file(tmp_path):
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    out = run(
        r"""
        fmt = b" [%s][%lu]#%s#:%10.30s[%s]%d: [%s] %s\n"
        ctypes.set_errno(77)
        print(lib.tvlog(b"never %d\n", 1), lib.tvprintf(b"hello %d\n", 5), ctypes.get_errno(), os.getpid())
        for name in (b"libinit", b"n" * 30, b"m" * 31 + b"cut"):
            lib.tvprintf(fmt, b"ts", ctypes.c_ulong(7), b"DEBUG1", name, b"label", 9, b"INFO", b"msg")
        print(lib.tvlog(b"never %d\n", 2))
        """,
        cwd=tmp_path,
        TMPDIR=str(tmpdir),
        QUILLORA_CONFDIR=None,
    )
    first, second = out.splitlines()
    tvlog_rv, tvprintf_rv, err, pid = first.split()
    assert (tvlog_rv, tvprintf_rv, err, second) == ("0", "1", "77", "0")
    path = tmpdir / ("tvlog_%s_%s.log" % (EXE_NAME, pid))
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert path.read_text() == (
        "hello 5\n"
        " [ts][7]#DEBUG1#:   libinit[label]9: [INFO] msg\n"
        " [ts][7]#DEBUG1#:%s[label]9: [INFO] msg\n"
        " [ts][7]#DEBUG1#:%s[label]9: [INFO] msg\n" % ("n" * 30, "m" * 30)
    )
    assert os.listdir(tmpdir) == [path.name]


@pytest.mark.parametrize("with_home", [True, False])
def test_fallback_refuses_symlink(tmp_path, with_home):
    tmpdir, home, target = tmp_path / "tmp", tmp_path / "home", tmp_path / "target"
    tmpdir.mkdir()
    home.mkdir()
    out = run(
        r"""
        first = "%s/tvlog_%s_%d.log" % (os.environ["TMPDIR"], os.environ["TV_EXE"], os.getpid())
        os.symlink(os.environ["TV_TARGET"], first)
        ctypes.set_errno(77)
        print(lib.tvprintf(b"hello\n"), ctypes.get_errno(), os.getpid(), first)
        """,
        cwd=tmp_path,
        TMPDIR=str(tmpdir),
        HOME=str(home) if with_home else None,
        QUILLORA_CONFDIR=None,
        TV_EXE=EXE_NAME,
        TV_TARGET=str(target),
    )
    rv, err, pid, first = out.split()
    assert (rv, err) == ("1", "77")
    assert not target.exists()
    homelog = home / ("tvlog_%s_%s.log" % (EXE_NAME, pid))
    assert os.listdir(home) == ([homelog.name] if with_home else [])
    if with_home:
        assert homelog.read_text() == "%s open error %d\nhello\n" % (first, errno.ELOOP)
        assert stat.S_IMODE(homelog.stat().st_mode) == 0o600


def test_concurrent_lines_stay_whole(tmp_path):
    log = tmp_path / "tv.log"
    configure(tmp_path, log)
    # Lines longer than the stream's buffer take several writes each: only the lock keeps them apart.
    run(
        r"""
        def writer(c):
            line = bytes([c]) * 10000
            for _ in range(100):
                assert lib.tvlog(b"%s\n", line) == 1
        threads = [threading.Thread(target=writer, args=(65 + i,)) for i in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        """,
        cwd=tmp_path,
        QUILLORA_CONFDIR=str(tmp_path),
    )
    lines = log.read_text().splitlines()
    assert sorted(lines) == sorted(chr(65 + i) * 10000 for i in range(8) for _ in range(100))


def test_log_file_cannot_be_created(tmp_path):
    bad = tmp_path / "missing" / "tv.log"
    configure(tmp_path, bad, "debug5")
    out = run(
        r'print(lib.tvlog(b"x\n"), ctypes.c_int.in_dll(lib, "tvlog_level").value)',
        cwd=tmp_path,
        QUILLORA_CONFDIR=str(tmp_path),
    )
    assert out == "Create the TORVANE2 Log file '%s' failed.\n0 15\n" % bad


def test_configured_log_file_is_private(tmp_path):
    log = tmp_path / "tv.log"
    configure(tmp_path, log, "debug5")
    run("os.umask(0o022)\nlib.tvlog(b'x\\n')", cwd=tmp_path, QUILLORA_CONFDIR=str(tmp_path))
    assert stat.S_IMODE(log.stat().st_mode) == 0o600


@pytest.mark.parametrize("planted", ["symlink", "fifo", "directory"])
def test_configured_log_path_must_be_a_regular_file(tmp_path, planted):
    log, target = tmp_path / "tv.log", tmp_path / "target"
    if planted == "symlink":
        target.write_text("")
        log.symlink_to(target)
    elif planted == "fifo":
        os.mkfifo(log)
    else:
        log.mkdir()
    configure(tmp_path, log, "debug5")
    out = run(
        r'print(lib.tvlog(b"x\n"), ctypes.c_int.in_dll(lib, "tvlog_level").value)',
        cwd=tmp_path,
        QUILLORA_CONFDIR=str(tmp_path),
    )
    assert out == "Create the TORVANE2 Log file '%s' failed.\n0 15\n" % log
    if planted == "symlink":
        assert target.read_text() == ""
