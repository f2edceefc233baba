// The placeholder scanner, with its two users: curs_quote_params, which quotes the parameters, and the split
// of a statement at its placeholders for the Python side; the merge of quoted parameters into the
// statement, the cursor method mogrify, and the doubling of percent signs. Each distinct parameter
// is adapted once, with the cursor's connection, and only its literal ever reaches the statement;
// what the server reads as text (strings, quoted names, comments) is never scanned.
#include <Python.h>

#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Quotes the parameters that placeholders use, one placeholder after the other: the tuple or dict
// of their literals, or an empty tuple when only "%%" was met.
class ParamQuoter {
 public:
  ParamQuoter(PyObject* vars, cursorObject* curs) : vars_(vars), curs_(curs) {}
  // `name`: the name of a named placeholder; 0 or -1.
  int quote(const Placeholder& p, PyObject* name) {
    switch (p.kind) {
      case Placeholder::percent: percent_seen_ = true; return 0;
      case Placeholder::positional: return mogrify_positional(vars_, index_++, curs_, cvt_);
      case Placeholder::named: return mogrify_named(vars_, name, curs_, cvt_);
    }
    return 0;
  }
  // The literals (null when no placeholder was met), or -1.
  int finish(PyObject** cvt) {
    if (percent_seen_ && !cvt_) {
      cvt_ = PyRef::steal(PyTuple_New(0));
      if (!cvt_) return -1;
    }
    *cvt = cvt_.release();
    return 0;
  }

 private:
  PyObject* vars_;
  cursorObject* curs_;
  PyRef cvt_;
  bool percent_seen_ = false;
  Py_ssize_t index_ = 0;
};

// The first keywords of the statements a pipeline takes: the data statements, which neither end
// the transaction nor switch the protocol (as COPY does).
const char* const data_keywords[] = {"INSERT", "UPDATE", "DELETE", "SELECT", "WITH", "VALUES", "MERGE"};

// Reads the statement's placeholders into the template, or marks it refused (the error dropped:
// it is raised again with the parameters of an execution).
void read_placeholders(StatementTemplate& t, cursorObject* curs) {
  const QuotingStyle& style = t.style;
  PyObject* statement = t.statement.get();
  const char* q = PyBytes_AS_STRING(statement);
  const Py_ssize_t len = PyBytes_GET_SIZE(statement);
  const int rv = scan_placeholders(statement, curs, style, [&](const Placeholder& p) {
    PyRef name;
    if (p.kind == Placeholder::named && !(name = PyRef::steal(placeholder_name(q, p)))) return -1;
    const Py_ssize_t conversion = p.kind == Placeholder::named ? p.name_end + 1 : p.start + 1;
    if (p.kind != Placeholder::percent && (conversion >= len || q[conversion] != 's')) t.plain_conversions = false;
    if (p.kind == Placeholder::positional) ++t.positional;
    t.placeholders.push_back(p);
    t.names.push_back(std::move(name));
    return 0;
  });
  if (rv < 0) {
    PyErr_Clear();
    t.refused = true;
    t.placeholders.clear();
    t.names.clear();
  }
}

// The end of a placeholder that the formatting engine reads with an "s" (or "%") after it.
Py_ssize_t placeholder_end(const Placeholder& p) { return (p.kind == Placeholder::named ? p.name_end : p.start) + 2; }

// One literal per placeholder of a template, null for "%%": owned, or borrowed from the literals
// curs_quote_params made. Kept on the stack for the usual few placeholders.
class Literals {
 public:
  Literals(size_t n, bool owned) : n_(n), owned_(owned), heap_(n > small ? n : 0) {}
  ~Literals() {
    if (owned_)
      for (size_t k = 0; k < n_; ++k) Py_XDECREF((*this)[k]);
  }
  Literals(const Literals&) = delete;
  Literals& operator=(const Literals&) = delete;
  PyObject*& operator[](size_t k) { return heap_.empty() ? stack_[k] : heap_[k]; }

 private:
  static constexpr size_t small = 16;
  size_t n_;
  bool owned_;
  PyObject* stack_[small] = {};
  std::vector<PyObject*> heap_;
};

// The statement with the literals in place of the placeholders ("%%" made one "%"), when each is a
// bytes object: what the formatting engine makes of them. Else null without an exception, and the
// engine decides (and raises).
PyObject* merge_at_placeholders(const StatementTemplate& t, Literals& literals) {
  const char* q = PyBytes_AS_STRING(t.statement.get());
  const Py_ssize_t len = PyBytes_GET_SIZE(t.statement.get());
  const size_t n = t.placeholders.size();
  Py_ssize_t size = len;
  for (size_t k = 0; k < n; ++k) {
    const Placeholder& p = t.placeholders[k];
    PyObject* literal = literals[k];
    if (p.kind != Placeholder::percent && !(literal && PyBytes_CheckExact(literal))) return nullptr;
    size += (literal ? PyBytes_GET_SIZE(literal) : 1) - (placeholder_end(p) - p.start);
  }
  PyObject* merged = PyBytes_FromStringAndSize(nullptr, size);
  if (!merged) return nullptr;
  char* out = PyBytes_AS_STRING(merged);
  Py_ssize_t copied = 0;
  for (size_t k = 0; k < n; ++k) {
    const Placeholder& p = t.placeholders[k];
    memcpy(out, q + copied, static_cast<size_t>(p.start - copied));
    out += p.start - copied;
    if (PyObject* literal = literals[k]) {
      memcpy(out, PyBytes_AS_STRING(literal), static_cast<size_t>(PyBytes_GET_SIZE(literal)));
      out += PyBytes_GET_SIZE(literal);
    } else {
      *out++ = '%';
    }
    copied = placeholder_end(p);
  }
  memcpy(out, q + copied, static_cast<size_t>(len - copied));
  return merged;
}

// The literals of `cvt` (as curs_quote_params made them from the template's placeholders) for
// merge_at_placeholders; false when the formatting engine finds fault with their number.
bool literals_of(const StatementTemplate& t, PyObject* cvt, Literals& literals) {
  if (PyTuple_Check(cvt) && PyTuple_GET_SIZE(cvt) != t.positional) return false;
  Py_ssize_t index = 0;
  for (size_t k = 0; k < t.placeholders.size(); ++k) {
    switch (t.placeholders[k].kind) {
      case Placeholder::percent: break;
      case Placeholder::positional: literals[k] = PyTuple_GET_ITEM(cvt, index++); break;
      case Placeholder::named: literals[k] = PyDict_GetItemWithError(cvt, t.names[k].get()); break;
    }
  }
  return !PyErr_Occurred();
}

// The usual case: positional placeholders given an exact tuple of as many values. Each value is
// quoted in order, as curs_quote_params would, and merged without a tuple of literals between.
PyObject* merge_tuple(cursorObject* curs, const StatementTemplate& t, PyObject* vars) {
  const size_t n = t.placeholders.size();
  Literals literals(n, true);
  Py_ssize_t index = 0;
  for (size_t k = 0; k < n; ++k) {
    if (t.placeholders[k].kind == Placeholder::percent) continue;
    if (!(literals[k] = quote_param(PyTuple_GET_ITEM(vars, index++), curs))) return nullptr;
  }
  PyObject* merged = merge_at_placeholders(t, literals);
  if (merged || PyErr_Occurred()) return merged;
  // A literal that is not bytes: the formatting engine's error, from the tuple it would be given.
  PyRef cvt = PyRef::steal(PyTuple_New(t.positional));
  if (!cvt) return nullptr;
  index = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!literals[k]) continue;
    Py_INCREF(literals[k]);
    PyTuple_SET_ITEM(cvt.get(), index++, literals[k]);
  }
  return curs_merge_params(curs, t.statement.get(), cvt.get(), t.style);
}

// What the templates of a connection were made for: its codec (kept, so that its address names it
// alone), how the session reads statements, and its compatibility mode.
struct TemplateStamp {
  PyRef encoder;
  QuotingStyle style;
  int database_mode = DATABASE_MODE_NONE;

  bool matches(const connectionObject* conn, const QuotingStyle& now) const {
    return encoder.get() == conn->codec_encoder && style.backslash_escapes == now.backslash_escapes &&
           style.charset == now.charset && database_mode == conn->database_mode;
  }
};

// A query as a cache key: an exact str or bytes, equal to another of the same type and value.
struct QueryHash {
  size_t operator()(PyObject* query) const noexcept { return static_cast<size_t>(PyObject_Hash(query)); }
};
struct QueryEqual {
  bool operator()(PyObject* a, PyObject* b) const noexcept {
    if (a == b) return true;
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyBytes_CheckExact(a))
      return PyBytes_GET_SIZE(a) == PyBytes_GET_SIZE(b) &&
             memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(a))) == 0;
    return PyUnicode_Compare(a, b) == 0;
  }
};

bool cacheable(PyObject* query) {
  return (PyUnicode_CheckExact(query) && PyUnicode_GET_LENGTH(query) > 0) ||
         (PyBytes_CheckExact(query) && PyBytes_GET_SIZE(query) > 0);
}

}  // namespace

// The templates of the last queries a connection ran, the most recent first; all dropped when the
// stamp they were made for no longer matches the connection.
struct StatementCache {
  static constexpr size_t capacity = 256;
  struct Entry {
    PyRef query;
    TemplateRef tmpl;
  };
  std::list<Entry> recent;
  std::unordered_map<PyObject*, std::list<Entry>::iterator, QueryHash, QueryEqual> index;
  TemplateStamp stamp;

  // The cache valid for `style` now: emptied when it was made for another. What it held is
  // released last, once the cache is consistent again (a finalizer may run then).
  void validate(const connectionObject* conn, const QuotingStyle& style) {
    if (stamp.matches(conn, style)) return;
    std::list<Entry> dropped;
    dropped.swap(recent);
    index.clear();
    TemplateStamp released = std::exchange(
        stamp, TemplateStamp{PyRef::borrow(conn->codec_encoder), style, conn->database_mode});
  }
  TemplateRef find(PyObject* query) {
    if (!recent.empty() && recent.front().query.get() == query) return recent.front().tmpl;  // a loop's query
    auto found = index.find(query);
    if (found == index.end()) return nullptr;
    recent.splice(recent.begin(), recent, found->second);
    return found->second->tmpl;
  }
  void add(PyObject* query, TemplateRef tmpl) {
    if (index.count(query)) return;
    std::list<Entry> evicted;  // released last, as in validate()
    if (recent.size() >= capacity) {
      index.erase(recent.back().query.get());
      evicted.splice(evicted.begin(), recent, std::prev(recent.end()));
    }
    recent.push_front(Entry{PyRef::borrow(query), std::move(tmpl)});
    index.emplace(query, recent.begin());
  }
};

void statement_cache_free(connectionObject* conn) noexcept {
  delete conn->statement_cache;
  conn->statement_cache = nullptr;
}

namespace {

// Whether the statement has a $n parameter reference of its own outside its text parts: the
// pipeline sends statements in the form that takes parameters, so the server would wait for one
// (and numbering parameters after it would change what it means).
bool has_parameter_reference(const char* q, Py_ssize_t len, const QuotingStyle& style) {
  for (SqlWalk walk(q, len, style); !walk.done(); walk.step()) {
    const Py_ssize_t i = walk.pos();
    if (q[i] == '$' && i + 1 < len && Py_ISDIGIT(q[i + 1])) return true;
  }
  return false;
}

}  // namespace

bool one_data_command(PyObject* statement, const QuotingStyle& style) noexcept {
  const char* q = PyBytes_AS_STRING(statement);
  const Py_ssize_t len = PyBytes_GET_SIZE(statement);
  const Py_ssize_t start = sql_skip_blank(q, len, 0, style);
  bool known = false;
  for (const char* keyword : data_keywords) known = known || sql_keyword_at(q, len, start, keyword);
  if (!known) return false;
  // Only spaces, comments and ';' after the first ';'.
  Py_ssize_t i = sql_statement_end(q, len, start, style);
  while (i < len) {
    i = sql_skip_blank(q, len, i, style);
    if (i < len && q[i] != ';') return false;
    if (i < len) ++i;
  }
  return !has_parameter_reference(q, len, style);
}

TemplateRef curs_statement_template(cursorObject* curs, PyObject* query) noexcept {
  connectionObject* conn = curs->connection;
  const QuotingStyle style = engine_quoting_style(conn);
  const bool cached = cacheable(query);
  if (cached) {
    if (!conn->statement_cache) {
      conn->statement_cache = new (std::nothrow) StatementCache();
      if (!conn->statement_cache) {
        PyErr_NoMemory();
        return nullptr;
      }
    }
    conn->statement_cache->validate(conn, style);
    if (TemplateRef found = conn->statement_cache->find(query)) return found;
  }
  auto made = std::make_shared<StatementTemplate>();
  made->statement = PyRef::steal(curs_validate_sql_basic(curs, query));
  if (!made->statement) return nullptr;
  made->style = style;
  read_placeholders(*made, curs);
  // Kept only when made for what the cache is for: the codec may have run Python code, and another
  // thread may have changed the connection meanwhile.
  StatementCache* cache = conn->statement_cache;
  if (cached && cache->stamp.matches(conn, style) && cache->stamp.matches(conn, engine_quoting_style(conn)))
    cache->add(query, made);
  return made;
}

PyObject* curs_merge_template(cursorObject* curs, const StatementTemplate& tmpl, PyObject* vars) noexcept {
  PyObject* statement = tmpl.statement.get();
  if (!vars || vars == Py_None || (!tmpl.refused && tmpl.placeholders.empty())) {
    Py_INCREF(statement);
    return statement;
  }
  if (tmpl.refused) return curs_interpolate(curs, statement, vars, tmpl.style);
  if (tmpl.plain_conversions && tmpl.positional > 0 && PyTuple_CheckExact(vars) &&
      PyTuple_GET_SIZE(vars) == tmpl.positional)
    return merge_tuple(curs, tmpl, vars);
  ParamQuoter quoter(vars, curs);
  for (size_t k = 0; k < tmpl.placeholders.size(); ++k)
    if (quoter.quote(tmpl.placeholders[k], tmpl.names[k].get()) < 0) return nullptr;
  PyObject* raw_cvt;
  if (quoter.finish(&raw_cvt) < 0) return nullptr;
  PyRef cvt = PyRef::steal(raw_cvt);
  if (!cvt) {
    Py_INCREF(statement);
    return statement;
  }
  if (tmpl.plain_conversions) {
    Literals literals(tmpl.placeholders.size(), false);
    PyObject* merged = literals_of(tmpl, cvt.get(), literals) ? merge_at_placeholders(tmpl, literals) : nullptr;
    if (merged || PyErr_Occurred()) return merged;
  }
  return curs_merge_params(curs, statement, cvt.get(), tmpl.style);
}

int curs_quote_params(PyObject* vars, PyObject* query_bytes, cursorObject* curs, const QuotingStyle& style,
                      PyObject** cvt) noexcept {
  TVLOG(TVLOG_DEBUG5, "INFO", "enter...\n");
  *cvt = nullptr;
  const char* q = PyBytes_AS_STRING(query_bytes);
  ParamQuoter quoter(vars, curs);
  const int rv = scan_placeholders(query_bytes, curs, style, [&](const Placeholder& p) {
    PyRef name;
    if (p.kind == Placeholder::named && !(name = PyRef::steal(placeholder_name(q, p)))) return -1;
    return quoter.quote(p, name.get());
  });
  if (rv < 0 || quoter.finish(cvt) < 0) return -1;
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
  TemplateRef tmpl = curs_statement_template(curs, query);
  if (!tmpl) return nullptr;
  PyObject* merged = curs_merge_template(curs, *tmpl, vars);
  TVLOG(TVLOG_DEBUG5, "INFO", "leave...\n");
  return merged;
}
