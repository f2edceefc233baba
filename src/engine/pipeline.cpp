// Statements sent together: executemany's statements queued in the client library's pipeline mode
// and answered in one exchange; their results go back in order, to be handed over as one-by-one
// execution would.
#include <memory>
#include <new>
#include <utility>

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

// Enters pipeline mode and queues the work with `send` followed by the sync; false when nothing can
// be read (`entered` tells whether pipeline mode is to be left).
bool start_pipeline(ZRTConnection* handle, PipelineSender send, const void* work, PipelineQueue& queue, bool& entered) {
  entered = ZRTenterPipelineMode(handle);
  if (!entered) return false;
  send(handle, work, queue);
  // Without the sync the server would keep its answers: nothing can be read then.
  return ZRTpipelineSync(handle);
}

// Leaves pipeline mode once the batch has been read; records a failure when the connection cannot
// leave it or when not every statement was answered. A lost connection may still have answered
// every statement (those after the failure aborted).
void end_pipeline(SessionLock& s, SessionError& error, Py_ssize_t received, Py_ssize_t n) {
  ZRTConnection* handle = s.handle();
  if (!leave_pipeline(handle) || received < n || ZRTConnectionGetStatus(handle) != ZRT_CONNECTION_OK)
    s.fail(error, nullptr);
}

// Queues the work with `send` in one pipeline and takes the statements' results into the reader's
// slots, in order; returns how many arrived. A failure of the exchange itself is recorded in `error`.
Py_ssize_t run_pipeline(SessionLock& s, SessionError& error, PipelineSender send, const void* work,
                        PipelineReader& reader, Py_ssize_t n) {
  ZRTConnection* handle = s.handle();
  bool entered;
  if (start_pipeline(handle, send, work, reader.queue, entered))
    while (!reader.take(ZRTConnectionGetResult(handle))) {
    }
  if (!entered) {
    s.fail(error, nullptr);
    return 0;
  }
  end_pipeline(s, error, reader.received, n);
  return reader.received;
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

// Sets up the result slots of n statements and the queue of at most max_answers answers; false when
// out of memory (raised).
bool prepare_slots(PipelineOutcome& outcome, PipelineReader& reader, Py_ssize_t n, Py_ssize_t max_answers) {
  outcome.results.reset(new (std::nothrow) ZrtResultRef[static_cast<size_t>(n)]);
  reader.queue.prepare.reset(new (std::nothrow) bool[static_cast<size_t>(max_answers)]);
  reader.results = outcome.results.get();
  if (outcome.results && reader.queue.prepare) return true;
  PyErr_NoMemory();
  return false;
}

// An exchange of n statements and at most max_answers answers; null when out of memory (raised).
template <typename Exchange>
Exchange* new_exchange(Py_ssize_t n, Py_ssize_t max_answers) {
  std::unique_ptr<Exchange> exchange(new (std::nothrow) Exchange);
  if (!exchange) {
    PyErr_NoMemory();
    return nullptr;
  }
  if (!prepare_slots(exchange->outcome, exchange->reader, n, max_answers)) return nullptr;
  exchange->n = n;
  return exchange.release();
}

// Reads a page's answers, up to its sync, into its outcome; records a failure when not every statement
// was answered.
void read_page(SessionLock& s, PipelinedExchange& page) {
  ZRTConnection* handle = s.handle();
  while (!page.reader.take(ZRTConnectionGetResult(handle))) {
  }
  page.outcome.received = page.reader.received;
  if (page.reader.received < page.n || ZRTConnectionGetStatus(handle) != ZRT_CONNECTION_OK)
    s.fail(page.outcome.error, nullptr);
}

// Ends the pipeline of the pages (what is left of it is read and dropped) and frees the session; a
// failure to leave it goes to `error` when given.
void end_pages(SessionLock& s, SessionError* error) {
  connectionObject* conn = s.conn();
  if (s.handle() && !leave_pipeline(s.handle()) && error && !*error) s.fail(*error, nullptr);
  if (s.handle()) engine_notifies_process(s);
  conn->stream_owner = nullptr;
  if (conn->stream_pages) pthread_cond_broadcast(&conn->released);
  conn->stream_pages = 0;
}

}  // namespace

void PipelinedExchangeFree::operator()(PipelinedExchange* exchange) const noexcept { delete exchange; }

bool PipelineReader::take(ZRTResult* res) noexcept {
  // Each answer is one result followed by null; the batch ends with the sync result. Two nulls in a
  // row mean nothing more will come (the connection is lost).
  if (!res) {
    if (answer_starts) return true;
    answer_starts = true;
    return false;
  }
  const int status = ZRTResultGetStatus(res);
  if (status == ZRT_PIPELINE_SYNC) {
    // A sync among the answers is followed by the next answer, without a null in between.
    ZRTResultFree(res);
    answer_starts = true;
    return syncs++ == queue.syncs;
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
  return false;
}

int pipeline_read(SessionLock& s) noexcept {
  AsyncPipeline& p = *s.conn()->async_pipeline;
  ZRTConnection* handle = s.handle();
  bool ended = false, read = ZRTConnectionForceRead(handle);
  if (read) engine_notifies_process(s);
  while (read && !ended && !ZRTConnectionIsBusy(handle)) ended = p.reader.take(ZRTConnectionGetResult(handle));
  if (read && !ended) return 1;
  // A page sent after this one keeps the pipeline open for its answers, still to come.
  if (!(read && p.next && ZRTConnectionGetStatus(handle) == ZRT_CONNECTION_OK))
    end_pipeline(s, p.outcome.error, p.reader.received, p.n);
  p.outcome.received = p.reader.received;
  p.outstanding = false;
  return 0;
}

int execute_pipelined(connectionObject* conn, PipelineSender send, const void* work, Py_ssize_t n,
                      Py_ssize_t max_answers, PipelineOutcome& outcome) noexcept {
  // A wait callback drives each exchange itself, so the statements go one by one through it.
  if (wait_callback_set()) return 1;
  PipelineReader reader;
  if (!prepare_slots(outcome, reader, n, max_answers)) return -1;

  SessionError& error = outcome.error;
  bool begun = false, in_transaction = false;
  {
    SessionLock s(conn);
    if (!s.handle()) {
      // Closed by another thread while this one waited for the mutex, or busy with a COPY.
      s.fail(error, nullptr);
    } else if (ZRTConnectionGetStatus(s.handle()) != ZRT_CONNECTION_OK) {
      s.fail(error, nullptr);
    } else if (conn->stream_owner) {
      // Taken by another thread's streamed statement or pages since this one checked.
      s.fail_text(error, "another statement is under way on the connection");
    } else if (begin_transaction(s, error) == 0) {
      begun = true;
      // Only inside a transaction block does a failure leave the statements before it in place, as
      // it would one by one; outside one the pipeline would run them as one unit.
      in_transaction = ZRTConnectionGetTransactionStatus(s.handle()) == ZRT_TRANS_INTRANS;
      if (in_transaction) outcome.received = run_pipeline(s, error, send, work, reader, n);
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

int engine_send_pipeline(connectionObject* conn, PyObject* const* statements, Py_ssize_t n) noexcept {
  const StatementsWork work{statements, n};
  return send_pipelined(conn, send_statements, &work, n, n);
}

int send_pipelined(connectionObject* conn, PipelineSender send, const void* work, Py_ssize_t n,
                   Py_ssize_t max_answers) noexcept {
  std::unique_ptr<AsyncPipeline> p(new_exchange<AsyncPipeline>(n, max_answers));
  if (!p) return -1;
  SessionError error;
  bool in_transaction = false;
  {
    SessionLock s(conn);
    if (!s.handle() || ZRTConnectionGetStatus(s.handle()) != ZRT_CONNECTION_OK) {
      s.fail(error, nullptr);
    } else if (conn->async_pipeline || conn->async_owner || conn->stream_owner) {
      s.fail_text(error, "another statement is under way on the connection");
    } else {
      in_transaction = ZRTConnectionGetTransactionStatus(s.handle()) == ZRT_TRANS_INTRANS;
      bool entered = false;
      if (in_transaction && !start_pipeline(s.handle(), send, work, p->reader.queue, entered)) {
        // Nothing to read: the exchange ends here, with its failure.
        if (entered)
          end_pipeline(s, p->outcome.error, 0, n);
        else
          s.fail(p->outcome.error, nullptr);
        p->outstanding = false;
      }
      if (in_transaction) {
        conn->async_status = p->outstanding ? ASYNC_WRITE : ASYNC_DONE;
        conn->async_pipeline = p.release();
      }
    }
  }
  if (error) return raise_session_error(conn, nullptr, error);
  return in_transaction ? 0 : 1;
}

int send_pipelined_after(connectionObject* conn, PipelineSender send, const void* work, Py_ssize_t n,
                         Py_ssize_t max_answers) noexcept {
  std::unique_ptr<AsyncPipeline> p(new_exchange<AsyncPipeline>(n, max_answers));
  if (!p) return -1;
  SessionLock s(conn);
  AsyncPipeline* before = conn->async_pipeline;
  if (!s.handle() || ZRTConnectionGetStatus(s.handle()) != ZRT_CONNECTION_OK || !before || !before->outstanding ||
      before->next)
    return 1;
  send(s.handle(), work, p->reader.queue);
  if (!ZRTpipelineSync(s.handle())) {
    // Nothing of it can be read: it ends here, with the failure to send it.
    s.fail(p->outcome.error, nullptr);
    p->outstanding = false;
  }
  // poll() sends what the socket has not taken yet before it reads.
  conn->async_status = ASYNC_WRITE;
  before->next = std::move(p);
  return 0;
}

int engine_take_pipeline(connectionObject* conn, PipelineOutcome& outcome) noexcept {
  std::unique_ptr<AsyncPipeline> p;
  {
    SessionLock s(conn);
    if (conn->async_pipeline && !conn->async_pipeline->outstanding) {
      p.reset(std::exchange(conn->async_pipeline, nullptr));
      // The page sent after it is read by the next poll() steps.
      if (p->next) {
        conn->async_pipeline = p->next.release();
        conn->async_status = conn->async_pipeline->outstanding ? ASYNC_READ : ASYNC_DONE;
      }
    }
  }
  if (!p) {
    PyErr_SetString(ProgrammingError, "no pipelined statements have ended on the connection");
    return -1;
  }
  outcome = std::move(p->outcome);
  return 0;
}

int send_page_pipelined(connectionObject* conn, PyObject* owner, PipelineSender send, const void* work, Py_ssize_t n,
                        Py_ssize_t max_answers, PageExchangeRef& unread, PipelineOutcome& previous) noexcept {
  // A wait callback drives each exchange itself, so the statements go one by one through it.
  if (!unread && wait_callback_set()) return 1;
  PageExchangeRef page(new_exchange<PipelinedExchange>(n, max_answers));
  if (!page) {
    engine_drop_pages(conn, unread);
    return -1;
  }
  SessionError error;
  bool in_transaction = true;
  {
    SessionLock s(conn);
    ZRTConnection* handle = s.handle();
    if (!handle || ZRTConnectionGetStatus(handle) != ZRT_CONNECTION_OK) {
      // Closed meanwhile (by a callback of this thread, or by another thread), or lost.
      s.fail(error, nullptr);
      if (unread) end_pages(s, nullptr);
    } else if (unread) {
      // The pipeline is open: this page goes first, then the answers of the page before are read.
      send(handle, work, page->reader.queue);
      const bool synced = ZRTpipelineSync(handle);
      read_page(s, *unread);
      previous = std::move(unread->outcome);
      if (!synced || ZRTConnectionGetStatus(handle) != ZRT_CONNECTION_OK) {
        // Nothing more can be read: the pipeline ends with the answers of the page before, and the
        // failure to send this one when they have none.
        if (!previous.error) s.fail(previous.error, nullptr);
        end_pages(s, nullptr);
        page.reset();
      } else {
        engine_notifies_process(s);
      }
    } else if (conn->stream_owner) {
      // Taken by another thread's streamed statement or pages since this one checked.
      s.fail_text(error, "another statement is under way on the connection");
    } else if (begin_transaction(s, error) == 0) {
      // Only inside a transaction block does a failure leave the statements before it in place, as
      // it would one by one.
      in_transaction = ZRTConnectionGetTransactionStatus(handle) == ZRT_TRANS_INTRANS;
      bool entered = false;
      if (in_transaction && start_pipeline(handle, send, work, page->reader.queue, entered)) {
        conn->stream_owner = owner;
        conn->stream_pages = 1;
        conn->pages_thread = pthread_self();
      } else if (in_transaction) {
        // Nothing can be read: the page ends here, with the failure to send it.
        if (entered) leave_pipeline(handle);
        s.fail(error, nullptr);
      }
      engine_notifies_process(s);
    }
  }
  unread = std::move(page);
  if (error) {
    unread.reset();
    return raise_session_error(conn, nullptr, error);
  }
  if (!in_transaction) unread.reset();
  return in_transaction ? 0 : 1;
}

void engine_read_last_page(connectionObject* conn, PageExchangeRef& unread, PipelineOutcome& outcome) noexcept {
  PageExchangeRef page = std::move(unread);
  {
    SessionLock s(conn);
    if (!s.handle())
      s.fail(page->outcome.error, nullptr);
    else
      read_page(s, *page);
    end_pages(s, &page->outcome.error);
  }
  outcome = std::move(page->outcome);
}

void engine_drop_pages(connectionObject* conn, PageExchangeRef& unread) noexcept {
  if (!unread) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  {
    SessionLock s(conn);
    end_pages(s, nullptr);
  }
  unread.reset();
  PyErr_Clear();  // a server message handler's error: what is left is dropped all the same
  PyErr_Restore(type, value, tb);
}
