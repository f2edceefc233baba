// Declarations shared by the engine's own sources: the commands run under a session lock and the
// transfer of a COPY.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "core/pyref.h"
#include "core/records.h"
#include "engine/engine.h"
#include "engine/session.h"

// Runs one statement and returns its result (null on failure): blocking, or cooperatively through
// the wait callback when one is registered (an exception raised by the callback stays set).
ZRTResult* session_execute(SessionLock& s, const char* query) noexcept;
// Runs one command that returns no rows; 0, or -1 with the failure recorded in error.
int exec_command(SessionLock& s, SessionError& error, const char* query) noexcept;
// "SET param TO 'value'" (TO DEFAULT for "default"); 0 or -1 as exec_command.
int set_guc(SessionLock& s, SessionError& error, const char* param, const char* value) noexcept;
// The implicit BEGIN (with the session's characteristics) when a transaction must start; 0 or -1.
int begin_transaction(SessionLock& s, SessionError& error) noexcept;
// ROLLBACK of an open transaction; 0 or -1.
int abort_transaction(SessionLock& s, SessionError& error) noexcept;

// What the server reports about a new session, read under the mutex.
struct SessionParameters {
  bool has_encoding = false;
  std::string encoding;  // the client encoding, copied from the handle
};
// Stores the quoting flag and the versions in the record and copies the client encoding.
SessionParameters read_session_parameters(SessionLock& s) noexcept;
// Checks the protocol and sets the codecs of the client encoding; needs the interpreter lock. 0 or -1.
int apply_session_parameters(connectionObject* conn, const SessionParameters& params) noexcept;
// The session parameters that decide whether "SET DATESTYLE" is needed.
bool dsn_requests_replication(const char* dsn) noexcept;
bool datestyle_is_iso(ZRTConnection* vxconn) noexcept;
// Marks the connection closed and destroys its handle; the mutex is held.
void close_under_lock(SessionLock& s) noexcept;
// Records in the connection how its session reads string literals (engine_quoting_style), from the
// handle or, once there is none, from the connection's flag; the mutex is held.
void quoting_style_refresh(connectionObject* conn) noexcept;
// Takes the notifications libzrt has received off the handle (after a statement or a poll step);
// they reach `notifies` when the session lock is released.
void engine_notifies_process(SessionLock& s) noexcept;

// Whether a result status is a failure.
inline bool is_error_status(int status) noexcept {
  return status == ZRT_BAD_RESPONSE || status == ZRT_NONFATAL_ERROR || status == ZRT_FATAL_ERROR;
}

// Whether a result status starts a COPY whose data copy_transfer moves.
inline bool starts_copy_transfer(int status) noexcept { return status == ZRT_COPY_OUT || status == ZRT_COPY_IN; }
// Runs the transfer of the COPY (`status` as starts_copy_transfer takes it) that a statement just
// started, through t.file, and ends it, so that the connection is ready for the next statement
// whatever happens (without a file the COPY is ended without data). Keeps the session (other
// threads wait) and calls the file's methods between chunks with the interpreter lock, never with
// the mutex held.
void copy_transfer(SessionLock& s, int status, CopyTransfer& t) noexcept;

// The answers queued in one pipelined exchange: those of the statements whose results go back, and
// before some of them a prepare's, dropped unless it failed (its failure is then the statement's).
// A sync queued among them ends a part of the exchange: a failure aborts the rest of its part only.
struct PipelineQueue {
  std::unique_ptr<bool[]> prepare;  // per answer queued: whether it is a prepare's
  Py_ssize_t answers = 0, statements = 0;
  Py_ssize_t syncs = 0;  // queued before the one that ends the exchange
  void add_statement() noexcept {
    prepare[answers++] = false;
    ++statements;
  }
  void add_prepare() noexcept { prepare[answers++] = true; }
  void add_sync() noexcept { ++syncs; }
};
// Queues the statements of `work` on the handle (in pipeline mode, the mutex held, without the
// interpreter lock), recording each answer in `queue`, until one cannot be sent.
using PipelineSender = void (*)(ZRTConnection* handle, const void* work, PipelineQueue& queue);
// Runs one pipelined exchange of n statements (at most max_answers answers) inside the connection's
// transaction, as engine_execute_pipeline describes it (same answers).
int execute_pipelined(connectionObject* conn, PipelineSender send, const void* work, Py_ssize_t n,
                      Py_ssize_t max_answers, PipelineOutcome& outcome) noexcept;
// Sends one pipelined exchange of n statements as execute_pipelined does, on an asynchronous
// connection: poll() steps then read it, as engine_send_pipeline describes it (same answers).
int send_pipelined(connectionObject* conn, PipelineSender send, const void* work, Py_ssize_t n,
                   Py_ssize_t max_answers) noexcept;
// The reading of a pipelined exchange's answers into the statements' result slots, one result (or
// the null between two answers) at a time.
struct PipelineReader {
  PipelineQueue queue;
  ZrtResultRef* results = nullptr;
  Py_ssize_t received = 0, answer = 0, syncs = 0;
  ZrtResultRef failed_prepare;  // the failure of a prepare, which stands for the statement after it
  bool answer_starts = true;
  // Takes what the library returned next; true once the batch has ended.
  bool take(ZRTResult* res) noexcept;
};
// One pipelined exchange sent and not yet read: its reader and the outcome it fills.
struct PipelinedExchange {
  PipelineOutcome outcome;
  PipelineReader reader;
  Py_ssize_t n = 0;
};
// The pipelined exchange of an asynchronous connection, sent and then read by poll() steps.
struct AsyncPipeline : PipelinedExchange {
  bool outstanding = true;  // poll() still reads it; off once its outcome waits to be taken
  // A page sent after it into the same pipeline, which stays open for it: read once this one is taken.
  std::unique_ptr<AsyncPipeline> next;
};
// Sends n statements (at most max_answers answers) into the pipeline of the asynchronous connection's
// exchange under way, after it, as engine_send_prepared_after describes it (same answers).
int send_pipelined_after(connectionObject* conn, PipelineSender send, const void* work, Py_ssize_t n,
                         Py_ssize_t max_answers) noexcept;
// Sends one page of n statements (at most max_answers answers) into the pipeline of executemany's
// pages, as engine_send_page describes it (same answers).
int send_page_pipelined(connectionObject* conn, PyObject* owner, PipelineSender send, const void* work, Py_ssize_t n,
                        Py_ssize_t max_answers, PageExchangeRef& unread, PipelineOutcome& previous) noexcept;
// One poll() step of the outstanding statement (or, with nothing outstanding, the collection of the
// notifications and notices received), after waiting for its socket when `idle` is given; a POLL_*
// value, POLL_ERROR with the failure in `error` or, when delivering the result failed, with an
// exception. The poller that completes an asynchronous statement delivers its result, exactly once;
// a poller coming later finds nothing outstanding.
int poll_query_step(SessionLock& s, SessionError& error, const IdleWait* idle) noexcept;
// One poll() step of the connection's pipelined exchange: reads what has arrived; 0 once the
// exchange has ended (a failure is recorded in its outcome), 1 when more is to come.
int pipeline_read(SessionLock& s) noexcept;
