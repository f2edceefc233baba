// Placeholder of the Column type (replaced by the column description object).
#include "cursor/cursor.h"
#include "module/pytype.h"

PyTypeObject columnType = tv_type("torvane2.extensions.Column", sizeof(columnObject));
