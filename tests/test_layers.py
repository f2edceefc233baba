"""The include graph of the extension's sources against the layers that README.md draws.

Each folder of src/ (and libzrt/) includes exactly the folders the README's layer table lists for it: an include
the table does not allow fails, and so does an edge the table lists that no include makes. log/ stands apart:
any folder may include it and it includes no other. The graph has no cycle: core is the foundation and includes
no other folder of src/ (log sits beside it); module is the top and no folder includes it. libzrt's calls and the
session lock are used only inside the engine (and libzrt itself); the owning wrappers of core/ may free what they
own.
"""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
LIBZRT = ROOT / "libzrt"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# The folder any layer may include.
APART = "log"


def sources(folder):
    return [path for path in sorted(folder.glob("*")) if path.suffix in (".h", ".c", ".cpp")]


def folder_graph():
    """{folder: the other folders it includes}; a header named without its folder is libzrt's."""
    libzrt_headers = {path.name for path in LIBZRT.glob("*.h")}
    graph = {}
    for path in [*sources(LIBZRT), *(p for folder in sorted(SRC.iterdir()) for p in sources(folder))]:
        folder = path.parent.name
        deps = graph.setdefault(folder, set())
        for target in INCLUDE.findall(path.read_text()):
            if "/" in target:
                deps.add(target.split("/", 1)[0])
            elif target in libzrt_headers:
                deps.add("libzrt")
        deps.discard(folder)
    return graph


def layer_table(readme):
    """The README's layer table: {layer: the layers it may include}. The includes column may go on over the
    following lines, whose layer column is blank."""
    lines = iter(readme.splitlines())
    header = next(line for line in lines if re.fullmatch(r" *layer +holds +includes *", line))
    holds, includes = header.index("holds"), header.index("includes")
    table = {}
    for line in lines:
        if line.strip() == "```":
            return table
        layer = line[:holds].strip()
        if layer:
            listed = table.setdefault(layer, set())
        listed.update(name.strip() for name in line[includes:].split(",") if name.strip())
    raise AssertionError("the layer table does not end")


def find_cycle(graph):
    """One cycle of the graph as a list of folders, or None."""
    state = {}

    def visit(node, stack):
        state[node] = "open"
        stack.append(node)
        for dep in sorted(graph.get(node, ())):
            if state.get(dep) == "open":
                return stack[stack.index(dep) :] + [dep]
            if dep not in state:
                found = visit(dep, stack)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


@pytest.mark.parametrize(
    "graph, cycle",
    [
        ({"a": {"b"}, "b": {"c"}, "c": set()}, None),
        ({"a": {"b"}, "b": {"a"}}, ["a", "b", "a"]),
        ({"a": {"b"}, "b": {"c"}, "c": {"b"}}, ["b", "c", "b"]),
    ],
)
def test_find_cycle(graph, cycle):
    assert find_cycle(graph) == cycle


def test_no_folder_cycle():
    graph = folder_graph()
    assert {"core", "engine", "connection", "cursor", "module"} <= set(graph)
    assert find_cycle(graph) is None


def test_core_and_module_ends():
    graph = folder_graph()
    assert graph["core"] <= {"log", "libzrt"}
    assert not [folder for folder, deps in graph.items() if "module" in deps]


def test_layer_table_parsing():
    readme = (
        "text\n```\nlayer  holds            includes\n"
        "top    the top          middle, bottom,\n"
        "                        side\n"
        "middle what is in the\n"
        "       middle           bottom\n"
        "bottom the foundation\n```\n"
    )
    assert layer_table(readme) == {"top": {"middle", "bottom", "side"}, "middle": {"bottom"}, "bottom": set()}


def test_includes_follow_the_layer_table():
    table = layer_table((ROOT / "README.md").read_text())
    graph = folder_graph()
    assert set(graph) == {*table, APART}
    assert graph[APART] == set()
    listed = {(folder, dep) for folder, deps in table.items() for dep in deps}
    made = {(folder, dep) for folder, deps in graph.items() for dep in deps if dep != APART}
    assert sorted(made - listed) == [], "includes the layer table does not allow"
    assert sorted(listed - made) == [], "edges of the layer table that no include makes"


# Comments, string and character literals: what the confinement check reads past.
NOT_CODE = re.compile(r"//[^\n]*|/\*.*?\*/|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*'", re.S)
CROSSING = re.compile(r"\bZRT\w*(?=\s*\()|\bSessionLock\b")
FREEING = re.compile(r"ZRT\w*Free\w*")


def crossings(folder, text):
    """The libzrt calls and session-lock uses of one source of `folder` that belong in the engine."""
    if folder == "engine":
        return []
    found = CROSSING.findall(NOT_CODE.sub(" ", text))
    return [name for name in found if not (folder == "core" and FREEING.fullmatch(name))]


@pytest.mark.parametrize(
    "folder, text, found",
    [
        ("cursor", "x = ZRTResultGetValue (res, 0, 0); SessionLock lock(conn);", ["ZRTResultGetValue", "SessionLock"]),
        ("cursor", '// ZRTFreeMemory(p)\n/* SessionLock */ f("ZRTx()"); ZRTResult* r; int c = \'"\';', []),
        ("core", "ZRTResultFree(res); ZRTFreeMemory(p); ZRTResultGetStatus(res);", ["ZRTResultGetStatus"]),
        ("engine", "SessionLock lock(conn); ZRTStatementExecute(c, q);", []),
    ],
)
def test_crossings(folder, text, found):
    assert crossings(folder, text) == found


def test_libzrt_and_session_lock_stay_in_the_engine():
    found = {}
    for folder in sorted(SRC.iterdir()):
        for path in sources(folder):
            names = crossings(folder.name, path.read_text())
            if names:
                found[str(path.relative_to(SRC))] = sorted(set(names))
    assert found == {}
