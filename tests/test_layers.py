"""The include graph of the extension's sources: its folders form layers, with no cycle between them.

core is the foundation and includes no other folder (log sits beside it); module is the top and no
folder includes it.
"""

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)


def folder_graph():
    graph = {}
    for path in sorted(SRC.glob("*/*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        folder = path.parent.name
        deps = graph.setdefault(folder, set())
        for target in INCLUDE.findall(path.read_text()):
            if target != folder:
                deps.add(target)
    return graph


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
    assert graph["core"] <= {"log"}
    assert not [folder for folder, deps in graph.items() if "module" in deps]
