/*
 * Server module for the test harness: defines the session setting database_mode (text, default "pg"),
 * which a test selects per connection, e.g. options='-c database_mode=oracle', or with SET.
 * "show database_mode" answers with the value exactly as it was set. Loaded via shared_preload_libraries.
 */
#include "postgres.h"

#include "fmgr.h"
#include "utils/guc.h"

PG_MODULE_MAGIC;

void _PG_init(void);

static char *database_mode = NULL;

/*
 * The name has no dot: PostgreSQL requires one only for placeholders of settings whose module is not loaded,
 * and this module is always preloaded, so the plain name defines a real setting in every backend.
 */
void
_PG_init(void)
{
	DefineCustomStringVariable("database_mode",
							   "Compatibility mode the client reads with \"show database_mode\".",
							   NULL,
							   &database_mode,
							   "pg",
							   PGC_USERSET,
							   0,
							   NULL, NULL, NULL);
}
