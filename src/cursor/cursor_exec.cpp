// The cursor methods that send statements: execute, callproc and prepare, with the
// two steps they share: turning the query argument into statement bytes, and interpolating the
// parameters, wrapping a named cursor's statement in DECLARE and handing it to the engine.
#include <Python.h>

#include <climits>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"
#include "cursor/cursor_int.h"
#include "cursor/interpolate.h"
#include "engine/engine.h"
#include "engine/quoting.h"
#include "log/mylog.h"

// Returns a new reference to the statement as bytes, or nullptr with an exception set. A null or
// false query, such as "" or b"", raises ProgrammingError. Bytes are returned as they are, and str
// is encoded through the connection. Any other value must be an instance of
// torvane2.sql.Composable, and whatever its as_string(connection) returns is then handled as bytes
// or str.
PyObject* curs_validate_sql_basic(cursorObject* curs, PyObject* query) noexcept {
  TVLOG(TVLOG_DEBUG3, "INFO", "enter...\n");
  // A null query counts as false, so it reaches the empty-query error. When truth testing fails
  // with -1, its exception propagates.
  int truth = query ? PyObject_IsTrue(query) : 0;
  if (truth < 0) return nullptr;
  if (!truth) {
    raise_with_cursor(ProgrammingError, reinterpret_cast<PyObject*>(curs), curs->connection,
                      "can't execute an empty query");
    return nullptr;
  }
  if (PyBytes_Check(query)) {
    Py_INCREF(query);
    return query;
  }
  if (PyUnicode_Check(query)) return conn_text_to_bytes(curs->connection, query);
  // The module is imported on each call that gets neither bytes nor str; an import failure
  // propagates.
  PyRef sql = PyRef::steal(PyImport_ImportModule("torvane2.sql"));
  if (!sql) return nullptr;
  PyRef composable = PyRef::steal(PyObject_GetAttrString(sql.get(), "Composable"));
  if (!composable) return nullptr;
  int is_composable = PyObject_IsInstance(query, composable.get());
  if (is_composable < 0) return nullptr;
  if (!is_composable)
    return tv_raise(PyExc_TypeError, "argument 1 must be a string or unicode object: got %s instead",
                    Py_TYPE(query)->tp_name);
  PyRef text = PyRef::steal(
      PyObject_CallMethod(query, "as_string", "O", reinterpret_cast<PyObject*>(curs->connection)));
  if (!text) return nullptr;
  // Any result of as_string other than bytes or str falls through to the TypeError below.
  if (PyBytes_Check(text.get())) return text.release();
  if (PyUnicode_Check(text.get())) return conn_text_to_bytes(curs->connection, text.get());
  return tv_raise(PyExc_TypeError, "as_string() should return a string: got %s instead", Py_TYPE(text.get())->tp_name);
}

// Returns a new reference or nullptr with an exception. With vars absent or None, no interpolation
// happens, so % signs in the statement are sent as written.
PyObject* curs_interpolate(cursorObject* curs, PyObject* statement, PyObject* vars,
                           const QuotingStyle& style) noexcept {
  if (!vars || vars == Py_None) {
    Py_INCREF(statement);
    return statement;
  }
  PyObject* raw_cvt;
  if (curs_quote_params(vars, statement, curs, style, &raw_cvt) < 0) {
    TVLOG(TVLOG_DEBUG2, "ERROR", "the parameters could not be quoted.\n");
    return nullptr;
  }
  PyRef cvt = PyRef::steal(raw_cvt);
  // Quoting can succeed without producing converted parameters; the statement is then returned
  // unmerged.
  if (!cvt) {
    Py_INCREF(statement);
    return statement;
  }
  PyObject* merged = curs_merge_params(curs, statement, cvt.get(), style);
  if (!merged) TVLOG(TVLOG_DEBUG2, "ERROR", "_torva_curs_merge_query_args failed.\n");
  return merged;
}

int curs_check_no_nul(PyObject* statement) noexcept {
  // strlen stops at the first NUL. For example, b"SELECT 1\x00x" has size 10 but strlen 8, so a
  // ValueError is raised. This relies on bytes objects keeping a terminating NUL past their size.
  if (static_cast<Py_ssize_t>(strlen(PyBytes_AS_STRING(statement))) == PyBytes_GET_SIZE(statement)) return 0;
  PyErr_SetString(PyExc_ValueError, "the query contains a NUL byte");
  return -1;
}

namespace {

// Each option text ends in a space so it joins straight onto "CURSOR". -1 gives no option; any
// value outside -1..1 gives nullptr, which the caller turns into InternalError.
const char* scroll_option(int scrollable) {
  switch (scrollable) {
    case -1: return "";
    case 0: return "NO SCROLL ";
    case 1: return "SCROLL ";
    default: return nullptr;
  }
}

// Whether turning the query and its parameters into the statement may run Python code: adapters, a
// codec of the encodings table, a composed query's as_string, the hash of a str or bytes subclass.
bool runs_python(const cursorObject* curs, PyObject* query, PyObject* vars) {
  // Any parameters run adapters. Exact bytes run nothing. An exact str runs nothing only with the
  // connection's fast_encoder; subclasses and composed queries count as running Python.
  if (vars && vars != Py_None) return true;
  if (PyBytes_CheckExact(query)) return false;
  return !(PyUnicode_CheckExact(query) && curs->connection->fast_encoder);
}

}  // namespace

// Returns 0, or -1 with an exception set. The steps run in order: build the template, drop the old
// result and query, merge the parameters, recheck that the cursor is open if Python ran, wrap a
// named cursor in DECLARE, reject NUL bytes, store curs->query, and run. async and count_only are
// handed to curs_run_template.
int curs_execute_query(cursorObject* curs, PyObject* query, PyObject* vars, int async, int count_only) noexcept {
  TVLOG(TVLOG_DEBUG5, "INFO", "enter...\n");
  int rv = -1;
  TemplateRef tmpl = curs_statement_template(curs, query);
  if (!tmpl) {
    TVLOG(TVLOG_DEBUG2, "ERROR", "curs_validate_sql_basic failed..\n");
  } else {
    // The previous result and query are dropped before merging, so any failure after this point
    // leaves the cursor with neither.
    curs->vxres.reset();
    Py_CLEAR(curs->query);
    PyRef statement = PyRef::steal(curs_merge_template(curs, *tmpl, vars));
    // An adapter, a codec or a composed query may have closed the cursor meanwhile.
    if (statement && runs_python(curs, query, vars) && curs_require(curs, CURS_OPEN, "execute") < 0) statement.reset();
    if (statement && curs->name) {
      const char* scroll = scroll_option(curs->scrollable);
      if (!scroll) {
        TVLOG(TVLOG_DEBUG2, "ERROR", "self->scrollable != -1/0/1.\n");
        PyErr_SetString(InternalError, "unexpected scrollable value");
        statement.reset();
      } else {
        // For example, quoted_name c1 with scrollable 1 and withhold false gives "DECLARE c1
        // SCROLL CURSOR WITHOUT HOLD FOR SELECT 1".
        statement = PyRef::steal(PyBytes_FromFormat("DECLARE %s %sCURSOR %s HOLD FOR %s", curs->quoted_name, scroll,
                                                    curs->withhold ? "WITH" : "WITHOUT",
                                                    PyBytes_AS_STRING(statement.get())));
        if (!statement) TVLOG(TVLOG_DEBUG2, "ERROR", "Bytes_FromFormat failed.\n");
      }
    }
    // The check runs on the final bytes, after any DECLARE wrapping.
    if (statement && curs_check_no_nul(statement.get()) < 0) statement.reset();
    if (statement) {
      // An adapter may have run a statement on this cursor meanwhile, leaving its own query here.
      Py_INCREF(statement.get());
      // The extra reference lets both curs->query and the local statement hold the bytes;
      // Py_XSETREF releases the old query only after the assignment.
      Py_XSETREF(curs->query, statement.get());
      if (curs_run_template(curs, *tmpl, statement.get(), async, count_only) < 0) {
        TVLOG(TVLOG_DEBUG2, "ERROR", "curs_run_statement failed.\n");
      } else {
        TVLOG(TVLOG_DEBUG3, "INFO", "\nself->query exec--%s\n", PyBytes_AS_STRING(statement.get()));
        rv = 0;
      }
    }
  }
  TVLOG(TVLOG_DEBUG5, "INFO", "leave...\n");
  return rv;
}

// What a named cursor needs before its one statement (execute or prepare).
constexpr unsigned named_statement_needs = CURS_NAMED_ONCE | CURS_NAMED_IN_TRANSACTION | CURS_NAMED_VALID;

namespace {

// The arguments (query, vars=None) of a method called with the vectorcall convention, refused with
// the messages of PyArg_ParseTupleAndKeywords; 0 or -1.
int parse_query_vars(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** query, PyObject** vars) {
  // The order of the names matches the positions: query is position 1 and vars position 2.
  static const char* const names[] = {"query", "vars"};
  PyObject* given[2] = {nullptr, nullptr};
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // The total is checked first. For example, execute("q", None, vars=x) counts 3 and is refused
  // with "at most 2 arguments (3 given)".
  if (nargs + nkw > 2) {
    tv_raise(PyExc_TypeError, "function takes at most 2 arguments (%zd given)", nargs + nkw);
    return -1;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) given[i] = args[i];
  PyObject* unknown = nullptr;  // reported once the known ones are complete
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // Gives 0 for query, 1 for vars and -1 for any other keyword.
    int i = PyUnicode_CompareWithASCIIString(key, names[0]) == 0   ? 0
            : PyUnicode_CompareWithASCIIString(key, names[1]) == 0 ? 1
                                                                   : -1;
    if (i < 0) {
      if (!unknown) unknown = key;
    } else if (given[i]) {
      // For example, execute("q", query="r") reports "('query') and position (1)".
      tv_raise(PyExc_TypeError, "argument for function given by name ('%s') and position (%d)", names[i], i + 1);
      return -1;
    } else {
      // In the vectorcall convention, keyword values follow the positional ones, so keyword k sits
      // at args[nargs + k].
      given[i] = args[nargs + k];
    }
  }
  // A missing query is reported before an unknown keyword, so execute(foo=1) complains about
  // query, not foo.
  if (!given[0]) {
    tv_raise(PyExc_TypeError, "function missing required argument 'query' (pos 1)");
    return -1;
  }
  if (unknown) {
    PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for this function", unknown);
    return -1;
  }
  *query = given[0];
  *vars = given[1];
  return 0;
}

}  // namespace

// Vectorcall entry point for execute(query, vars=None). The cursor state is checked before the
// Oracle conversion, and the method returns None on success.
PyObject* curs_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  TVLOG(TVLOG_DEBUG5, "INFO", "enter...\n");
  PyObject *query, *vars;
  if (parse_query_vars(args, nargs, kwnames, &query, &vars) < 0) return nullptr;
  cursorObject* curs = as_curs(self);
  if (curs_require(curs, CURS_OPEN | CONN_NO_ASYNC_QUERY | CONN_NOT_PREPARED | named_statement_needs, "execute") < 0)
    return nullptr;
  // Oracle mode: :name placeholders become %(name)s and positional parameters a dict by name.
  PyRef statement = PyRef::borrow(query), params = PyRef::borrow(vars);
  ColonNames names;
  if (curs->connection->database_mode == DATABASE_MODE_ORACLE) {
    // The conversion fills names, which then decides how create_dict_for_colon arranges vars into
    // the new dict.
    statement = PyRef::steal(convert_colon_placeholders(curs, query, names));
    if (!statement) return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    params = PyRef::steal(create_dict_for_colon(dict.get(), names, vars));
    if (!params) return nullptr;
  }
  if (curs_execute_query(curs, statement.get(), params.get(), curs->connection->async, 0) < 0) {
    TVLOG(TVLOG_DEBUG2, "ERROR", "_torva_curs_execute failed.\n");
    return nullptr;
  }
  TVLOG(TVLOG_DEBUG5, "INFO", "leave...\n");
  Py_RETURN_NONE;
}

PyObject* curs_execute_idle(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  // The four arguments are query, vars and two wait values, all positional.
  if (nargs != 4) return tv_raise(PyExc_TypeError, "_execute_idle() takes 4 arguments (%zd given)", nargs);
  int wait[2];
  for (int i = 0; i < 2; ++i) {
    const long value = PyLong_AsLong(args[2 + i]);
    if (value == -1 && PyErr_Occurred()) return nullptr;
    // Checked explicitly because long can be wider than int. For example, 2**40 raises
    // OverflowError on platforms with a 64-bit long.
    if (value < INT_MIN || value > INT_MAX)
      return tv_raise(PyExc_OverflowError, "_execute_idle() argument out of range");
    wait[i] = static_cast<int>(value);
  }
  cursorObject* curs = as_curs(self);
  PyObject *query = args[0], *vars = args[1];
  // Python code run while the statement is made may give the event loop work: the wait is then
  // the caller's to decide on.
  if (!curs->connection->async || curs->connection->database_mode == DATABASE_MODE_ORACLE ||
      runs_python(curs, query, vars))
    return curs_execute(self, args, 2, nullptr);
  if (curs_require(curs, CURS_OPEN | CONN_NO_ASYNC_QUERY | CONN_NOT_PREPARED | named_statement_needs, "execute") < 0)
    return nullptr;
  // state starts at -1. send_idle points at this stack object, so it is cleared right after the
  // call, on failure as well as on success, before the object goes out of scope.
  IdleWait idle{wait[0], wait[1], -1};
  curs->send_idle = &idle;
  const int rv = curs_execute_query(curs, query, vars, 1, 0);
  curs->send_idle = nullptr;
  if (rv < 0) return nullptr;
  // None when the engine left state at -1; otherwise the state it set, as an int.
  if (idle.state < 0) Py_RETURN_NONE;
  return PyLong_FromLong(idle.state);
}

// Builds "SELECT * FROM name(...)" and executes it. For example, f with (1, 2) gives "SELECT *
// FROM f(%s,%s)" and returns the parameters, while a dict {"a": 1} gives f(<quoted a>:=%s) and
// returns None.
PyObject* curs_callproc(PyObject* self, PyObject* args) noexcept {
  const char* procname;
  Py_ssize_t procname_len;
  PyObject* parameters = Py_None;
  if (!PyArg_ParseTuple(args, "s#|O", &procname, &procname_len, &parameters)) return nullptr;
  cursorObject* curs = as_curs(self);
  if (curs_require(curs, CURS_OPEN | CONN_NO_ASYNC_QUERY | CONN_NOT_PREPARED | CURS_UNNAMED, "callproc") < 0)
    return nullptr;
  Py_ssize_t n = 0;
  // The length is taken only when parameters are given; an object with no length propagates its
  // TypeError.
  if (parameters != Py_None && (n = PyObject_Length(parameters)) < 0) return nullptr;

  std::string sql = "SELECT * FROM ";
  sql.append(procname, procname_len);
  sql += "(";
  PyRef passed = PyRef::borrow(parameters);
  // An empty dict takes the positional path with n 0, giving f().
  bool named = PyDict_Check(parameters) && PyDict_GET_SIZE(parameters) > 0;
  if (named) {
    PyRef keys = PyRef::steal(PyDict_Keys(parameters));
    // Keys and values are taken one after the other, before any key is converted, so their orders
    // match.
    PyRef values = keys ? PyRef::steal(PyDict_Values(parameters)) : PyRef();
    if (!values) return nullptr;
    // The keys taken, not what the mapping's __len__ claims, give the number of arguments.
    n = PyList_GET_SIZE(keys.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* key = PyList_GET_ITEM(keys.get(), i);
      Py_INCREF(key);
      PyRef key_bytes = PyRef::steal(as_bytes_or_raise(key));
      Py_DECREF(key);
      if (!key_bytes) return nullptr;
      // Each key is converted to bytes and then quoted as an identifier by the connection.
      ZrtText quoted(quote_identifier_text(curs->connection, PyBytes_AS_STRING(key_bytes.get()),
                                           PyBytes_GET_SIZE(key_bytes.get())));
      if (!quoted) return nullptr;
      sql += quoted.get();
      sql += ":=%s,";
    }
    passed = std::move(values);
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) sql += "%s,";
  }
  // The trailing comma becomes the closing parenthesis; with no arguments, ")" is appended
  // instead.
  if (n > 0)
    sql.back() = ')';
  else
    sql += ")";
  PyRef statement = PyRef::steal(PyBytes_FromStringAndSize(sql.data(), static_cast<Py_ssize_t>(sql.size())));
  if (!statement) return nullptr;
  if (curs_execute_query(curs, statement.get(), passed.get(), curs->connection->async, 0) < 0) return nullptr;
  if (named) Py_RETURN_NONE;
  Py_INCREF(parameters);
  return parameters;
}

// Converts the query only to check that it can be converted, then stores the original object, not
// its bytes, in prepared_query, replacing any earlier one.
PyObject* curs_prepare(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  TVLOG(TVLOG_DEBUG5, "INFO", "enter...\n");
  static const char* kwlist[] = {"query", nullptr};
  PyObject* query;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(kwlist), &query)) return nullptr;
  cursorObject* curs = as_curs(self);
  {
    // Scoped so the converted bytes are released at once; only whether the conversion succeeds
    // matters here.
    PyRef statement = PyRef::steal(curs_validate_sql_basic(curs, query));
    if (!statement) return nullptr;
    TVLOG(TVLOG_DEBUG3, "INFO", "\nprepare-sql--%s\n", PyBytes_AS_STRING(statement.get()));
  }
  // The connection's refusals name it "prepared", the named cursor's "prepare".
  if (curs_require(curs, CURS_OPEN | CONN_NO_ASYNC_QUERY | CONN_NOT_PREPARED, "prepared") < 0 ||
      curs_require(curs, named_statement_needs, "prepare") < 0)
    return nullptr;
  Py_INCREF(query);
  Py_XSETREF(curs->prepared_query, query);
  TVLOG(TVLOG_DEBUG5, "INFO", "leave...\n");
  Py_RETURN_NONE;
}
