/* Checks the client library layer's guarantees: null handles answer with null answers,
 * quillora:// URIs parse, and, given a connection string as argument, out-of-range reads of a
 * real result answer null without emitting a notice, the unnamed prepared statement runs in a
 * pipeline, injected faults fire on the chosen call, the large-object calls round-trip with 64-bit
 * offsets, the rows of single-row mode gather into one result, large results keep their rows in a
 * compact store, a session the server ends reports the server's reason, and a quillora:// URI
 * connects. */
#include <stdio.h>
#include <string.h>

#include "zrt.h"

/* Counts failed checks; when any check fails, main prints no "ok" and exits with status 1. */
static int failures = 0;
/* Reports a false condition on stderr with its source text and where it is, then carries on, so
   one run lists every failure; the do-while makes the macro a single statement, even after an if. */
#define CHECK(cond)                                                     \
    do {                                                                \
        if (!(cond)) {                                                  \
            fprintf(stderr, "FAILED: %s (line %d)\n", #cond, __LINE__); \
            failures++;                                                 \
        }                                                               \
    } while (0)

/* Bumped by count_notice; check_result_bounds expects it to stay 0 after its out-of-range reads. */
static int notices = 0;
static void count_notice(void *arg, const char *message) {
    (void)arg;
    (void)message;
    notices++;
}

/* Reads a real result inside and outside its bounds. */
static void check_result_bounds(const char *conninfo) {
    ZRTConnection *conn = ZRTConnectionCreate(conninfo);
    CHECK(ZRTConnectionGetStatus(conn) == ZRT_CONNECTION_OK);
    /* Installed before any read, so a notice from an out-of-range access would be counted. */
    ZRTConnectionSetNoticeProcessor(conn, count_notice, NULL);
    /* One row and two columns, x = 'a' and y NULL: any row but 0, and any column but 0 or 1, is
       out of range. */
    ZRTResult *res = ZRTStatementExecute(conn, "SELECT 'a' AS x, NULL AS y");
    CHECK(ZRTResultGetStatus(res) == ZRT_TUPLES_OK);
    CHECK(strcmp(ZRTResultGetValue(res, 0, 0), "a") == 0);
    CHECK(ZRTResultIsNull(res, 0, 1) == 1);
    /* Out-of-range reads answer NULL for a row past the end, a column past the end and a negative
       index alike; such a cell has length 0 and counts as NULL. */
    CHECK(ZRTResultGetValue(res, 1, 0) == NULL);
    CHECK(ZRTResultGetValue(res, 0, 2) == NULL);
    CHECK(ZRTResultGetValue(res, -1, 0) == NULL);
    CHECK(ZRTResultGetValueLength(res, 5, 5) == 0);
    CHECK(ZRTResultIsNull(res, 9, 0) == 1);
    int length = -1;
    CHECK(strcmp(ZRTResultGetCell(res, 0, 0, &length), "a") == 0 && length == 1);
    CHECK(ZRTResultGetCell(res, 0, 1, &length) == NULL && length == 0);
    /* length is set back to -1, so the out-of-range read has to write the 0 itself and cannot pass
       on the 0 left by the NULL cell. */
    length = -1;
    CHECK(ZRTResultGetCell(res, 1, 0, &length) == NULL && length == 0);
    CHECK(ZRTResultGetCell(res, 0, -1, &length) == NULL);
    /* Sentinels of length 9 show which entries a ZRTResultGetRows call wrote. */
    ZRTCell cells[4] = {{"untouched", 9}, {"untouched", 9}, {"untouched", 9}, {"untouched", 9}};
    /* A first row past the end, a negative first row and a count of zero are all refused with -1,
       and leave every sentinel as it was. */
    CHECK(ZRTResultGetRows(res, 1, 1, cells) == -1 && ZRTResultGetRows(res, -1, 1, cells) == -1);
    CHECK(ZRTResultGetRows(res, 0, 0, cells) == -1);
    CHECK(cells[0].length == 9 && cells[1].length == 9);
    /* Two rows are asked for from row 0, but only one exists, so only its two cells are written:
       'a' with length 1, and y as a null pointer with length 0. cells[2] keeps its sentinel. */
    CHECK(ZRTResultGetRows(res, 0, 2, cells) == 1); /* the result has one row */
    CHECK(cells[0].length == 1 && memcmp(cells[0].value, "a", 1) == 0);
    CHECK(cells[1].value == NULL && cells[1].length == 0);
    CHECK(cells[2].length == 9);
    CHECK(ZRTResultGetColumnName(res, 2) == NULL);
    CHECK(ZRTResultGetColumnName(res, -1) == NULL);
    /* Metadata past the last column answers 0 for the type and -1 for the modifier. */
    CHECK(ZRTResultGetColumnType(res, 7) == 0);
    CHECK(ZRTResultGetColumnModifier(res, 7) == -1);
    CHECK(notices == 0);
    ZRTResultFree(res);
    ZRTConnectionDestory(conn);
}

/* The client encoding follows what the server reports, also after a SET statement. */
static void check_client_encoding(const char *conninfo) {
    ZRTConnection *conn = ZRTConnectionCreate(conninfo);
    /* Right after connecting, the encoding name equals the client_encoding the server reported. */
    CHECK(strcmp(ZRTConnectionGetClientEncoding(conn), ZRTConnectionGetParameterValue(conn, "client_encoding")) == 0);
    /* The alias in the SET has to come back as SJIS, so the connection takes the name from the
       server's report, not from the statement text. */
    ZRTResultFree(ZRTStatementExecute(conn, "SET client_encoding TO 'shift-jis'"));
    CHECK(strcmp(ZRTConnectionGetClientEncoding(conn), "SJIS") == 0);
    ZRTConnectionDestory(conn);
}

/* Sends three statements in one pipeline, the second failing: each has its own result, the third
 * is aborted, and the batch ends with its sync result. */
static void check_pipeline(const char *conninfo) {
    ZRTConnection *conn = ZRTConnectionCreate(conninfo);
    CHECK(ZRTenterPipelineMode(conn) == 1);
    CHECK(ZRTStatementSendSingle(conn, "SELECT 1") == 1);
    CHECK(ZRTStatementSendSingle(conn, "SELECT 1/0") == 1);
    CHECK(ZRTStatementSendSingle(conn, "SELECT 3") == 1);
    /* Results are read only after the sync closes the batch. */
    CHECK(ZRTpipelineSync(conn) == 1);
    /* Once SELECT 1/0 fails, the rest of the batch up to the sync is skipped, so the third
       statement yields the aborted status and no rows. */
    const int expected[] = {ZRT_TUPLES_OK, ZRT_FATAL_ERROR, ZRT_PIPELINE_ABORTED};
    for (int i = 0; i < 3; i++) {
        ZRTResult *res = ZRTConnectionGetResult(conn);
        CHECK(ZRTResultGetStatus(res) == expected[i]);
        ZRTResultFree(res);
        /* A NULL ends each statement's result and has to be read before the next statement's
           result appears. */
        CHECK(ZRTConnectionGetResult(conn) == NULL);
    }
    /* Leaving pipeline mode is refused with 0 while the sync result is unread, and succeeds once
       that result is taken. */
    CHECK(ZRTexitPipelineMode(conn) == 0); /* the sync result is still pending */
    ZRTResult *sync = ZRTConnectionGetResult(conn);
    CHECK(ZRTResultGetStatus(sync) == ZRT_PIPELINE_SYNC);
    ZRTResultFree(sync);
    CHECK(ZRTexitPipelineMode(conn) == 1);
    /* An ordinary execute after leaving shows the connection works outside the pipeline again. */
    ZRTResult *after = ZRTStatementExecute(conn, "SELECT 4");
    CHECK(ZRTResultGetStatus(after) == ZRT_TUPLES_OK);
    ZRTResultFree(after);
    ZRTConnectionDestory(conn);
}

/* Reads a statement's rows one by one in single-row mode and gathers them, NULLs and empty strings
 * kept apart, into one result whose columns are the statement's; the end of the rows is a result
 * without rows. Rows without columns cannot be gathered. */
static void check_single_rows(const char *conninfo) {
    ZRTConnection *conn = ZRTConnectionCreate(conninfo);
    /* For g = 1, 2, 3 the column t is '' (zero x's), NULL and 'xx', so the gathered result has to
       keep the empty string and NULL apart. */
    CHECK(ZRTStatementSend(conn,
                           "SELECT g AS n, CASE WHEN g = 2 THEN NULL ELSE repeat('x', g - 1) END AS t "
                           "FROM generate_series(1, 3) g") == 1);
    /* Set after the send and before the first result is read. */
    CHECK(ZRTConnectionSetSingleRowMode(conn) == 1);
    ZRTResult *batch = NULL, *res;
    int rows = 0;
    /* The loop stops at the first result that is not a single row; that result, which has no rows,
       stays in res for the checks that follow. */
    while ((res = ZRTConnectionGetResult(conn)) != NULL && ZRTResultGetStatus(res) == ZRT_SINGLE_TUPLE) {
        CHECK(ZRTResultGetRowCount(res) == 1);
        /* The first row's result gives the batch its columns. Each row result is freed right after
           it is appended, so the batch must hold its own copy of the rows. */
        if (batch == NULL) batch = ZRTResultCopyColumns(res);
        CHECK(ZRTResultAppendRows(batch, res) == 1);
        ZRTResultFree(res);
        rows++;
    }
    /* The closing result carries the command tag with the full row count. */
    CHECK(rows == 3 && ZRTResultGetStatus(res) == ZRT_TUPLES_OK && ZRTResultGetRowCount(res) == 0);
    CHECK(strcmp(ZRTResultGetCommandStatus(res), "SELECT 3") == 0);
    ZRTResultFree(res);
    CHECK(ZRTConnectionGetResult(conn) == NULL);
    CHECK(ZRTResultGetStatus(batch) == ZRT_TUPLES_OK && ZRTResultGetRowCount(batch) == 3);
    CHECK(strcmp(ZRTResultGetColumnName(batch, 1), "t") == 0 && ZRTResultGetColumnType(batch, 0) == 23);
    int length = -1;
    CHECK(strcmp(ZRTResultGetCell(batch, 2, 0, &length), "3") == 0 && length == 1);
    CHECK(strcmp(ZRTResultGetCell(batch, 0, 1, &length), "") == 0 && length == 0);
    CHECK(ZRTResultIsNull(batch, 0, 1) == 0 && ZRTResultIsNull(batch, 1, 1) == 1);
    CHECK(strcmp(ZRTResultGetCell(batch, 2, 1, &length), "xx") == 0 && length == 2);
    ZRTResultFree(batch);
    /* Refused with 0, because no statement is underway. */
    CHECK(ZRTConnectionSetSingleRowMode(conn) == 0); /* no statement underway */
    /* A select without columns still returns rows. Appending such a row is refused with 0, and the
       batch stays empty. */
    CHECK(ZRTStatementSend(conn, "SELECT FROM generate_series(1, 2)") == 1);
    CHECK(ZRTConnectionSetSingleRowMode(conn) == 1);
    res = ZRTConnectionGetResult(conn);
    batch = ZRTResultCopyColumns(res);
    CHECK(ZRTResultGetStatus(res) == ZRT_SINGLE_TUPLE && ZRTResultAppendRows(batch, res) == 0);
    CHECK(ZRTResultGetRowCount(batch) == 0);
    ZRTResultFree(batch);
    ZRTResultFree(res);
    while ((res = ZRTConnectionGetResult(conn)) != NULL) ZRTResultFree(res);
    ZRTConnectionDestory(conn);
}

/* The cells of two reads agree: the same NULLs, lengths and bytes. */
static int same_cells(const ZRTCell *a, const ZRTCell *b, int n) {
    /* n counts cells, rows times columns. Two cells agree when both or neither are NULL and their
       lengths match; if they are not NULL, their bytes must also match over that length. */
    for (int i = 0; i < n; i++) {
        if ((a[i].value == NULL) != (b[i].value == NULL) || a[i].length != b[i].length) return 0;
        /* Testing a alone is enough here, because the line above already made both null or both
           non-null. */
        if (a[i].value && memcmp(a[i].value, b[i].value, (size_t)a[i].length) != 0) return 0;
    }
    return 1;
}

/* A result at the compaction threshold gives up its rows to a compact store, which answers the same
 * cells as the result, across its blocks, in about 4 bytes per cell beyond the values and their zero
 * bytes; the copy without rows left in its place keeps the columns and command tag. A smaller result,
 * or one whose compaction fails, is kept as it is. */
static void check_compact_rows(const char *conninfo) {
    /* In t, multiples of 7 are NULL, other multiples of 5 are '', and every other g gives g % 13
       x's. For example, g = 35 is NULL, not ''. n is NULL in every row. */
    static const char query[] =
        "SELECT g, CASE WHEN g % 7 = 0 THEN NULL WHEN g % 5 = 0 THEN '' ELSE repeat('x', g % 13) "
        "END AS t, NULL AS n FROM generate_series(1, 10000) g";
    /* The rows are compared chunk rows at a time: 10000 rows take seven passes, and the last pass
       has 1000 rows. */
    enum { rows = 10000, columns = 3, chunk = 1500 };
    ZRTConnection *conn = ZRTConnectionCreate(conninfo);
    /* plain is never compacted, and serves as the reference for every cell the store answers. */
    ZRTResult *plain = ZRTStatementExecute(conn, query), *res = ZRTStatementExecute(conn, query);
    ZRTResult *kept = res;
    /* A refused compaction returns NULL and leaves res pointing at the same result. */
    CHECK(ZRTResultCompact(&res) == NULL && res == kept); /* below the threshold */
    /* The fault counts calls from its arming, so it fires on the very next ZRTResultCompact, which
       comes after the threshold drops to 0. */
    CHECK(ZRTfaultInject("ZRTResultCompact", 1, ZRT_FAULT_NULL) == 0);
    /* The old threshold is returned; it is kept here and restored at the end. */
    size_t threshold = ZRTsetCompactThreshold(0);
    CHECK(threshold > 0);
    CHECK(ZRTResultCompact(&res) == NULL && res == kept); /* the injected failure */
    /* On success a store comes back, and res now points at a different result with no rows in
       place of the old one. */
    ZRTRows *store = ZRTResultCompact(&res);
    CHECK(store != NULL && res != NULL && res != kept);
    CHECK(ZRTResultGetStatus(res) == ZRT_TUPLES_OK && ZRTResultGetRowCount(res) == 0);
    CHECK(strcmp(ZRTResultGetCommandStatus(res), "SELECT 10000") == 0);
    CHECK(strcmp(ZRTResultGetAffectedCount(res), "10000") == 0);
    CHECK(ZRTResultGetColumnCount(res) == columns && strcmp(ZRTResultGetColumnName(res, 1), "t") == 0);
    CHECK(ZRTResultGetColumnType(res, 0) == 23 && ZRTResultIsBinary(res, 0) == 0);
    CHECK(ZRTRowsGetRowCount(store) == rows && ZRTRowsGetColumnCount(store) == columns);
    /* static keeps the two arrays of 4500 cells each off the stack. */
    static ZRTCell expected[chunk * columns], cells[chunk * columns];
    size_t values = 0;
    for (int first = 0; first < rows; first += chunk) {
        const int n = ZRTResultGetRows(plain, first, chunk, expected);
        CHECK(ZRTRowsGetRows(store, first, chunk, cells) == n && same_cells(expected, cells, n * columns));
        for (int i = 0; i < n * columns; i++) {
            /* Each value has to end with a zero byte just past its length. values sums the lengths
               plus one terminator per non-NULL cell, for the memory bound below. */
            CHECK(cells[i].value == NULL || cells[i].value[cells[i].length] == '\0');
            values += cells[i].value ? (size_t)cells[i].length + 1 : 0;
        }
    }
    /* The bound is 4 bytes per cell, plus the value bytes with their terminators, plus 1024. */
    CHECK(ZRTRowsGetMemorySize(store) <= 4 * rows * columns + values + 1024);
    int length = -1;
    /* Row 9999 holds g = 10000, which is five characters long. */
    CHECK(strcmp(ZRTRowsGetCell(store, 9999, 0, &length), "10000") == 0 && length == 5);
    CHECK(strcmp(ZRTRowsGetCell(store, 4, 1, &length), "") == 0 && length == 0); /* g = 5 */
    CHECK(ZRTRowsGetCell(store, 6, 1, &length) == NULL && length == 0);          /* g = 7 */
    /* Row 7 is g = 8, which is neither a multiple of 5 nor of 7, so t is 8 % 13 = 8 x's. */
    CHECK(strcmp(ZRTRowsGetCell(store, 7, 1, &length), "xxxxxxxx") == 0 && length == 8);
    length = -1;
    /* Reset to -1, so the out-of-range read must write the 0 itself. */
    CHECK(ZRTRowsGetCell(store, rows, 0, &length) == NULL && length == 0);
    /* A NULL length pointer is accepted, and the out-of-range column and negative row both answer
       NULL. */
    CHECK(ZRTRowsGetCell(store, 0, columns, NULL) == NULL && ZRTRowsGetCell(store, -1, 0, NULL) == NULL);
    cells[0].length = 9;
    CHECK(ZRTRowsGetRows(store, rows, 1, cells) == -1 && ZRTRowsGetRows(store, -1, 1, cells) == -1);
    CHECK(ZRTRowsGetRows(store, 0, 0, cells) == -1 && cells[0].length == 9);
    /* A read running past the end returns only the rows that exist: 2, from row 9998. */
    CHECK(ZRTRowsGetRows(store, rows - 2, chunk, cells) == 2);
    /* The rows put back into a result of their columns. */
    ZRTResult *full = ZRTResultCopyColumns(res);
    /* Appending the store to an empty copy of the columns gives back all 10000 rows, and the first
       chunk of them matches plain cell for cell. */
    CHECK(ZRTResultAppendCompactRows(full, store) == 1 && ZRTResultGetRowCount(full) == rows);
    CHECK(ZRTResultGetRows(full, 0, chunk, cells) == chunk && ZRTResultGetRows(plain, 0, chunk, expected) == chunk);
    CHECK(same_cells(expected, cells, chunk * columns));
    /* Row 4 is g = 5, whose t is the empty string, so it must not read as NULL. */
    CHECK(ZRTResultIsNull(full, 0, 2) == 1 && ZRTResultIsNull(full, 4, 1) == 0);
    ZRTResultFree(full);
    ZRTResult *other = ZRTStatementExecute(conn, "SELECT 1");
    /* An append into a result with other columns is refused with 0, and the result keeps its one
       row. */
    CHECK(ZRTResultAppendCompactRows(other, store) == 0 && ZRTResultGetRowCount(other) == 1); /* other columns */
    ZRTResultFree(other);
    /* The store is freed by itself, apart from the result it came from. */
    ZRTRowsFree(store);
    ZRTResultFree(res);
    /* Results without rows keep them all. */
    res = ZRTStatementExecute(conn, "SELECT 1 WHERE false");
    kept = res;
    /* A result without rows is not compacted, even at threshold 0. */
    CHECK(ZRTResultCompact(&res) == NULL && res == kept);
    ZRTResultFree(res);
    /* Restoring the saved threshold returns the 0 set earlier. */
    CHECK(ZRTsetCompactThreshold(threshold) == 0);
    ZRTResultFree(plain);
    ZRTConnectionDestory(conn);
}

/* Prepares the unnamed statement inside a pipeline, describes it and runs it with a text and a
 * binary parameter twice; a second prepare replaces it. Rows of one result append to another. */
static void check_prepared(const char *conninfo) {
    ZRTConnection *conn = ZRTConnectionCreate(conninfo);
    CHECK(ZRTenterPipelineMode(conn) == 1);
    /* A type of 0 leaves $1's type to the server; the describe result reports the type it chose. */
    const ZRTOid types[] = {0, 23};
    CHECK(ZRTStatementSendPrepare(conn, "SELECT $1::text || $2, $2 + 1", 2, types) == 1);
    CHECK(ZRTStatementSendDescribePrepared(conn) == 1);
    /* $2 is sent in binary as four bytes, most significant first. The first run gives 'a' || 1 =
       'a1' and 1 + 1 = 2; the second has a NULL $1, so the concatenation is NULL, and 2 + 1 = 3. */
    const char one[] = {0, 0, 0, 1}, two[] = {0, 0, 0, 2};
    const char *values[2][2] = {{"a", one}, {NULL, two}};
    /* The length matters only for the binary parameter, which format 1 marks. */
    const int lengths[] = {0, 4}, formats[] = {0, 1};
    for (int i = 0; i < 2; i++) CHECK(ZRTStatementSendPrepared(conn, 2, values[i], lengths, formats) == 1);
    /* Preparing again replaces the unnamed statement. Its run reuses values[0] but reads only the
       first entry, 'a', as text, since no lengths or formats are passed. */
    CHECK(ZRTStatementSendPrepare(conn, "SELECT $1", 1, NULL) == 1);
    CHECK(ZRTStatementSendPrepared(conn, 1, values[0], NULL, NULL) == 1);
    CHECK(ZRTpipelineSync(conn) == 1);
    /* The six results come in send order: prepare, describe, the two runs, the second prepare, and
       its run. */
    ZRTResult *res[6];
    for (int i = 0; i < 6; i++) {
        res[i] = ZRTConnectionGetResult(conn);
        /* A NULL follows each of the six results. */
        CHECK(ZRTConnectionGetResult(conn) == NULL);
    }
    CHECK(ZRTResultGetStatus(res[0]) == ZRT_COMMAND_OK && ZRTResultGetStatus(res[4]) == ZRT_COMMAND_OK);
    CHECK(ZRTResultGetParamCount(res[1]) == 2);
    CHECK(ZRTResultGetParamType(res[1], 0) == 25 && ZRTResultGetParamType(res[1], 1) == 23);
    /* A parameter index outside 0..1 answers type 0. */
    CHECK(ZRTResultGetParamType(res[1], 2) == 0 && ZRTResultGetParamType(res[1], -1) == 0);
    CHECK(strcmp(ZRTResultGetValue(res[2], 0, 0), "a1") == 0 && strcmp(ZRTResultGetValue(res[2], 0, 1), "2") == 0);
    CHECK(ZRTResultIsNull(res[3], 0, 0) == 1 && strcmp(ZRTResultGetValue(res[3], 0, 1), "3") == 0);
    CHECK(strcmp(ZRTResultGetValue(res[5], 0, 0), "a") == 0);
    /* Appending the one row of res[3] twice brings res[2] to three rows; rows 1 and 2 are both the
       NULL-and-3 row. */
    CHECK(ZRTResultAppendRows(res[2], res[3]) == 1 && ZRTResultAppendRows(res[2], res[3]) == 1);
    CHECK(ZRTResultGetRowCount(res[2]) == 3 && ZRTResultIsNull(res[2], 2, 0) == 1);
    CHECK(strcmp(ZRTResultGetValue(res[2], 2, 1), "3") == 0);
    /* res[5] has one column, not two, so the append is refused. */
    CHECK(ZRTResultAppendRows(res[2], res[5]) == 0 && ZRTResultGetRowCount(res[2]) == 3); /* other columns */
    for (int i = 0; i < 6; i++) ZRTResultFree(res[i]);
    /* The sync result comes only after all six results. */
    ZRTResult *sync = ZRTConnectionGetResult(conn);
    CHECK(ZRTResultGetStatus(sync) == ZRT_PIPELINE_SYNC);
    ZRTResultFree(sync);
    CHECK(ZRTexitPipelineMode(conn) == 1);
    ZRTConnectionDestory(conn);
}

/* Creates, fills, moves in, truncates and removes a large object; a closed descriptor fails. */
static void check_large_objects(const char *conninfo) {
    ZRTConnection *conn = ZRTConnectionCreate(conninfo);
    /* Everything runs inside a transaction that is rolled back at the end. */
    ZRTResultFree(ZRTStatementExecute(conn, "BEGIN"));
    ZRTOid oid = ZRTLobCreat(conn, ZRT_INV_READ | ZRT_INV_WRITE);
    CHECK(oid != 0);
    int fd = ZRTLobOpen(conn, oid, ZRT_INV_READ | ZRT_INV_WRITE);
    CHECK(fd >= 0);
    /* An offset of 5 << 30 bytes does not fit the 32-bit calls, so the 64-bit seek and tell are
       used; whence 0 counts from the start. */
    CHECK(ZRTLobSeek64(conn, fd, (int64_t)5 << 30, 0) == (int64_t)5 << 30);
    CHECK(ZRTLobWrite(conn, fd, "abc", 3) == 3);
    CHECK(ZRTLobTell64(conn, fd) == ((int64_t)5 << 30) + 3);
    /* Truncating to 2 bytes drops the write at 5 GiB. Reading from the start then yields two
       bytes, both zero: the gap that was never written. */
    CHECK(ZRTLobTruncate64(conn, fd, 2) == 0);
    CHECK(ZRTLobSeek(conn, fd, 0, 0) == 0);
    char buf[8] = {0};
    CHECK(ZRTLobRead(conn, fd, buf, sizeof buf) == 2 && buf[0] == 0 && buf[1] == 0);
    CHECK(ZRTLobTell(conn, fd) == 2);
    CHECK(ZRTLobTruncate(conn, fd, 0) == 0);
    CHECK(ZRTLobClose(conn, fd) == 0);
    CHECK(ZRTLobUnlink(conn, oid) == 1);
    /* Once closed, the descriptor no longer reads. */
    CHECK(ZRTLobRead(conn, fd, buf, 1) < 0);
    ZRTResultFree(ZRTStatementExecute(conn, "ROLLBACK"));
    ZRTConnectionDestory(conn);
}

/* A session the server ends reports the server's reason, with its SQLSTATE. */
static void check_session_ended_by_server(const char *conninfo) {
    ZRTConnection *conn = ZRTConnectionCreate(conninfo);
    /* The session ends its own backend, so the statement fails and the connection turns bad. */
    ZRTResult *res = ZRTStatementExecute(conn, "SELECT pg_terminate_backend(pg_backend_pid())");
    CHECK(ZRTResultGetStatus(res) == ZRT_FATAL_ERROR);
    const char *code = ZRTResultGetErrorField(res, ZRT_DIAG_SQLSTATE);
    CHECK(code != NULL && strcmp(code, "57P01") == 0);
    CHECK(ZRTConnectionGetStatus(conn) == ZRT_CONNECTION_BAD);
    ZRTResultFree(res);
    ZRTConnectionDestory(conn);
}

/* Arms a fault and checks that it fires on the nth call only. */
static void check_fault_injection(const char *conninfo) {
    int listed = 0;
    /* Disarming with count 0 returns the count that was still armed (3 further down), so 0 here
       means no fault is armed at the start. The loop also counts the operations listed. */
    for (const char *op; (op = ZRTfaultOperation(listed)) != NULL; listed++) CHECK(ZRTfaultInject(op, 0, 0) == 0);
    CHECK(listed > 0 && ZRTfaultOperation(-1) == NULL);
    /* An unknown operation is refused, and so is a fault kind of 0 with a nonzero count. */
    CHECK(ZRTfaultInject("ZRTNoSuchCall", 1, ZRT_FAULT_NULL) == -1);
    CHECK(ZRTfaultInject("ZRTStatementExecute", 1, 0) == -1);

    /* ZRT_FAULT_NULL makes the call return NULL, while ZRT_FAULT_ERROR hands back a connection in
       the bad state. */
    CHECK(ZRTfaultInject("ZRTConnectionCreate", 1, ZRT_FAULT_NULL) == 0);
    CHECK(ZRTConnectionCreate(conninfo) == NULL);
    CHECK(ZRTfaultInject("ZRTConnectionCreate", 1, ZRT_FAULT_ERROR) == 0);
    ZRTConnection *unreachable = ZRTConnectionCreate(conninfo);
    CHECK(unreachable != NULL && ZRTConnectionGetStatus(unreachable) == ZRT_CONNECTION_BAD);
    ZRTConnectionDestory(unreachable);

    ZRTConnection *conn = ZRTConnectionCreate(conninfo);
    CHECK(ZRTConnectionGetStatus(conn) == ZRT_CONNECTION_OK);
    /* Count 2 lets the first call through and fails only the second; the third runs normally,
       because the fault fires once. */
    CHECK(ZRTfaultInject("ZRTStatementExecute", 2, ZRT_FAULT_NULL) == 0);
    ZRTResult *first = ZRTStatementExecute(conn, "SELECT 1");
    CHECK(ZRTResultGetStatus(first) == ZRT_TUPLES_OK);
    CHECK(ZRTStatementExecute(conn, "SELECT 1") == NULL);
    ZRTResult *third = ZRTStatementExecute(conn, "SELECT 1");
    CHECK(ZRTResultGetStatus(third) == ZRT_TUPLES_OK);
    ZRTResultFree(first);
    ZRTResultFree(third);

    /* An error fault yields a fatal-error result whose message mentions the injected fault,
       instead of NULL. */
    CHECK(ZRTfaultInject("ZRTStatementExecute", 1, ZRT_FAULT_ERROR) == 0);
    ZRTResult *rejected = ZRTStatementExecute(conn, "SELECT 1");
    CHECK(ZRTResultGetStatus(rejected) == ZRT_FATAL_ERROR);
    CHECK(strstr(ZRTResultGetErrorString(rejected), "injected fault") != NULL);
    ZRTResultFree(rejected);

    CHECK(ZRTfaultInject("ZRTStatementSendPrepare", 1, ZRT_FAULT_ERROR) == 0);
    /* On the send call, the error fault still reports the send as accepted; the failure arrives as
       the next result, followed by NULL. */
    CHECK(ZRTStatementSendPrepare(conn, "SELECT 1", 0, NULL) == 1);
    rejected = ZRTConnectionGetResult(conn);
    CHECK(strstr(ZRTResultGetErrorString(rejected), "injected fault") != NULL);
    ZRTResultFree(rejected);
    CHECK(ZRTConnectionGetResult(conn) == NULL);
    CHECK(ZRTfaultInject("ZRTStatementSendPrepared", 1, ZRT_FAULT_NULL) == 0);
    CHECK(ZRTStatementSendPrepared(conn, 0, NULL, NULL, NULL) == 0);

    CHECK(ZRTfaultInject("ZRTescapeIdentifier", 1, ZRT_FAULT_NULL) == 0);
    CHECK(ZRTescapeIdentifier(conn, "x", 1) == NULL);
    /* Armed for the third call, then disarmed, so the escape below runs normally and quotes x. */
    CHECK(ZRTfaultInject("ZRTescapeIdentifier", 3, ZRT_FAULT_NULL) == 0);
    CHECK(ZRTfaultInject("ZRTescapeIdentifier", 0, 0) == 3); /* disarmed before it fired */
    char *quoted = ZRTescapeIdentifier(conn, "x", 1);
    CHECK(quoted != NULL && strcmp(quoted, "\"x\"") == 0);
    ZRTFreeMemory(quoted);

    /* COPY: a row out, one in, and an injected failure of each step */
    ZRTResult *copy_res = ZRTStatementExecute(conn, "COPY (SELECT 1) TO STDOUT");
    CHECK(ZRTResultGetStatus(copy_res) == ZRT_COPY_OUT);
    ZRTResultFree(copy_res);
    char *row = NULL;
    /* In blocking mode (0), a receive returns the row's length, here 2 for "1\n", then -1 at the
       end; after that comes the COPY's final result and then NULL. */
    CHECK(ZRTCopyReceiveData(conn, &row, 0) == 2 && row != NULL && memcmp(row, "1\n", 2) == 0);
    ZRTFreeMemory(row);
    CHECK(ZRTCopyReceiveData(conn, &row, 0) == -1);
    ZRTResultFree(ZRTConnectionGetResult(conn));
    CHECK(ZRTConnectionGetResult(conn) == NULL);
    ZRTResultFree(ZRTStatementExecute(conn, "CREATE TEMP TABLE zrt_copy (a int)"));
    copy_res = ZRTStatementExecute(conn, "COPY zrt_copy FROM STDIN");
    CHECK(ZRTResultGetStatus(copy_res) == ZRT_COPY_IN);
    ZRTResultFree(copy_res);
    /* NULL data with a nonzero length is refused with -1. */
    CHECK(ZRTCopySendData(conn, NULL, 1) == -1);
    CHECK(ZRTfaultInject("ZRTCopySendData", 1, ZRT_FAULT_NULL) == 0);
    /* The injected failure drops "1\n", so only "2\n" is sent, which is why the affected count
       below is 1. */
    CHECK(ZRTCopySendData(conn, "1\n", 2) == -1);
    CHECK(ZRTCopySendData(conn, "2\n", 2) == 1);
    CHECK(ZRTfaultInject("ZRTCopySendEnd", 1, ZRT_FAULT_NULL) == 0);
    /* The end fails once, and the retry succeeds. */
    CHECK(ZRTCopySendEnd(conn, NULL) == -1);
    CHECK(ZRTCopySendEnd(conn, NULL) == 1);
    copy_res = ZRTConnectionGetResult(conn);
    CHECK(ZRTResultGetStatus(copy_res) == ZRT_COMMAND_OK && strcmp(ZRTResultGetAffectedCount(copy_res), "1") == 0);
    ZRTResultFree(copy_res);
    CHECK(ZRTConnectionGetResult(conn) == NULL);
    CHECK(ZRTfaultInject("ZRTCopyReceiveData", 1, ZRT_FAULT_NULL) == 0);
    /* row starts non-NULL, so the check shows that the failed receive clears it. */
    row = (char *)"untouched";
    CHECK(ZRTCopyReceiveData(conn, &row, 1) == -2 && row == NULL);

    /* Injected data is handed to the next receive on a connection, embedded zero byte included,
       and only once. */
    CHECK(ZRTfaultInjectCopyData("k\0", 2) == 0);
    char *injected = NULL;
    CHECK(ZRTCopyReceiveData(conn, &injected, 1) == 2 && injected != NULL && memcmp(injected, "k\0", 2) == 0);
    ZRTFreeMemory(injected);
    CHECK(ZRTCopyReceiveData(conn, &injected, 1) == -2 && injected == NULL); /* once only: no COPY is running */

    /* The lost-connection fault leaves the connection bad; the result may be NULL or a fatal
       error, and the free below is given either. */
    CHECK(ZRTfaultInject("ZRTStatementExecute", 1, ZRT_FAULT_LOST) == 0);
    ZRTResult *lost = ZRTStatementExecute(conn, "SELECT 1");
    CHECK(lost == NULL || ZRTResultGetStatus(lost) == ZRT_FATAL_ERROR);
    CHECK(ZRTConnectionGetStatus(conn) == ZRT_CONNECTION_BAD);
    ZRTResultFree(lost);
    ZRTConnectionDestory(conn);
}

int main(int argc, char **argv) {
    /* Every call on a NULL handle returns a fixed answer instead of failing: NULL, 0, -1 or a
       negative code, with IsNull reporting 1. GetLastError alone still returns a message. */
    CHECK(ZRTConnectionGetStatus(NULL) == ZRT_CONNECTION_BAD);
    CHECK(ZRTConnectionGetTransactionStatus(NULL) == ZRT_TRANS_UNKNOWN);
    CHECK(ZRTConnectionGetLastError(NULL) != NULL);
    CHECK(ZRTConnectionGetSocket(NULL) == -1);
    CHECK(ZRTConnectionGetParameterValue(NULL, "client_encoding") == NULL);
    CHECK(ZRTConnectionGetClientEncoding(NULL) == NULL);
    CHECK(ZRTStatementExecute(NULL, "select 1") == NULL);
    CHECK(ZRTStatementSend(NULL, "select 1") == 0);
    CHECK(ZRTStatementSendSingle(NULL, "select 1") == 0);
    CHECK(ZRTStatementSendPrepare(NULL, "select 1", 0, NULL) == 0);
    CHECK(ZRTStatementSendDescribePrepared(NULL) == 0);
    CHECK(ZRTStatementSendPrepared(NULL, 0, NULL, NULL, NULL) == 0);
    CHECK(ZRTResultGetParamCount(NULL) == 0 && ZRTResultGetParamType(NULL, 0) == 0);
    CHECK(ZRTResultAppendRows(NULL, NULL) == 0);
    CHECK(ZRTConnectionGetResult(NULL) == NULL);
    CHECK(ZRTGetCancelHandle(NULL) == NULL);
    CHECK(ZRTescapeIdentifier(NULL, "x", 1) == NULL);
    CHECK(ZRTResultGetValue(NULL, 0, 0) == NULL);
    CHECK(ZRTResultGetColumnName(NULL, 0) == NULL);
    CHECK(ZRTResultGetRowCount(NULL) == 0);
    CHECK(ZRTResultIsNull(NULL, 0, 0) == 1);
    int length = -1;
    /* The length is written as 0 even when the result is NULL. */
    CHECK(ZRTResultGetCell(NULL, 0, 0, &length) == NULL && length == 0);
    CHECK(ZRTResultGetCell(NULL, 0, 0, NULL) == NULL);
    CHECK(ZRTResultGetRows(NULL, 0, 1, NULL) == -1);
    CHECK(ZRTenterPipelineMode(NULL) == 0);
    CHECK(ZRTexitPipelineMode(NULL) == 0);
    CHECK(ZRTpipelineSync(NULL) == 0);
    CHECK(ZRTConnectionSetSingleRowMode(NULL) == 0);
    CHECK(ZRTResultCopyColumns(NULL) == NULL);
    ZRTResult *no_result = NULL;
    /* Compact accepts a NULL pointer and a pointer to NULL, and leaves the latter NULL. */
    CHECK(ZRTResultCompact(NULL) == NULL && ZRTResultCompact(&no_result) == NULL && no_result == NULL);
    CHECK(ZRTRowsGetRowCount(NULL) == 0 && ZRTRowsGetColumnCount(NULL) == 0 && ZRTRowsGetMemorySize(NULL) == 0);
    CHECK(ZRTRowsGetCell(NULL, 0, 0, &length) == NULL && length == 0);
    CHECK(ZRTRowsGetRows(NULL, 0, 1, NULL) == -1);
    CHECK(ZRTResultAppendCompactRows(NULL, NULL) == 0);
    ZRTRowsFree(NULL);
    CHECK(ZRTLobOpen(NULL, 1, ZRT_INV_READ) < 0);
    char *stream_data = (char *)"untouched";
    CHECK(ZRTfaultInjectCopyData("wxyz", 4) == 0);
    CHECK(ZRTCopyReceiveData(NULL, &stream_data, 1) == -2 && stream_data == NULL); /* kept for a connection */
    /* NULL data with length 0 is accepted; a negative length is refused. */
    CHECK(ZRTfaultInjectCopyData(NULL, 0) == 0);
    CHECK(ZRTfaultInjectCopyData("x", -1) == -1);
    char lob_buf[4];
    CHECK(ZRTLobCreat(NULL, ZRT_INV_WRITE) == 0 && ZRTLobCreate(NULL, 5) == 0);
    CHECK(ZRTLobImport(NULL, "/nonexistent") == 0 && ZRTLobExport(NULL, 1, "/nonexistent") < 0);
    CHECK(ZRTLobRead(NULL, 0, lob_buf, sizeof lob_buf) < 0 && ZRTLobWrite(NULL, 0, "x", 1) < 0);
    CHECK(ZRTLobSeek(NULL, 0, 0, 0) < 0 && ZRTLobSeek64(NULL, 0, 0, 0) < 0);
    CHECK(ZRTLobTell(NULL, 0) < 0 && ZRTLobTell64(NULL, 0) < 0);
    CHECK(ZRTLobTruncate(NULL, 0, 0) < 0 && ZRTLobTruncate64(NULL, 0, 0) < 0);
    CHECK(ZRTLobClose(NULL, 0) < 0 && ZRTLobUnlink(NULL, 1) < 0);
    char *copied = (char *)"untouched";
    CHECK(ZRTCopyReceiveData(NULL, &copied, 0) == -2 && copied == NULL);
    CHECK(ZRTCopySendData(NULL, "x", 1) == -1);
    CHECK(ZRTCopySendEnd(NULL, NULL) == -1);
    /* Destroying or freeing NULL must return without effect. */
    ZRTConnectionDestory(NULL);
    ZRTResultFree(NULL);
    ZRTFreeCancelHandle(NULL);
    ZRTFreeMemory(NULL);

    char *err = NULL;
    /* The loop counts the four fields that carry the expected values. It skips options without a
       value and stops at the entry whose keyword is NULL. */
    ZRTconninfoOption *opts = ZRTconninfoParse("quillora://alice@db.example:6543/sales?connect_timeout=3", &err);
    CHECK(opts != NULL);
    int seen = 0;
    for (ZRTconninfoOption *o = opts; o && o->keyword; o++) {
        if (!o->val) continue;
        if (!strcmp(o->keyword, "user")) seen += !strcmp(o->val, "alice");
        if (!strcmp(o->keyword, "host")) seen += !strcmp(o->val, "db.example");
        if (!strcmp(o->keyword, "port")) seen += !strcmp(o->val, "6543");
        if (!strcmp(o->keyword, "dbname")) seen += !strcmp(o->val, "sales");
    }
    CHECK(seen == 4);
    ZRTconninfoFree(opts);
    /* Called even when err was never set, which relies on ZRTFreeMemory accepting NULL. */
    ZRTFreeMemory(err);

    /* An empty value either parses or sets an error message; failing with neither fails the check. */
    CHECK(ZRTconninfoParse("dbname=", &err) != NULL || err != NULL);
    CHECK(ZRTlibVersion() >= 100000);
    /* With a connection string given, the checks against a live server run, each opening its own
       connection. */
    if (argc > 1) {
        check_result_bounds(argv[1]);
        check_client_encoding(argv[1]);
        check_pipeline(argv[1]);
        check_single_rows(argv[1]);
        check_compact_rows(argv[1]);
        check_prepared(argv[1]);
        check_large_objects(argv[1]);
        check_fault_injection(argv[1]);
        check_session_ended_by_server(argv[1]);
    }
    if (argc > 2) {
        ZRTConnection *uri_conn = ZRTConnectionCreate(argv[2]);
        CHECK(ZRTConnectionGetStatus(uri_conn) == ZRT_CONNECTION_OK);
        ZRTConnectionDestory(uri_conn);
    }
    if (failures == 0) printf("ok\n");
    /* Exits with 0 only when no check failed. */
    return failures != 0;
}
