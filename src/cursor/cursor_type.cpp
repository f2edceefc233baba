// The Python type `cursor`: construction, close (with CLOSE of a named server cursor), the
// attributes, scroll, the DB-API no-op methods, the context manager, cast, iteration, and the
// precondition checks shared by every cursor method.
#include <Python.h>
#include <structmember.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/pytype.h"
#include "core/text.h"
#include "cursor/cursor_int.h"
#include "engine/engine.h"
#include "engine/info.h"
#include "engine/quoting.h"
#include "typecast/typecast.h"

// ---- preconditions ---------------------------------------------------------------------------

namespace {

// One refusal that a precondition check can raise. It holds a pointer to the exception global
// (read only when raising), a printf-style message that may take the method's name as its one %s,
// and whether raise_with_cursor attaches the cursor and its connection to the exception.
struct CursorRefusal {
  PyObject** exception;
  const char* message;  // formatted with the method's name
  bool with_cursor;     // raised with the cursor in the exception's `cursor`
};

// A named cursor without WITH HOLD lives as long as the transaction that declared it.
bool bound_to_transaction(const cursorObject* c) { return c->name && !c->withhold; }

// The cursor's own state, checked before what the connection's needs; own_failures() tells which
// apply, by their index here.
const CursorRefusal cursor_refusals[] = {
    {&InterfaceError, "the cursor has no connection", false},
    {&InterfaceError, "cursor already closed", false},
    {&InterfaceError, "the cursor cannot be used while it builds a row", false},
};

// Returns a bit mask indexed like cursor_refusals. A missing connection returns bit 0 alone, at
// once, because the later checks dereference the connection. Only a bare CURS_NOT_BUILDING_ROW
// skips that check. Example: needs CURS_OPEN on a closed cursor that is also building a row gives
// 0b110, and refuse() reports bit 1, "cursor already closed".
unsigned own_failures(const cursorObject* c, unsigned needs) {
  // Every need but the row's reads the connection.
  if ((needs & ~unsigned{CURS_NOT_BUILDING_ROW}) && !c->connection) return 1u << 0;
  unsigned failed = 0;
  // CURS_OPEN fails for a closed cursor and also for a cursor whose connection is closed.
  if ((needs & CURS_OPEN) && (c->closed || c->connection->closed)) failed |= 1u << 1;
  // A row factory or typecaster runs while the row is read from the cursor's result: a statement,
  // a fetch or close() from there would replace or free that result under it.
  if ((needs & (CURS_OPEN | CURS_NOT_BUILDING_ROW)) && c->building_row) failed |= 1u << 2;
  return failed;
}

// A named cursor's, checked after the connection's needs; named_failures() tells which apply.
const CursorRefusal named_refusals[] = {
    {&ProgrammingError, "can't call .%s() on named cursors more than once", true},
    {&ProgrammingError, "can't use a named cursor outside of transactions", true},
    {&ProgrammingError, "named cursor isn't valid anymore", false},
    {&ProgrammingError, "can't call .%s() on named cursors", true},
};

// Returns a bit mask indexed like named_refusals. Each bit is tested only when its need is asked.
// A cursor holding a query counts as already executed, so CURS_NAMED_ONCE refuses a second call. A
// txn_mark different from the connection's means the declaring transaction has ended since
// cursor_setup copied it.
unsigned named_failures(const cursorObject* c, unsigned needs) {
  unsigned failed = 0;
  if ((needs & CURS_NAMED_ONCE) && c->name && c->query) failed |= 1u << 0;
  // Only a named cursor without WITH HOLD is refused under autocommit. A WITH HOLD cursor outlives
  // its transaction and so passes.
  if ((needs & CURS_NAMED_IN_TRANSACTION) && bound_to_transaction(c) && c->connection->autocommit) failed |= 1u << 1;
  if ((needs & CURS_NAMED_VALID) && bound_to_transaction(c) && c->txn_mark != c->connection->txn_mark)
    failed |= 1u << 2;
  // A method that needs CURS_UNNAMED refuses every named cursor, whatever its state.
  if ((needs & CURS_UNNAMED) && c->name) failed |= 1u << 3;
  return failed;
}

// Raises the refusal of the first failure in `failed` (bits by index of `refusals`); -1.
template <size_t N>
int refuse(cursorObject* curs, const CursorRefusal (&refusals)[N], unsigned failed, const char* method) {
  // Picks the lowest set bit. If none of the first N-1 bits is set, the last refusal is used, so
  // callers pass a nonzero mask.
  size_t i = 0;
  while (i + 1 < N && !(failed & (1u << i))) ++i;
  const CursorRefusal& r = refusals[i];
  // The message is formatted into 128 bytes; a longer method name is truncated by PyOS_snprintf
  // rather than overflowing. Messages without %s ignore the name.
  char message[128];
  PyOS_snprintf(message, sizeof message, r.message, method);
  if (r.with_cursor)
    raise_with_cursor(*r.exception, reinterpret_cast<PyObject*>(curs), curs->connection, message);
  else
    PyErr_SetString(*r.exception, message);
  return -1;
}

}  // namespace

// Checks in a fixed order: the cursor's own state, then the connection's needs through
// conn_require with the same bit set, then the named-cursor rules. The first failing group raises
// its first refusal. Returns 0, or -1 with an exception set.
int curs_require(cursorObject* curs, unsigned needs, const char* method) noexcept {
  if (const unsigned failed = own_failures(curs, needs)) return refuse(curs, cursor_refusals, failed, method);
  if (conn_require(curs->connection, needs, method) < 0) return -1;
  if (const unsigned failed = named_failures(curs, needs)) return refuse(curs, named_refusals, failed, method);
  return 0;
}

// Sends a statement with no parameters. Any negative result of curs_run_statement becomes -1. A
// nonzero skip_begin is passed on and keeps BEGIN from being sent before the command.
int curs_send_command(cursorObject* curs, const std::string& command, int skip_begin) noexcept {
  return curs_run_statement(curs, command.c_str(), 0, 0, skip_begin) < 0 ? -1 : 0;
}

namespace {

// ---- construction and destruction ------------------------------------------------------------

int cursor_setup(cursorObject* curs, connectionObject* conn, const char* name, Py_ssize_t name_len) {
  // The name is copied into a NUL-terminated PyMem buffer. Its quoted identifier, made with the
  // connection's quoting, is kept for the CLOSE and MOVE texts. On a later failure, both buffers
  // stay on the cursor for cursor_dealloc to free.
  if (name) {
    curs->name = static_cast<char*>(PyMem_Malloc(name_len + 1));
    if (!curs->name) {
      PyErr_NoMemory();
      return -1;
    }
    memcpy(curs->name, name, name_len);
    curs->name[name_len] = '\0';
    ZrtText quoted = quote_identifier_text(conn, curs->name, name_len);
    if (!quoted) return -1;
    curs->quoted_name = tv_strdup(quoted.get());
    if (!curs->quoted_name) return -1;
  }
  Py_INCREF(conn);
  // The cursor holds its own reference to the connection; any earlier one is released.
  Py_XSETREF(curs->connection, conn);
  // Copied so that the CURS_NAMED_VALID check can later tell whether the connection's transaction
  // has changed since this point.
  curs->txn_mark = conn->txn_mark;
  curs->no_rows = 1;
  curs->arraysize = 1;
  curs->itersize = 2000;
  // Stays -1 until a statement sets it. scroll() on an unnamed cursor therefore refuses every
  // position before any statement, since every pos >= 0 is >= -1.
  curs->rowcount = -1;
  curs->lastrowid = 0;
  Py_INCREF(Py_None);
  Py_XSETREF(curs->row_factory, Py_None);
  // tzinfo_factory defaults to FixedOffsetTimezone of torvane2.tz. An import or attribute failure
  // fails construction.
  PyRef tz = PyRef::steal(PyImport_ImportModule("torvane2.tz"));
  if (!tz) return -1;
  PyObject* factory = PyObject_GetAttrString(tz.get(), "FixedOffsetTimezone");
  if (!factory) return -1;
  Py_XSETREF(curs->tzinfo_factory, factory);
  return 0;
}

// The conn argument must be a connectionType instance (O!). Any name that is not None is converted
// to bytes first, and name is held by a reference for the length of the conversion.
int cursor_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"conn", "name", nullptr};
  PyObject* conn;
  PyObject* name = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|O", const_cast<char**>(kwlist), &connectionType, &conn, &name))
    return -1;
  // A cursor that has already been set up keeps its connection. A second __init__ would otherwise
  // replace it and leak or reset the cursor's state.
  if (as_curs(self)->connection) {
    PyErr_SetString(InterfaceError, "the cursor is already initialized");
    return -1;
  }
  PyRef name_bytes;
  if (name != Py_None) {
    Py_INCREF(name);
    name_bytes = PyRef::steal(as_bytes_or_raise(name));
    Py_DECREF(name);
    if (!name_bytes) return -1;
  }
  return cursor_setup(as_curs(self), reinterpret_cast<connectionObject*>(conn),
                      name_bytes ? PyBytes_AS_STRING(name_bytes.get()) : nullptr,
                      name_bytes ? PyBytes_GET_SIZE(name_bytes.get()) : 0);
}

// The object fields a cursor owns: its traverse and clear are made from this one list.
constexpr Py_ssize_t cursor_owned[] = {
    TV_OWNED(cursorObject, connection),    TV_OWNED(cursorObject, description),
    TV_OWNED(cursorObject, statusmessage), TV_OWNED(cursorObject, column_casters),
    TV_OWNED(cursorObject, row_factory),   TV_OWNED(cursorObject, tzinfo_factory),
    TV_OWNED(cursorObject, query),         TV_OWNED(cursorObject, prepared_query),
    TV_OWNED(cursorObject, string_types),  TV_OWNED(cursorObject, binary_types),
    TV_OWNED(cursorObject, stream_error),
};
// A field listed twice would be released twice by clear.
static_assert(tv_distinct_fields(cursor_owned), "a field listed twice");

// Serves as the GC's tp_clear and as the first step of dealloc. Every field in cursor_owned is
// released and left null.
int cursor_clear(PyObject* self) noexcept {
  // The streamed statement ends while the cursor still holds its connection.
  curs_stream_end(as_curs(self));
  tv_clear_fields(self, cursor_owned);
  return 0;
}

// Visits exactly the fields that cursor_clear releases. This lets the GC find cycles such as
// cursor, connection, cursor.
int cursor_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  return tv_traverse_fields(self, cursor_owned, visit, arg);
}

// Untracks first, so the GC never traverses a half-freed cursor. It then clears weak references
// before any field goes, and afterwards frees what the GC does not know: the two name buffers, the
// result and the description source.
void cursor_dealloc(PyObject* self) noexcept {
  cursorObject* curs = as_curs(self);
  PyObject_GC_UnTrack(self);
  if (curs->weakreflist) PyObject_ClearWeakRefs(self);
  cursor_clear(self);
  PyMem_Free(curs->name);
  PyMem_Free(curs->quoted_name);
  curs->vxres.reset();
  curs_free_description_source(curs);
  Py_TYPE(self)->tp_free(self);
}

PyObject* cursor_repr(PyObject* self) noexcept {
  // The closed flag prints as -1 or 0 and reflects only the cursor's own flag. It does not reflect
  // the connection's, as the closed attribute does.
  return PyUnicode_FromFormat("<cursor object at %p; closed: %d>", self, as_curs(self)->closed ? -1 : 0);
}

// ---- methods ----------------------------------------------------------------------------------

// Runs the existence check and CLOSE of a named cursor; 0 when the cursor may be marked closed.
int close_named(cursorObject* curs) {
  // Before CLOSE can be sent, the connection must have no asynchronous query under way.
  connectionObject* conn = curs->connection;
  if (conn_require(conn, CONN_NO_ASYNC_QUERY, "close_named") < 0) return -1;
  int txn_status = engine_session_number(conn, SessionItem::transaction_status);
  // In a failed or unknown transaction no statement can run. The cursor is just marked closed.
  if (txn_status == TRANSACTION_INERROR || txn_status == TRANSACTION_UNKNOWN) return 0;
  // A cursor that has not run its query may have no server cursor of that name. With a server
  // version number of at least 80200, pg_cursors is asked first, and an empty answer means there
  // is nothing to close.
  if (!curs->query && conn->server_version >= 80200) {
    size_t len = strlen(curs->name);
    // Room for every byte of the name doubled by escaping, plus two quotes and a NUL. A 3-byte
    // name gets 9 bytes.
    std::vector<char> literal(len * 2 + 3);
    Py_ssize_t n = engine_quote_literal(engine_quoting_style(conn), literal.data(), curs->name, len);
    // A negative length means the name could not be quoted in the connection's client encoding.
    if (n < 0) {
      PyErr_SetString(PyExc_ValueError, "the cursor name is not valid in the client encoding");
      return -1;
    }
    std::string check = "SELECT 1 FROM pg_catalog.pg_cursors where name = ";
    check.append(literal.data(), static_cast<size_t>(n));
    // skip_begin is 1, so this check never opens a transaction block of its own.
    if (curs_send_command(curs, check, 1) < 0) return -1;
    if (curs->rowcount == 0) return 0;
  }
  // A named cursor without WITH HOLD from a transaction that has ended is refused here, and
  // close() then raises without marking the cursor closed.
  if (curs_require(curs, CURS_NAMED_VALID, "close") < 0) return -1;
  if (curs_send_command(curs, std::string("CLOSE ") + curs->quoted_name, 1) < 0) {
    // Outside a transaction block the CLOSE ran on its own and failed nothing else: a server cursor
    // that is gone already (a WITH HOLD cursor whose session a transaction pooler gave to another
    // client, whose failed fetch was reported just before) leaves nothing to close.
    if (txn_status != TRANSACTION_IDLE || !PyErr_ExceptionMatches(sqlstate_class("34000"))) return -1;
    PyErr_Clear();
  }
  return 0;
}

// Repeated calls return None at once. Every failure before the closed flag is set, whether the
// refusal while a row is built or a failing CLOSE, leaves the cursor open with its result kept.
PyObject* curs_close(PyObject* self, PyObject*) noexcept {
  cursorObject* curs = as_curs(self);
  if (curs->closed) Py_RETURN_NONE;
  if (curs_require(curs, CURS_NOT_BUILDING_ROW, "close") < 0) return nullptr;
  // A cursor without a connection only drops its local state.
  if (curs->name && curs->connection && close_named(curs) < 0) return nullptr;
  curs_stream_end(curs);
  curs->vxres.reset();
  curs->closed = 1;
  Py_RETURN_NONE;
}

PyObject* curs_nextset(PyObject* self, PyObject*) noexcept {
  cursorObject* curs = as_curs(self);
  // The open check comes first, so a closed cursor raises InterfaceError rather than
  // NotSupportedError.
  if (curs_require(curs, CURS_OPEN, "nextset") < 0) return nullptr;
  PyErr_SetString(NotSupportedError, "not supported by Quillora");
  return nullptr;
}

PyObject* curs_setinputsizes(PyObject* self, PyObject* args) noexcept {
  PyObject* sizes;
  if (!PyArg_ParseTuple(args, "O", &sizes)) return nullptr;
  cursorObject* curs = as_curs(self);
  // The argument is parsed and the cursor must be open; nothing else is done with the sizes.
  if (curs_require(curs, CURS_OPEN, "setinputsizes") < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* curs_setoutputsize(PyObject* self, PyObject* args) noexcept {
  long size, column = 0;
  // size and column must fit a C long; column defaults to 0. As with setinputsizes, the only
  // effect is the open check.
  if (!PyArg_ParseTuple(args, "l|l", &size, &column)) return nullptr;
  cursorObject* curs = as_curs(self);
  if (curs_require(curs, CURS_OPEN, "setoutputsize") < 0) return nullptr;
  Py_RETURN_NONE;
}

// Scrolling takes one of three paths. A streamed cursor delegates to curs_stream_scroll. An
// unnamed cursor moves rownumber within its held result. A named cursor sends MOVE to the server.
PyObject* curs_scroll(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* kwlist[] = {"value", "mode", nullptr};
  int value;
  const char* mode = "relative";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|s", const_cast<char**>(kwlist), &value, &mode)) return nullptr;
  cursorObject* curs = as_curs(self);
  if (curs_require(curs, curs_read_needs(curs), "scroll") < 0) return nullptr;
  if (curs->streamed) {
    if (strcmp(mode, "relative") != 0 && strcmp(mode, "absolute") != 0)
      return raise_with_cursor(ProgrammingError, self, curs->connection,
                               "scroll mode must be 'relative' or 'absolute'"),
             nullptr;
    return curs_stream_scroll(curs, value, strcmp(mode, "absolute") == 0);
  }
  if (!curs->name) {
    long pos;
    // The position is computed in long. Example: rownumber 3 and value -2 give 1; with rowcount 5,
    // the valid positions are 0 to 4, so relative +2 or absolute 5 is refused.
    if (strcmp(mode, "relative") == 0)
      pos = static_cast<long>(curs->rownumber) + value;
    else if (strcmp(mode, "absolute") == 0)
      pos = value;
    else
      return raise_with_cursor(ProgrammingError, self, curs->connection,
                               "scroll mode must be 'relative' or 'absolute'"),
             nullptr;
    if (pos < 0 || pos >= curs->rowcount)
      return raise_with_cursor(ProgrammingError, self, curs->connection, "scroll destination out of bounds"), nullptr;
    // The narrowing is exact because pos < rowcount, which is an int.
    curs->rownumber = static_cast<int>(pos);
    Py_RETURN_NONE;
  }
  // "absolute" gives MOVE ABSOLUTE n; any other mode gives MOVE n. For example, scroll(-2) sends
  // "MOVE -2 FROM " followed by the quoted name.
  std::string move = strcmp(mode, "absolute") == 0 ? "MOVE ABSOLUTE " : "MOVE ";
  move += std::to_string(value) + " FROM " + curs->quoted_name;
  // skip_begin is the withhold flag, so a WITH HOLD cursor's MOVE does not open a transaction
  // block.
  if (curs_send_command(curs, move, curs->withhold) < 0) return nullptr;
  curs_prefetch(curs);
  Py_RETURN_NONE;
}

// Returns a new reference to the cursor itself. The with block gets the same object.
PyObject* curs_enter(PyObject* self, PyObject*) noexcept {
  Py_INCREF(self);
  return self;
}

// close is looked up by name, so a subclass's close() is the one called. Returning None, which is
// falsy, lets any exception from the with block propagate.
PyObject* curs_exit(PyObject* self, PyObject*) noexcept {
  PyRef rv = PyRef::steal(PyObject_CallMethod(self, "close", nullptr));
  if (!rv) return nullptr;
  Py_RETURN_NONE;
}

// typecast_lookup is given the cursor's string_types and the connection's, or null when there is
// no connection. The caster it finds is called with s and the cursor.
PyObject* curs_cast(PyObject* self, PyObject* args) noexcept {
  PyObject *oid, *s;
  if (!PyArg_ParseTuple(args, "OO", &oid, &s)) return nullptr;
  cursorObject* curs = as_curs(self);
  PyObject* cast = typecast_lookup(curs->string_types, curs->connection ? curs->connection->string_types : nullptr,
                                   oid);
  if (!cast) return nullptr;
  return PyObject_CallFunctionObjArgs(cast, s, self, nullptr);
}

PyObject* curs_iter(PyObject* self) noexcept {
  cursorObject* curs = as_curs(self);
  // A closed cursor cannot start iteration. Each step goes through the type's iternext slot,
  // curs_next.
  if (curs_require(curs, CURS_OPEN, "iter") < 0) return nullptr;
  Py_INCREF(self);
  return self;
}

// ---- attributes -------------------------------------------------------------------------------

PyObject* curs_get_closed(PyObject* self, void*) noexcept {
  cursorObject* curs = as_curs(self);
  // True when either the cursor or its connection has been closed.
  return PyBool_FromLong(curs->closed || (curs->connection && curs->connection->closed));
}

// curs_query_text makes the text of a deferred query at this first read and keeps it in place of
// the query.
PyObject* curs_get_query(PyObject* self, void*) noexcept { return curs_query_text(as_curs(self)); }

PyObject* curs_get_withhold(PyObject* self, void*) noexcept { return PyBool_FromLong(as_curs(self)->withhold); }

// Deletion is refused. Any value other than the False object needs a named cursor, so withhold = 0
// on an unnamed cursor raises ProgrammingError even though 0 is falsy.
int curs_set_withhold(PyObject* self, PyObject* value, void*) noexcept {
  cursorObject* curs = as_curs(self);
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute 'withhold'");
    return -1;
  }
  if (value != Py_False && !curs->name) {
    PyErr_SetString(ProgrammingError, "trying to set .withhold on unnamed cursor");
    return -1;
  }
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  curs->withhold = truth;
  return 0;
}

PyObject* curs_get_scrollable(PyObject* self, void*) noexcept {
  // -1 means unset (None). 0 and 1 are the truth value that was set.
  switch (as_curs(self)->scrollable) {
    case -1: Py_RETURN_NONE;
    case 0: Py_RETURN_FALSE;
    case 1: Py_RETURN_TRUE;
    default: PyErr_SetString(InternalError, "unexpected scrollable value"); return nullptr;
  }
}

int curs_set_scrollable(PyObject* self, PyObject* value, void*) noexcept {
  cursorObject* curs = as_curs(self);
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute 'scrollable'");
    return -1;
  }
  // None resets the value to unset and is accepted on any cursor. Any other value needs a name.
  if (value == Py_None) {
    curs->scrollable = -1;
    return 0;
  }
  if (!curs->name) {
    PyErr_SetString(ProgrammingError, "trying to set .scrollable on unnamed cursor");
    return -1;
  }
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  curs->scrollable = truth;
  return 0;
}

// Returns the address of the cursor's current result as an int, or None without one. A null from
// with_rows is reported as out of memory. The result stays owned by the cursor, and close() resets
// it.
PyObject* curs_get_vxresult_ptr(PyObject* self, void*) noexcept {
  cursorObject* curs = as_curs(self);
  if (!curs->vxres) Py_RETURN_NONE;
  const ZRTResult* res = curs->vxres.with_rows();
  if (!res) return PyErr_NoMemory();
  return PyLong_FromVoidPtr(const_cast<ZRTResult*>(res));
}

PyObject* curs_get_rowcount(PyObject* self, void*) noexcept {
  return PyLong_FromLong(curs_shown_rowcount(as_curs(self)));
}

PyObject* curs_get_rownumber(PyObject* self, void*) noexcept {
  return PyLong_FromLong(curs_shown_rownumber(as_curs(self)));
}

PyObject* curs_get_stream(PyObject* self, void*) noexcept { return PyBool_FromLong(as_curs(self)->stream); }

PyObject* curs_get_description(PyObject* self, void*) noexcept { return curs_description(as_curs(self)); }

PyObject* curs_get_name(PyObject* self, void*) noexcept {
  cursorObject* curs = as_curs(self);
  if (!curs->name) Py_RETURN_NONE;
  // Undecodable bytes become replacement characters instead of raising.
  return PyUnicode_DecodeUTF8(curs->name, static_cast<Py_ssize_t>(strlen(curs->name)), "replace");
}

// Each entry's flags must match its wrapper's calling convention: tv_kwfunc for VARARGS|KEYWORDS,
// tv_fastfunc and tv_fastkwfunc for FASTCALL.
PyMethodDef cursor_methods[] = {
    {"close", curs_close, METH_NOARGS, "close() -- Close the cursor."},
    {"prepare", tv_kwfunc(curs_prepare), METH_VARARGS | METH_KEYWORDS, "prepare(query) -- Prepare a statement."},
    {"execute", tv_fastkwfunc(curs_execute), METH_FASTCALL | METH_KEYWORDS,
     "execute(query, vars=None) -- Execute query with bound vars."},
    {"_execute_idle", tv_fastfunc(curs_execute_idle), METH_FASTCALL,
     "_execute_idle(query, vars, other, timeout) -> int or None -- execute() that then takes the first step as\n"
     "the connection's _poll_idle(other, timeout) does (asynchronous); None when it only sent the statement."},
    {"executemany", tv_kwfunc(curs_executemany), METH_VARARGS | METH_KEYWORDS,
     "executemany(query, vars_list, *, returning=False) -- Execute many queries with bound vars.\n\n"
     "With returning=True the rows of every statement (say, INSERT ... RETURNING id) are kept, to be\n"
     "fetched in the order of the parameter sets; description is the first statement's."},
    {"_start_many", curs_start_many, METH_O,
     "_start_many(query) -> object -- Start an executemany of an asynchronous connection."},
    {"_send_many", curs_send_many, METH_VARARGS,
     "_send_many(many, sets, start) -> int or None -- Send the sets from start together (asynchronous)."},
    {"_take_many", curs_take_many, METH_O, "_take_many(many) -> int -- Take the outcome of the sets sent together."},
    {"callproc", curs_callproc, METH_VARARGS, "callproc(procname, parameters=None) -- Execute stored procedure."},
    {"fetchone", curs_fetchone, METH_NOARGS,
     "fetchone() -> tuple or None\n\nReturn the next row of a query result set in the form of a tuple (by\n"
     "default) or using the sequence factory previously set in the\n`row_factory` attribute. Return `!None` when "
     "no more data is available.\n"},
    {"fetchmany", tv_kwfunc(curs_fetchmany), METH_VARARGS | METH_KEYWORDS,

     "fetchmany(size=self.arraysize) -> list of tuple\n\nReturn the next `size` rows of a query result set in the "
     "form of a list\nof tuples (by default) or using the sequence factory previously set in\nthe `row_factory` "
     "attribute.\n\nReturn an empty list when no more data is available.\n"},
    {"fetchall", curs_fetchall, METH_NOARGS,
     "fetchall() -> list of tuple\n\nReturn all the remaining rows of a query result set.\n\nRows are returned in "
     "the form of a list of tuples (by default) or using\nthe sequence factory previously set in the `row_factory` "
     "attribute.\nReturn `!None` when no more data is available.\n"},
    {"nextset", curs_nextset, METH_NOARGS,
     "nextset() -- Skip to next set of data.\n\nThis method is not supported (Quillora does not have multiple data "
     "\nsets) and will raise a NotSupportedError exception."},
    {"setinputsizes", curs_setinputsizes, METH_VARARGS,
     "setinputsizes(sizes) -- Set memory areas before execute.\n\nThis method currently does nothing but it is safe "
     "to call it."},
    {"setoutputsize", curs_setoutputsize, METH_VARARGS,
     "setoutputsize(size, column=None) -- Set column buffer size.\n\nThis method currently does nothing but it is "
     "safe to call it."},
    {"scroll", tv_kwfunc(curs_scroll), METH_VARARGS | METH_KEYWORDS,
     "scroll(value, mode='relative') -- Scroll to new position according to mode."},
    {"__enter__", curs_enter, METH_NOARGS, "__enter__ -> self"},
    {"__exit__", curs_exit, METH_VARARGS, "__exit__ -- close the cursor"},
    // cursor[RowType] names a cursor class by the rows it fetches, for type checkers and subclasses.
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "cursor[row type] -> an alias of the class"},
    {"cast", curs_cast, METH_VARARGS,
     "cast(oid, s) -> value\n\nConvert the string s to a Python object according to its oid.\n\nLook for a "
     "typecaster first in the cursor, then in its connection,then in the global register. If no suitable typecaster "
     "is found,leave the value as a string."},
    {"mogrify", tv_kwfunc(curs_mogrify), METH_VARARGS | METH_KEYWORDS,
     "mogrify(query, vars=None) -> str -- Return query after vars binding."},
    {"copy_from", tv_kwfunc(curs_copy_from), METH_VARARGS | METH_KEYWORDS,
     "copy_from(file, table, sep='\\t', null='\\\\N', size=8192, columns=None) -- Copy table from file."},
    {"copy_to", tv_kwfunc(curs_copy_to), METH_VARARGS | METH_KEYWORDS,
     "copy_to(file, table, sep='\\t', null='\\\\N', columns=None) -- Copy table to file."},
    {"copy_expert", tv_kwfunc(curs_copy_expert), METH_VARARGS | METH_KEYWORDS,
     "copy_expert(sql, file, size=8192) -- Submit a user-composed COPY statement.\n`file` must be an open, readable "
     "file for COPY FROM or an open, writable\nfile for COPY TO. The optional `size` argument, when specified for a "
     "COPY\nFROM statement, will be passed to file's read method to control the read\nbuffer size."},
    {"copy_get", curs_copy_get, METH_NOARGS,
     "copy_get() -> bytes or None -- The rows of an asynchronous COPY TO that have arrived (b'': wait for reading); "
     "None once its data has ended, when poll() reads its result."},
    {"copy_put", curs_copy_put, METH_O,
     "copy_put(data) -> bool -- Send data of an asynchronous COPY FROM; False when some is left to send: wait for "
     "writing, then call copy_put(b'')."},
    {"copy_end", curs_copy_end, METH_VARARGS,
     "copy_end(failure=None) -- End the data of an asynchronous COPY FROM (failing it with the text given); poll() "
     "then completes it."},
    {"copy_records", tv_kwfunc(curs_copy_records), METH_VARARGS | METH_KEYWORDS,
     "copy_records(table, records, columns=None, *, size=8192) -> int -- Store the rows of an iterable of "
     "sequences through COPY FROM, `size` rows per chunk; return the number of rows stored."},
    {"_copy_records_reader", tv_kwfunc(curs_copy_records_reader), METH_VARARGS | METH_KEYWORDS,
     "_copy_records_reader(table, records, columns=None, *, size=8192) -- The formatting of copy_records' rows, for "
     "an asynchronous connection to move: its types_query, then statement(rows of types_query), then read() until "
     "b''."},
    {nullptr, nullptr, 0, nullptr},
};

#define CURS_MEMBER(...) TV_MEMBER(cursorObject, __VA_ARGS__)

// These fields are read and written directly by the member machinery. Writable ones such as
// arraysize or row_factory take any value of their C type with no check here.
PyMemberDef cursor_members[] = {
    CURS_MEMBER("arraysize", T_INT, arraysize, 0,
                "Number of records `fetchmany()` must fetch if not explicitly specified."),
    CURS_MEMBER("itersize", T_INT, itersize, 0, "Number of records ``iter(cur)`` must fetch per network roundtrip."),
    CURS_MEMBER("lastrowid", T_UINT, lastrowid, READONLY, "The ``oid`` of the last row inserted by the cursor."),
    CURS_MEMBER("connection", T_OBJECT, connection, READONLY, "The connection where the cursor comes from."),
    CURS_MEMBER("statusmessage", T_OBJECT, statusmessage, READONLY, "The return message of the last command."),
    CURS_MEMBER("row_factory", T_OBJECT, row_factory, 0, ""),
    CURS_MEMBER("tzinfo_factory", T_OBJECT, tzinfo_factory, 0, ""),
    CURS_MEMBER("typecaster", T_OBJECT, typecaster, READONLY, ""),
    CURS_MEMBER("string_types", T_OBJECT, string_types, 0, ""),
    CURS_MEMBER("binary_types", T_OBJECT, binary_types, 0, ""),
    {nullptr, 0, 0, 0, nullptr},
};

// Attributes computed by the getters above. Only withhold and scrollable have setters; the rest
// are read-only.
PyGetSetDef cursor_getsets[] = {
    tv_getset("description", curs_get_description, nullptr, "Cursor description as defined in DBAPI-2.0."),
    tv_getset("name", curs_get_name, nullptr, nullptr),
    tv_getset("rowcount", curs_get_rowcount, nullptr,
              "Number of rows read from the backend in the last command (-1 until a streaming cursor's last row)."),
    tv_getset("rownumber", curs_get_rownumber, nullptr, "The current row position."),
    tv_getset("stream", curs_get_stream, nullptr,
              "True if execute() streams the rows: they are read as the server sends them (see cursor())."),
    tv_getset("closed", curs_get_closed, nullptr, "True if cursor is closed, False if cursor is open"),
    tv_getset("query", curs_get_query, nullptr, "The last query text sent to the backend."),
    tv_getset("withhold", curs_get_withhold, curs_set_withhold, "Set or return cursor use of WITH HOLD"),
    tv_getset("scrollable", curs_get_scrollable, curs_set_scrollable, "Set or return cursor use of SCROLL"),
    tv_getset("vxresult_ptr", curs_get_vxresult_ptr, nullptr, "vxresult_ptr -- Get the ZRTResult structure pointer."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_GenericNew leaves every field zero. A cursor whose __init__ never ran has no connection,
// so every checked method refuses it with "the cursor has no connection".
PyType_Slot cursor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(cursor_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(cursor_repr)},
    {Py_tp_str, reinterpret_cast<void*>(cursor_repr)},
    {Py_tp_doc, const_cast<char*>("A database cursor.")},
    {Py_tp_traverse, reinterpret_cast<void*>(cursor_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(cursor_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(curs_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(curs_next)},
    {Py_tp_methods, cursor_methods},
    {Py_tp_members, cursor_members},
    {Py_tp_getset, cursor_getsets},
    {Py_tp_init, reinterpret_cast<void*>(cursor_init)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {0, nullptr},
};

// BASETYPE allows subclasses. HAVE_GC requires the traverse and clear slots above. The last field
// gives the offset of the weak reference list that dealloc clears.
const TypeSpec cursor_spec = {
    "torvane2.extensions.cursor",
    sizeof(cursorObject),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    cursor_slots,
    offsetof(cursorObject, weakreflist),
};

}  // namespace

PyTypeObject cursorType;

// The cursor callbacks are installed before the type is created and added to the module as
// "cursor".
int cursor_setup_types(PyObject* module) noexcept {
  curs_install_callbacks();
  return tv_type_add(module, "cursor", &cursorType, cursor_spec);
}
