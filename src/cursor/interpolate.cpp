// The placeholder scanner (_mogrify), the merge of quoted parameters into the statement, and the
// cursor method mogrify. Each distinct parameter is adapted once, with the cursor's connection,
// and only its literal ever reaches the statement; what the server reads as text (strings, quoted
// names, comments) is never scanned.
#include <Python.h>

#include <cstring>

#include "adapters/adapters.h"
#include "core/errors.h"
#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"
#include "cursor/interpolate.h"
#include "cursor/sql_lexer.h"
#include "engine/quoting.h"
#include "log/mylog.h"

namespace {

// The literal of one parameter: NULL for None, else its adapter's quoted form.
PyObject* quote_param(PyObject* value, cursorObject* curs) {
  if (value == Py_None) {
    Py_INCREF(null_bytes);
    return null_bytes;
  }
  PyObject* quoted = microprotocol_getquoted(value, reinterpret_cast<PyObject*>(curs->connection));
  if (!quoted) TVLOG(TVLOG_DEBUG2, "DEBUG1", "_mogrify", "ERROR", "no adapter found, raise a BIG exception.\n");
  return quoted;
}

int raise_mixed(cursorObject* curs, int kind, const char* query) {
  if (kind == 2)
    TVLOG(TVLOG_DEBUG2, "DEBUG1", "_mogrify", "ERROR", "can't be mixed, kind = 2.\nsql--%s\n", query);
  else
    TVLOG(TVLOG_DEBUG2, "DEBUG1", "_mogrify", "ERROR", "can't be mixed, kind = 1.\nsql--%s\n", query);
  raise_with_cursor(
      ProgrammingError, reinterpret_cast<PyObject*>(curs),
      kind == 2 ? "argument formats can't be mixed, kind = 2" : "argument formats can't be mixed, kind = 1");
  return -1;
}

// %(name)s at q[start..]: adapts vars[name] into the dict *cvt unless done already. Returns the
// index of the closing parenthesis, or -1.
Py_ssize_t mogrify_named(PyObject* vars, const char* q, Py_ssize_t len, Py_ssize_t start, cursorObject* curs,
                         PyRef& cvt) {
  Py_ssize_t j = start;
  while (j < len && q[j] != ')' && q[j] != '%') ++j;
  if (j >= len || q[j] == '%') {
    TVLOG(TVLOG_DEBUG2, "DEBUG1", "_mogrify", "ERROR", "incomplete placeholder: '%%(' without ')'.\n");
    raise_with_cursor(ProgrammingError, reinterpret_cast<PyObject*>(curs), "incomplete placeholder: '%(' without ')'");
    return -1;
  }
  PyRef key = PyRef::steal(PyUnicode_DecodeUTF8(q + start, j - start, nullptr));
  if (!key) {
    TVLOG(TVLOG_DEBUG2, "DEBUG1", "_mogrify", "ERROR", "Text_FromUTF8AndSize failed.\n");
    return -1;
  }
  PyRef value = PyRef::steal(PyObject_GetItem(vars, key.get()));
  if (!value) {
    TVLOG(TVLOG_DEBUG2, "DEBUG1", "_mogrify", "ERROR", "can't find the key, or it's not a dict.\n");
    return -1;
  }
  if (!cvt) {
    cvt = PyRef::steal(PyDict_New());
    if (!cvt) {
      TVLOG(TVLOG_DEBUG2, "DEBUG1", "_mogrify", "ERROR", "PyDict_New failed.\n");
      return -1;
    }
  }
  int present = PyDict_Contains(cvt.get(), key.get());
  if (present < 0) return -1;
  if (!present) {
    PyRef quoted = PyRef::steal(quote_param(value.get(), curs));
    if (!quoted || PyDict_SetItem(cvt.get(), key.get(), quoted.get()) < 0) return -1;
  }
  return j;
}

// The index-th %s: adapts vars[index] into slot index of the tuple *cvt. 0 or -1.
int mogrify_positional(PyObject* vars, Py_ssize_t index, cursorObject* curs, PyRef& cvt) {
  PyRef value = PyRef::steal(PySequence_GetItem(vars, index));
  if (!value) {
    TVLOG(TVLOG_DEBUG2, "DEBUG1", "_mogrify", "ERROR", "this is not a sequence or the index is wrong.\n");
    return -1;
  }
  if (!cvt) {
    Py_ssize_t n = PyObject_Length(vars);
    if (n < 0) return -1;
    cvt = PyRef::steal(PyTuple_New(n));
    if (!cvt) {
      TVLOG(TVLOG_DEBUG2, "DEBUG1", "_mogrify", "ERROR", "PyDict_New failed.\n");
      return -1;
    }
    // Slots of parameters no placeholder uses hold None, never a null pointer.
    for (Py_ssize_t k = 0; k < n; ++k) {
      Py_INCREF(Py_None);
      PyTuple_SET_ITEM(cvt.get(), k, Py_None);
    }
  }
  if (index >= PyTuple_GET_SIZE(cvt.get())) {
    // A sequence that serves more items than its length says.
    tv_raise(PyExc_IndexError, "parameter index %zd out of range: the sequence has %zd items", index,
             PyTuple_GET_SIZE(cvt.get()));
    return -1;
  }
  PyObject* quoted = quote_param(value.get(), curs);
  if (!quoted) return -1;
  PyObject* old = PyTuple_GET_ITEM(cvt.get(), index);
  PyTuple_SET_ITEM(cvt.get(), index, quoted);
  Py_DECREF(old);
  return 0;
}

}  // namespace

int _mogrify(PyObject* vars, PyObject* query_bytes, cursorObject* curs, bool backslash_quotes,
             PyObject** cvt) noexcept {
  TVLOG(TVLOG_DEBUG5, "DEBUG5", "_mogrify", "INFO", "enter...\n");
  *cvt = nullptr;
  const char* q = PyBytes_AS_STRING(query_bytes);
  const Py_ssize_t len = PyBytes_GET_SIZE(query_bytes);
  PyRef result;
  int kind = 0;  // 0 none yet, 1 named, 2 positional
  bool percent_seen = false;
  Py_ssize_t index = 0;
  Py_ssize_t i = 0;
  while (i < len) {
    // What the server reads as text (strings, quoted names, comments) holds no placeholder.
    const Py_ssize_t quoted_end = sql_quoted_end(q, len, i, backslash_quotes);
    if (quoted_end > i) {
      i = quoted_end;
      continue;
    }
    if (q[i] != '%') {
      ++i;
      continue;
    }
    const char next = i + 1 < len ? q[i + 1] : '\0';
    if (next == '%') {
      percent_seen = true;
      i += 2;
    } else if (next == '(') {
      if (kind == 2) return raise_mixed(curs, 2, q);
      Py_ssize_t close = mogrify_named(vars, q, len, i + 2, curs, result);
      if (close < 0) return -1;
      kind = 1;
      i = close + 1;
    } else {
      if (kind == 1) return raise_mixed(curs, 1, q);
      if (mogrify_positional(vars, index, curs, result) < 0) return -1;
      kind = 2;
      ++index;
      ++i;
    }
  }
  if (percent_seen && !result) {
    result = PyRef::steal(PyTuple_New(0));
    if (!result) return -1;
  }
  *cvt = result.release();
  TVLOG(TVLOG_DEBUG5, "DEBUG5", "_mogrify", "INFO", "leave...\n");
  return 0;
}

bool curs_backslash_quotes(cursorObject* curs) noexcept {
  return engine_quoting_style(curs->connection).backslash_escapes;
}

PyObject* _torva_curs_merge_query_args(cursorObject* curs, PyObject* query_bytes, PyObject* cvt,
                                       bool backslash_quotes) noexcept {
  PyObject* merged = Bytes_Format(query_bytes, cvt, backslash_quotes);
  if (merged) return merged;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
  TVLOG(TVLOG_DEBUG2, "DEBUG1", "_torva_curs_merge_query_args", "ERROR", "PyErr_GivenExceptionMatches failed.\n");
  // The formatting engine's argument-count errors are the caller's programming errors.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef text = PyRef::steal(value ? PyObject_Str(value) : nullptr);
  const char* msg = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (msg &&
      (strcmp(msg, "not enough arguments for format string") == 0 || strcmp(msg, "not all arguments converted") == 0)) {
    TVLOG(TVLOG_DEBUG2, "DEBUG1", "_torva_curs_merge_query_args", "ERROR", "curs_execute:     -> got a match.\n");
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    raise_with_cursor(ProgrammingError, reinterpret_cast<PyObject*>(curs), msg);
    return nullptr;
  }
  PyErr_Clear();  // a failure of str() above must not replace the original error
  PyErr_Restore(type, value, tb);
  return nullptr;
}

PyObject* curs_mogrify(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  TVLOG(TVLOG_DEBUG5, "DEBUG5", "_torva_curs_mogrify", "INFO", "enter...\n");
  static const char* kwlist[] = {"query", "vars", nullptr};
  PyObject *query, *vars = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", const_cast<char**>(kwlist), &query, &vars)) return nullptr;
  cursorObject* curs = as_curs(self);
  PyRef statement = PyRef::steal(curs_validate_sql_basic(curs, query));
  if (!statement) return nullptr;
  PyObject* merged = curs_interpolate(curs, statement.get(), vars);
  TVLOG(TVLOG_DEBUG5, "DEBUG5", "_torva_curs_mogrify", "INFO", "leave...\n");
  return merged;
}
