// Placeholder of the cursor type (replaced by the cursor object).
#include "cursor/cursor.h"
#include "module/pytype.h"

PyTypeObject cursorType = tv_type("torvane2.extensions.cursor", sizeof(cursorObject));
