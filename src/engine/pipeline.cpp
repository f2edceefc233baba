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

// Queues the work with `send` in one pipeline and takes the statements' results into `results`, in
// order; returns how many arrived. A failure of the exchange itself is recorded in `error`.
Py_ssize_t run_pipeline(SessionLock& s, SessionError& error, PipelineSender send, const void* work,
                        PipelineQueue& queue, ZrtResultRef* results, Py_ssize_t n) {
  ZRTConnection* handle = s.handle();
  if (!ZRTenterPipelineMode(handle)) {
    s.fail(error, nullptr);
    return 0;
  }
  send(handle, work, queue);
  Py_ssize_t received = 0, answer = 0;
  ZrtResultRef failed_prepare;  // the failure of a prepare, which stands for the statement after it
  // Without the sync the server would keep its answers: nothing can be read then.
  if (ZRTpipelineSync(handle)) {
    // Each answer is one result followed by null; the batch ends with the sync result. Two nulls in
    // a row mean nothing more will come (the connection is lost).
    bool answer_starts = true;
    for (;;) {
      ZRTResult* res = ZRTConnectionGetResult(handle);
      if (!res) {
        if (answer_starts) break;
        answer_starts = true;
        continue;
      }
      const int status = ZRTResultGetStatus(res);
      if (status == ZRT_PIPELINE_SYNC) {
        ZRTResultFree(res);
        break;
      }
      if (!answer_starts || answer >= queue.answers) {
        ZRTResultFree(res);
      } else if (queue.prepare[answer++]) {
        if (is_error_status(status) && !failed_prepare)
          failed_prepare.reset(res);
        else
          ZRTResultFree(res);
      } else if (received < queue.statements) {
        if (failed_prepare) {
          ZRTResultFree(res);  // aborted: the prepare's failure is the statement's
          res = failed_prepare.release();
        }
        results[received++].reset(res);
      } else {
        ZRTResultFree(res);
      }
      answer_starts = false;
    }
  }
  // A lost connection may still have answered every statement (those after the failure aborted).
  if (!leave_pipeline(handle) || received < n || ZRTConnectionGetStatus(handle) != ZRT_CONNECTION_OK)
    s.fail(error, nullptr);
  return received;
}

// The sender of executemany's merged statements: `work` is their array of bytes.
struct StatementsWork {
  PyObject* const* statements;
  Py_ssize_t n;
};

void send_statements(ZRTConnection* handle, const void* work, PipelineQueue& queue) {
  const auto& w = *static_cast<const StatementsWork*>(work);
  while (queue.statements < w.n && ZRTStatementSendSingle(handle, PyBytes_AS_STRING(w.statements[queue.statements])))
    queue.add_statement();
}

}  // namespace

int execute_pipelined(connectionObject* conn, PipelineSender send, const void* work, Py_ssize_t n,
                      Py_ssize_t max_answers, PipelineOutcome& outcome) noexcept {
  // A wait callback drives each exchange itself, so the statements go one by one through it.
  if (wait_callback_set()) return 1;
  outcome.results.reset(new (std::nothrow) ZrtResultRef[static_cast<size_t>(n)]);
  PipelineQueue queue;
  queue.prepare.reset(new (std::nothrow) bool[static_cast<size_t>(max_answers)]);
  if (!outcome.results || !queue.prepare) {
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
      if (in_transaction) outcome.received = run_pipeline(s, error, send, work, queue, outcome.results.get(), n);
      engine_notifies_process(s);
    }
  }
  if (!begun) return raise_session_error(conn, nullptr, error);
  return in_transaction ? 0 : 1;
}

int engine_execute_pipeline(connectionObject* conn, PyObject* const* statements, Py_ssize_t n,
                            PipelineOutcome& outcome) noexcept {
  const StatementsWork work{statements, n};
  return execute_pipelined(conn, send_statements, &work, n, n, outcome);
}
