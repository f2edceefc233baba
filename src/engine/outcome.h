// What the engine hands back to the layers above it once the session lock is released: the outcome
// of a statement (its result, the failure recorded under the lock, what a COPY's transfer left) and
// a read-only view of a result. The caller turns an outcome into its own state; the engine writes
// no state of theirs.
#pragma once

#include <Python.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "core/pyref.h"
#include "engine/session.h"

// The row count a result reports, or -1 when it gives none.
inline int result_rowcount(const ZRTResult* res) noexcept {
  const char* count = ZRTResultGetAffectedCount(res);
  return count && *count ? static_cast<int>(strtol(count, nullptr, 10)) : -1;
}

// Adds the rows of src to those of dst (a result of the same statement, owned by the caller and no
// longer shared with the client library); false when they could not be added.
inline bool result_append_rows(ZRTResult* dst, const ZRTResult* src) noexcept {
  return ZRTResultAppendRows(dst, src) != 0;
}

// What a result holds, as its reader dispatches on it.
enum class ResultStatus { empty_query, command_ok, tuples_ok, copy_out, copy_in, copy_both, failed, other };

// A statement's result as the engine hands it over and its reader keeps it: the client library's
// result and, once a large one is compacted, the compact copy of its rows (the library's result then
// keeps its columns and command tag, without rows). Read it through ResultView.
class OwnedResult {
 public:
  OwnedResult() = default;  // zeroed memory is an empty one too
  OwnedResult(OwnedResult&& o) noexcept
      : result_(std::exchange(o.result_, nullptr)), rows_(std::exchange(o.rows_, nullptr)) {}
  OwnedResult& operator=(OwnedResult&& o) noexcept {
    reset(std::exchange(o.result_, nullptr));
    rows_ = std::exchange(o.rows_, nullptr);
    return *this;
  }
  OwnedResult& operator=(ZrtResultRef&& res) noexcept {
    reset(res.release());
    return *this;
  }
  OwnedResult(const OwnedResult&) = delete;
  OwnedResult& operator=(const OwnedResult&) = delete;
  ~OwnedResult() { reset(); }

  void reset(ZRTResult* res = nullptr) noexcept {
    if (rows_) ZRTRowsFree(std::exchange(rows_, nullptr));
    if (result_) ZRTResultFree(result_);
    result_ = res;
  }
  explicit operator bool() const noexcept { return result_ != nullptr; }

  // Moves the rows of a large result into a compact copy of them: the memory the client library's
  // result took is given back. Pure memory work, meant to run without the interpreter lock. A copy
  // that runs out of memory leaves the result as it was.
  void compact() noexcept {
    if (!rows_) rows_ = ZRTResultCompact(&result_);
  }
  // The client library's result with all its rows: a compacted result's are put back into it (their
  // compact copy stays, for the reads underway). Null when memory runs out.
  const ZRTResult* with_rows() noexcept {
    if (!rows_ || ZRTResultGetRowCount(result_) > 0) return result_;
    ZrtResultRef full(ZRTResultCopyColumns(result_));
    if (!full || !ZRTResultAppendCompactRows(full.get(), rows_)) return nullptr;
    ZRTResultFree(std::exchange(result_, full.release()));
    return result_;
  }
  // Gives up the client library's result, with all its rows (see with_rows): null, and the result
  // kept, when memory runs out.
  ZrtResultRef take_with_rows() noexcept {
    if (!with_rows()) return ZrtResultRef();
    if (rows_) ZRTRowsFree(std::exchange(rows_, nullptr));
    return ZrtResultRef(std::exchange(result_, nullptr));
  }

 private:
  friend class ResultView;
  ZRTResult* result_ = nullptr;
  ZRTRows* rows_ = nullptr;  // the rows of a compacted result, or null
};

// A read-only view of a result (not null): its status and command tag, its columns and its cells,
// read from the compact copy of its rows when it has one. Each accessor is the client library's own
// call, inlined: the fetch path pays nothing for the view.
class ResultView {
 public:
  explicit ResultView(const ZRTResult* res) noexcept : res_(res) {}
  explicit ResultView(const OwnedResult& res) noexcept : res_(res.result_), rows_(res.rows_) {}

  ResultStatus status() const noexcept {
    switch (ZRTResultGetStatus(res_)) {
      case ZRT_EMPTY_QUERY: return ResultStatus::empty_query;
      case ZRT_COMMAND_OK: return ResultStatus::command_ok;
      case ZRT_TUPLES_OK: return ResultStatus::tuples_ok;
      case ZRT_COPY_OUT: return ResultStatus::copy_out;
      case ZRT_COPY_IN: return ResultStatus::copy_in;
      case ZRT_COPY_BOTH: return ResultStatus::copy_both;
      case ZRT_BAD_RESPONSE:
      case ZRT_NONFATAL_ERROR:
      case ZRT_FATAL_ERROR: return ResultStatus::failed;
      default: return ResultStatus::other;
    }
  }
  // The client library's name of the status, for a status no reader expects.
  const char* status_name() const noexcept { return ZRTResultStatusName(ZRTResultGetStatus(res_)); }
  // The command tag ("INSERT 0 1", "SELECT 3", ...).
  const char* command_status() const noexcept { return ZRTResultGetCommandStatus(res_); }
  // The rows the command reports as affected, or -1 when it gives no count.
  int affected_rows() const noexcept { return result_rowcount(res_); }
  unsigned int insert_oid() const noexcept { return ZRTResultGetInsertOid(res_); }

  int rows() const noexcept { return rows_ ? ZRTRowsGetRowCount(rows_) : ZRTResultGetRowCount(res_); }
  int columns() const noexcept { return ZRTResultGetColumnCount(res_); }
  const char* column_name(int column) const noexcept { return ZRTResultGetColumnName(res_, column); }
  unsigned int column_type(int column) const noexcept { return ZRTResultGetColumnType(res_, column); }
  // The size of the type in bytes, or -1 for a type of variable size.
  int column_size(int column) const noexcept { return ZRTResultGetColumnSize(res_, column); }
  // The type modifier as the server sends it (-1 for none; a length or precision is offset by 4).
  int column_modifier(int column) const noexcept { return ZRTResultGetColumnModifier(res_, column); }
  // The table the column comes from and its number there; 0 when it is no table's column.
  unsigned int column_table(int column) const noexcept { return ZRTResultGetColumnTable(res_, column); }
  int column_table_column(int column) const noexcept { return ZRTResultGetColumnTableColumn(res_, column); }
  bool column_is_binary(int column) const noexcept { return ZRTResultIsBinary(res_, column) != 0; }
  // The text of a cell and its length in bytes (not always followed by a zero byte); null for NULL.
  const char* cell(int row, int column, int* length) const noexcept {
    return rows_ ? ZRTRowsGetCell(rows_, row, column, length) : ZRTResultGetCell(res_, row, column, length);
  }
  // The cells of up to `count` rows from `first` on, row by row, into cells[0..rows * columns()): the
  // number of rows read, or -1 for a first row outside the result.
  int row_cells(int first, int count, ZRTCell* cells) const noexcept {
    return rows_ ? ZRTRowsGetRows(rows_, first, count, cells) : ZRTResultGetRows(res_, first, count, cells);
  }

 private:
  const ZRTResult* res_;
  const ZRTRows* rows_ = nullptr;
};

// A COPY started by a statement: the file its data moves through (given by the caller), and what
// the transfer between the client library and that file left once the session lock is released.
// Holds Python references: destroy it with the interpreter lock held.
struct CopyTransfer {
  PyRef file;                         // the file for the data, or null: the COPY is refused
  Py_ssize_t size = 0;                // the size of each read() of a COPY FROM
  int status = 0;                     // ZRT_COPY_OUT or ZRT_COPY_IN once the transfer ran
  bool without_file = false;          // there was no file: the COPY was ended without data
  bool left_open = false;             // an asynchronous COPY, left open for the application's data
  bool file_failed = false;           // the file's write (or a step before the transfer) failed: raise that
  int rowcount = -1;                  // the count of the COPY's final result; -1 without a file
  SessionError error;                 // the COPY's failure: the server's final error, or the library's
  PyRef method;                       // the file's read or write method
  PyRef read_size, chunk;             // the argument of read(), and the chunk being sent
  PyRef exc_type, exc_value, exc_tb;  // the Python error met on the way
};

// What running one statement gives back: its result (a failed one too), what the session lock
// recorded about a failure, and the transfer of a COPY it started. Holds Python references:
// destroy it with the interpreter lock held.
struct StatementOutcome {
  OwnedResult result;   // the statement's result, or null when it has none
  SessionError error;   // what the lock recorded when the statement failed
  CopyTransfer copy;    // set up by the caller with the file of a COPY
  bool binary = false;  // its rows came in their types' binary forms, as asked
};

// The results of statements sent together in one pipelined exchange, and the failure of the
// exchange itself (raised once the results are handed over: the first failing statement's own
// error comes first).
struct PipelineOutcome {
  std::unique_ptr<ZrtResultRef[]> results;  // a slot per statement, in their order
  Py_ssize_t received = 0;                  // the results that arrived: the first `received` slots
  SessionError error;
};
