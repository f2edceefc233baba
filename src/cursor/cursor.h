// The cursor record and type, as the layers above the cursor see them (the connection makes
// cursors, the replication cursor extends the record, the module sets the type up), and the
// placeholder syntax of statements for the module functions that expose it.
#pragma once

#include <Python.h>

#include "core/pyref.h"
#include "core/records.h"
#include "engine/outcome.h"
#include "engine/quoting.h"

struct DescriptionSource;
struct IdleWait;

// A cursor reads its own result (`vxres`) without the connection's mutex: the result is not
// shared with the client library once handed over.
struct cursorObject {
  PyObject_HEAD
  connectionObject* connection;   // owned
  unsigned int closed : 1;        // set by close()
  unsigned int no_rows : 1;       // no rows to fetch
  unsigned int withhold : 1;      // named cursor declared WITH HOLD
  unsigned int building_row : 1;  // a row is being built from vxres: methods that could free it refuse
  unsigned int stream : 1;        // connection.cursor(stream=True): execute() streams the statement's rows
  unsigned int streamed : 1;      // the last statement's rows are streamed: vxres holds one batch of them
  unsigned int streaming : 1;     // the streamed statement still holds the session: more rows may come
  int scrollable;                 // -1 server decides, 0 NO SCROLL, 1 SCROLL
  int rowcount;                   // rows of the last statement, -1 unknown
  int arraysize;
  int itersize;
  int rownumber;          // index of the next row
  int txn_mark;           // connection's txn_mark when the cursor was set up
  int stream_start;       // streamed rows of the batches before the one in vxres
  PyObject* description;  // tuple of Column or null: built when first read, from description_source
  OwnedResult vxres;      // current result, owned (zeroed memory is an empty one; the deallocator resets it)
  PyObject* statusmessage;
  unsigned int lastrowid;
  PyObject* column_casters;  // tuple: one typecaster per column, or null
  PyObject* stream_error;    // the failure met after the streamed rows, raised once they are read
  PyObject* typecaster;      // borrowed: caster being applied (typecast records it here)
  PyObject* row_factory;
  PyObject* tzinfo_factory;
  PyObject* query;  // bytes of the last statement sent, or what makes them (curs_query_text)
  PyObject* prepared_query;
  char* name;         // PyMem, null for an unnamed cursor
  char* quoted_name;  // the name escaped as an identifier (PyMem)
  PyObject* string_types;
  PyObject* binary_types;                 // read for binary rows (see typecast.h)
  PyObject* weakreflist;                  // borrowed: the list of weak references, cleared by PyObject_ClearWeakRefs
  DescriptionSource* description_source;  // what the description of the last result is built from (owned)
  IdleWait* send_idle;                    // the wait _execute_idle() has its send take next, during that call
};

extern PyTypeObject cursorType;

// Readies the cursor type, publishes it on the module and installs what the lower layers call back
// (the receiver of asynchronous outcomes, the conversion context of a cursor); 0 or -1.
int cursor_setup_types(PyObject* module) noexcept;

// The statement cut at its placeholders, as the scanner and the formatting engine find them: a new
// list [text, key, text, ..., key, text] whose texts are bytes (with "%%" made "%" outside the
// text parts) and whose keys are the index (int) of a "%s" or the name (str) of a "%(name)s".
// Refuses what mogrify refuses whatever the parameters (mixed or incomplete placeholders, a
// conversion other than "s") with the same errors, carrying `curs` (may be null). A `fragment` is
// a piece of statement that more text follows: refused when it ends inside a text part, which
// would take in what follows.
PyObject* split_placeholders(PyObject* query_bytes, cursorObject* curs, const QuotingStyle& style,
                             bool fragment) noexcept;
// The statement bytes with each "%" outside the text parts doubled: the scanner reads the result
// as the statement itself. New reference (the statement when it has none) or nullptr.
PyObject* double_percents(PyObject* query_bytes, const QuotingStyle& style) noexcept;
// Frees the connection's cache of statement templates (its deallocator).
void statement_cache_free(connectionObject* conn) noexcept;
