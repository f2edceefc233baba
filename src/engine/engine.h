// The execution engine: every blocking exchange with the server goes through here (statements,
// BEGIN and the transaction commands, SET, the connect and reset sequences, the password-algorithm
// query), each under the connection's session lock. Failures are raised with the class chosen by
// SQLSTATE once the lock is released. A statement hands back its outcome (outcome.h): the engine
// writes no cursor state.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "core/pyref.h"
#include "core/records.h"
#include "engine/outcome.h"

// Readies the Column type and publishes it on the module; 0 or -1.
int engine_setup_types(PyObject* module) noexcept;
// Readies the Diagnostics type and publishes it on the module; 0 or -1.
int diagnostics_setup_type(PyObject* module) noexcept;

// Statements. Each returns once the session lock is released, with an outcome that the caller turns
// into its own state.
// Runs query (after the implicit BEGIN unless skip_begin): blocking, or cooperatively through the
// wait callback. A COPY it starts moves its data through outcome.copy's file. 0 with the statement's
// result in `outcome` (a failed one too, with what the lock recorded about it), or -1 with the
// session's own failure raised (no usable session, the BEGIN failed, or no result came).
int engine_execute(connectionObject* conn, const char* query, bool skip_begin, StatementOutcome& outcome) noexcept;
// Runs one single-command query as engine_execute does, described first: its rows come in the
// types' binary forms when its columns have exactly the types of `binary_types`, in text otherwise.
// Sent as engine_execute sends it when a wait callback or another statement holds the session.
int engine_execute_described(connectionObject* conn, const char* query, const std::vector<unsigned>& binary_types,
                             StatementOutcome& outcome) noexcept;
// What an event loop with nothing else to do waits for before a step (engine_poll_idle): `other` a
// descriptor or -1, `timeout_ms` negative for no limit; `state` the POLL_* value of the step that
// engine_send took after it (-1 until then).
struct IdleWait {
  int other;
  int timeout_ms;
  int state;
};
// Sends query without waiting for its result; `owner` (the cursor) becomes the connection's
// asynchronous owner together with the statement, under the lock. poll() reads the results, and the
// poller that completes the statement hands its outcome to the owner through the outcome receiver,
// exactly once. 0 or -1 with an exception. With `copy`, a COPY the statement starts is left open for
// the engine_copy_* calls below instead of being refused. With `idle`, the first poll() step is
// taken too, under the same lock, as engine_poll_idle takes it: its POLL_* value is left in
// idle->state, and its failure (the statement's error among them) is raised as poll() raises it.
int engine_send(connectionObject* conn, const char* query, PyObject* owner, bool copy = false,
                IdleWait* idle = nullptr) noexcept;
// Turns the outcome of an asynchronous statement into the state of the object that sent it; 1 or -1
// with an exception. The engine cannot call the cursor layer: the cursor layer installs its receiver
// when the module initializes.
using OutcomeReceiver = int (*)(PyObject* owner, StatementOutcome& outcome);
void engine_set_outcome_receiver(OutcomeReceiver receiver) noexcept;
// executemany's statements (n > 0, bytes) sent in one pipelined exchange inside the connection's
// transaction (BEGIN first when none is open); their results come back in `outcome`, in order, with
// the failure of the exchange itself (raise it after handing the results over). 0, -1 with an
// exception (nothing was sent), or 1 when the session is not in a transaction block (nothing was
// sent: one by one keeps each statement's own effect; also when a wait callback is registered,
// which drives each exchange itself).
int engine_execute_pipeline(connectionObject* conn, PyObject* const* statements, Py_ssize_t n,
                            PipelineOutcome& outcome) noexcept;
// executemany's statements sent as engine_execute_pipeline sends them, by an asynchronous connection
// inside the transaction it opened: poll() steps then read their results, until the cursor takes
// them with engine_take_pipeline. 0 once sent (a failure to send is the outcome's), -1 with an
// exception, or 1 when the session is not in a transaction block (nothing was sent).
int engine_send_pipeline(connectionObject* conn, PyObject* const* statements, Py_ssize_t n) noexcept;
// The outcome of the exchange engine_send_pipeline sent, once poll() has read it; 0, or -1 with an
// exception when there is none.
int engine_take_pipeline(connectionObject* conn, PipelineOutcome& outcome) noexcept;
// One parameter set of a prepared statement: its values (null for NULL), their byte lengths and
// formats (0 text, 1 binary), and the parameter types to prepare the statement with before it (null:
// the statement as prepared for the set before).
struct ParameterSet {
  const unsigned int* types;
  const char* const* values;
  const int* lengths;
  const int* formats;
};
// executemany's statement (with $1..$nparams placeholders) and its n > 0 parameter sets; the first
// set gives the types.
struct PreparedBatch {
  const char* statement;
  int nparams;
  const ParameterSet* sets;
  Py_ssize_t n;
};
// The parameter sets run against the statement prepared as the unnamed statement, in one pipelined
// exchange: answers as engine_execute_pipeline, with a result per parameter set (a failed prepare's
// failure is that of the set it precedes).
int engine_execute_prepared(connectionObject* conn, const PreparedBatch& batch, PipelineOutcome& outcome) noexcept;
// The same exchange sent by an asynchronous connection, as engine_send_pipeline sends its statements
// (its outcome taken with engine_take_pipeline).
int engine_send_prepared(connectionObject* conn, const PreparedBatch& batch) noexcept;
// The same exchange sent into the pipeline of the one engine_send_prepared sent, while the server
// still runs that one: once engine_take_pipeline has taken that one's outcome, poll() steps read
// this one's (taken in turn). 0 once sent (a failure to send is the outcome's), 1 when there is no
// such exchange still read by poll() (nothing was sent), -1 with an exception.
int engine_send_prepared_after(connectionObject* conn, const PreparedBatch& batch) noexcept;

// executemany's pages of parameter sets sent as a stream: each page (prepared as
// engine_execute_prepared prepares it, and ended by a sync) is sent before the answers of the page
// before it are read, so that the server runs one page while the client makes the next. The pages go
// into one pipeline that stays open between the calls, inside the connection's transaction; from the
// first page until the pipeline ends, the cursor `owner` holds the session (conn->stream_owner, with
// conn->stream_pages): the connection refuses the statements of the code its values run meanwhile,
// as during a streamed statement, and another thread's session lock waits for the pages to end. A
// failing statement aborts the transaction: the statements of the pages sent after it fail without
// running.
struct PipelinedExchange;  // the page sent last, whose answers are still to be read
struct PipelinedExchangeFree {
  void operator()(PipelinedExchange* exchange) const noexcept;
};
using PageExchangeRef = std::unique_ptr<PipelinedExchange, PipelinedExchangeFree>;
// Sends the batch as the next page, which becomes `unread`: the first one (`unread` null) after the
// implicit BEGIN, the others followed by the reading of the answers of the page sent before into
// `previous` (as engine_execute_pipeline's, the failure of the exchange included). 0; 1 when the
// first page finds the session outside a transaction block or a wait callback registered (nothing
// was sent, no pipeline is open); -1 with an exception (the pipeline is ended, `unread` dropped).
// When the connection is lost, the pipeline ends with the answers read.
int engine_send_page(connectionObject* conn, PyObject* owner, const PreparedBatch& batch, PageExchangeRef& unread,
                     PipelineOutcome& previous) noexcept;
// Reads the answers of the page sent last (`unread`, taken) into `outcome` and ends the pipeline: the
// session is free again.
void engine_read_last_page(connectionObject* conn, PageExchangeRef& unread, PipelineOutcome& outcome) noexcept;
// Ends the pipeline without handing the answers of the page sent last over: they are read and dropped.
// Never raises (an exception set stays set).
void engine_drop_pages(connectionObject* conn, PageExchangeRef& unread) noexcept;

// The types the server settles for the parameters of the statement prepared with `types` (0: to be
// inferred) into inferred[0, nparams), learnt in one exchange inside the transaction (BEGIN first):
// prepared as the unnamed statement within a savepoint, described, and the savepoint released. 0;
// 1 when the server refuses the statement (the transaction is as it was: back to the savepoint),
// when the transaction failed before, when the session is not in a transaction block or a wait
// callback is registered; -1 with an exception.
int engine_describe_prepared(connectionObject* conn, const char* statement, int nparams, const unsigned int* types,
                             unsigned int* inferred) noexcept;
// The same exchange sent by an asynchronous connection, as engine_send_pipeline sends its statements;
// once taken with engine_take_pipeline, engine_described_types reads its outcome (answers as
// engine_describe_prepared's).
int engine_send_describe(connectionObject* conn, const char* statement, int nparams,
                         const unsigned int* types) noexcept;
int engine_described_types(connectionObject* conn, PipelineOutcome& outcome, int nparams,
                           unsigned int* inferred) noexcept;

// Raises a failure the session lock recorded: the class chosen by the failed result's SQLSTATE (with
// its message, code, the result itself and `cursor` when given), or OperationalError with the
// library's text. Returns -1.
int raise_session_error(connectionObject* conn, PyObject* cursor, SessionError& error) noexcept;
// Raises what made the transfer of a COPY fail (tied to `cursor`): the file's own error, the
// server's, or the refusal of a COPY without a file. 1 when it succeeded, else -1.
int copy_complete(connectionObject* conn, PyObject* cursor, CopyTransfer& t) noexcept;
// The COPY left open on an asynchronous connection (engine_send with `copy`), driven without blocking
// by the application between its waits on the socket. When its data has ended (read or sent), its
// results are outstanding as a statement's are: poll() reads them and hands them to `cursor`.
// Takes the rows of a COPY TO that have arrived, about 64 KiB at most (a longer row whole), into
// `rows`: 1 (with `rows` empty: wait for reading), 0 when the data has ended, -1 with an exception.
int engine_copy_get(connectionObject* conn, PyObject* cursor, std::string& rows) noexcept;
// Queues data of a COPY FROM and sends what the socket takes: 0 all sent, 1 some left (wait for
// writing, then call again with no data), -1 with an exception.
int engine_copy_put(connectionObject* conn, PyObject* cursor, const char* data, int length) noexcept;
// Ends the data of a COPY FROM; with a failure text, the server fails the COPY with it. 0 or -1.
int engine_copy_end(connectionObject* conn, PyObject* cursor, const char* failure) noexcept;
// What a result tells of one of its columns for its description item, besides its name.
struct ColumnFields {
  unsigned int type;
  int size;
  int modifier;
  unsigned int table;
  int table_column;
};
ColumnFields column_fields(ResultView res, int column) noexcept;
// The description item (a Column) of a column named `name` (a str, borrowed) with `fields`; new
// reference or nullptr.
PyObject* column_from_fields(PyObject* name, const ColumnFields& fields) noexcept;

// What poll() asks the caller to wait for.
enum { POLL_OK = 0, POLL_READ = 1, POLL_WRITE = 2, POLL_ERROR = 3 };
// One step of connecting an asynchronous connection, or of reading the outstanding statement's
// results (delivered to its owner when complete); a POLL_* value, POLL_ERROR normally with an
// exception set.
int engine_poll(connectionObject* conn) noexcept;
// poll() for an event loop with nothing else to do: first waits, without the interpreter lock, until the
// outstanding statement's socket is ready for what its exchange needs next, `other` (a descriptor, or -1) is
// readable, `timeout_ms` has passed (negative: no limit) or a signal arrives; then takes the step when the socket
// is ready. The step's POLL_* value, or what poll() would ask to wait for when the wait ended otherwise.
int engine_poll_idle(connectionObject* conn, int other, int timeout_ms) noexcept;

// The process-wide wait callback: with one registered, every exchange that would block sends its
// request and calls it with the connection, and the callback drives poll() to completion.
bool wait_callback_set() noexcept;
PyObject* wait_callback_get() noexcept;            // new reference (None when there is none)
void wait_callback_replace(PyObject* f) noexcept;  // null or a callable; needs the interpreter lock
// Calls the callback with the connection; 0, or -1 with its exception (or OperationalError).
int call_wait_callback(connectionObject* conn) noexcept;

// Connecting: opens the session (asynchronously when async is 1), runs the session set-up and reads
// the compatibility mode; 0 or -1. The connection is marked broken when it fails.
int engine_connect(connectionObject* conn, const char* dsn, long async) noexcept;
// Reads the session's parameters, sets the codecs, the cancel handle and the ISO date style; 0 or -1.
int engine_session_setup(connectionObject* conn) noexcept;
// Closes the session (the handle is taken out of the record under the mutex); never fails.
void engine_close(connectionObject* conn) noexcept;
// Closes the session and frees what else the connection holds of it (the cancel handle, a result
// poll() read that no cursor took, server messages never delivered); for the deallocator.
void engine_release_connection(connectionObject* conn) noexcept;

// Transaction and session commands; 0 or -1 with an exception set.
int engine_commit(connectionObject* conn) noexcept;
int engine_abort(connectionObject* conn) noexcept;
int engine_reset(connectionObject* conn) noexcept;
// The isolation levels by number (1..4, and 5 for the server's default), as SQL names them.
extern const char* const isolation_names[6];
// Arguments are -1 for "unchanged", else the new value (isolation 1..5, SETTING_* for the others).
int engine_set_session(connectionObject* conn, int autocommit, int isolation_level, int readonly,
                       int deferrable) noexcept;
// Ends the transaction and changes the client encoding on the server and in the codecs; 0 or -1.
int engine_set_client_encoding(connectionObject* conn, const char* name) noexcept;

// The password encrypted by the client library with the algorithm the server asks for (or algo
// when given): a round trip on the connection. New str, or nullptr with ProgrammingError.
PyObject* engine_encrypt_password(connectionObject* conn, const char* password, const char* user,
                                  const char* algo) noexcept;

// Replication streams (copy-both mode, started by a replication command through engine_execute).
// Each raises its failure tied to `cursor` and returns -1.
// Takes one whole copy-data message without blocking; the available input is read from the socket at
// most once per *input_read (the caller's flag, set once it has been done). >0: the message length,
// `message` owning its bytes; 0: none complete yet, or the copy ended without error.
int engine_copy_receive(connectionObject* conn, PyObject* cursor, bool* input_read, ZrtText& message) noexcept;
// Sends one copy-data message and flushes it; 0 or -1.
int engine_copy_send(connectionObject* conn, PyObject* cursor, const char* data, int length) noexcept;
// Waits, with the interpreter lock released, until the connection's socket is readable or the
// timeout has passed; a signal meanwhile runs the interpreter's handlers. 0 or -1.
int engine_wait_readable(connectionObject* conn, PyObject* cursor, long seconds, long microseconds) noexcept;

// Streamed statements: the rows of a statement read in the client library's single-row mode, a
// batch at a time, while the server still sends the rest. From its start until its last result is
// read (or it is ended early) the statement holds the session, and conn->stream_owner names the
// cursor it streams to: CONN_NOT_STREAMING refuses other statements meanwhile.
struct StreamBatch {
  ZrtResultRef rows;       // the rows read, as one result of status ZRT_TUPLES_OK; null when none came
  bool ended = false;      // the statement's results are all read: the session is free again
  StatementOutcome final;  // once ended: the result that ended the rows, or the statement's result
                           // without rows, and the failure met (a failed result stays in final.error)
};
// Sends query (after the implicit BEGIN) in single-row mode for `owner`, and reads its first row, or
// the result that ends it. 0, or -1 with the session's own failure raised (nothing was sent, or the
// BEGIN failed).
int engine_stream_start(connectionObject* conn, const char* query, PyObject* owner, StreamBatch& batch) noexcept;
// Reads up to `limit` more rows (limit > 0) of the streamed statement, the statement's end with them
// when it comes (a failure too: it is the caller's to raise once the rows before it are given).
void engine_stream_read(connectionObject* conn, int limit, StreamBatch& batch) noexcept;
// Ends the streamed statement whose rows are no longer wanted: reads and drops up to `drain` rows,
// then, when more remain, asks the server to cancel the statement and drops what it still sends. A
// cancelled statement fails: inside a transaction, the transaction is left failed. Never raises.
void engine_stream_end(connectionObject* conn, int drain) noexcept;
