/* libzrt over libpq. Most operations are direct calls of their libpq counterpart; the layer adds
 * the guarantees that the engine relies on: null handles answer with null/0/-1/"bad" and never
 * crash, out-of-range result reads answer null without a notice, and "quillora://" URIs are
 * accepted wherever a connection string is taken. */
#include "zrt.h"

#include <libpq-fe.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#define PGC(c)  ((PGconn *)(c))
#define CPGC(c) ((const PGconn *)(c))
#define PGR(r)  ((PGresult *)(r))
#define CPGR(r) ((const PGresult *)(r))

static const char quillora_scheme[] = "quillora://";
static const char postgres_scheme[] = "postgresql://";

/* Returns the string libpq understands: a malloc'ed "postgresql://" copy for a "quillora://" URI
 * (to be freed by the caller, signalled through *owned), the given pointer otherwise. Null when
 * memory runs out. */
static const char *libpq_conninfo(const char *conninfo, char **owned) {
    *owned = NULL;
    if (conninfo == NULL || strncmp(conninfo, quillora_scheme, sizeof quillora_scheme - 1) != 0) return conninfo;
    const char *rest = conninfo + sizeof quillora_scheme - 1;
    size_t len = strlen(rest);
    char *copy = malloc(sizeof postgres_scheme + len);
    if (copy == NULL) return NULL;
    memcpy(copy, postgres_scheme, sizeof postgres_scheme - 1);
    memcpy(copy + sizeof postgres_scheme - 1, rest, len + 1);
    *owned = copy;
    return copy;
}

static int in_result(const PGresult *res, int row, int column) {
    return res != NULL && row >= 0 && row < PQntuples(res) && column >= 0 && column < PQnfields(res);
}

static int has_column(const PGresult *res, int column) { return res != NULL && column >= 0 && column < PQnfields(res); }

/* Fault injection (ZRTfaultInject): one slot per operation that can fail. */
enum fault_op {
    FAULT_CONNECTION_CREATE,
    FAULT_CONNECTION_START,
    FAULT_STATEMENT_EXECUTE,
    FAULT_STATEMENT_SEND,
    FAULT_STATEMENT_SEND_SINGLE,
    FAULT_STATEMENT_SEND_PREPARE,
    FAULT_STATEMENT_SEND_DESCRIBE_PREPARED,
    FAULT_STATEMENT_SEND_PREPARED,
    FAULT_CONNECTION_GET_RESULT,
    FAULT_CONNECTION_FLUSH,
    FAULT_RESULT_APPEND_ROWS,
    FAULT_ESCAPE_STRING_CONN,
    FAULT_ESCAPE_BYTEA_CONN,
    FAULT_ESCAPE_IDENTIFIER,
    FAULT_GET_CANCEL_HANDLE,
    FAULT_ENCRYPT_PASSWORD_CONN,
    FAULT_LOB_OPEN,
    FAULT_LOB_READ,
    FAULT_LOB_WRITE,
    FAULT_LOB_IMPORT,
    FAULT_COPY_SEND_DATA,
    FAULT_COPY_SEND_END,
    FAULT_COPY_RECEIVE_DATA,
    FAULT_OPS
};
static struct {
    const char *name;
    long countdown; /* calls left until the fault; 0 when disarmed */
    int mode;
} faults[FAULT_OPS] = {
    [FAULT_CONNECTION_CREATE] = {"ZRTConnectionCreate", 0, 0},
    [FAULT_CONNECTION_START] = {"ZRTConnectionStart", 0, 0},
    [FAULT_STATEMENT_EXECUTE] = {"ZRTStatementExecute", 0, 0},
    [FAULT_STATEMENT_SEND] = {"ZRTStatementSend", 0, 0},
    [FAULT_STATEMENT_SEND_SINGLE] = {"ZRTStatementSendSingle", 0, 0},
    [FAULT_STATEMENT_SEND_PREPARE] = {"ZRTStatementSendPrepare", 0, 0},
    [FAULT_STATEMENT_SEND_DESCRIBE_PREPARED] = {"ZRTStatementSendDescribePrepared", 0, 0},
    [FAULT_STATEMENT_SEND_PREPARED] = {"ZRTStatementSendPrepared", 0, 0},
    [FAULT_CONNECTION_GET_RESULT] = {"ZRTConnectionGetResult", 0, 0},
    [FAULT_CONNECTION_FLUSH] = {"ZRTConnectionFlush", 0, 0},
    [FAULT_RESULT_APPEND_ROWS] = {"ZRTResultAppendRows", 0, 0},
    [FAULT_ESCAPE_STRING_CONN] = {"ZRTescapeStringConn", 0, 0},
    [FAULT_ESCAPE_BYTEA_CONN] = {"ZRTescapeByteaConn", 0, 0},
    [FAULT_ESCAPE_IDENTIFIER] = {"ZRTescapeIdentifier", 0, 0},
    [FAULT_GET_CANCEL_HANDLE] = {"ZRTGetCancelHandle", 0, 0},
    [FAULT_ENCRYPT_PASSWORD_CONN] = {"ZRTencryptPasswordConn", 0, 0},
    [FAULT_LOB_OPEN] = {"ZRTLobOpen", 0, 0},
    [FAULT_LOB_READ] = {"ZRTLobRead", 0, 0},
    [FAULT_LOB_WRITE] = {"ZRTLobWrite", 0, 0},
    [FAULT_LOB_IMPORT] = {"ZRTLobImport", 0, 0},
    [FAULT_COPY_SEND_DATA] = {"ZRTCopySendData", 0, 0},
    [FAULT_COPY_SEND_END] = {"ZRTCopySendEnd", 0, 0},
    [FAULT_COPY_RECEIVE_DATA] = {"ZRTCopyReceiveData", 0, 0},
};
static int faults_armed = 0; /* any countdown running: keeps the common path to one test */

/* What an injected ZRT_FAULT_ERROR runs or connects to. */
static const char fault_statement[] = "DO $$BEGIN RAISE EXCEPTION 'injected fault'; END$$";
/* What an injected ZRT_FAULT_ERROR of a prepare prepares: a statement the server rejects at once. */
static const char fault_prepared_statement[] = "SELECT 'injected fault'::regclass";
static const char fault_conninfo[] = "host=/nonexistent/injected-fault connect_timeout=1";
/* What an injected ZRT_FAULT_ERROR of a large-object call works on: nothing that exists. */
static const char fault_file[] = "/nonexistent/injected-fault";
enum { fault_descriptor = -1, fault_oid = 0 };

int ZRTfaultInject(const char *op, long nth, int mode) {
    if (op == NULL || nth < 0 || (nth > 0 && (mode < ZRT_FAULT_NULL || mode > ZRT_FAULT_LOST))) return -1;
    for (int i = 0; i < FAULT_OPS; i++) {
        if (strcmp(faults[i].name, op) != 0) continue;
        long left = faults[i].countdown;
        faults[i].countdown = nth;
        faults[i].mode = mode;
        faults_armed = 0;
        for (int j = 0; j < FAULT_OPS; j++) faults_armed |= faults[j].countdown > 0;
        return left;
    }
    return -1;
}

const char *ZRTfaultOperation(int index) { return index >= 0 && index < FAULT_OPS ? faults[index].name : NULL; }

/* Counts a call of op; answers the mode of a fault due now, 0 otherwise. A lost connection is
 * simulated here (the socket shut down) and answered as 0: the call then runs against it. */
static int fault_due(enum fault_op op, PGconn *conn) {
    if (!faults_armed || faults[op].countdown == 0 || --faults[op].countdown > 0) return 0;
    if (faults[op].mode != ZRT_FAULT_LOST) return faults[op].mode;
    if (conn != NULL && PQsocket(conn) >= 0) shutdown(PQsocket(conn), SHUT_RDWR);
    return 0;
}

void ZRTFreeMemory(void *ptr) {
    if (ptr) PQfreemem(ptr);
}

/* Starts or makes a connection with fn after translating a quillora:// URI. */
static ZRTConnection *connect_with(PGconn *(*fn)(const char *), const char *conninfo) {
    char *owned;
    const char *s = libpq_conninfo(conninfo, &owned);
    if (conninfo != NULL && s == NULL) return NULL;
    ZRTConnection *conn = (ZRTConnection *)fn(s ? s : "");
    free(owned);
    return conn;
}

/* A connect under an injected fault: none, or one that reaches no server. */
static ZRTConnection *connect_faulty(int fault, PGconn *(*fn)(const char *)) {
    return fault == ZRT_FAULT_NULL ? NULL : (ZRTConnection *)fn(fault_conninfo);
}

ZRTConnection *ZRTConnectionCreate(const char *conninfo) {
    int fault = fault_due(FAULT_CONNECTION_CREATE, NULL);
    return fault ? connect_faulty(fault, PQconnectdb) : connect_with(PQconnectdb, conninfo);
}
ZRTConnection *ZRTConnectionStart(const char *conninfo) {
    int fault = fault_due(FAULT_CONNECTION_START, NULL);
    return fault ? connect_faulty(fault, PQconnectStart) : connect_with(PQconnectStart, conninfo);
}

int ZRTConnectionPoll(ZRTConnection *conn) { return conn ? (int)PQconnectPoll(PGC(conn)) : ZRT_POLLING_FAILED; }
int ZRTConnectionSetNonBlocking(ZRTConnection *conn, int arg) { return conn ? PQsetnonblocking(PGC(conn), arg) : -1; }
void ZRTConnectionDestory(ZRTConnection *conn) {
    if (conn) PQfinish(PGC(conn));
}

int ZRTConnectionGetStatus(const ZRTConnection *conn) { return conn ? (int)PQstatus(CPGC(conn)) : ZRT_CONNECTION_BAD; }
int ZRTConnectionGetTransactionStatus(const ZRTConnection *conn) {
    return conn ? (int)PQtransactionStatus(CPGC(conn)) : ZRT_TRANS_UNKNOWN;
}
const char *ZRTConnectionGetLastError(const ZRTConnection *conn) {
    return conn ? PQerrorMessage(CPGC(conn)) : "connection pointer is NULL\n";
}
int ZRTConnectionGetSocket(const ZRTConnection *conn) { return conn ? PQsocket(CPGC(conn)) : -1; }
int ZRTConnectionGetBackendPid(const ZRTConnection *conn) { return conn ? PQbackendPID(CPGC(conn)) : 0; }
int ZRTConnectionGetProtocolVersion(const ZRTConnection *conn) { return conn ? PQprotocolVersion(CPGC(conn)) : 0; }
int ZRTConnectionGetServerVersion(const ZRTConnection *conn) { return conn ? PQserverVersion(CPGC(conn)) : 0; }
const char *ZRTConnectionGetParameterValue(const ZRTConnection *conn, const char *name) {
    return conn && name ? PQparameterStatus(CPGC(conn), name) : NULL;
}
const char *ZRTConnectionGetClientEncoding(const ZRTConnection *conn) {
    return conn ? pg_encoding_to_char(PQclientEncoding(CPGC(conn))) : NULL;
}
const char *ZRTConnectionGetDatabase(const ZRTConnection *conn) { return conn ? PQdb(CPGC(conn)) : NULL; }
const char *ZRTConnectionGetUser(const ZRTConnection *conn) { return conn ? PQuser(CPGC(conn)) : NULL; }
const char *ZRTConnectionGetPassword(const ZRTConnection *conn) { return conn ? PQpass(CPGC(conn)) : NULL; }
const char *ZRTConnectionGetHost(const ZRTConnection *conn) { return conn ? PQhost(CPGC(conn)) : NULL; }
const char *ZRTConnectionGetPort(const ZRTConnection *conn) { return conn ? PQport(CPGC(conn)) : NULL; }
const char *ZRTConnectionGetCommandLineOptions(const ZRTConnection *conn) {
    return conn ? PQoptions(CPGC(conn)) : NULL;
}
int ZRTconnectionUsedPassword(const ZRTConnection *conn) { return conn ? PQconnectionUsedPassword(CPGC(conn)) : 0; }
int ZRTconnectionNeedsPassword(const ZRTConnection *conn) { return conn ? PQconnectionNeedsPassword(CPGC(conn)) : 0; }
int ZRTsslInUse(ZRTConnection *conn) { return conn ? PQsslInUse(PGC(conn)) : 0; }
const char *const *ZRTsslAttributeNames(ZRTConnection *conn) { return conn ? PQsslAttributeNames(PGC(conn)) : NULL; }
const char *ZRTsslAttribute(ZRTConnection *conn, const char *name) {
    return conn && name ? PQsslAttribute(PGC(conn), name) : NULL;
}
ZRTconninfoOption *ZRTConnectionGetConninfo(ZRTConnection *conn) {
    return conn ? (ZRTconninfoOption *)PQconninfo(PGC(conn)) : NULL;
}

ZRTconninfoOption *ZRTconninfoParse(const char *conninfo, char **errmsg) {
    if (errmsg) *errmsg = NULL;
    if (conninfo == NULL) return NULL;
    char *owned;
    const char *s = libpq_conninfo(conninfo, &owned);
    if (s == NULL) return NULL;
    ZRTconninfoOption *options = (ZRTconninfoOption *)PQconninfoParse(s, errmsg);
    free(owned);
    return options;
}
void ZRTconninfoFree(ZRTconninfoOption *options) {
    if (options) PQconninfoFree((PQconninfoOption *)options);
}

/* PQexec, except for a session the server ends with an error (a FATAL report: terminated by an
 * administrator, a server shutting down): PQexec returns libpq's "server closed the connection"
 * that follows the report, which has lost its SQLSTATE; this returns the server's report. */
static PGresult *exec_keeping_server_error(PGconn *pg, const char *query) {
    /* With results of an earlier command still pending, PQexec's own handling applies. */
    if (PQtransactionStatus(pg) == PQTRANS_ACTIVE || PQpipelineStatus(pg) != PQ_PIPELINE_OFF) return PQexec(pg, query);
    if (!PQsendQuery(pg, query)) return NULL;
    PGresult *last = NULL, *res;
    while ((res = PQgetResult(pg)) != NULL) {
        int ended = PQstatus(pg) == CONNECTION_BAD;
        if (ended && last != NULL && PQresultStatus(last) == PGRES_FATAL_ERROR &&
            PQresultErrorField(last, PG_DIAG_SQLSTATE) != NULL) {
            PQclear(res);
            break;
        }
        PQclear(last);
        last = res;
        ExecStatusType status = PQresultStatus(res);
        if (ended || status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) break;
    }
    return last;
}

ZRTResult *ZRTStatementExecute(ZRTConnection *conn, const char *query) {
    if (conn == NULL || query == NULL) return NULL;
    int fault = fault_due(FAULT_STATEMENT_EXECUTE, PGC(conn));
    if (fault == ZRT_FAULT_NULL) return NULL;
    return (ZRTResult *)exec_keeping_server_error(PGC(conn), fault == ZRT_FAULT_ERROR ? fault_statement : query);
}
/* Reads the results of a pipeline up to its sync and leaves pipeline mode. At most three statements
 * are pending: past as many empty reads, or once the connection is lost, nothing more comes. */
static void end_described_pipeline(PGconn *pg) {
    PGresult *res;
    int empty = 0;
    while ((res = PQgetResult(pg)) != NULL || (PQstatus(pg) == CONNECTION_OK && ++empty < 4)) {
        if (res == NULL) continue;
        ExecStatusType status = PQresultStatus(res);
        PQclear(res);
        if (status == PGRES_PIPELINE_SYNC) break;
    }
    PQexitPipelineMode(pg);
}

/* The next result of a pipeline's statement, and the end of that statement's results read. */
static PGresult *next_pipeline_result(PGconn *pg) {
    PGresult *res = PQgetResult(pg);
    if (res != NULL && PQresultStatus(res) != PGRES_PIPELINE_ABORTED) {
        PGresult *rest = PQgetResult(pg);
        PQclear(rest);
    }
    return res;
}

ZRTResult *ZRTStatementExecuteDescribed(ZRTConnection *conn, const char *query, const ZRTOid *binary_types,
                                        int count, int *binary) {
    *binary = 0;
    if (conn == NULL || query == NULL) return NULL;
    PGconn *pg = PGC(conn);
    if (!PQenterPipelineMode(pg)) return NULL;
    PGresult *res = NULL;
    int synced = 0;
    if (PQsendPrepare(pg, "", query, 0, NULL) && PQsendDescribePrepared(pg, "") && PQsendFlushRequest(pg) &&
        PQflush(pg) == 0) {
        res = next_pipeline_result(pg);
        if (res != NULL && PQresultStatus(res) == PGRES_COMMAND_OK) {
            PQclear(res);
            res = next_pipeline_result(pg);
        }
        if (res != NULL && PQresultStatus(res) == PGRES_COMMAND_OK) {
            int same = PQnfields(res) == count;
            for (int i = 0; same && i < count; ++i) same = PQftype(res, i) == binary_types[i];
            PQclear(res);
            res = NULL;
            if (PQsendQueryPrepared(pg, "", 0, NULL, NULL, NULL, same) && PQpipelineSync(pg)) {
                synced = 1;
                *binary = same;
                res = next_pipeline_result(pg);
            }
        }
    }
    /* A failure before the execution: the statements still pending are skipped up to this sync. */
    if (!synced) PQpipelineSync(pg);
    end_described_pipeline(pg);
    return (ZRTResult *)res;
}
int ZRTStatementSend(ZRTConnection *conn, const char *query) {
    if (conn == NULL || query == NULL) return 0;
    int fault = fault_due(FAULT_STATEMENT_SEND, PGC(conn));
    if (fault == ZRT_FAULT_NULL) return 0;
    return PQsendQuery(PGC(conn), fault == ZRT_FAULT_ERROR ? fault_statement : query);
}
int ZRTStatementSendSingle(ZRTConnection *conn, const char *query) {
    if (conn == NULL || query == NULL) return 0;
    int fault = fault_due(FAULT_STATEMENT_SEND_SINGLE, PGC(conn));
    if (fault == ZRT_FAULT_NULL) return 0;
    return PQsendQueryParams(PGC(conn), fault == ZRT_FAULT_ERROR ? fault_statement : query, 0, NULL, NULL, NULL, NULL,
                             0);
}
int ZRTStatementSendPrepare(ZRTConnection *conn, const char *query, int nparams, const ZRTOid *types) {
    if (conn == NULL || query == NULL || nparams < 0) return 0;
    int fault = fault_due(FAULT_STATEMENT_SEND_PREPARE, PGC(conn));
    if (fault == ZRT_FAULT_NULL) return 0;
    if (fault == ZRT_FAULT_ERROR) return PQsendPrepare(PGC(conn), "", fault_prepared_statement, 0, NULL);
    return PQsendPrepare(PGC(conn), "", query, nparams, (const Oid *)types);
}
int ZRTStatementSendDescribePrepared(ZRTConnection *conn) {
    if (conn == NULL || fault_due(FAULT_STATEMENT_SEND_DESCRIBE_PREPARED, PGC(conn))) return 0;
    return PQsendDescribePrepared(PGC(conn), "");
}
int ZRTStatementSendPrepared(ZRTConnection *conn, int nparams, const char *const *values, const int *lengths,
                             const int *formats) {
    if (conn == NULL || nparams < 0 || (nparams > 0 && values == NULL) || (formats != NULL && lengths == NULL))
        return 0;
    if (fault_due(FAULT_STATEMENT_SEND_PREPARED, PGC(conn))) return 0;
    return PQsendQueryPrepared(PGC(conn), "", nparams, values, lengths, formats, 0);
}
ZRTResult *ZRTConnectionGetResult(ZRTConnection *conn) {
    if (conn == NULL) return NULL;
    int fault = fault_due(FAULT_CONNECTION_GET_RESULT, PGC(conn));
    if (fault == ZRT_FAULT_NULL) return NULL;
    if (fault == ZRT_FAULT_ERROR) return (ZRTResult *)PQmakeEmptyPGresult(PGC(conn), PGRES_FATAL_ERROR);
    return (ZRTResult *)PQgetResult(PGC(conn));
}
int ZRTConnectionIsBusy(ZRTConnection *conn) { return conn ? PQisBusy(PGC(conn)) : 0; }
int ZRTConnectionForceRead(ZRTConnection *conn) { return conn ? PQconsumeInput(PGC(conn)) : 0; }
int ZRTConnectionFlush(ZRTConnection *conn) {
    if (conn == NULL || fault_due(FAULT_CONNECTION_FLUSH, PGC(conn))) return -1;
    return PQflush(PGC(conn));
}
ZRTNoticeProcessor ZRTConnectionSetNoticeProcessor(ZRTConnection *conn, ZRTNoticeProcessor proc, void *arg) {
    return conn ? (ZRTNoticeProcessor)PQsetNoticeProcessor(PGC(conn), proc, arg) : NULL;
}
ZRTnotify *ZRTGetNotify(ZRTConnection *conn) { return conn ? (ZRTnotify *)PQnotifies(PGC(conn)) : NULL; }
int ZRTConnectionSetSingleRowMode(ZRTConnection *conn) { return conn ? PQsetSingleRowMode(PGC(conn)) : 0; }
int ZRTenterPipelineMode(ZRTConnection *conn) { return conn ? PQenterPipelineMode(PGC(conn)) : 0; }
int ZRTexitPipelineMode(ZRTConnection *conn) { return conn ? PQexitPipelineMode(PGC(conn)) : 0; }
int ZRTpipelineSync(ZRTConnection *conn) { return conn ? PQpipelineSync(PGC(conn)) : 0; }

int ZRTResultGetStatus(const ZRTResult *res) { return res ? (int)PQresultStatus(CPGR(res)) : ZRT_FATAL_ERROR; }
const char *ZRTResultStatusName(int status) {
    if (status < 0 || status > PGRES_PIPELINE_ABORTED) return "invalid ExecStatusType code";
    return PQresStatus((ExecStatusType)status);
}
const char *ZRTResultGetErrorString(const ZRTResult *res) { return res ? PQresultErrorMessage(CPGR(res)) : ""; }
const char *ZRTResultGetErrorField(const ZRTResult *res, int fieldcode) {
    return res ? PQresultErrorField(CPGR(res), fieldcode) : NULL;
}
int ZRTResultGetRowCount(const ZRTResult *res) { return res ? PQntuples(CPGR(res)) : 0; }
int ZRTResultGetColumnCount(const ZRTResult *res) { return res ? PQnfields(CPGR(res)) : 0; }
const char *ZRTResultGetColumnName(const ZRTResult *res, int column) {
    return has_column(CPGR(res), column) ? PQfname(CPGR(res), column) : NULL;
}
ZRTOid ZRTResultGetColumnType(const ZRTResult *res, int column) {
    return has_column(CPGR(res), column) ? PQftype(CPGR(res), column) : 0;
}
int ZRTResultGetColumnSize(const ZRTResult *res, int column) {
    return has_column(CPGR(res), column) ? PQfsize(CPGR(res), column) : 0;
}
int ZRTResultGetColumnModifier(const ZRTResult *res, int column) {
    return has_column(CPGR(res), column) ? PQfmod(CPGR(res), column) : -1;
}
ZRTOid ZRTResultGetColumnTable(const ZRTResult *res, int column) {
    return has_column(CPGR(res), column) ? PQftable(CPGR(res), column) : 0;
}
int ZRTResultGetColumnTableColumn(const ZRTResult *res, int column) {
    return has_column(CPGR(res), column) ? PQftablecol(CPGR(res), column) : 0;
}
int ZRTResultIsBinary(const ZRTResult *res, int column) {
    return has_column(CPGR(res), column) ? PQfformat(CPGR(res), column) : 0;
}
const char *ZRTResultGetValue(const ZRTResult *res, int row, int column) {
    return in_result(CPGR(res), row, column) ? PQgetvalue(CPGR(res), row, column) : NULL;
}
int ZRTResultGetValueLength(const ZRTResult *res, int row, int column) {
    return in_result(CPGR(res), row, column) ? PQgetlength(CPGR(res), row, column) : 0;
}
int ZRTResultIsNull(const ZRTResult *res, int row, int column) {
    return in_result(CPGR(res), row, column) ? PQgetisnull(CPGR(res), row, column) : 1;
}
const char *ZRTResultGetCell(const ZRTResult *res, int row, int column, int *length) {
    const PGresult *r = CPGR(res);
    if (length) *length = 0;
    if (!in_result(r, row, column) || PQgetisnull(r, row, column)) return NULL;
    if (length) *length = PQgetlength(r, row, column);
    return PQgetvalue(r, row, column);
}
int ZRTResultGetRows(const ZRTResult *res, int first, int count, ZRTCell *cells) {
    const PGresult *r = CPGR(res);
    if (r == NULL || first < 0 || first >= PQntuples(r) || count < 1) return -1;
    int rows = PQntuples(r) - first < count ? PQntuples(r) - first : count;
    int columns = PQnfields(r);
    for (int i = first; i < first + rows; ++i) {
        for (int j = 0; j < columns; ++j, ++cells) {
            /* libpq gives an empty text for NULL: only an empty value needs the NULL test. */
            int length = PQgetlength(r, i, j);
            cells->length = length;
            cells->value = length == 0 && PQgetisnull(r, i, j) ? NULL : PQgetvalue(r, i, j);
        }
    }
    return rows;
}
const char *ZRTResultGetCommandStatus(const ZRTResult *res) { return res ? PQcmdStatus(PGR(res)) : NULL; }
const char *ZRTResultGetAffectedCount(const ZRTResult *res) { return res ? PQcmdTuples(PGR(res)) : ""; }
ZRTOid ZRTResultGetInsertOid(const ZRTResult *res) { return res ? PQoidValue(CPGR(res)) : 0; }
int ZRTResultGetParamCount(const ZRTResult *res) { return res ? PQnparams(CPGR(res)) : 0; }
ZRTOid ZRTResultGetParamType(const ZRTResult *res, int param) {
    return res && param >= 0 && param < PQnparams(CPGR(res)) ? PQparamtype(CPGR(res), param) : 0;
}
int ZRTResultAppendRows(ZRTResult *dst, const ZRTResult *src) {
    if (dst == NULL || src == NULL || PQnfields(PGR(dst)) != PQnfields(CPGR(src))) return 0;
    if (fault_due(FAULT_RESULT_APPEND_ROWS, NULL)) return 0;
    const int rows = PQntuples(CPGR(src)), columns = PQnfields(CPGR(src));
    if (columns == 0 && rows > 0) return 0; /* a row without columns has no cell to add it with */
    for (int row = 0; row < rows; row++) {
        const int at = PQntuples(PGR(dst));
        for (int column = 0; column < columns; column++) {
            int null = PQgetisnull(CPGR(src), row, column);
            const char *value = null ? NULL : PQgetvalue(CPGR(src), row, column);
            if (!PQsetvalue(PGR(dst), at, column, (char *)value, null ? -1 : PQgetlength(CPGR(src), row, column)))
                return 0;
        }
    }
    return 1;
}
ZRTResult *ZRTResultCopyColumns(const ZRTResult *res) {
    return res ? (ZRTResult *)PQcopyResult(CPGR(res), PG_COPYRES_ATTRS) : NULL;
}
void ZRTResultFree(ZRTResult *res) {
    if (res) PQclear(PGR(res));
}

int ZRTCopySendData(ZRTConnection *conn, const char *buffer, int nbytes) {
    if (conn == NULL || nbytes < 0 || (buffer == NULL && nbytes > 0)) return -1;
    if (fault_due(FAULT_COPY_SEND_DATA, PGC(conn))) return -1;
    return PQputCopyData(PGC(conn), buffer ? buffer : "", nbytes);
}
int ZRTCopySendEnd(ZRTConnection *conn, const char *errormsg) {
    if (conn == NULL || fault_due(FAULT_COPY_SEND_END, PGC(conn))) return -1;
    return PQputCopyEnd(PGC(conn), errormsg);
}
/* Test data for copy streams (ZRTfaultInjectCopyData): one message answered instead of reading. */
static char *injected_copy_data = NULL;
static int injected_copy_length = 0;

int ZRTfaultInjectCopyData(const char *data, int nbytes) {
    if (nbytes < 0) return -1;
    free(injected_copy_data);
    injected_copy_data = NULL;
    injected_copy_length = 0;
    if (data == NULL || nbytes == 0) return 0;
    /* ZRTFreeMemory (PQfreemem) releases it: on this platform that is free() */
    injected_copy_data = malloc((size_t)nbytes);
    if (injected_copy_data == NULL) return -1;
    memcpy(injected_copy_data, data, (size_t)nbytes);
    injected_copy_length = nbytes;
    return 0;
}

int ZRTCopyReceiveData(ZRTConnection *conn, char **buffer, int async) {
    if (buffer) *buffer = NULL;
    if (conn == NULL || buffer == NULL || fault_due(FAULT_COPY_RECEIVE_DATA, PGC(conn))) return -2;
    if (injected_copy_data) {
        *buffer = injected_copy_data;
        injected_copy_data = NULL;
        return injected_copy_length;
    }
    return PQgetCopyData(PGC(conn), buffer, async);
}

size_t ZRTescapeStringConn(ZRTConnection *conn, char *to, const char *from, size_t length, int *error) {
    if (conn == NULL || fault_due(FAULT_ESCAPE_STRING_CONN, PGC(conn))) {
        if (error) *error = 1;
        if (to) *to = '\0';
        return 0;
    }
    return PQescapeStringConn(PGC(conn), to, from, length, error);
}
size_t ZRTescapeString(char *to, const char *from, size_t length) { return PQescapeString(to, from, length); }
unsigned char *ZRTescapeByteaConn(ZRTConnection *conn, const unsigned char *from, size_t from_length,
                                  size_t *to_length) {
    if (conn == NULL || fault_due(FAULT_ESCAPE_BYTEA_CONN, PGC(conn))) return NULL;
    return PQescapeByteaConn(PGC(conn), from, from_length, to_length);
}
unsigned char *ZRTescapeBytea(const unsigned char *from, size_t from_length, size_t *to_length) {
    return PQescapeBytea(from, from_length, to_length);
}
char *ZRTescapeIdentifier(ZRTConnection *conn, const char *str, size_t len) {
    if (conn == NULL || str == NULL || fault_due(FAULT_ESCAPE_IDENTIFIER, PGC(conn))) return NULL;
    return PQescapeIdentifier(PGC(conn), str, len);
}
unsigned char *ZRTunescapeBytea(const unsigned char *strtext, size_t *retbuflen) {
    return strtext ? PQunescapeBytea(strtext, retbuflen) : NULL;
}

ZRTCancelHandle *ZRTGetCancelHandle(ZRTConnection *conn) {
    if (conn == NULL || fault_due(FAULT_GET_CANCEL_HANDLE, PGC(conn))) return NULL;
    return (ZRTCancelHandle *)PQgetCancel(PGC(conn));
}
int ZRTCancel(ZRTCancelHandle *cancel, char *errbuf, int errbufsize) {
    if (cancel == NULL) {
        if (errbuf && errbufsize > 0) {
            strncpy(errbuf, "no cancel handle", (size_t)errbufsize - 1);
            errbuf[errbufsize - 1] = '\0';
        }
        return 0;
    }
    return PQcancel((PGcancel *)cancel, errbuf, errbufsize);
}
void ZRTFreeCancelHandle(ZRTCancelHandle *cancel) {
    if (cancel) PQfreeCancel((PGcancel *)cancel);
}

ZRTOid ZRTLobCreat(ZRTConnection *conn, int mode) { return conn ? lo_creat(PGC(conn), mode) : 0; }
ZRTOid ZRTLobCreate(ZRTConnection *conn, ZRTOid lobjId) { return conn ? lo_create(PGC(conn), lobjId) : 0; }
ZRTOid ZRTLobImport(ZRTConnection *conn, const char *filename) {
    if (conn == NULL) return 0;
    int fault = fault_due(FAULT_LOB_IMPORT, PGC(conn));
    if (fault == ZRT_FAULT_NULL) return 0;
    return lo_import(PGC(conn), fault == ZRT_FAULT_ERROR ? fault_file : filename);
}
ZRTOid ZRTLobImportWithOid(ZRTConnection *conn, const char *filename, ZRTOid lobjId) {
    return conn ? lo_import_with_oid(PGC(conn), filename, lobjId) : 0;
}
int ZRTLobExport(ZRTConnection *conn, ZRTOid lobjId, const char *filename) {
    return conn ? lo_export(PGC(conn), lobjId, filename) : -1;
}
int ZRTLobOpen(ZRTConnection *conn, ZRTOid lobjId, int mode) {
    if (conn == NULL) return -1;
    int fault = fault_due(FAULT_LOB_OPEN, PGC(conn));
    if (fault == ZRT_FAULT_NULL) return -1;
    return lo_open(PGC(conn), fault == ZRT_FAULT_ERROR ? fault_oid : lobjId, mode);
}
int ZRTLobClose(ZRTConnection *conn, int fd) { return conn ? lo_close(PGC(conn), fd) : -1; }
int ZRTLobRead(ZRTConnection *conn, int fd, char *buf, size_t len) {
    if (conn == NULL) return -1;
    int fault = fault_due(FAULT_LOB_READ, PGC(conn));
    if (fault == ZRT_FAULT_NULL) return -1;
    return lo_read(PGC(conn), fault == ZRT_FAULT_ERROR ? fault_descriptor : fd, buf, len);
}
int ZRTLobWrite(ZRTConnection *conn, int fd, const char *buf, size_t len) {
    if (conn == NULL) return -1;
    int fault = fault_due(FAULT_LOB_WRITE, PGC(conn));
    if (fault == ZRT_FAULT_NULL) return -1;
    return lo_write(PGC(conn), fault == ZRT_FAULT_ERROR ? fault_descriptor : fd, buf, len);
}
int ZRTLobSeek(ZRTConnection *conn, int fd, int offset, int whence) {
    return conn ? lo_lseek(PGC(conn), fd, offset, whence) : -1;
}
int64_t ZRTLobSeek64(ZRTConnection *conn, int fd, int64_t offset, int whence) {
    return conn ? lo_lseek64(PGC(conn), fd, offset, whence) : -1;
}
int ZRTLobTell(ZRTConnection *conn, int fd) { return conn ? lo_tell(PGC(conn), fd) : -1; }
int64_t ZRTLobTell64(ZRTConnection *conn, int fd) { return conn ? lo_tell64(PGC(conn), fd) : -1; }
int ZRTLobTruncate(ZRTConnection *conn, int fd, size_t len) { return conn ? lo_truncate(PGC(conn), fd, len) : -1; }
int ZRTLobTruncate64(ZRTConnection *conn, int fd, int64_t len) { return conn ? lo_truncate64(PGC(conn), fd, len) : -1; }
int ZRTLobUnlink(ZRTConnection *conn, ZRTOid lobjId) { return conn ? lo_unlink(PGC(conn), lobjId) : -1; }

char *ZRTencryptPassword(const char *passwd, const char *user) {
    return passwd && user ? PQencryptPassword(passwd, user) : NULL;
}
char *ZRTencryptPasswordConn(ZRTConnection *conn, const char *passwd, const char *user, const char *algorithm) {
    if (conn == NULL || passwd == NULL || user == NULL || fault_due(FAULT_ENCRYPT_PASSWORD_CONN, PGC(conn)))
        return NULL;
    return PQencryptPasswordConn(PGC(conn), passwd, user, algorithm);
}
int ZRTlibVersion(void) { return PQlibVersion(); }
void ZRTinitOpenSSL(int do_ssl, int do_crypto) { PQinitOpenSSL(do_ssl, do_crypto); }
