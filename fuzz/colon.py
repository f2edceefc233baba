"""Oracle-mode :name placeholders (the rewrite to %(name)s, through execute): a statement is run or refused
with the documented classes, and given each name's own text back as its value, the statement sent is the one
written. Only a colon inside a name is lost, as the rewrite defines (":a:b" reads as "a" and the name "b"); the
part of the name before it is then text, where a quote or a comment may start and hide what follows.

The statements go to the server inside a transaction that has failed, so the server parses them but runs none.
"""

import atheris
import harness

with atheris.instrument_imports(include=["torvane2"]):
    import torvane2
    from torvane2.extensions import TRANSACTION_STATUS_INERROR, AsIs

REFUSALS = (torvane2.Error, ValueError, TypeError, KeyError, IndexError)
# The bytes that may start a quoted part or a comment.
OPENERS = set(b"'\"$-/")
conn = harness.connect(options="-c database_mode=oracle -c default_transaction_read_only=on")
cursor = conn.cursor()


class Names(dict):
    """Parameters that give each name its placeholder's text, ":name"."""

    def __missing__(self, name):
        return AsIs(":" + name)


def failed_transaction():
    if conn.info.transaction_status != TRANSACTION_STATUS_INERROR:
        conn.rollback()
        try:
            cursor.execute("SELECT 1/0")
        except torvane2.DataError:
            pass


def test_one_input(data):
    failed_transaction()
    try:
        cursor.execute(data, Names())
    except torvane2.Error as e:
        sent = e.vxcode is not None  # the server's own error: the statement reached it
        harness.check(str(e), "%s raised without a message" % type(e).__name__, data)
    except REFUSALS as e:
        sent = False
        harness.check(str(e), "%s raised without a message" % type(e).__name__, data)
    else:
        sent = True
    if not sent or b"%" in data:  # a percent sign of the statement is a placeholder of the second step
        return
    if data.count(b":") < 2:
        harness.check(cursor.query == data, "the statement sent is not the one written", data, cursor.query)
    elif not OPENERS.intersection(data):
        lost = cursor.query.replace(b":", b"") != data.replace(b":", b"")
        harness.check(not lost, "the statement sent lost more than colons", data, cursor.query)


harness.fuzz(test_one_input, harness.table_texts("test_colon.py"))
