// Parameter sets sent apart from the statement text: executemany's statement prepared once as the
// unnamed statement, then executed with each set's values, all in one pipelined exchange inside
// the transaction; and, before, the types the server settles for its parameters. The unnamed statement is prepared
// again in every exchange (and whenever the parameter types change), so it is never used beyond the transaction that
// prepared it: a pooler that hands the server session to another client between transactions loses nothing.
// Each exchange is run here, or sent by an asynchronous connection and read by poll() steps; executemany's pages
// also go as a stream of exchanges in one pipeline, each sent while the server still runs the one before.
#include "engine/engine.h"
#include "engine/engine_int.h"

namespace {

// The savepoint around the prepare that learns the parameter types: whether the server accepts the
// statement or not, the transaction is left as it was. The rollback to it comes after a sync, so
// that it runs even when the prepare fails.
constexpr const char* describe_savepoint = "SAVEPOINT torvane2_describe";
constexpr const char* describe_rollback = "ROLLBACK TO SAVEPOINT torvane2_describe";
constexpr const char* describe_release = "RELEASE SAVEPOINT torvane2_describe";
// The answers of the exchange that learns them, in order.
enum { savepoint_answer, prepare_answer, describe_answer, rollback_answer, release_answer, describe_answers };

struct DescribeWork {
  const char* statement;
  int nparams;
  const unsigned int* types;
};

void send_describe(ZRTConnection* handle, const void* work, PipelineQueue& queue) {
  const auto& w = *static_cast<const DescribeWork*>(work);
  if (!ZRTStatementSendSingle(handle, describe_savepoint)) return;
  queue.add_statement();
  if (!ZRTStatementSendPrepare(handle, w.statement, w.nparams, w.types)) return;
  queue.add_statement();
  if (!ZRTStatementSendDescribePrepared(handle)) return;
  queue.add_statement();
  if (!ZRTpipelineSync(handle)) return;
  queue.add_sync();
  if (!ZRTStatementSendSingle(handle, describe_rollback)) return;
  queue.add_statement();
  if (ZRTStatementSendSingle(handle, describe_release)) queue.add_statement();
}

void send_parameter_sets(ZRTConnection* handle, const void* work, PipelineQueue& queue) {
  const auto& batch = *static_cast<const PreparedBatch*>(work);
  for (Py_ssize_t i = 0; i < batch.n; ++i) {
    const ParameterSet& set = batch.sets[i];
    if (set.types) {
      if (!ZRTStatementSendPrepare(handle, batch.statement, batch.nparams, set.types)) return;
      queue.add_prepare();
    }
    if (!ZRTStatementSendPrepared(handle, batch.nparams, set.values, set.lengths, set.formats)) return;
    queue.add_statement();
  }
}

}  // namespace

int engine_execute_prepared(connectionObject* conn, const PreparedBatch& batch, PipelineOutcome& outcome) noexcept {
  return execute_pipelined(conn, send_parameter_sets, &batch, batch.n, 2 * batch.n, outcome);
}

int engine_send_prepared(connectionObject* conn, const PreparedBatch& batch) noexcept {
  return send_pipelined(conn, send_parameter_sets, &batch, batch.n, 2 * batch.n);
}

int engine_send_prepared_after(connectionObject* conn, const PreparedBatch& batch) noexcept {
  return send_pipelined_after(conn, send_parameter_sets, &batch, batch.n, 2 * batch.n);
}

int engine_send_page(connectionObject* conn, PyObject* owner, const PreparedBatch& batch, PageExchangeRef& unread,
                     PipelineOutcome& previous) noexcept {
  return send_page_pipelined(conn, owner, send_parameter_sets, &batch, batch.n, 2 * batch.n, unread, previous);
}

int engine_describe_prepared(connectionObject* conn, const char* statement, int nparams, const unsigned int* types,
                             unsigned int* inferred) noexcept {
  const DescribeWork work{statement, nparams, types};
  PipelineOutcome outcome;
  const int rv = execute_pipelined(conn, send_describe, &work, describe_answers, describe_answers, outcome);
  return rv != 0 ? rv : engine_described_types(conn, outcome, nparams, inferred);
}

int engine_send_describe(connectionObject* conn, const char* statement, int nparams,
                         const unsigned int* types) noexcept {
  const DescribeWork work{statement, nparams, types};
  return send_pipelined(conn, send_describe, &work, describe_answers, describe_answers);
}

int engine_described_types(connectionObject* conn, PipelineOutcome& outcome, int nparams,
                           unsigned int* inferred) noexcept {
  if (outcome.error) return raise_session_error(conn, nullptr, outcome.error);
  // No savepoint (a transaction that failed before): nothing was prepared, nothing changed.
  if (ZRTResultGetStatus(outcome.results[savepoint_answer].get()) != ZRT_COMMAND_OK) return 1;
  // Refused: the statements go as they would one by one.
  if (ZRTResultGetStatus(outcome.results[prepare_answer].get()) != ZRT_COMMAND_OK) return 1;
  const ZRTResult* described = outcome.results[describe_answer].get();
  for (int i = 0; i < nparams; ++i) inferred[i] = ZRTResultGetParamType(described, i);
  return 0;
}
