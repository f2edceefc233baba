/* libzrt: the Quillora client library interface used by the _torvane engine.
 * A thin C-ABI layer over libpq. Every handle may be null: calls on a null handle return the
 * library's null answer (null, 0, -1 or the "bad" code) and never crash. Reads outside a result's
 * rows or columns return null (or 0/-1) without emitting a notice. Connection strings may be
 * "quillora://" URIs; they are handed to libpq as the equivalent "postgresql://" URI. */
#ifndef ZRT_H
#define ZRT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZRTConnection ZRTConnection;     /* one session */
typedef struct ZRTResult ZRTResult;             /* one statement result */
typedef struct ZRTCancelHandle ZRTCancelHandle; /* a cancel request token */
typedef unsigned int ZRTOid;

/* One entry of an option array; arrays end with an entry whose keyword is null. */
typedef struct ZRTconninfoOption {
    char *keyword;  /* the option's keyword */
    char *envvar;   /* fallback environment variable name */
    char *compiled; /* fallback compiled-in default */
    char *val;      /* the option's value, or null */
    char *label;    /* label for a connect dialog */
    char *dispchar; /* "" show, "*" password, "D" debug */
    int dispsize;   /* field size for a connect dialog */
} ZRTconninfoOption;

typedef struct ZRTnotify {
    char *relname; /* notification channel */
    int be_pid;    /* process id of the notifying server process */
    char *extra;   /* payload */
} ZRTnotify;

typedef void (*ZRTNoticeProcessor)(void *arg, const char *message);

/* Connection polling codes */
enum { ZRT_POLLING_FAILED = 0, ZRT_POLLING_READING = 1, ZRT_POLLING_WRITING = 2, ZRT_POLLING_OK = 3 };
/* Connection status codes: 0 ok, 1 bad; higher values are the steps of a connection in progress */
enum { ZRT_CONNECTION_OK = 0, ZRT_CONNECTION_BAD = 1 };
/* Transaction status codes */
enum { ZRT_TRANS_IDLE = 0, ZRT_TRANS_ACTIVE = 1, ZRT_TRANS_INTRANS = 2, ZRT_TRANS_INERROR = 3, ZRT_TRANS_UNKNOWN = 4 };
/* Result status codes */
enum {
    ZRT_EMPTY_QUERY = 0,
    ZRT_COMMAND_OK = 1,
    ZRT_TUPLES_OK = 2,
    ZRT_COPY_OUT = 3,
    ZRT_COPY_IN = 4,
    ZRT_BAD_RESPONSE = 5,
    ZRT_NONFATAL_ERROR = 6,
    ZRT_FATAL_ERROR = 7,
    ZRT_COPY_BOTH = 8,
    ZRT_SINGLE_TUPLE = 9,
    ZRT_PIPELINE_SYNC = 10,
    ZRT_PIPELINE_ABORTED = 11
};
/* Error field codes for ZRTResultGetErrorField */
enum {
    ZRT_DIAG_SEVERITY = 'S',
    ZRT_DIAG_SEVERITY_NONLOCALIZED = 'V',
    ZRT_DIAG_SQLSTATE = 'C',
    ZRT_DIAG_MESSAGE_PRIMARY = 'M',
    ZRT_DIAG_MESSAGE_DETAIL = 'D',
    ZRT_DIAG_MESSAGE_HINT = 'H',
    ZRT_DIAG_STATEMENT_POSITION = 'P',
    ZRT_DIAG_INTERNAL_POSITION = 'p',
    ZRT_DIAG_INTERNAL_QUERY = 'q',
    ZRT_DIAG_CONTEXT = 'W',
    ZRT_DIAG_SCHEMA_NAME = 's',
    ZRT_DIAG_TABLE_NAME = 't',
    ZRT_DIAG_COLUMN_NAME = 'c',
    ZRT_DIAG_DATATYPE_NAME = 'd',
    ZRT_DIAG_CONSTRAINT_NAME = 'n',
    ZRT_DIAG_SOURCE_FILE = 'F',
    ZRT_DIAG_SOURCE_LINE = 'L',
    ZRT_DIAG_SOURCE_FUNCTION = 'R'
};
/* Large object open modes */
enum { ZRT_INV_WRITE = 0x00020000, ZRT_INV_READ = 0x00040000 };

/* memory */
void ZRTFreeMemory(void *ptr);

/* connect */
ZRTConnection *ZRTConnectionCreate(const char *conninfo);
ZRTConnection *ZRTConnectionStart(const char *conninfo);
int ZRTConnectionPoll(ZRTConnection *conn);
int ZRTConnectionSetNonBlocking(ZRTConnection *conn, int arg);
void ZRTConnectionDestory(ZRTConnection *conn);

/* status */
int ZRTConnectionGetStatus(const ZRTConnection *conn);
int ZRTConnectionGetTransactionStatus(const ZRTConnection *conn);
const char *ZRTConnectionGetLastError(const ZRTConnection *conn);
int ZRTConnectionGetSocket(const ZRTConnection *conn);
int ZRTConnectionGetBackendPid(const ZRTConnection *conn);
int ZRTConnectionGetProtocolVersion(const ZRTConnection *conn);
int ZRTConnectionGetServerVersion(const ZRTConnection *conn);
const char *ZRTConnectionGetParameterValue(const ZRTConnection *conn, const char *name);
/* The name of the client encoding the connection's escaping follows (the one the server last
 * reported), without a search of the reported parameters; null for a null handle. */
const char *ZRTConnectionGetClientEncoding(const ZRTConnection *conn);
const char *ZRTConnectionGetDatabase(const ZRTConnection *conn);
const char *ZRTConnectionGetUser(const ZRTConnection *conn);
const char *ZRTConnectionGetPassword(const ZRTConnection *conn);
const char *ZRTConnectionGetHost(const ZRTConnection *conn);
const char *ZRTConnectionGetPort(const ZRTConnection *conn);
const char *ZRTConnectionGetCommandLineOptions(const ZRTConnection *conn);
int ZRTconnectionUsedPassword(const ZRTConnection *conn);
int ZRTconnectionNeedsPassword(const ZRTConnection *conn);
int ZRTsslInUse(ZRTConnection *conn);
const char *const *ZRTsslAttributeNames(ZRTConnection *conn);
const char *ZRTsslAttribute(ZRTConnection *conn, const char *name);
ZRTconninfoOption *ZRTConnectionGetConninfo(ZRTConnection *conn);

/* options */
ZRTconninfoOption *ZRTconninfoParse(const char *conninfo, char **errmsg);
void ZRTconninfoFree(ZRTconninfoOption *options);
/* load_balance_hosts on every libpq: where the library lacks the option, the string to connect with
 * instead (malloc'ed), without it and, for "random", with its hosts shuffled (each keeping its address
 * and port); null when the string serves as given. A bad value, or no memory, sets *errmsg to a
 * malloc'ed message in libpq's style (and answers null). Free both with free(). */
char *ZRTconninfoLoadBalance(const char *conninfo, char **errmsg);

/* queries */
ZRTResult *ZRTStatementExecute(ZRTConnection *conn, const char *query);
int ZRTStatementSend(ZRTConnection *conn, const char *query);
/* Sends one statement (a single command) in the extended form, the one pipeline mode takes; 1 or 0. */
int ZRTStatementSendSingle(ZRTConnection *conn, const char *query);
/* Executes one statement (a single command) described first, in one exchange of the extended protocol
 * (pipelined, ended by a single sync): the unnamed prepared statement made of it is described, then
 * executed with its rows in the types' binary forms when its columns have exactly the `count` types
 * of binary_types (*binary set to 1), in text otherwise. The statement's result, or the failure of
 * one step (null when nothing came). */
ZRTResult *ZRTStatementExecuteDescribed(ZRTConnection *conn, const char *query, const ZRTOid *binary_types, int count,
                                        int *binary);
ZRTResult *ZRTConnectionGetResult(ZRTConnection *conn);
int ZRTConnectionIsBusy(ZRTConnection *conn);
int ZRTConnectionForceRead(ZRTConnection *conn);
int ZRTConnectionFlush(ZRTConnection *conn);
ZRTNoticeProcessor ZRTConnectionSetNoticeProcessor(ZRTConnection *conn, ZRTNoticeProcessor proc, void *arg);
ZRTnotify *ZRTGetNotify(ZRTConnection *conn);

/* single-row mode: called right after a statement is sent, it makes ZRTConnectionGetResult answer each
 * row of the statement's results as a ZRT_SINGLE_TUPLE result of its own, as the rows arrive; the end of
 * the rows is a ZRT_TUPLES_OK result without rows (or a failure, after some rows were given). 1, or 0
 * when it is too late (a result was already taken). The client library of Quillora 15 has no mode that
 * answers several rows at a time (libpq's chunked-rows mode came with version 17): rows come one by
 * one, and the caller gathers them with ZRTResultCopyColumns and ZRTResultAppendRows. */
int ZRTConnectionSetSingleRowMode(ZRTConnection *conn);

/* pipeline mode: statements sent with ZRTStatementSendSingle are queued without waiting for their
 * results (one statement each, no COPY); ZRTpipelineSync ends a batch, whose end is reported by a
 * ZRT_PIPELINE_SYNC result. After an error the rest of the batch is answered ZRT_PIPELINE_ABORTED.
 * Enter, exit and sync answer 1 on success, 0 on failure (exit fails while results are pending). */
int ZRTenterPipelineMode(ZRTConnection *conn);
int ZRTexitPipelineMode(ZRTConnection *conn);
int ZRTpipelineSync(ZRTConnection *conn);

/* the extended protocol's unnamed prepared statement, sent as the other statements are (also queued
 * in pipeline mode; the server keeps it until the next one is prepared or a statement is sent
 * unprepared). Prepare: its nparams parameter types (a null types, or a type 0, lets the server infer
 * it). Describe: its result tells the parameter types the server settled on. Prepared execution: the
 * nparams values (null for NULL) with their byte lengths and formats (0 text, 1 binary; null arrays:
 * all text, whose lengths are not read). Each answers 1 when sent, 0 otherwise. */
int ZRTStatementSendPrepare(ZRTConnection *conn, const char *query, int nparams, const ZRTOid *types);
int ZRTStatementSendDescribePrepared(ZRTConnection *conn);
int ZRTStatementSendPrepared(ZRTConnection *conn, int nparams, const char *const *values, const int *lengths,
                             const int *formats);

/* results */
int ZRTResultGetStatus(const ZRTResult *res);
const char *ZRTResultStatusName(int status);
const char *ZRTResultGetErrorString(const ZRTResult *res);
const char *ZRTResultGetErrorField(const ZRTResult *res, int fieldcode);
int ZRTResultGetRowCount(const ZRTResult *res);
int ZRTResultGetColumnCount(const ZRTResult *res);
const char *ZRTResultGetColumnName(const ZRTResult *res, int column);
ZRTOid ZRTResultGetColumnType(const ZRTResult *res, int column);
int ZRTResultGetColumnSize(const ZRTResult *res, int column);
int ZRTResultGetColumnModifier(const ZRTResult *res, int column);
ZRTOid ZRTResultGetColumnTable(const ZRTResult *res, int column);
int ZRTResultGetColumnTableColumn(const ZRTResult *res, int column);
int ZRTResultIsBinary(const ZRTResult *res, int column);
const char *ZRTResultGetValue(const ZRTResult *res, int row, int column);
int ZRTResultGetValueLength(const ZRTResult *res, int row, int column);
int ZRTResultIsNull(const ZRTResult *res, int row, int column);
/* The value of one cell and its length in *length, with one range check: null (and length 0) for
 * SQL NULL and for a cell outside the result. */
const char *ZRTResultGetCell(const ZRTResult *res, int row, int column, int *length);
/* One cell as ZRTResultGetRows reads it: its value (null for SQL NULL; not always followed by a
 * zero byte) and the value's length in bytes (0 for SQL NULL). */
typedef struct ZRTCell {
    const char *value;
    int length;
} ZRTCell;
/* The cells of up to `count` rows from row `first` on, row by row and column by column (every column
 * of the result), into cells[0..rows * columns), with one range check for them all: the number of
 * rows read (fewer when the result ends first), or -1 with cells untouched for a first row outside
 * the result or a count below 1. */
int ZRTResultGetRows(const ZRTResult *res, int first, int count, ZRTCell *cells);
const char *ZRTResultGetCommandStatus(const ZRTResult *res);
const char *ZRTResultGetAffectedCount(const ZRTResult *res);
ZRTOid ZRTResultGetInsertOid(const ZRTResult *res);
/* A described prepared statement's parameters: their number, and the type of one (0 out of range). */
int ZRTResultGetParamCount(const ZRTResult *res);
ZRTOid ZRTResultGetParamType(const ZRTResult *res, int param);
/* Appends the rows of src to those of dst, which must have as many columns: 1, or 0 (dst unchanged
 * when the columns differ; some rows appended when memory runs out). */
int ZRTResultAppendRows(ZRTResult *dst, const ZRTResult *src);
/* A new ZRT_TUPLES_OK result with the columns of res and no rows (to append rows to), or null when
 * memory runs out; free it with ZRTResultFree. It keeps the command tag of res, and with it the row
 * count and OID that the tag reports. */
ZRTResult *ZRTResultCopyColumns(const ZRTResult *res);
void ZRTResultFree(ZRTResult *res);

/* Compact rows: the cells of a result's rows copied out of it, in blocks of a fixed number of rows
 * holding, per cell, the end of its value in the block (4 bytes) and the value with a zero byte after
 * it (a NULL takes no bytes). A result takes 24 bytes per cell beyond the value and its zero byte. */
typedef struct ZRTRows ZRTRows;
/* Compacts a large result: when *res has rows and its memory reaches the compaction threshold, its
 * rows are copied into a new compact store, which is answered, and *res is freed (its memory given
 * back to the system) and replaced by a copy without rows (ZRTResultCopyColumns), whose cells the
 * store holds. Null, *res unchanged, for any other result (or a null one) and when memory runs out (or
 * the client library keeps its cells in a form the copy does not read). */
ZRTRows *ZRTResultCompact(ZRTResult **res);
/* Sets the memory size in bytes from which ZRTResultCompact copies a result's rows (2 MiB unless set),
 * for tests; answers the previous one. */
size_t ZRTsetCompactThreshold(size_t bytes);
int ZRTRowsGetRowCount(const ZRTRows *rows);
int ZRTRowsGetColumnCount(const ZRTRows *rows);
/* The bytes the store takes in memory. */
size_t ZRTRowsGetMemorySize(const ZRTRows *rows);
/* As ZRTResultGetCell and ZRTResultGetRows, on the rows of a store. Each value is followed by a zero
 * byte. */
const char *ZRTRowsGetCell(const ZRTRows *rows, int row, int column, int *length);
int ZRTRowsGetRows(const ZRTRows *rows, int first, int count, ZRTCell *cells);
/* Appends the rows of a store to those of dst, which must have as many columns: as ZRTResultAppendRows. */
int ZRTResultAppendCompactRows(ZRTResult *dst, const ZRTRows *rows);
void ZRTRowsFree(ZRTRows *rows);

/* COPY */
int ZRTCopySendData(ZRTConnection *conn, const char *buffer, int nbytes);
int ZRTCopySendEnd(ZRTConnection *conn, const char *errormsg);
int ZRTCopyReceiveData(ZRTConnection *conn, char **buffer, int async);

/* escaping */
size_t ZRTescapeStringConn(ZRTConnection *conn, char *to, const char *from, size_t length, int *error);
size_t ZRTescapeString(char *to, const char *from, size_t length);
unsigned char *ZRTescapeByteaConn(ZRTConnection *conn, const unsigned char *from, size_t from_length,
                                  size_t *to_length);
unsigned char *ZRTescapeBytea(const unsigned char *from, size_t from_length, size_t *to_length);
char *ZRTescapeIdentifier(ZRTConnection *conn, const char *str, size_t len);
unsigned char *ZRTunescapeBytea(const unsigned char *strtext, size_t *retbuflen);

/* cancel */
ZRTCancelHandle *ZRTGetCancelHandle(ZRTConnection *conn);
int ZRTCancel(ZRTCancelHandle *cancel, char *errbuf, int errbufsize);
void ZRTFreeCancelHandle(ZRTCancelHandle *cancel);

/* large objects: negative results are failures */
ZRTOid ZRTLobCreat(ZRTConnection *conn, int mode);
ZRTOid ZRTLobCreate(ZRTConnection *conn, ZRTOid lobjId);
ZRTOid ZRTLobImport(ZRTConnection *conn, const char *filename);
ZRTOid ZRTLobImportWithOid(ZRTConnection *conn, const char *filename, ZRTOid lobjId);
int ZRTLobExport(ZRTConnection *conn, ZRTOid lobjId, const char *filename);
int ZRTLobOpen(ZRTConnection *conn, ZRTOid lobjId, int mode);
int ZRTLobClose(ZRTConnection *conn, int fd);
int ZRTLobRead(ZRTConnection *conn, int fd, char *buf, size_t len);
int ZRTLobWrite(ZRTConnection *conn, int fd, const char *buf, size_t len);
int ZRTLobSeek(ZRTConnection *conn, int fd, int offset, int whence);
int64_t ZRTLobSeek64(ZRTConnection *conn, int fd, int64_t offset, int whence);
int ZRTLobTell(ZRTConnection *conn, int fd);
int64_t ZRTLobTell64(ZRTConnection *conn, int fd);
int ZRTLobTruncate(ZRTConnection *conn, int fd, size_t len);
int ZRTLobTruncate64(ZRTConnection *conn, int fd, int64_t len);
int ZRTLobUnlink(ZRTConnection *conn, ZRTOid lobjId);

/* other */
char *ZRTencryptPassword(const char *passwd, const char *user);
char *ZRTencryptPasswordConn(ZRTConnection *conn, const char *passwd, const char *user, const char *algorithm);
int ZRTlibVersion(void);
void ZRTinitOpenSSL(int do_ssl, int do_crypto);

/* fault injection, for tests: makes the nth call (counted from this call, 1 = the next one) of the
 * operation named op (the wrapper's name, e.g. "ZRTStatementExecute") fail once, in the given mode.
 * ZRT_FAULT_NULL: the call does nothing and answers its failure value (null, 0, -1, an escape error).
 * ZRT_FAULT_ERROR: a call that takes a statement runs one that the server rejects ("injected fault");
 *   a connect reaches no server; GetResult answers an error result; a large-object call works on an
 *   object, descriptor or file that does not exist; other calls act as ZRT_FAULT_NULL.
 * ZRT_FAULT_LOST: the connection's socket is shut down, then the call runs: the server is lost.
 * nth 0 disarms the operation. Returns the calls that were left before the operation's previous fault
 * (0: it fired, or none was armed), or -1 for an unknown operation or mode. Counts are global: meant
 * for a single test thread. */
enum { ZRT_FAULT_NULL = 1, ZRT_FAULT_ERROR = 2, ZRT_FAULT_LOST = 3 };
int ZRTfaultInject(const char *op, long nth, int mode);
/* the name of the index-th operation that ZRTfaultInject can make fail (from 0), or null past the last:
 * the one list of injection sites, for the tests that walk them all. */
const char *ZRTfaultOperation(int index);
/* injected copy data, for tests: the next ZRTCopyReceiveData call on a connection answers a
 * copy of these nbytes bytes (as one whole message, to be freed with ZRTFreeMemory) instead of reading
 * the connection. Null data or nbytes 0 clears it. 0, or -1 when memory runs out or nbytes < 0. */
int ZRTfaultInjectCopyData(const char *data, int nbytes);

#ifdef __cplusplus
}
#endif
#endif /* ZRT_H */
