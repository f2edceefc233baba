// executemany: the statement run once per parameter set. Without autocommit the statements are
// gathered in pages, and each page's data statements go to the server in one pipelined exchange.
#include <Python.h>

#include "core/globals.h"
#include "core/pyref.h"
#include "cursor/cursor_int.h"
#include "cursor/interpolate.h"
#include "cursor/sql_lexer.h"
#include "engine/engine.h"
#include "log/mylog.h"

namespace {

// Statements of executemany sent in one exchange at most, and the text they add up to.
constexpr Py_ssize_t page_statements = 1000;
constexpr Py_ssize_t page_bytes = 1 << 20;

// The first keywords of the statements a pipeline takes: the data statements, which neither end
// the transaction nor switch the protocol (as COPY does).
const char* const pipeline_keywords[] = {"INSERT", "UPDATE", "DELETE", "SELECT", "WITH", "VALUES", "MERGE"};

// Whether the statement can be pipelined: one command (only spaces, comments and ';' after its
// first ';') that starts with one of pipeline_keywords.
bool pipelinable(PyObject* statement, bool backslash_quotes) {
  const char* q = PyBytes_AS_STRING(statement);
  const Py_ssize_t len = PyBytes_GET_SIZE(statement);
  const Py_ssize_t start = sql_skip_blank(q, len, 0);
  bool known = false;
  for (const char* keyword : pipeline_keywords) known = known || sql_keyword_at(q, len, start, keyword);
  if (!known) return false;
  Py_ssize_t i = sql_statement_end(q, len, start, backslash_quotes);
  while (i < len) {
    i = sql_skip_blank(q, len, i);
    if (i < len && q[i] != ';') return false;
    if (i < len) ++i;
  }
  return true;
}

// Runs one statement of executemany on its own; 0 or -1.
int execute_one(cursorObject* curs, PyObject* statement, long* total) {
  Py_INCREF(statement);
  Py_XSETREF(curs->query, statement);
  if (curs_run_statement(curs, PyBytes_AS_STRING(statement), 0, 1, 0) < 0) return -1;
  add_rowcount(total, curs->rowcount);
  return 0;
}

// Runs statements[0, n) in one pipelined exchange, or one by one when the session is not in a
// transaction block; 0 or -1.
int execute_together(cursorObject* curs, PyObject* const* statements, Py_ssize_t n, long* total) {
  if (n == 0) return 0;
  curs->vxres.reset();
  PipelineOutcome outcome;
  int rv = engine_execute_pipeline(curs->connection, statements, n, outcome);
  if (rv == 0) rv = curs_take_pipeline(curs, statements, outcome, total);
  for (Py_ssize_t i = 0; rv == 1 && i < n; ++i)
    if (execute_one(curs, statements[i], total) < 0) return -1;
  return rv < 0 ? -1 : 0;
}

// Runs the statements gathered in `page` (a list, emptied afterwards) in order: runs of statements
// the pipeline takes go together, any other runs on its own. 0 or -1.
int run_page(cursorObject* curs, PyObject* page, long* total) {
  const Py_ssize_t n = PyList_GET_SIZE(page);
  if (n == 0) return 0;
  const bool backslash_quotes = curs_backslash_quotes(curs);
  PyObject* const* items = PySequence_Fast_ITEMS(page);
  Py_ssize_t start = 0;
  int rv = 0;
  for (Py_ssize_t i = 0; rv == 0 && i <= n; ++i) {
    if (i < n && pipelinable(items[i], backslash_quotes)) continue;
    rv = execute_together(curs, items + start, i - start, total);
    if (rv == 0 && i < n) rv = execute_one(curs, items[i], total);
    start = i + 1;
  }
  if (PyList_SetSlice(page, 0, n, nullptr) < 0) return -1;
  return rv;
}

// Runs the statements gathered before the error that stopped the gathering; that error stays set
// unless one of them fails first, whose error then replaces it. 0 when they all ran, -1 otherwise.
int run_page_before_error(cursorObject* curs, PyObject* page, long* total) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (run_page(curs, page, total) < 0) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return -1;
  }
  PyErr_Restore(type, value, tb);
  return 0;
}

}  // namespace

PyObject* curs_executemany(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  TVLOG(TVLOG_DEBUG5, "INFO", "enter...\n");
  cursorObject* curs = as_curs(self);
  static const char* kwlist[] = {"query", "vars_list", nullptr};
  PyObject *query, *vars_list;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char**>(kwlist), &query, &vars_list)) return nullptr;
  if (curs_require(curs, CURS_OPEN | CONN_NOT_ASYNC | CONN_NOT_PREPARED | CURS_UNNAMED, "executemany") < 0)
    return nullptr;
  curs->rowcount = -1;
  PyRef iter = PyRef::steal(PyObject_GetIter(vars_list));
  if (!iter) {
    TVLOG(TVLOG_DEBUG2, "ERROR", "RET_ERROR\n");
    return nullptr;
  }
  const bool oracle = curs->connection->database_mode == DATABASE_MODE_ORACLE;
  PyRef statement = PyRef::borrow(query);
  ColonNames names;
  if (oracle) {
    statement = PyRef::steal(convert_colon_placeholders(curs, query, names));
    if (!statement) return nullptr;
  }
  long total = 0;
  int index = 0;
  // Without autocommit the statements are gathered in pages and each page is sent in one exchange;
  // with autocommit each statement runs on its own, so that a failure leaves every statement
  // before it committed.
  const bool together = !curs->connection->autocommit;
  PyRef page = PyRef::steal(PyList_New(0));
  if (!page) return nullptr;
  Py_ssize_t page_size = 0;
  PyRef query_bytes;  // the query as statement bytes, made for the first parameter set
  // The statements of a page are all made before it is sent: one reading of the quoting serves them.
  const bool backslash_quotes = together && curs_backslash_quotes(curs);
  while (PyRef vars = PyRef::steal(PyIter_Next(iter.get()))) {
    if (oracle) {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return nullptr;
      vars = PyRef::steal(create_dict_for_colon(dict.get(), names, vars.get()));
      if (!vars) return nullptr;
    }
    if (!together) {
      if (curs_execute_query(curs, statement.get(), vars.get(), 0, 1) < 0) return nullptr;
      add_rowcount(&total, curs->rowcount);
    } else {
      if (!query_bytes) query_bytes = PyRef::steal(curs_validate_sql_basic(curs, statement.get()));
      PyRef merged = query_bytes ? PyRef::steal(curs_interpolate(curs, query_bytes.get(), vars.get(), backslash_quotes))
                                 : PyRef();
      if (!merged || curs_check_no_nul(merged.get()) < 0) {
        // As when the statement fails before being sent on its own: the cursor holds no query.
        if (run_page_before_error(curs, page.get(), &total) == 0) Py_CLEAR(curs->query);
        return nullptr;
      }
      if (PyList_Append(page.get(), merged.get()) < 0) return nullptr;
      page_size += PyBytes_GET_SIZE(merged.get());
      if ((PyList_GET_SIZE(page.get()) >= page_statements || page_size >= page_bytes) &&
          run_page(curs, page.get(), &total) < 0)
        return nullptr;
      if (PyList_GET_SIZE(page.get()) == 0) page_size = 0;
    }
    TVLOG(TVLOG_DEBUG5, "INFO", "iter--%d\n", index++);
  }
  // An error of the iteration itself comes after the statements gathered so far.
  const bool iteration_failed = PyErr_Occurred() != nullptr;
  if ((iteration_failed ? run_page_before_error(curs, page.get(), &total) : run_page(curs, page.get(), &total)) < 0)
    return nullptr;
  curs->rowcount = static_cast<int>(total);
  if (iteration_failed) return nullptr;
  TVLOG(TVLOG_DEBUG5, "INFO", "leave...\n");
  Py_RETURN_NONE;
}
