// Bytes_Format: %-formatting over bytes, restricted to %s (a bytes argument, copied verbatim),
// %(key)s and %%. What the server reads as text (strings, quoted names, comments) is copied
// without looking for directives, with the lexer the placeholder scanner uses, so both see the
// same placeholders. The output grows as needed; its size is checked against overflow.
#include <Python.h>

#include <cstring>

#include "core/globals.h"
#include "core/pyref.h"
#include "core/text.h"
#include "cursor/interpolate.h"
#include "cursor/sql_lexer.h"
#include "log/mylog.h"

namespace {

// A bytes object being filled; released unless finished.
class ByteWriter {
 public:
  ~ByteWriter() { Py_XDECREF(buf_); }
  int init(Py_ssize_t capacity) noexcept {
    buf_ = PyBytes_FromStringAndSize(nullptr, capacity);
    return buf_ ? 0 : -1;
  }
  // Makes room for `needed` more bytes; on growth adds the format still to copy plus some slack.
  int reserve(Py_ssize_t needed, Py_ssize_t remaining) noexcept {
    if (PyBytes_GET_SIZE(buf_) - pos_ >= needed) return 0;
    if (needed > PY_SSIZE_T_MAX - pos_ - remaining - 100) {
      TVLOG(TVLOG_DEBUG2, "ERROR", "No Memory.\n");
      PyErr_NoMemory();
      return -1;
    }
    if (_PyBytes_Resize(&buf_, pos_ + needed + remaining + 100) < 0) {
      TVLOG(TVLOG_DEBUG2, "ERROR", "resize_bytes failed.\n");
      return -1;
    }
    return 0;
  }
  void put(char c) noexcept { PyBytes_AS_STRING(buf_)[pos_++] = c; }
  void write(const char* s, Py_ssize_t n) noexcept {
    memcpy(PyBytes_AS_STRING(buf_) + pos_, s, static_cast<size_t>(n));
    pos_ += n;
  }
  PyObject* finish() noexcept {
    PyObject* out = buf_;
    buf_ = nullptr;
    if (_PyBytes_Resize(&out, pos_) < 0) return nullptr;
    return out;
  }

 private:
  PyObject* buf_ = nullptr;
  Py_ssize_t pos_ = 0;
};

}  // namespace

PyObject* raise_bad_conversion(const char* fmt, Py_ssize_t len, Py_ssize_t i) noexcept {
  if (i >= len) return tv_raise(PyExc_ValueError, "incomplete format");
  const auto conv = static_cast<unsigned char>(fmt[i]);
  return tv_raise(PyExc_ValueError, "unsupported format character '%c' (0x%x) at index %zd", static_cast<int>(conv),
                  conv, i);
}

PyObject* Bytes_Format(PyObject* format, PyObject* args, const QuotingStyle& style) noexcept {
  TVLOG(TVLOG_DEBUG5, "INFO", "enter...\n");
  if (!format || !PyBytes_Check(format) || !args) {
    PyErr_BadInternalCall();
    return nullptr;
  }
  const char* fmt = PyBytes_AS_STRING(format);
  const Py_ssize_t fmtlen = PyBytes_GET_SIZE(format);
  ByteWriter out;
  if (fmtlen > PY_SSIZE_T_MAX - 100) return PyErr_NoMemory();
  if (out.init(fmtlen + 100) < 0) return nullptr;

  Py_ssize_t arglen = -1, argidx = -2;  // -2: the whole args object is the one argument
  if (PyTuple_Check(args)) {
    arglen = PyTuple_GET_SIZE(args);
    argidx = 0;
  }
  PyObject* dict = nullptr;
  PyMappingMethods* mapping = Py_TYPE(args)->tp_as_mapping;
  if (mapping && mapping->mp_subscript && !PyTuple_Check(args) && !PyBytes_Check(args)) dict = args;

  SqlWalk walk(fmt, fmtlen, style);
  Py_ssize_t i = 0;
  while (i < fmtlen) {
    walk.skip_to(i);
    const Py_ssize_t directive = walk.find('%');
    if (out.reserve(directive - i, fmtlen - directive) < 0) return nullptr;
    out.write(fmt + i, directive - i);
    if (directive == fmtlen) break;

    i = directive + 1;  // past '%'
    PyRef keyed;
    if (i < fmtlen && fmt[i] == '(') {
      if (!dict) return tv_raise(PyExc_TypeError, "format requires a mapping");
      const Py_ssize_t keystart = ++i;
      int depth = 1;
      while (depth > 0 && i < fmtlen) {
        if (fmt[i] == ')')
          --depth;
        else if (fmt[i] == '(')
          ++depth;
        ++i;
      }
      if (depth > 0) return tv_raise(PyExc_ValueError, "incomplete format key");
      PyRef key = PyRef::steal(PyUnicode_DecodeUTF8(fmt + keystart, i - 1 - keystart, nullptr));
      if (!key) return nullptr;
      keyed = PyRef::steal(PyObject_GetItem(dict, key.get()));
      if (!keyed) return nullptr;
      arglen = -1;
      argidx = -2;
    }
    if (i >= fmtlen) return raise_bad_conversion(fmt, fmtlen, i);
    const char conv = fmt[i++];
    // "%%" is one percent sign; after a key it is refused, as the placeholder scanner reads the
    // '%' there as the start of the next placeholder.
    if (conv == '%' && !keyed) {
      if (out.reserve(1, fmtlen - i) < 0) return nullptr;
      out.put('%');
      continue;
    }
    if (conv != 's') return raise_bad_conversion(fmt, fmtlen, i - 1);
    PyObject* value;
    if (keyed) {
      value = keyed.get();
    } else if (arglen >= 0 && argidx < arglen) {
      value = PyTuple_GET_ITEM(args, argidx++);
    } else if (argidx == -2) {
      value = args;
      argidx = -1;
    } else {
      return tv_raise(PyExc_TypeError, "not enough arguments for format string");
    }
    if (!PyBytes_CheckExact(value))
      return tv_raise(PyExc_ValueError, "only bytes values expected, got %s", Py_TYPE(value)->tp_name);
    const Py_ssize_t n = PyBytes_GET_SIZE(value);
    if (out.reserve(n, fmtlen - i) < 0) return nullptr;
    out.write(PyBytes_AS_STRING(value), n);
  }
  if (arglen >= 0 && argidx < arglen && !dict)
    return tv_raise(PyExc_TypeError, "not all arguments converted during string formatting");
  PyObject* result = out.finish();
  if (result) TVLOG(TVLOG_DEBUG3, "INFO", "\nresult--%s\n", PyBytes_AS_STRING(result));
  TVLOG(TVLOG_DEBUG5, "INFO", "leave...\n");
  return result;
}
