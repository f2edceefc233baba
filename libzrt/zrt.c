/* libzrt over libpq. Most operations are direct calls of their libpq counterpart; the layer adds
 * the guarantees that the engine relies on: null handles answer with null/0/-1/"bad" and never
 * crash, out-of-range result reads answer null without a notice, and "quillora://" URIs are
 * accepted wherever a connection string is taken. */
#include "zrt.h"

#include <ctype.h>
#include <libpq-fe.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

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
    FAULT_RESULT_COMPACT,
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
    [FAULT_RESULT_COMPACT] = {"ZRTResultCompact", 0, 0},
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

/* load_balance_hosts for a libpq that lacks it (before 16): the setting is taken out of the
 * connection string and, for "random", the hosts are shuffled here, each with its address and port. */
static const char load_balance_keyword[] = "load_balance_hosts";

static int libpq_balances_hosts(void) {
    static int known = -1;
    int balances = __atomic_load_n(&known, __ATOMIC_RELAXED);
    if (balances >= 0) return balances;
    PQconninfoOption *defaults = PQconndefaults();
    if (defaults == NULL) return 0;
    balances = 0;
    for (const PQconninfoOption *o = defaults; o->keyword; o++)
        balances |= strcmp(o->keyword, load_balance_keyword) == 0;
    PQconninfoFree(defaults);
    __atomic_store_n(&known, balances, __ATOMIC_RELAXED);
    return balances;
}

/* A growing string; failed once memory ran out. */
typedef struct {
    char *data;
    size_t len, cap;
    int failed;
} strbuf;

static void sb_append(strbuf *b, const char *s, size_t n) {
    if (b->failed) return;
    if (b->len + n + 1 > b->cap) {
        size_t cap = (b->len + n + 1) * 2;
        char *data = realloc(b->data, cap);
        if (data == NULL) {
            b->failed = 1;
            return;
        }
        b->data = data;
        b->cap = cap;
    }
    if (n) memcpy(b->data + b->len, s, n);
    b->len += n;
    b->data[b->len] = '\0';
}

static void sb_append_char(strbuf *b, char c) { sb_append(b, &c, 1); }

static int is_keyword(const char *s, size_t n) {
    return n == sizeof load_balance_keyword - 1 && memcmp(s, load_balance_keyword, n) == 0;
}

static const char *skip_space(const char *p) {
    while (isspace((unsigned char)*p)) p++;
    return p;
}

/* Copies a keyword/value string but its load_balance_hosts settings into out, the last one's value
 * (unquoted) into value, read as libpq reads them. -1 for a string libpq rejects anyway. */
static int split_keyword_value(const char *p, strbuf *out, strbuf *value) {
    strbuf v = {0};
    int rejected = 0; /* a keyword without "=", or a quoted value without its closing quote */
    for (p = skip_space(p); *p; p = skip_space(p)) {
        const char *start = p;
        while (*p && *p != '=' && !isspace((unsigned char)*p)) p++;
        size_t keyword_len = (size_t)(p - start);
        p = skip_space(p);
        if ((rejected = *p != '=')) break;
        p = skip_space(p + 1);
        int quoted = *p == '\'';
        v.len = 0;
        for (p += quoted; *p && (quoted ? *p != '\'' : !isspace((unsigned char)*p)); p++) {
            if (*p == '\\' && p[1]) p++;
            sb_append_char(&v, *p);
        }
        if ((rejected = quoted && *p != '\'')) break;
        p += quoted;
        if (is_keyword(start, keyword_len)) {
            value->len = 0;
            sb_append(value, v.data, v.len);
        } else {
            sb_append(out, start, (size_t)(p - start));
            sb_append_char(out, ' ');
        }
    }
    value->failed |= v.failed;
    free(v.data);
    return rejected ? -1 : 0;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = (char)tolower((unsigned char)c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* The URI form of split_keyword_value: its query parameters, percent-decoded. */
static int split_uri(const char *uri, strbuf *out, strbuf *value) {
    const char *p = strchr(uri, '?');
    if (p == NULL) p = uri + strlen(uri);
    sb_append(out, uri, (size_t)(p - uri));
    char separator = '?';
    while (*p++) {
        const char *end = p + strcspn(p, "&");
        const char *eq = memchr(p, '=', (size_t)(end - p));
        if (eq && is_keyword(p, (size_t)(eq - p))) {
            value->len = 0;
            sb_append(value, "", 0);
            for (const char *c = eq + 1; c < end; c++) {
                int high = *c == '%' && end - c > 2 ? hex_digit(c[1]) : -1;
                int low = high >= 0 ? hex_digit(c[2]) : -1;
                sb_append_char(value, low >= 0 ? (char)(high * 16 + low) : *c);
                if (low >= 0) c += 2;
            }
        } else if (end > p) {
            sb_append_char(out, separator);
            sb_append(out, p, (size_t)(end - p));
            separator = '&';
        }
        p = end;
    }
    return 0;
}

/* A pseudo-random number for the shuffle: splitmix64 over a shared counter, mixed with the process
 * id so that processes forked from one parent draw apart. */
static uint64_t random_draw(void) {
    static uint64_t counter;
    if (__atomic_load_n(&counter, __ATOMIC_RELAXED) == 0) {
        uint64_t expected = 0, seed = (uint64_t)time(NULL) ^ (uint64_t)(uintptr_t)&counter;
        __atomic_compare_exchange_n(&counter, &expected, seed, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    }
    uint64_t z = __atomic_add_fetch(&counter, 0x9E3779B97F4A7C15u, __ATOMIC_RELAXED) ^ (uint64_t)getpid() << 32;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

/* The entries of a comma-separated list, as spans of the list. */
typedef struct {
    const char *start;
    size_t len;
} span;

static size_t count_entries(const char *list) {
    size_t n = 1;
    for (const char *p = list; *p; p++) n += *p == ',';
    return n;
}

static void fill_entries(const char *list, span *entries) {
    for (size_t i = 0;; i++) {
        size_t len = strcspn(list, ",");
        entries[i].start = list;
        entries[i].len = len;
        if (!list[len]) return;
        list += len + 1;
    }
}

/* The parsed options as a keyword/value string, the host, hostaddr and port lists in a random
 * order. Hosts whose lists libpq refuses to pair up keep the order: libpq reports them. */
static void shuffle_hosts(const PQconninfoOption *options, strbuf *out) {
    static const char *const listed[] = {"host", "hostaddr", "port"};
    const char *lists[3] = {NULL, NULL, NULL};
    for (const PQconninfoOption *o = options; o->keyword; o++)
        for (int i = 0; i < 3; i++)
            if (o->val && strcmp(o->keyword, listed[i]) == 0) lists[i] = o->val;
    size_t hosts = lists[0] ? count_entries(lists[0]) : lists[1] ? count_entries(lists[1]) : 1;
    size_t counts[3], total = 0;
    int paired = 1;
    for (int i = 0; i < 3; i++) {
        counts[i] = lists[i] ? count_entries(lists[i]) : 0;
        paired &= counts[i] == 0 || counts[i] == hosts || (i == 2 && counts[i] == 1);
        total += counts[i];
    }
    span *entries = malloc((total + 1) * sizeof *entries);
    size_t *order = malloc(hosts * sizeof *order);
    if (entries == NULL || order == NULL) out->failed = 1;
    if (!out->failed) {
        for (size_t i = 0; i < hosts; i++) order[i] = i;
        for (size_t i = hosts - 1; paired && i > 0; i--) {
            size_t j = (size_t)(random_draw() % (i + 1)), k = order[i];
            order[i] = order[j];
            order[j] = k;
        }
    }
    for (const PQconninfoOption *o = options; o->keyword && !out->failed; o++) {
        if (o->val == NULL) continue;
        sb_append(out, o->keyword, strlen(o->keyword));
        sb_append(out, "='", 2);
        int list = -1;
        for (int i = 0; i < 3; i++)
            if (o->val == lists[i] && counts[i] == hosts) list = i;
        if (list >= 0) fill_entries(o->val, entries);
        for (size_t i = 0; i < (list >= 0 ? hosts : 1); i++) {
            const char *start = list >= 0 ? entries[order[i]].start : o->val;
            size_t len = list >= 0 ? entries[order[i]].len : strlen(o->val);
            if (i > 0) sb_append_char(out, ',');
            for (const char *c = start; c < start + len; c++) {
                if (*c == '\'' || *c == '\\') sb_append_char(out, '\\');
                sb_append_char(out, *c);
            }
        }
        sb_append(out, "' ", 2);
    }
    free(entries);
    free(order);
}

/* The string a buffer holds, handed over to the caller; null when memory ran out. */
static char *sb_take(strbuf *b) {
    sb_append(b, "", 0);
    char *data = b->failed ? NULL : b->data;
    if (data == NULL) free(b->data);
    b->data = NULL;
    return data;
}

static char *copy_string(const char *s) {
    char *copy = malloc(strlen(s) + 1);
    return copy ? strcpy(copy, s) : NULL;
}

/* The string for libpq with the hosts shuffled; null when memory ran out. */
static char *shuffled_conninfo(strbuf *rest) {
    PQconninfoOption *options = PQconninfoParse(rest->data ? rest->data : "", NULL);
    if (options == NULL) return sb_take(rest); /* libpq reports what is wrong with it */
    strbuf shuffled = {0};
    shuffle_hosts(options, &shuffled);
    PQconninfoFree(options);
    return sb_take(&shuffled);
}

/* Splits a string (libpq's form) into what libpq takes and the value of load_balance_hosts where
 * libpq lacks the option; 0, or -1 when there is nothing to split off (the string then serves as
 * given) or memory ran out (rest or value failed). */
static int split_load_balance(const char *s, strbuf *rest, strbuf *value) {
    if (strstr(s, load_balance_keyword) == NULL || libpq_balances_hosts()) return -1;
    int is_uri = strncmp(s, postgres_scheme, sizeof postgres_scheme - 1) == 0 || strncmp(s, "postgres://", 11) == 0;
    int parsed = is_uri ? split_uri(s, rest, value) : split_keyword_value(s, rest, value);
    return parsed < 0 || value->data == NULL || rest->failed || value->failed ? -1 : 0;
}

/* Options parsed by libpq, with load_balance_hosts put back (where libpq lacks it) as libpq 16
 * would list it: an array that libpq's PQconninfoFree releases, as it releases its own. */
static PQconninfoOption *with_load_balance(PQconninfoOption *options, strbuf *value) {
    size_t n = 0;
    while (options[n].keyword) n++;
    PQconninfoOption *grown = realloc(options, (n + 2) * sizeof *grown);
    char *val = sb_take(value);
    if (grown == NULL || val == NULL) {
        free(val);
        PQconninfoFree(grown ? grown : options);
        return NULL;
    }
    memset(&grown[n], 0, 2 * sizeof *grown);
    grown[n].keyword = (char *)load_balance_keyword;
    grown[n].label = (char *)"Load-Balance-Hosts";
    grown[n].dispchar = (char *)"";
    grown[n].dispsize = 8;
    grown[n].val = val;
    return grown;
}

ZRTconninfoOption *ZRTconninfoParse(const char *conninfo, char **errmsg) {
    if (errmsg) *errmsg = NULL;
    if (conninfo == NULL) return NULL;
    char *owned;
    const char *s = libpq_conninfo(conninfo, &owned);
    if (s == NULL) return NULL;
    strbuf rest = {0}, value = {0};
    int split = split_load_balance(s, &rest, &value) == 0;
    PQconninfoOption *options = PQconninfoParse(!split ? s : rest.data ? rest.data : "", errmsg);
    if (options && split) options = with_load_balance(options, &value);
    free(owned);
    free(rest.data);
    free(value.data);
    return (ZRTconninfoOption *)options;
}
void ZRTconninfoFree(ZRTconninfoOption *options) {
    if (options) PQconninfoFree((PQconninfoOption *)options);
}

char *ZRTconninfoLoadBalance(const char *conninfo, char **errmsg) {
    static const char out_of_memory[] = "out of memory\n";
    *errmsg = NULL;
    if (conninfo == NULL) return NULL;
    char *owned;
    const char *s = libpq_conninfo(conninfo, &owned);
    strbuf rest = {0}, value = {0};
    int split = s && split_load_balance(s, &rest, &value) == 0;
    free(owned);
    char *balanced = NULL;
    if (s == NULL || rest.failed || value.failed) {
        *errmsg = copy_string(out_of_memory);
    } else if (!split) {
        /* a string libpq refuses (it says why), or the keyword was part of a value */
    } else if (strcmp(value.data, "disable") == 0 || strcmp(value.data, "random") == 0) {
        balanced = value.data[0] == 'r' ? shuffled_conninfo(&rest) : sb_take(&rest);
        if (balanced == NULL) *errmsg = copy_string(out_of_memory);
    } else {
        size_t size = sizeof load_balance_keyword + strlen(value.data) + 32;
        *errmsg = malloc(size);
        if (*errmsg) snprintf(*errmsg, size, "invalid %s value: \"%s\"\n", load_balance_keyword, value.data);
    }
    free(rest.data);
    free(value.data);
    return balanced;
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

ZRTResult *ZRTStatementExecuteDescribed(ZRTConnection *conn, const char *query, const ZRTOid *binary_types, int count,
                                        int *binary) {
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

/* Compact rows (ZRTResultCompact). A block holds the cells of 1 << shift rows (the last one fewer), row
 * by row: first the end of each cell's value in the block's values, past the zero byte after it (a
 * NULL takes no bytes: its end is the one before, marked with ROWS_NULL), then the values. A cell's
 * value starts at the end of the cell before it in the block. */
#define ROWS_NULL 0x80000000u
enum { rows_block_max = 4096 };                  /* rows in a block, at most */
static const size_t rows_block_target = 1 << 18; /* the result's bytes that a block's rows take, about */
static size_t compact_threshold = 2 << 20;

typedef struct {
    uint32_t *ends; /* the block's allocation, the values after the ends */
    const char *values;
} rows_block;

struct ZRTRows {
    int rows, columns;
    int shift;
    size_t memory;
    rows_block blocks[]; /* (rows >> shift) + 1 at most */
};

size_t ZRTsetCompactThreshold(size_t bytes) {
    size_t previous = compact_threshold;
    compact_threshold = bytes;
    return previous;
}

void ZRTRowsFree(ZRTRows *rows) {
    if (rows == NULL) return;
    for (int b = 0; b <= (rows->rows - 1) >> rows->shift; b++) free(rows->blocks[b].ends);
    free(rows);
}

/* The records a libpq result keeps its cells in, and the start of the result itself, as libpq has
 * laid them out since version 7.4 (libpq-int.h). The copy reads the cells through them, at a fraction
 * of the accessors' cost, once the accessors' answers confirm the layout (cell_records); a result
 * laid out otherwise is not compacted. */
struct libpq_cell {
    int len; /* -1 for NULL */
    char *value;
};
struct libpq_result_head {
    int ntups;
    int numAttributes;
    void *attDescs;
    struct libpq_cell **tuples;
    int tupArrSize;
    int numParameters;
    void *paramDescs;
    int resultStatus;
    char cmdStatus[64];
};

/* The records of the cells of res, row by row; null when the result is not laid out as expected. */
static const struct libpq_cell *const *cell_records(const PGresult *res) {
    const struct libpq_result_head *head = (const void *)res;
    if (head->cmdStatus != PQcmdStatus((PGresult *)res) || head->ntups != PQntuples(res) ||
        head->numAttributes != PQnfields(res) || head->numParameters != PQnparams(res) ||
        head->resultStatus != (int)PQresultStatus(res) || head->tupArrSize < head->ntups)
        return NULL;
    const struct libpq_cell *const *rows = (const struct libpq_cell *const *)head->tuples;
    const int last_row = head->ntups - 1, last_column = head->numAttributes - 1;
    if (rows[0][0].value != PQgetvalue(res, 0, 0) ||
        rows[last_row][last_column].value != PQgetvalue(res, last_row, last_column) ||
        (rows[last_row][last_column].len < 0) != PQgetisnull(res, last_row, last_column))
        return NULL;
    return rows;
}

/* Copies a value of n bytes: those of most cells are short, and moved without a call. */
static inline void copy_value(char *to, const char *from, size_t n) {
    if (n > 16) {
        memcpy(to, from, n);
    } else if (n >= 8) {
        uint64_t head, tail;
        memcpy(&head, from, 8);
        memcpy(&tail, from + n - 8, 8);
        memcpy(to, &head, 8);
        memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        memcpy(&head, from, 4);
        memcpy(&tail, from + n - 4, 4);
        memcpy(to, &head, 4);
        memcpy(to + n - 4, &tail, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

/* Copies `count` rows of `columns` cells from row `first` on, read from their records, into a new
 * block, adding the bytes it takes to *memory; *estimate, the bytes its values are expected to take,
 * becomes those of the next block's. 0 when memory runs out or the values outgrow a block. */
static int copy_block(const struct libpq_cell *const *records, int columns, int first, int count, size_t *estimate,
                      rows_block *block, size_t *memory) {
    const size_t head = (size_t)count * (size_t)columns * sizeof(uint32_t);
    size_t capacity = *estimate < ROWS_NULL ? *estimate : ROWS_NULL - 1, used = 0;
    char *mem = malloc(head + capacity);
    if (mem == NULL) return 0;
    size_t cell = 0;
    for (int row = first; row < first + count; row++) {
        const struct libpq_cell *record = records[row];
        for (int column = 0; column < columns; column++, cell++) {
            if (record[column].len < 0) {
                ((uint32_t *)mem)[cell] = (uint32_t)used | ROWS_NULL;
                continue;
            }
            const size_t length = (size_t)record[column].len;
            if (used + length + 1 > capacity) {
                capacity = used + length + 1 > 2 * capacity ? used + length + 1 : 2 * capacity;
                char *grown = capacity < ROWS_NULL ? realloc(mem, head + capacity) : NULL;
                if (grown == NULL) {
                    free(mem);
                    return 0;
                }
                mem = grown;
            }
            char *value = mem + head + used;
            copy_value(value, record[column].value, length);
            value[length] = '\0';
            used += length + 1;
            ((uint32_t *)mem)[cell] = (uint32_t)used;
        }
    }
    if (used < capacity) {
        char *fitted = realloc(mem, head + used);
        if (fitted) mem = fitted;
    }
    block->ends = (uint32_t *)mem;
    block->values = mem + head;
    *memory += head + used;
    /* The next block's rows may take a little more. */
    *estimate = used + used / 8 + 1;
    return 1;
}

/* The rows of res in a new store; null when memory runs out or its cells cannot be read. */
static ZRTRows *copy_rows(const PGresult *res) {
    const struct libpq_cell *const *records = cell_records(res);
    if (records == NULL) return NULL;
    const int rows = PQntuples(res), columns = PQnfields(res);
    /* As many rows in a block as take about rows_block_target bytes of the result, in a power of two. */
    const size_t row_size = PQresultMemorySize(res) / (size_t)rows + 1;
    int shift = 0;
    while ((1 << (shift + 1)) <= rows_block_max && ((size_t)2 << shift) * row_size <= rows_block_target) shift++;
    const int blocks = ((rows - 1) >> shift) + 1;
    ZRTRows *store = calloc(1, sizeof(ZRTRows) + (size_t)blocks * sizeof(rows_block));
    if (store == NULL) return NULL;
    store->rows = rows;
    store->columns = columns;
    store->shift = shift;
    store->memory = sizeof(ZRTRows) + (size_t)blocks * sizeof(rows_block);
    /* The values of a row take what the result gives the row but its pointer and its cells' records. */
    const size_t row_records = sizeof(void *) + (size_t)columns * 2 * sizeof(void *);
    size_t estimate = ((size_t)1 << shift) * (row_size > row_records ? row_size - row_records : (size_t)columns);
    for (int b = 0; b < blocks; b++) {
        const int first = b << shift;
        const int count = rows - first < (1 << shift) ? rows - first : 1 << shift;
        if (!copy_block(records, columns, first, count, &estimate, &store->blocks[b], &store->memory)) {
            ZRTRowsFree(store);
            return NULL;
        }
    }
    return store;
}

/* The compaction of a result found large enough, apart from the test of every result. */
static __attribute__((noinline)) ZRTRows *compact(ZRTResult **res) {
    if (fault_due(FAULT_RESULT_COMPACT, NULL)) return NULL;
    ZRTRows *store = copy_rows(CPGR(*res));
    ZRTResult *columns = store ? ZRTResultCopyColumns(*res) : NULL;
    if (columns == NULL) {
        ZRTRowsFree(store);
        return NULL;
    }
    PQclear(PGR(*res));
#ifdef __GLIBC__
    /* The result's small blocks lie among other allocations: the allocator gives them back to the
     * system only when asked. */
    malloc_trim(0);
#endif
    *res = columns;
    return store;
}

ZRTRows *ZRTResultCompact(ZRTResult **res) {
    const PGresult *r = res ? CPGR(*res) : NULL;
    if (r == NULL || PQresultMemorySize(r) < compact_threshold || PQresultStatus(r) != PGRES_TUPLES_OK ||
        PQntuples(r) == 0 || PQnfields(r) == 0)
        return NULL;
    return compact(res);
}

int ZRTRowsGetRowCount(const ZRTRows *rows) { return rows ? rows->rows : 0; }
int ZRTRowsGetColumnCount(const ZRTRows *rows) { return rows ? rows->columns : 0; }
size_t ZRTRowsGetMemorySize(const ZRTRows *rows) { return rows ? rows->memory : 0; }

const char *ZRTRowsGetCell(const ZRTRows *rows, int row, int column, int *length) {
    if (length) *length = 0;
    if (rows == NULL || row < 0 || row >= rows->rows || column < 0 || column >= rows->columns) return NULL;
    const rows_block *block = &rows->blocks[row >> rows->shift];
    const size_t cell = (size_t)(row & ((1 << rows->shift) - 1)) * (size_t)rows->columns + (size_t)column;
    const uint32_t start = cell ? block->ends[cell - 1] & ~ROWS_NULL : 0, end = block->ends[cell];
    if (end & ROWS_NULL) return NULL;
    if (length) *length = (int)(end - start - 1);
    return block->values + start;
}

int ZRTRowsGetRows(const ZRTRows *rows, int first, int count, ZRTCell *cells) {
    if (rows == NULL || first < 0 || first >= rows->rows || count < 1) return -1;
    const int last = rows->rows - first < count ? rows->rows : first + count;
    const int block_rows = 1 << rows->shift;
    for (int row = first; row < last;) {
        const rows_block *block = &rows->blocks[row >> rows->shift];
        const int offset = row & (block_rows - 1);
        const int in_block = block_rows - offset < last - row ? block_rows - offset : last - row;
        const uint32_t *end = block->ends + (size_t)offset * (size_t)rows->columns;
        const uint32_t *stop = end + (size_t)in_block * (size_t)rows->columns;
        uint32_t start = offset ? end[-1] & ~ROWS_NULL : 0;
        for (; end < stop; end++, cells++) {
            const uint32_t e = *end;
            cells->value = e & ROWS_NULL ? NULL : block->values + start;
            cells->length = e & ROWS_NULL ? 0 : (int)(e - start - 1);
            start = e & ~ROWS_NULL;
        }
        row += in_block;
    }
    return last - first;
}

int ZRTResultAppendCompactRows(ZRTResult *dst, const ZRTRows *rows) {
    if (dst == NULL || rows == NULL || PQnfields(PGR(dst)) != rows->columns) return 0;
    for (int row = 0; row < rows->rows; row++) {
        const int at = PQntuples(PGR(dst));
        for (int column = 0; column < rows->columns; column++) {
            int length;
            const char *value = ZRTRowsGetCell(rows, row, column, &length);
            if (!PQsetvalue(PGR(dst), at, column, (char *)value, value ? length : -1)) return 0;
        }
    }
    return 1;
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
