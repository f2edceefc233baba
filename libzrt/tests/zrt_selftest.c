/* Checks the client library layer's guarantees without a server: null handles answer with
 * null answers, out-of-range reads on a null result are null, and quillora:// URIs parse. */
#include <stdio.h>
#include <string.h>

#include "zrt.h"

static int failures = 0;
#define CHECK(cond)                                              \
    do {                                                         \
        if (!(cond)) {                                           \
            fprintf(stderr, "FAILED: %s (line %d)\n", #cond, __LINE__); \
            failures++;                                          \
        }                                                        \
    } while (0)

int main(void) {
    CHECK(ZRTConnectionGetStatus(NULL) == ZRT_CONNECTION_BAD);
    CHECK(ZRTConnectionGetTransactionStatus(NULL) == ZRT_TRANS_UNKNOWN);
    CHECK(ZRTConnectionGetLastError(NULL) != NULL);
    CHECK(ZRTConnectionGetSocket(NULL) == -1);
    CHECK(ZRTConnectionGetParameterValue(NULL, "client_encoding") == NULL);
    CHECK(ZRTStatementExecute(NULL, "select 1") == NULL);
    CHECK(ZRTStatementSend(NULL, "select 1") == 0);
    CHECK(ZRTConnectionGetResult(NULL) == NULL);
    CHECK(ZRTGetCancelHandle(NULL) == NULL);
    CHECK(ZRTescapeIdentifier(NULL, "x", 1) == NULL);
    CHECK(ZRTResultGetValue(NULL, 0, 0) == NULL);
    CHECK(ZRTResultGetColumnName(NULL, 0) == NULL);
    CHECK(ZRTResultGetRowCount(NULL) == 0);
    CHECK(ZRTResultIsNull(NULL, 0, 0) == 1);
    CHECK(ZRTLobOpen(NULL, 1, ZRT_INV_READ) < 0);
    ZRTConnectionDestory(NULL);
    ZRTResultFree(NULL);
    ZRTFreeCancelHandle(NULL);
    ZRTFreeMemory(NULL);

    char *err = NULL;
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
    ZRTFreeMemory(err);

    CHECK(ZRTconninfoParse("dbname=", &err) != NULL || err != NULL);
    CHECK(ZRTlibVersion() >= 100000);
    if (failures == 0) printf("ok\n");
    return failures != 0;
}
