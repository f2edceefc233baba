// The lexer of the server's text parts: '' strings with doubled quotes (and backslash escapes in
// E'' strings, or in every string when standard_conforming_strings is off), "" identifiers with
// doubled quotes, $tag$ dollar quotes, -- comments to the end of the line and nested /* */
// comments. An unterminated part runs to the end of the statement, as the server reads it.
// Every step moves by a whole character of the client encoding: the server converts the statement
// before reading it, so a trailing byte never stands for itself there.
#include "cursor/sql_lexer.h"

#include <cstring>

namespace {

bool is_letter(unsigned char u) { return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u >= 0x80; }
bool is_digit(unsigned char u) { return u >= '0' && u <= '9'; }

// Characters of a name, keyword or number (a non-ASCII byte starts a letter): an E or '$' right
// after one belongs to that word.
bool continues_word(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_letter(u) || is_digit(u) || u == '$';
}

}  // namespace

Py_ssize_t SqlWalk::next_char(Py_ssize_t i) const noexcept {
  const auto u = static_cast<unsigned char>(q_[i]);
  if (u < 0x80 || !charset_ascii_trails(style_.charset)) return i + 1;
  // A character the encoding refuses makes the server refuse the whole statement: any step does.
  const size_t n = charset_char_length(style_.charset, reinterpret_cast<const unsigned char*>(q_ + i),
                                       static_cast<size_t>(len_ - i));
  return i + (n > 0 ? static_cast<Py_ssize_t>(n) : 1);
}

// Past the closing `quote` of a run whose text starts at q[i]; a doubled quote stands for itself
// and, with `backslashes`, a backslash escapes the character after it.
Py_ssize_t SqlWalk::quoted_run_end(Py_ssize_t i, char quote, bool backslashes) noexcept {
  while (i < len_) {
    if (backslashes && q_[i] == '\\') {
      i = i + 1 < len_ ? next_char(i + 1) : len_;
    } else if (q_[i] != quote) {
      i = next_char(i);
    } else if (i + 1 < len_ && q_[i + 1] == quote) {
      i += 2;
    } else {
      return i + 1;
    }
  }
  open_ = true;
  return len_;
}

// At q[i] == '$': past the closing $tag$ of a dollar quote, or i when no $tag$ starts here (a
// parameter such as $1, or a lone '$').
Py_ssize_t SqlWalk::dollar_quote_end(Py_ssize_t i) noexcept {
  Py_ssize_t j = i + 1;
  if (j < len_ && is_letter(static_cast<unsigned char>(q_[j]))) {
    while (j < len_ && (is_letter(static_cast<unsigned char>(q_[j])) || is_digit(static_cast<unsigned char>(q_[j]))))
      j = next_char(j);
  }
  if (j >= len_ || q_[j] != '$') return i;
  const Py_ssize_t delimiter = j + 1 - i;
  for (Py_ssize_t k = j + 1; k + delimiter <= len_; k = next_char(k))
    if (q_[k] == '$' && memcmp(q_ + k, q_ + i, static_cast<size_t>(delimiter)) == 0) return k + delimiter;
  open_ = true;
  return len_;
}

// At "/*": past the matching "*/"; comments nest.
Py_ssize_t SqlWalk::block_comment_end(Py_ssize_t i) noexcept {
  Py_ssize_t depth = 0;
  while (i < len_) {
    if (q_[i] == '/' && i + 1 < len_ && q_[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (q_[i] == '*' && i + 1 < len_ && q_[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      i = next_char(i);
    }
  }
  open_ = true;
  return len_;
}

Py_ssize_t SqlWalk::text_part_end() noexcept {
  const Py_ssize_t i = i_;
  if (i >= len_) return i;
  switch (q_[i]) {
    case '\'': return quoted_run_end(i + 1, '\'', style_.backslash_escapes || escape_prefix_);
    case '"': return quoted_run_end(i + 1, '"', false);
    case '$': return in_word_ ? i : dollar_quote_end(i);
    case '-':
      if (i + 1 < len_ && q_[i + 1] == '-') {
        Py_ssize_t j = i;
        while (j < len_ && q_[j] != '\n' && q_[j] != '\r') j = next_char(j);
        if (j >= len_) open_ = true;
        return j;
      }
      return i;
    case '/': return i + 1 < len_ && q_[i + 1] == '*' ? block_comment_end(i) : i;
    default: return i;
  }
}

void SqlWalk::step_char() noexcept {
  const char c = q_[i_];
  escape_prefix_ = (c == 'E' || c == 'e') && !in_word_;
  in_word_ = continues_word(c);
  i_ = next_char(i_);
}

void SqlWalk::step() noexcept {
  const Py_ssize_t end = text_part_end();
  if (end == i_) {
    step_char();
    return;
  }
  i_ = end;
  in_word_ = escape_prefix_ = false;
}

Py_ssize_t SqlWalk::find(char c) noexcept {
  while (i_ < len_ && q_[i_] != c) step();
  return i_;
}

bool sql_ends_in_text(const char* q, Py_ssize_t len, const QuotingStyle& style) noexcept {
  SqlWalk walk(q, len, style);
  while (!walk.done()) walk.step();
  return walk.ended_open();
}

Py_ssize_t sql_skip_blank(const char* q, Py_ssize_t len, Py_ssize_t i, const QuotingStyle& style) noexcept {
  for (;;) {
    while (i < len && Py_ISSPACE(q[i])) ++i;
    if (i + 1 >= len || !((q[i] == '-' && q[i + 1] == '-') || (q[i] == '/' && q[i + 1] == '*'))) return i;
    i = SqlWalk(q, len, style, i).text_part_end();
  }
}

bool sql_keyword_at(const char* q, Py_ssize_t len, Py_ssize_t i, const char* keyword) noexcept {
  const auto n = static_cast<Py_ssize_t>(strlen(keyword));
  return len - i >= n && PyOS_strnicmp(q + i, keyword, n) == 0 && (len - i == n || !continues_word(q[i + n]));
}

Py_ssize_t sql_statement_end(const char* q, Py_ssize_t len, Py_ssize_t i, const QuotingStyle& style) noexcept {
  SqlWalk walk(q, len, style, i);
  return walk.find(';');
}
