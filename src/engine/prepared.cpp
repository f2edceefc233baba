// Parameter sets sent apart from the statement text: executemany's statement prepared once as the
// unnamed statement, then executed with each set's values, all in one pipelined exchange inside
// the transaction; and, before, the types the server settles for its parameters. The unnamed statement is prepared
// again in every exchange (and whenever the parameter types change), so it is never used beyond the transaction that
// prepared it: a pooler that hands the server session to another client between transactions loses nothing.
#include "engine/engine.h"
#include "engine/engine_int.h"

namespace {

// The savepoint around the prepare that learns the parameter types: a statement the server refuses
// leaves the transaction as it was.
constexpr const char* describe_savepoint = "SAVEPOINT torvane2_describe";
constexpr const char* describe_rollback = "ROLLBACK TO SAVEPOINT torvane2_describe";
constexpr const char* describe_release = "RELEASE SAVEPOINT torvane2_describe";
// The answers of the exchange that learns them, in order.
enum { savepoint_answer, prepare_answer, describe_answer, release_answer, describe_answers };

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

int engine_describe_prepared(connectionObject* conn, const char* statement, int nparams, const unsigned int* types,
                             unsigned int* inferred) noexcept {
  const DescribeWork work{statement, nparams, types};
  PipelineOutcome outcome;
  const int rv = execute_pipelined(conn, send_describe, &work, describe_answers, describe_answers, outcome);
  if (rv != 0) return rv;
  if (outcome.error) return raise_session_error(conn, nullptr, outcome.error);
  // No savepoint (a transaction that failed before): nothing was prepared, nothing changed.
  if (ZRTResultGetStatus(outcome.results[savepoint_answer].get()) != ZRT_COMMAND_OK) return 1;
  const ZRTResult* prepared = outcome.results[prepare_answer].get();
  if (ZRTResultGetStatus(prepared) == ZRT_COMMAND_OK) {
    const ZRTResult* described = outcome.results[describe_answer].get();
    for (int i = 0; i < nparams; ++i) inferred[i] = ZRTResultGetParamType(described, i);
    return 0;
  }
  // Refused: back to the savepoint, and the statements go as they would one by one.
  SessionError& error = outcome.error;
  {
    SessionLock s(conn);
    if (!s.handle() || exec_command(s, error, describe_rollback) < 0 || exec_command(s, error, describe_release) < 0) {
      if (!error) s.fail(error, nullptr);
    }
  }
  return error ? raise_session_error(conn, nullptr, error) : 1;
}
