// The SQLSTATE class table: one exception class per server error code, created in table order
// by sqlstate_errors_init(). Rows are fixed data; the table never changes at run time.
#pragma once

#include <cstddef>

struct SqlstateRow {
  const char* code;  // five-character SQLSTATE
  const char* name;  // class name inside torvane2.errors
};

extern const SqlstateRow sqlstate_table[];
extern const size_t sqlstate_table_size;
