// The placeholder scanner, with its two users: curs_quote_params, which quotes the parameters, and the split
// of a statement at its placeholders for the Python side; the merge of quoted parameters into the
// statement, the cursor method mogrify, and the doubling of percent signs. Each distinct parameter
// is adapted once, with the cursor's connection, and only its literal ever reaches the statement;
// what the server reads as text (strings, quoted names, comments) is never scanned.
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
  if (!quoted) TVLOG(TVLOG_DEBUG2, "ERROR", "no adapter found, raise a BIG exception.\n");
  return quoted;
}

int raise_mixed(cursorObject* curs, int kind, const char* query) {
  if (kind == 2)
    TVLOG(TVLOG_DEBUG2, "ERROR", "can't be mixed, kind = 2.\nsql--%s\n", query);
  else
    TVLOG(TVLOG_DEBUG2, "ERROR", "can't be mixed, kind = 1.\nsql--%s\n", query);
  raise_with_cursor(
      ProgrammingError, reinterpret_cast<PyObject*>(curs), curs ? curs->connection : nullptr,
      kind == 2 ? "argument formats can't be mixed, kind = 2" : "argument formats can't be mixed, kind = 1");
  return -1;
}

// A placeholder found by the scanner: "%%", a positional one ("%" and the byte after it, which the
// formatting engine requires to be "s") or a named one ("%(name)" and the byte after it, likewise).
struct Placeholder {
  enum Kind { percent, positional, named } kind;
  Py_ssize_t start;     // its "%"
  Py_ssize_t name_end;  // named: the ")" after the name, which starts at start + 2
};

// The placeholder scanner: hands each placeholder outside the server's text parts to `visit`
// (int(const Placeholder&): 0, or -1 with an exception set), left to right. Refuses a mix of named
// and positional placeholders, a name that does not end in ")" before any "%" or "(" (the
// formatting engine would read such a name differently), and a placeholder right after a word's E
// (the server would read the literal put there as an escape string, its backslashes as escapes, so
// a value could end it early). 0 or -1 with an exception set.
template <class Visit>
int scan_placeholders(PyObject* query_bytes, cursorObject* curs, const QuotingStyle& style, Visit&& visit) {
  const char* q = PyBytes_AS_STRING(query_bytes);
  const Py_ssize_t len = PyBytes_GET_SIZE(query_bytes);
  int kind = 0;  // 0 none yet, 1 named, 2 positional
  SqlWalk walk(q, len, style);
  for (Py_ssize_t i = walk.find('%'); i < len; i = walk.find('%')) {
    const bool after_escape_prefix = walk.after_escape_prefix();
    const char next = i + 1 < len ? q[i + 1] : '\0';
    Placeholder p{Placeholder::positional, i, -1};
    if (next == '%') {
      p.kind = Placeholder::percent;
      walk.skip_to(i + 2);
    } else if (next == '(') {
      if (kind == 2) return raise_mixed(curs, 2, q);
      Py_ssize_t j = i + 2;
      while (j < len && q[j] != ')' && q[j] != '%' && q[j] != '(') ++j;
      if (j >= len || q[j] != ')') {
        TVLOG(TVLOG_DEBUG2, "ERROR", "incomplete placeholder: '%%(' without ')'.\n");
        raise_with_cursor(ProgrammingError, reinterpret_cast<PyObject*>(curs), curs ? curs->connection : nullptr,
                          "incomplete placeholder: '%(' without ')'");
        return -1;
      }
      p.kind = Placeholder::named;
      p.name_end = j;
      kind = 1;
      walk.skip_to(j + 1);
    } else {
      if (kind == 1) return raise_mixed(curs, 1, q);
      kind = 2;
      walk.step_char();
    }
    if (p.kind != Placeholder::percent && after_escape_prefix) {
      raise_with_cursor(ProgrammingError, reinterpret_cast<PyObject*>(curs), curs ? curs->connection : nullptr,
                        "a placeholder cannot follow E directly: the server would read its value as an escape string");
      return -1;
    }
    if (visit(p) < 0) return -1;
  }
  return 0;
}

// The name of a named placeholder, as a str.
PyObject* placeholder_name(const char* q, const Placeholder& p) {
  PyObject* name = PyUnicode_DecodeUTF8(q + p.start + 2, p.name_end - p.start - 2, nullptr);
  if (!name) TVLOG(TVLOG_DEBUG2, "ERROR", "Text_FromUTF8AndSize failed.\n");
  return name;
}

// A named placeholder: adapts vars[name] into the dict *cvt unless done already. 0 or -1.
int mogrify_named(PyObject* vars, PyObject* name, cursorObject* curs, PyRef& cvt) {
  PyRef value = PyRef::steal(PyObject_GetItem(vars, name));
  if (!value) {
    TVLOG(TVLOG_DEBUG2, "ERROR", "can't find the key, or it's not a dict.\n");
    return -1;
  }
  if (!cvt) {
    cvt = PyRef::steal(PyDict_New());
    if (!cvt) {
      TVLOG(TVLOG_DEBUG2, "ERROR", "PyDict_New failed.\n");
      return -1;
    }
  }
  int present = PyDict_Contains(cvt.get(), name);
  if (present < 0) return -1;
  if (!present) {
    PyRef quoted = PyRef::steal(quote_param(value.get(), curs));
    if (!quoted || PyDict_SetItem(cvt.get(), name, quoted.get()) < 0) return -1;
  }
  return 0;
}

// The index-th %s: adapts vars[index] into slot index of the tuple *cvt. 0 or -1.
int mogrify_positional(PyObject* vars, Py_ssize_t index, cursorObject* curs, PyRef& cvt) {
  PyRef value = PyRef::steal(PySequence_GetItem(vars, index));
  if (!value) {
    TVLOG(TVLOG_DEBUG2, "ERROR", "this is not a sequence or the index is wrong.\n");
    return -1;
  }
  if (!cvt) {
    Py_ssize_t n = PyObject_Length(vars);
    if (n < 0) return -1;
    cvt = PyRef::steal(PyTuple_New(n));
    if (!cvt) {
      TVLOG(TVLOG_DEBUG2, "ERROR", "PyDict_New failed.\n");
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

int curs_quote_params(PyObject* vars, PyObject* query_bytes, cursorObject* curs, const QuotingStyle& style,
                      PyObject** cvt) noexcept {
  TVLOG(TVLOG_DEBUG5, "INFO", "enter...\n");
  *cvt = nullptr;
  const char* q = PyBytes_AS_STRING(query_bytes);
  PyRef result;
  bool percent_seen = false;
  Py_ssize_t index = 0;
  const int rv = scan_placeholders(query_bytes, curs, style, [&](const Placeholder& p) {
    switch (p.kind) {
      case Placeholder::percent: percent_seen = true; return 0;
      case Placeholder::positional: return mogrify_positional(vars, index++, curs, result);
      case Placeholder::named: {
        PyRef name = PyRef::steal(placeholder_name(q, p));
        return name ? mogrify_named(vars, name.get(), curs, result) : -1;
      }
    }
    return 0;
  });
  if (rv < 0) return -1;
  if (percent_seen && !result) {
    result = PyRef::steal(PyTuple_New(0));
    if (!result) return -1;
  }
  *cvt = result.release();
  TVLOG(TVLOG_DEBUG5, "INFO", "leave...\n");
  return 0;
}

PyObject* split_placeholders(PyObject* query_bytes, cursorObject* curs, const QuotingStyle& style,
                             bool fragment) noexcept {
  const char* q = PyBytes_AS_STRING(query_bytes);
  const Py_ssize_t len = PyBytes_GET_SIZE(query_bytes);
  PyRef parts = PyRef::steal(PyList_New(0));
  // The text parts, written one after the other: never longer than the statement.
  PyRef text = PyRef::steal(PyBytes_FromStringAndSize(nullptr, len));
  if (!parts || !text) return nullptr;
  char* const out = PyBytes_AS_STRING(text.get());
  Py_ssize_t written = 0, part_start = 0;  // in out
  Py_ssize_t copied = 0;                   // q[0, copied) is written or was a placeholder
  Py_ssize_t positional = 0;
  Py_ssize_t bad_conversion = -1;  // the first, reported once the scanner found nothing worse
  const auto copy_to = [&](Py_ssize_t end) {
    memcpy(out + written, q + copied, static_cast<size_t>(end - copied));
    written += end - copied;
    copied = end;
  };
  const auto end_part = [&]() {
    PyRef part = PyRef::steal(PyBytes_FromStringAndSize(out + part_start, written - part_start));
    part_start = written;
    return part ? PyList_Append(parts.get(), part.get()) : -1;
  };
  const int rv = scan_placeholders(query_bytes, curs, style, [&](const Placeholder& p) {
    if (p.kind == Placeholder::percent) {
      copy_to(p.start + 1);  // one "%" of the two
      copied = p.start + 2;
      return 0;
    }
    const Py_ssize_t conversion = p.kind == Placeholder::named ? p.name_end + 1 : p.start + 1;
    if (conversion >= len || q[conversion] != 's') {
      if (bad_conversion < 0) bad_conversion = conversion;
      return 0;
    }
    copy_to(p.start);
    copied = conversion + 1;
    PyRef key = PyRef::steal(p.kind == Placeholder::named ? placeholder_name(q, p) : PyLong_FromSsize_t(positional++));
    if (!key || end_part() < 0) return -1;
    return PyList_Append(parts.get(), key.get());
  });
  if (rv < 0) return nullptr;
  if (bad_conversion >= 0) return raise_bad_conversion(q, len, bad_conversion);
  if (fragment && sql_ends_in_text(q, len, style)) {
    raise_with_cursor(ProgrammingError, reinterpret_cast<PyObject*>(curs), curs ? curs->connection : nullptr,
                      "the text ends inside a string, quoted name, dollar quote or comment: what follows it would be "
                      "read as part of it");
    return nullptr;
  }
  copy_to(len);
  if (end_part() < 0) return nullptr;
  return parts.release();
}

PyObject* double_percents(PyObject* query_bytes, const QuotingStyle& style) noexcept {
  const char* q = PyBytes_AS_STRING(query_bytes);
  const Py_ssize_t len = PyBytes_GET_SIZE(query_bytes);
  SqlWalk walk(q, len, style);
  Py_ssize_t i = walk.find('%');
  if (i == len) {
    Py_INCREF(query_bytes);
    return query_bytes;
  }
  // Room for the worst case, a statement of percent signs only.
  if (len > PY_SSIZE_T_MAX / 2) return PyErr_NoMemory();
  PyObject* doubled = PyBytes_FromStringAndSize(nullptr, 2 * len);
  if (!doubled) return nullptr;
  char* out = PyBytes_AS_STRING(doubled);
  Py_ssize_t copied = 0;
  for (; i < len; walk.step_char(), i = walk.find('%')) {
    memcpy(out, q + copied, static_cast<size_t>(i + 1 - copied));
    out += i + 1 - copied;
    *out++ = '%';
    copied = i + 1;
  }
  memcpy(out, q + copied, static_cast<size_t>(len - copied));
  out += len - copied;
  if (_PyBytes_Resize(&doubled, out - PyBytes_AS_STRING(doubled)) < 0) return nullptr;
  return doubled;
}

QuotingStyle curs_quoting(cursorObject* curs) noexcept { return engine_quoting_style(curs->connection); }

PyObject* curs_merge_params(cursorObject* curs, PyObject* query_bytes, PyObject* cvt,
                            const QuotingStyle& style) noexcept {
  PyObject* merged = Bytes_Format(query_bytes, cvt, style);
  if (merged) return merged;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
  TVLOG(TVLOG_DEBUG2, "ERROR", "PyErr_GivenExceptionMatches failed.\n");
  // The formatting engine's argument-count errors are the caller's programming errors.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef text = PyRef::steal(value ? PyObject_Str(value) : nullptr);
  const char* msg = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (msg &&
      (strcmp(msg, "not enough arguments for format string") == 0 || strcmp(msg, "not all arguments converted") == 0)) {
    TVLOG(TVLOG_DEBUG2, "ERROR", "curs_execute:     -> got a match.\n");
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    raise_with_cursor(ProgrammingError, reinterpret_cast<PyObject*>(curs), curs->connection, msg);
    return nullptr;
  }
  PyErr_Clear();  // a failure of str() above must not replace the original error
  PyErr_Restore(type, value, tb);
  return nullptr;
}

PyObject* curs_mogrify(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  TVLOG(TVLOG_DEBUG5, "INFO", "enter...\n");
  static const char* kwlist[] = {"query", "vars", nullptr};
  PyObject *query, *vars = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", const_cast<char**>(kwlist), &query, &vars)) return nullptr;
  cursorObject* curs = as_curs(self);
  PyRef statement = PyRef::steal(curs_validate_sql_basic(curs, query));
  if (!statement) return nullptr;
  PyObject* merged = curs_interpolate(curs, statement.get(), vars);
  TVLOG(TVLOG_DEBUG5, "INFO", "leave...\n");
  return merged;
}
