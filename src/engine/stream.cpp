// Streamed statements: the statement is sent in the client library's single-row mode, each row
// arrives as a result of its own, and the rows read in one step are gathered into one result that
// the cursor reads like any other. Each step runs under the session lock; the statement's end (the
// result after the rows, or a failure) is handed back with the rows before it.
#include <climits>

#include "core/globals.h"
#include "engine/engine.h"
#include "engine/engine_int.h"

namespace {

// Reads and drops the results after the one that ended the statement's rows (those of further
// statements in the same text), recording the first failure among them unless one is recorded.
void read_rest(SessionLock& s, SessionError& error) {
  ZRTConnection* handle = s.handle();
  while (ZRTResult* res = ZRTConnectionGetResult(handle)) {
    const int status = ZRTResultGetStatus(res);
    if (is_error_status(status) && !error) {
      s.fail(error, res);
      continue;
    }
    ZRTResultFree(res);
    if (starts_copy_transfer(status)) {
      CopyTransfer t;  // no file: the COPY is ended without data
      copy_transfer(s, status, t);
    }
  }
}

// The statement's results are all read: the session is free for other statements.
void end_batch(SessionLock& s, StreamBatch& batch) {
  batch.ended = true;
  s.conn()->stream_owner = nullptr;
}

void read_rows(SessionLock& s, int limit, bool keep, StreamBatch& batch);

// Adds the row of a single-row result to the batch; nullptr, or why it could not be kept.
const char* keep_row(StreamBatch& batch, const ZRTResult* row) {
  // A row is stored by setting its values: a row without columns cannot be.
  if (ZRTResultGetColumnCount(row) == 0)
    return "rows without columns cannot be streamed: use a cursor that does not stream";
  if (!batch.rows) batch.rows.reset(ZRTResultCopyColumns(row));
  if (batch.rows && result_append_rows(batch.rows.get(), row)) return nullptr;
  return "out of memory while reading streamed rows";
}

// Ends the statement early: reads and drops up to `drain` rows, then, when more remain, cancels the
// statement and drops what the server still sends.
void end_early(SessionLock& s, int drain, StreamBatch& batch) {
  read_rows(s, drain, false, batch);
  if (batch.ended) return;
  char reason[256];
  ZRTCancel(s.conn()->cancel_handle, reason, sizeof reason);
  while (!batch.ended) read_rows(s, INT_MAX, false, batch);
}

// Reads up to `limit` rows (kept in batch.rows when `keep`, else dropped), or fewer when the
// statement ends first: its last result goes to batch.final and the rest of the text's results are
// read.
void read_rows(SessionLock& s, int limit, bool keep, StreamBatch& batch) {
  ZRTConnection* handle = s.handle();
  StatementOutcome& final = batch.final;
  int n = 0;
  if (!handle) {
    // Closed by another thread (or this one) since the rows started.
    s.fail(final.error, nullptr);
    end_batch(s, batch);
    return;
  }
  while (n < limit) {
    ZRTResult* res = ZRTConnectionGetResult(handle);
    const int status = ZRTResultGetStatus(res);
    if (status == ZRT_SINGLE_TUPLE) {
      const char* failure = keep ? keep_row(batch, res) : nullptr;
      ZRTResultFree(res);
      if (failure) {
        s.fail_text(final.error, failure);
        end_early(s, 0, batch);
        return;
      }
      ++n;
      continue;
    }
    // The result after the rows (or a failure: none at all when the session is lost).
    if (!res || is_error_status(status)) {
      if (!final.error)
        s.fail(final.error, res);
      else
        ZRTResultFree(res);
    } else {
      final.result.reset(res);
      if (starts_copy_transfer(status)) copy_transfer(s, status, final.copy);
    }
    if (res) read_rest(s, final.error);
    end_batch(s, batch);
    return;
  }
}

}  // namespace

int engine_stream_start(connectionObject* conn, const char* query, PyObject* owner, StreamBatch& batch) noexcept {
  SessionError error;
  {
    SessionLock s(conn);
    if (ZRTConnectionGetStatus(s.handle()) != ZRT_CONNECTION_OK) {
      s.fail(error, nullptr);
    } else if (begin_transaction(s, error) == 0) {
      if (!ZRTStatementSend(s.handle(), query)) {
        s.fail(error, nullptr);
      } else {
        // Right after the statement is sent, single-row mode cannot be refused.
        ZRTConnectionSetSingleRowMode(s.handle());
        conn->stream_owner = owner;
        read_rows(s, 1, true, batch);
      }
      engine_notifies_process(s);
    }
  }
  return error ? raise_session_error(conn, nullptr, error) : 0;
}

void engine_stream_read(connectionObject* conn, int limit, StreamBatch& batch) noexcept {
  SessionLock s(conn);
  read_rows(s, limit, true, batch);
  if (s.handle()) engine_notifies_process(s);
}

void engine_stream_end(connectionObject* conn, int drain) noexcept {
  StreamBatch dropped;  // destroyed once the interpreter lock is back
  SessionLock s(conn);
  if (!conn->stream_owner) return;
  end_early(s, drain, dropped);
  if (s.handle()) engine_notifies_process(s);
}
