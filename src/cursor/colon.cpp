// Oracle-style :name placeholders: the statement is rewritten to %(name)s outside what the server
// reads as text (strings, quoted names, comments; casts "::" and assignments ":=" stay), the names
// are collected in order, and positional parameters become a dict keyed by them. Names and their
// number are not limited; the output buffer is sized for the worst case (every colon growing by
// three bytes) before writing.
#include <Python.h>

#include <cstring>

#include "core/errors.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"
#include "cursor/interpolate.h"
#include "cursor/sql_lexer.h"
#include "log/mylog.h"

namespace {

bool ends_name(char c) {
  switch (c) {
    case ')':
    case ',':
    case ' ':
    case ';':
    case '\n':
    case '\t':
    case '+':
    case '-':
    case '*':
    case '\\': return true;
    default: return false;
  }
}

// Output cursor over a buffer sized by the caller for the worst case.
struct Out {
  char* p;
  void copy(const char* s, Py_ssize_t n) {
    memcpy(p, s, static_cast<size_t>(n));
    p += n;
  }
};

int add_name(Out& out, ColonNames& names, const char* name, Py_ssize_t n) {
  out.copy("%(", 2);
  out.copy(name, n);
  out.copy(")s", 2);
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(name, n, nullptr));
  if (!text) return -1;
  return PyList_Append(names.names.get(), text.get());
}

}  // namespace

Py_ssize_t replace_colon(char* out_buf, Py_ssize_t* out_length, const char* q, Py_ssize_t len, ColonNames& names,
                         const QuotingStyle& style) noexcept {
  TVLOG(TVLOG_DEBUG5, "INFO", "enter...\n");
  if (!names.names) {
    names.names = PyRef::steal(PyList_New(0));
    if (!names.names) return -1;
  }
  Out out{out_buf};
  bool in_name = false;
  Py_ssize_t pending = 0;  // start of the text not yet copied (or of the current name)
  SqlWalk walk(q, len, style);
  while (!walk.done()) {
    const Py_ssize_t i = walk.pos();
    const char c = q[i];
    // What the server reads as text (strings, quoted names, comments) is copied as it is.
    if (!in_name && walk.text_part_end() > i) {
      walk.step();
      continue;
    }
    if (c == ':' && i + 1 < len && (q[i + 1] == ':' || q[i + 1] == '=')) {
      walk.skip_to(i + 2);
      continue;
    }
    if (c == ':') {
      // A colon inside a name leaves the name so far as plain text and starts a new one.
      out.copy(q + pending, i - pending);
      pending = i + 1;
      in_name = true;
    } else if (in_name && ends_name(c)) {
      if (add_name(out, names, q + pending, i - pending) < 0) return -1;
      pending = i;
      in_name = false;
    }
    walk.step_char();
  }
  if (in_name) {
    if (add_name(out, names, q + pending, len - pending) < 0) return -1;
  } else {
    out.copy(q + pending, len - pending);
  }
  *out.p = '\0';
  *out_length = out.p - out_buf;
  TVLOG(TVLOG_DEBUG5, "INFO", "leave...\n");
  return names.count();
}

PyObject* convert_colon_placeholders(cursorObject* curs, PyObject* query, ColonNames& names) noexcept {
  PyObject* self = reinterpret_cast<PyObject*>(curs);
  int truth = query ? PyObject_IsTrue(query) : 0;
  if (truth < 0) return nullptr;
  if (!truth && curs->prepared_query) query = curs->prepared_query;
  truth = query ? PyObject_IsTrue(query) : 0;
  if (truth < 0) return nullptr;
  if (!truth) {
    // Nothing to convert: the statement call reports the empty query.
    PyObject* unchanged = query ? query : Py_None;
    Py_INCREF(unchanged);
    return unchanged;
  }
  PyRef statement = PyRef::steal(curs_validate_sql_basic(curs, query));
  if (!statement) return nullptr;
  const char* q = PyBytes_AS_STRING(statement.get());
  const Py_ssize_t len = PyBytes_GET_SIZE(statement.get());
  TVLOG(TVLOG_DEBUG3, "INFO", "\nqueryStr--%s\n", q);

  Py_ssize_t colons = 0;
  for (Py_ssize_t i = 0; i < len; ++i)
    if (q[i] == ':') ++colons;
  if (colons == 0) {
    Py_INCREF(query);
    return query;
  }
  // Each colon turns into "%(" and ")s": at most three more bytes per colon.
  if (colons > (PY_SSIZE_T_MAX - len - 1) / 3) return PyErr_NoMemory();
  PyRef rewritten = PyRef::steal(PyBytes_FromStringAndSize(nullptr, len + 3 * colons));
  if (!rewritten) return nullptr;
  Py_ssize_t out_len = 0;
  if (replace_colon(PyBytes_AS_STRING(rewritten.get()), &out_len, q, len, names, curs_quoting(curs)) < 0) {
    if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
      // The names become the keys of the parameters dict and must be text.
      TVLOG(TVLOG_DEBUG2, "ERROR", "operation is null.\n");
      PyErr_Clear();
      raise_with_cursor(ProgrammingError, self, curs->connection, "get sql is failed, maybe because of the encoding?");
    }
    return nullptr;
  }
  PyObject* result = rewritten.release();
  if (_PyBytes_Resize(&result, out_len) < 0) return nullptr;
  TVLOG(TVLOG_DEBUG3, "INFO", "\nnewStr--%s\n", PyBytes_AS_STRING(result));
  return result;
}

PyObject* create_dict_for_colon(PyObject* dict, const ColonNames& names, PyObject* vars) noexcept {
  TVLOG(TVLOG_DEBUG5, "INFO", "enter...\n");
  if (!vars) vars = Py_None;
  if (!dict || vars == Py_None || names.count() <= 0) {
    Py_INCREF(vars);
    return vars;
  }
  if (!PyList_Check(vars) && !PyTuple_Check(vars)) {
    if (PyDict_Check(vars))
      TVLOG(TVLOG_DEBUG5, "INFO", "params is the dict.\n");
    else
      TVLOG(TVLOG_DEBUG5, "INFO", "params is not dict/tuple/list.\n");
    Py_INCREF(vars);
    return vars;
  }
  if (PyList_Check(vars))
    TVLOG(TVLOG_DEBUG5, "INFO", "params is the list.\n");
  else
    TVLOG(TVLOG_DEBUG5, "INFO", "params is the tuple.\n");
  PyRef empty = PyRef::steal(PyUnicode_FromStringAndSize("", 0));
  if (!empty) return nullptr;
  // Values beyond the names go under the empty name (the last one wins); a sequence index is
  // re-read each time, since a list may change while its items are stored.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(vars); ++i) {
    PyObject* key = i < names.count() ? PyList_GET_ITEM(names.names.get(), i) : empty.get();
    PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(vars, i));
    if (PyDict_SetItem(dict, key, item.get()) < 0) return nullptr;
  }
  Py_INCREF(dict);
  TVLOG(TVLOG_DEBUG5, "INFO", "leave...\n");
  return dict;
}
