// The lexer of the server's text parts: '' strings with doubled quotes (and backslash escapes in
// E'' strings, or in every string when standard_conforming_strings is off), "" identifiers with
// doubled quotes, $tag$ dollar quotes, -- comments to the end of the line and nested /* */
// comments. An unterminated part runs to the end of the statement, as the server reads it.
#include "cursor/sql_lexer.h"

#include <cstring>

namespace {

bool is_letter(unsigned char u) { return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u >= 0x80; }
bool is_digit(unsigned char u) { return u >= '0' && u <= '9'; }

// Bytes of a name, keyword or number: an E or '$' right after one belongs to that word.
bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_letter(u) || is_digit(u) || u == '$';
}

// Past the closing `quote` of a run whose text starts at q[i]; a doubled quote stands for itself
// and, with `backslashes`, a backslash escapes the byte after it. Sets `open` when there is none.
Py_ssize_t quoted_run_end(const char* q, Py_ssize_t len, Py_ssize_t i, char quote, bool backslashes, bool& open) {
  while (i < len) {
    if (backslashes && q[i] == '\\') {
      i += 2;
    } else if (q[i] != quote) {
      ++i;
    } else if (i + 1 < len && q[i + 1] == quote) {
      i += 2;
    } else {
      return i + 1;
    }
  }
  open = true;
  return len;
}

// At q[i] == '$': past the closing $tag$ of a dollar quote, or i when no $tag$ starts here (a
// parameter such as $1, or a lone '$'). Sets `open` when the closing $tag$ is missing.
Py_ssize_t dollar_quote_end(const char* q, Py_ssize_t len, Py_ssize_t i, bool& open) {
  Py_ssize_t j = i + 1;
  if (j < len && is_letter(static_cast<unsigned char>(q[j]))) {
    while (j < len && (is_letter(static_cast<unsigned char>(q[j])) || is_digit(static_cast<unsigned char>(q[j])))) ++j;
  }
  if (j >= len || q[j] != '$') return i;
  const Py_ssize_t delimiter = j + 1 - i;
  for (Py_ssize_t k = j + 1; k + delimiter <= len; ++k)
    if (q[k] == '$' && memcmp(q + k, q + i, static_cast<size_t>(delimiter)) == 0) return k + delimiter;
  open = true;
  return len;
}

// At "/*": past the matching "*/"; comments nest. Sets `open` when it is missing.
Py_ssize_t block_comment_end(const char* q, Py_ssize_t len, Py_ssize_t i, bool& open) {
  Py_ssize_t depth = 0;
  while (i < len) {
    if (q[i] == '/' && i + 1 < len && q[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (q[i] == '*' && i + 1 < len && q[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  open = true;
  return len;
}

// sql_quoted_end; sets `open` when the text part found runs to the end of q unterminated.
Py_ssize_t text_part_end(const char* q, Py_ssize_t len, Py_ssize_t i, bool backslash_quotes, bool& open) {
  if (i >= len) return i;
  switch (q[i]) {
    case '\'': {
      const bool e_prefix = i > 0 && (q[i - 1] == 'E' || q[i - 1] == 'e') && !(i > 1 && is_word_byte(q[i - 2]));
      return quoted_run_end(q, len, i + 1, '\'', backslash_quotes || e_prefix, open);
    }
    case '"': return quoted_run_end(q, len, i + 1, '"', false, open);
    case '$': return i > 0 && is_word_byte(q[i - 1]) ? i : dollar_quote_end(q, len, i, open);
    case '-':
      if (i + 1 < len && q[i + 1] == '-') {
        while (i < len && q[i] != '\n' && q[i] != '\r') ++i;
        if (i == len) open = true;
      }
      return i;
    case '/': return i + 1 < len && q[i + 1] == '*' ? block_comment_end(q, len, i, open) : i;
    default: return i;
  }
}

}  // namespace

Py_ssize_t sql_quoted_end(const char* q, Py_ssize_t len, Py_ssize_t i, bool backslash_quotes) noexcept {
  bool open = false;
  return text_part_end(q, len, i, backslash_quotes, open);
}

Py_ssize_t sql_find_plain(const char* q, Py_ssize_t len, Py_ssize_t i, char c, bool backslash_quotes) noexcept {
  while (i < len) {
    const Py_ssize_t end = sql_quoted_end(q, len, i, backslash_quotes);
    if (end > i)
      i = end;
    else if (q[i] == c)
      return i;
    else
      ++i;
  }
  return len;
}

bool sql_ends_in_text(const char* q, Py_ssize_t len, bool backslash_quotes) noexcept {
  bool open = false;
  Py_ssize_t i = 0;
  while (i < len) {
    const Py_ssize_t end = text_part_end(q, len, i, backslash_quotes, open);
    i = end > i ? end : i + 1;
  }
  return open;
}

Py_ssize_t sql_skip_blank(const char* q, Py_ssize_t len, Py_ssize_t i) noexcept {
  for (;;) {
    while (i < len && Py_ISSPACE(q[i])) ++i;
    if (i + 1 >= len || !((q[i] == '-' && q[i + 1] == '-') || (q[i] == '/' && q[i + 1] == '*'))) return i;
    i = sql_quoted_end(q, len, i, false);
  }
}

bool sql_keyword_at(const char* q, Py_ssize_t len, Py_ssize_t i, const char* keyword) noexcept {
  const auto n = static_cast<Py_ssize_t>(strlen(keyword));
  return len - i >= n && PyOS_strnicmp(q + i, keyword, n) == 0 &&
         (len - i == n || !(Py_ISALNUM(q[i + n]) || q[i + n] == '_' || q[i + n] == '$'));
}

Py_ssize_t sql_statement_end(const char* q, Py_ssize_t len, Py_ssize_t i, bool backslash_quotes) noexcept {
  while (i < len && q[i] != ';') {
    const Py_ssize_t quoted_end = sql_quoted_end(q, len, i, backslash_quotes);
    i = quoted_end > i ? quoted_end : i + 1;
  }
  return i;
}
