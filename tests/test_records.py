"""The records of the extension's objects and their owned-field lists, read from the sources.

A record's object fields are released and visited through one list of its owned fields (TV_OWNED entries, from
which the type's clear and traverse are made). Every object field of every record is in that list, or its comment
starts with "borrowed" (the record holds no reference through it); a field missing from both would leak, or hide a
cycle from the collector.
"""

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"

STRUCT = re.compile(r"^struct (\w+) \{\n(.*?)^\};", re.M | re.S)
# A pointer field: type, name and its trailing comment.
POINTER_FIELD = re.compile(r"^\s*(\w+)\s*\*\s*(\w+);[ \t]*(?://[ \t]*(.*))?$", re.M)
OWNED = re.compile(r"\bTV_OWNED\(\s*(\w+),\s*(\w+)\s*\)")


def sources():
    return [path.read_text() for path in sorted(SRC.glob("*/*")) if path.suffix in (".h", ".cpp")]


def records(texts):
    """Every record (a struct that starts with an object head) as {name: {field: comment}} of its object fields."""
    bodies = {}
    for text in texts:
        for name, body in STRUCT.findall(text):
            first = body.strip().split(None, 1)[0] if body.strip() else ""
            if first == "PyObject_HEAD" or first.endswith("Object"):
                bodies[name] = body
    object_types = {"PyObject", *bodies}
    return {
        name: {field: comment or "" for kind, field, comment in POINTER_FIELD.findall(body) if kind in object_types}
        for name, body in bodies.items()
    }


def owned_lists(texts):
    """The fields named by TV_OWNED entries, per record."""
    lists = {}
    for text in texts:
        for record, field in OWNED.findall(re.sub(r"^#define .*$", "", text, flags=re.M)):
            lists.setdefault(record, set()).add(field)
    return lists


def unreleased(records, owned):
    """The problems: object fields neither owned nor borrowed, borrowed fields listed as owned, owned entries
    that name no object field."""
    problems = []
    for name, fields in sorted(records.items()):
        listed = owned.get(name, set())
        for field, comment in fields.items():
            borrowed = comment.startswith("borrowed")
            if borrowed and field in listed:
                problems.append("%s.%s is marked borrowed but listed as owned" % (name, field))
            elif not borrowed and field not in listed:
                problems.append("%s.%s is neither listed as owned nor marked borrowed" % (name, field))
        problems += [
            "%s.%s is listed as owned but is no object field" % (name, f) for f in sorted(listed - set(fields))
        ]
    problems += ["%s is listed as owned but is no record" % name for name in sorted(set(owned) - set(records))]
    return problems


@pytest.mark.parametrize(
    "fields, owned, problem",
    [
        ({"a": "", "b": "borrowed: the caller keeps it"}, {"a"}, None),
        ({"a": "owned"}, set(), "R.a is neither listed as owned nor marked borrowed"),
        ({"a": "borrowed"}, {"a"}, "R.a is marked borrowed but listed as owned"),
        ({"a": ""}, {"a", "size"}, "R.size is listed as owned but is no object field"),
    ],
)
def test_unreleased(fields, owned, problem):
    assert unreleased({"R": fields}, {"R": owned}) == ([problem] if problem else [])


def test_records_are_found():
    text = (
        "struct aObject {\n  PyObject_HEAD\n  PyObject* x;  // borrowed\n  bObject* y;\n  char* z;\n};\n"
        "struct bObject {\n  aObject base;\n  PyObject *w;\n};\n"
        "struct helper {\n  PyObject* v;\n};\n"
    )
    assert records([text]) == {"aObject": {"x": "borrowed", "y": ""}, "bObject": {"w": ""}}


def test_every_object_field_is_owned_or_borrowed():
    texts = sources()
    found = records(texts)
    assert {"connectionObject", "cursorObject", "errorObject", "typecastObject"} <= set(found)
    assert unreleased(found, owned_lists(texts)) == []
