/* The benchmark's floor: each workload done in C with libpq alone, reading every value with PQgetvalue and
 * nothing more. bench.py runs it like a driver's child and reads the one JSON line it prints.
 *
 *   floor CONNINFO fetch SQL [again]    one query, every value read (again: the second run of it, timed alone)
 *   floor CONNINFO repeat N SQL         the query N times, every value read
 *   floor CONNINFO insert N             N single-row INSERTs in a transaction
 *   floor CONNINFO pipeline N           the same N INSERT texts in pipeline mode, in a transaction
 *   floor CONNINFO values N PAGE        N rows as multi-row INSERTs of PAGE rows each, in a transaction
 *   floor CONNINFO cursor SQL ITERSIZE  a server-side cursor fetched ITERSIZE rows at a time
 *   floor CONNINFO copy_out SQL         COPY ... TO STDOUT into memory
 *   floor CONNINFO copy_in SQL FILE     the file's bytes through COPY ... FROM STDIN, in a transaction
 *
 * The INSERT texts match what the drivers send for the rows (i, 'row i', i + 0.5) of bench.py. The work lies
 * between the marks of marks.h, which the instruction count mode counts.
 */
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "marks.h"

#define INSERT_HEAD "INSERT INTO bench_rows (a, b, c) VALUES "

static PGconn* conn;
static unsigned long checksum; /* keeps every read value in use */

static void die(const char* what) {
  fprintf(stderr, "floor: %s: %s", what, PQerrorMessage(conn));
  exit(1);
}

static double clock_seconds(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* The process's peak resident memory (VmHWM). Unlike ru_maxrss, it starts afresh at exec, so it never shows
 * the parent's size. */
static long peak_kb(void) {
  char line[256];
  long kb = -1;
  FILE* f = fopen("/proc/self/status", "r");
  while (f && fgets(line, sizeof line, f))
    if (sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  if (f) fclose(f);
  return kb;
}

static void read_values(const PGresult* res) {
  int rows = PQntuples(res), cols = PQnfields(res);
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++) checksum += (unsigned char)PQgetvalue(res, r, c)[0];
}

static void run(const char* sql, ExecStatusType expected) {
  PGresult* res = PQexec(conn, sql);
  if (PQresultStatus(res) != expected) die(sql);
  read_values(res);
  PQclear(res);
}

static int row_text(char* buf, size_t size, long i) { return snprintf(buf, size, "(%ld, 'row %ld', %ld.5)", i, i, i); }

static void insert(long n) {
  char sql[256];
  run("BEGIN", PGRES_COMMAND_OK);
  for (long i = 0; i < n; i++) {
    size_t head = strlen(INSERT_HEAD);
    memcpy(sql, INSERT_HEAD, head);
    row_text(sql + head, sizeof sql - head, i);
    run(sql, PGRES_COMMAND_OK);
  }
  run("COMMIT", PGRES_COMMAND_OK);
}

static void pipeline(long n) {
  char sql[256];
  size_t head = strlen(INSERT_HEAD);
  memcpy(sql, INSERT_HEAD, head);
  run("BEGIN", PGRES_COMMAND_OK);
  if (!PQenterPipelineMode(conn)) die("enter pipeline mode");
  for (long i = 0; i < n; i++) {
    row_text(sql + head, sizeof sql - head, i);
    if (!PQsendQueryParams(conn, sql, 0, NULL, NULL, NULL, NULL, 0)) die("send");
  }
  if (!PQpipelineSync(conn)) die("sync");
  for (long i = 0; i < n; i++) {
    PGresult* res = PQgetResult(conn);
    if (PQresultStatus(res) != PGRES_COMMAND_OK) die("pipelined insert");
    PQclear(res);
    if (PQgetResult(conn) != NULL) die("end of a pipelined result");
  }
  PGresult* res = PQgetResult(conn);
  if (PQresultStatus(res) != PGRES_PIPELINE_SYNC) die("pipeline sync");
  PQclear(res);
  if (!PQexitPipelineMode(conn)) die("exit pipeline mode");
  run("COMMIT", PGRES_COMMAND_OK);
}

static void values(long n, long page) {
  size_t size = strlen(INSERT_HEAD) + (size_t)page * 64;
  char* sql = malloc(size);
  run("BEGIN", PGRES_COMMAND_OK);
  for (long start = 0; start < n; start += page) {
    size_t len = strlen(INSERT_HEAD);
    memcpy(sql, INSERT_HEAD, len);
    for (long i = start; i < n && i < start + page; i++) {
      if (i > start) sql[len++] = ',';
      len += row_text(sql + len, size - len, i);
    }
    run(sql, PGRES_COMMAND_OK);
  }
  run("COMMIT", PGRES_COMMAND_OK);
  free(sql);
}

static void cursor(const char* query, const char* itersize) {
  char sql[512];
  run("BEGIN", PGRES_COMMAND_OK);
  snprintf(sql, sizeof sql, "DECLARE bench_cursor NO SCROLL CURSOR FOR %s", query);
  run(sql, PGRES_COMMAND_OK);
  snprintf(sql, sizeof sql, "FETCH FORWARD %s FROM bench_cursor", itersize);
  for (;;) {
    PGresult* res = PQexec(conn, sql);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) die("fetch");
    int rows = PQntuples(res);
    read_values(res);
    PQclear(res);
    if (rows == 0) break;
  }
  run("CLOSE bench_cursor", PGRES_COMMAND_OK);
  run("COMMIT", PGRES_COMMAND_OK);
}

/* The rows of query in single-row mode, each value read as its row arrives. */
static void stream(const char* query) {
  if (!PQsendQuery(conn, query) || !PQsetSingleRowMode(conn)) die("stream");
  for (PGresult* res; (res = PQgetResult(conn)) != NULL; PQclear(res)) {
    ExecStatusType status = PQresultStatus(res);
    if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK) die("stream");
    read_values(res);
  }
}

static void copy_out(const char* sql) {
  size_t size = 1 << 20, len = 0;
  char* out = malloc(size);
  PGresult* res = PQexec(conn, sql);
  if (PQresultStatus(res) != PGRES_COPY_OUT) die(sql);
  PQclear(res);
  char* buf;
  int n;
  while ((n = PQgetCopyData(conn, &buf, 0)) > 0) {
    if (len + n > size) out = realloc(out, size *= 2);
    memcpy(out + len, buf, n);
    len += n;
    PQfreemem(buf);
  }
  if (n != -1) die("copy data");
  res = PQgetResult(conn);
  if (PQresultStatus(res) != PGRES_COMMAND_OK) die("end of copy");
  PQclear(res);
  checksum += len;
  free(out);
}

/* The file's bytes, read before the clock starts: setup, as it is for the drivers. */
static char* load(const char* path, long* len) {
  FILE* f = fopen(path, "rb");
  if (!f || fseek(f, 0, SEEK_END) != 0 || (*len = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
    perror(path);
    exit(1);
  }
  char* data = malloc(*len);
  if (fread(data, 1, *len, f) != (size_t)*len) {
    perror(path);
    exit(1);
  }
  fclose(f);
  return data;
}

static void copy_in(const char* sql, const char* data, long len) {
  run("BEGIN", PGRES_COMMAND_OK);
  PGresult* res = PQexec(conn, sql);
  if (PQresultStatus(res) != PGRES_COPY_IN) die(sql);
  PQclear(res);
  const long chunk = 8192;
  for (long at = 0; at < len; at += chunk)
    if (PQputCopyData(conn, data + at, (int)(len - at < chunk ? len - at : chunk)) != 1) die("copy data");
  if (PQputCopyEnd(conn, NULL) != 1) die("copy end");
  res = PQgetResult(conn);
  if (PQresultStatus(res) != PGRES_COMMAND_OK) die("end of copy");
  PQclear(res);
  run("COMMIT", PGRES_COMMAND_OK);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: floor CONNINFO WORKLOAD ARGS...\n");
    return 2;
  }
  conn = PQconnectdb(argv[1]);
  if (PQstatus(conn) != CONNECTION_OK) die("connect");
  const char* mode = argv[2];
  long data_len = 0;
  char* data = !strcmp(mode, "copy_in") && argc == 5 ? load(argv[4], &data_len) : NULL;
  /* "fetch SQL again": the statement runs once before the timed run, which is its second */
  const int again = argc == 5 && !strcmp(argv[4], "again");
  if (!strcmp(mode, "fetch") && again) run(argv[3], PGRES_TUPLES_OK);
  long base = peak_kb();
  work_begins();
  double start = clock_seconds(CLOCK_MONOTONIC), cpu_start = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
  if (!strcmp(mode, "fetch") && (argc == 4 || again))
    run(argv[3], PGRES_TUPLES_OK);
  else if (!strcmp(mode, "repeat") && argc == 5)
    for (long i = atol(argv[3]); i > 0; i--) run(argv[4], PGRES_TUPLES_OK);
  else if (!strcmp(mode, "insert") && argc == 4)
    insert(atol(argv[3]));
  else if (!strcmp(mode, "pipeline") && argc == 4)
    pipeline(atol(argv[3]));
  else if (!strcmp(mode, "values") && argc == 5)
    values(atol(argv[3]), atol(argv[4]));
  else if (!strcmp(mode, "cursor") && argc == 5)
    cursor(argv[3], argv[4]);
  else if (!strcmp(mode, "stream") && argc == 4)
    stream(argv[3]);
  else if (!strcmp(mode, "copy_out") && argc == 4)
    copy_out(argv[3]);
  else if (!strcmp(mode, "copy_in") && argc == 5)
    copy_in(argv[3], data, data_len);
  else {
    fprintf(stderr, "floor: unknown workload or wrong arguments: %s\n", mode);
    return 2;
  }
  double seconds = clock_seconds(CLOCK_MONOTONIC) - start;
  double cpu = clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
  work_ends();
  printf("{\"seconds\": %.6f, \"cpu\": %.6f, \"base_kb\": %ld, \"peak_kb\": %ld, \"checksum\": %lu}\n", seconds, cpu,
         base, peak_kb(), checksum);
  free(data);
  PQfinish(conn);
  return 0;
}
