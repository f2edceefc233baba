// Statements sent together: executemany's statements queued in the client library's pipeline mode
// and answered in one exchange; their results go back in order, to be handed over as one-by-one
// execution would.
#include <new>

#include "core/globals.h"
#include "core/pyref.h"
#include "engine/engine.h"
#include "engine/engine_int.h"

namespace {

// Leaves pipeline mode, first reading and dropping what is still pending of the batch (after a
// failed read); false when the connection cannot leave it.
bool leave_pipeline(ZRTConnection* handle) {
  int nulls = 0;  // two in a row: nothing more will come
  while (!ZRTexitPipelineMode(handle)) {
    if (nulls == 2 || ZRTConnectionGetStatus(handle) != ZRT_CONNECTION_OK) return false;
    ZRTResult* res = ZRTConnectionGetResult(handle);
    nulls = res ? 0 : nulls + 1;
    ZRTResultFree(res);
  }
  return true;
}

// Sends the n statements (bytes, whose texts are read without the interpreter lock: the caller
// holds them) in one pipeline and takes their results into `results`, in order; returns how many
// arrived. A failure of the exchange itself is recorded in `error`.
Py_ssize_t run_pipeline(SessionLock& s, SessionError& error, PyObject* const* statements, ZrtResultRef* results,
                        Py_ssize_t n) {
  ZRTConnection* handle = s.handle();
  if (!ZRTenterPipelineMode(handle)) {
    s.fail(error, nullptr);
    return 0;
  }
  Py_ssize_t sent = 0;
  while (sent < n && ZRTStatementSendSingle(handle, PyBytes_AS_STRING(statements[sent]))) ++sent;
  Py_ssize_t received = 0;
  // Without the sync the server would keep its answers: nothing can be read then.
  if (ZRTpipelineSync(handle)) {
    // Each statement's answer is one result followed by null; the batch ends with the sync result.
    // Two nulls in a row mean nothing more will come (the connection is lost).
    bool answer_starts = true;
    for (;;) {
      ZRTResult* res = ZRTConnectionGetResult(handle);
      if (!res) {
        if (answer_starts) break;
        answer_starts = true;
        continue;
      }
      if (ZRTResultGetStatus(res) == ZRT_PIPELINE_SYNC) {
        ZRTResultFree(res);
        break;
      }
      if (answer_starts && received < sent)
        results[received++].reset(res);
      else
        ZRTResultFree(res);
      answer_starts = false;
    }
  }
  // A lost connection may still have answered every statement (those after the failure aborted).
  if (!leave_pipeline(handle) || received < n || ZRTConnectionGetStatus(handle) != ZRT_CONNECTION_OK)
    s.fail(error, nullptr);
  return received;
}

}  // namespace

int engine_execute_pipeline(connectionObject* conn, PyObject* const* statements, Py_ssize_t n,
                            PipelineOutcome& outcome) noexcept {
  // A wait callback drives each exchange itself, so the statements go one by one through it.
  if (wait_callback_set()) return 1;
  outcome.results.reset(new (std::nothrow) ZrtResultRef[static_cast<size_t>(n)]);
  if (!outcome.results) {
    PyErr_NoMemory();
    return -1;
  }

  SessionError& error = outcome.error;
  bool begun = false, in_transaction = false;
  {
    SessionLock s(conn);
    if (!s.handle()) {
      // Closed by another thread while this one waited for the mutex, or busy with a COPY.
      s.fail(error, nullptr);
    } else if (ZRTConnectionGetStatus(s.handle()) != ZRT_CONNECTION_OK) {
      s.fail(error, nullptr);
    } else if (begin_transaction(s, error) == 0) {
      begun = true;
      // Only inside a transaction block does a failure leave the statements before it in place, as
      // it would one by one; outside one the pipeline would run them as one unit.
      in_transaction = ZRTConnectionGetTransactionStatus(s.handle()) == ZRT_TRANS_INTRANS;
      if (in_transaction) outcome.received = run_pipeline(s, error, statements, outcome.results.get(), n);
      engine_notifies_process(s);
    }
  }
  if (!begun) return raise_session_error(conn, nullptr, error);
  return in_transaction ? 0 : 1;
}
