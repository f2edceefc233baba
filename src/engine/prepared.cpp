// Parameter sets sent apart from the statement text: executemany's statement prepared once as the
// unnamed statement, then executed with each set's values, all in one pipelined exchange inside
// the transaction. The unnamed statement is prepared again in every exchange (and whenever the
// parameter types change), so it is never used beyond the transaction that prepared it: a pooler
// that hands the server session to another client between transactions loses nothing.
#include "engine/engine.h"
#include "engine/engine_int.h"

namespace {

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
