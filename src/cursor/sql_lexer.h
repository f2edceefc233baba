// The server's lexical syntax, as far as placeholders need it: where the parts the server reads as
// text begin and end (string literals, quoted identifiers, dollar-quoted strings and comments).
// The placeholder scanner, the bytes formatting engine, the :name rewrite and the percent doubling
// all skip those parts with it, so each of them sees the same placeholders the server would leave
// outside any text. It is the only such lexer: the Python side (execute_values, the SQLAlchemy
// dialect) asks the module functions built on it.
//
// A statement is read as the session reads it (its QuotingStyle): in characters of its client
// encoding, whose multibyte characters are stepped whole, since in some encodings (SJIS, BIG5,
// GBK, UHC, GB18030, JOHAB) their trailing bytes may look like a backslash, a colon or a letter;
// and with backslash escapes in plain '' strings when standard_conforming_strings is off.
#pragma once

#include <Python.h>

#include "engine/quoting.h"

// A walk over a statement's characters, left to right, that can step over each text part whole:
// the characters it stops at outside the text parts are those the server reads as plain text.
class SqlWalk {
 public:
  // Starts at q[start], which must not continue a word (0, or after a blank, a ';' or a text part).
  SqlWalk(const char* q, Py_ssize_t len, const QuotingStyle& style, Py_ssize_t start = 0) noexcept
      : q_(q), len_(len), style_(style), i_(start) {}

  Py_ssize_t pos() const noexcept { return i_; }
  bool done() const noexcept { return i_ >= len_; }
  // The index just past the text part that starts at pos() (len when it is not terminated), or
  // pos() when none starts there.
  Py_ssize_t text_part_end() noexcept;
  // Moves past the text part at pos(), or else past the character there.
  void step() noexcept;
  // Moves past the character at pos(), a text part starting there or not.
  void step_char() noexcept;
  // Moves past characters until pos() reaches `to` (a character boundary).
  void skip_to(Py_ssize_t to) noexcept {
    while (i_ < to) step_char();
  }
  // Moves to the first `c` at or after pos() that lies outside the text parts (or to len) and
  // returns its index. `c` must be an ASCII byte that starts no text part (such as '%').
  Py_ssize_t find(char c) noexcept;
  // Whether the character before pos() is an E (or e) that starts a word: the server reads a quote
  // at pos() as the start of an escape string E'...'.
  bool after_escape_prefix() const noexcept { return escape_prefix_; }
  // Whether a text part stepped over ran to the end of the statement unterminated.
  bool ended_open() const noexcept { return open_; }

 private:
  Py_ssize_t quoted_run_end(Py_ssize_t i, char quote, bool backslashes) noexcept;
  Py_ssize_t dollar_quote_end(Py_ssize_t i) noexcept;
  Py_ssize_t block_comment_end(Py_ssize_t i) noexcept;
  Py_ssize_t next_char(Py_ssize_t i) const noexcept;

  const char* q_;
  Py_ssize_t len_;
  QuotingStyle style_;
  Py_ssize_t i_;
  bool in_word_ = false;        // the character before pos() continues a word (a '$' there is no dollar quote)
  bool escape_prefix_ = false;  // see after_escape_prefix()
  bool open_ = false;
};

// Whether q[0, len) ends inside a text part: a string, quoted identifier, dollar-quoted string or
// block comment left unterminated, or a -- comment with no line end after it. Text appended to
// such a statement would be read as part of that text part.
bool sql_ends_in_text(const char* q, Py_ssize_t len, const QuotingStyle& style) noexcept;

// The outline of a statement: where its words and commands are.
// The index past the spaces and comments from q[i].
Py_ssize_t sql_skip_blank(const char* q, Py_ssize_t len, Py_ssize_t i, const QuotingStyle& style) noexcept;
// Whether the word at q[i] is `keyword` (given in capitals, matched in any case).
bool sql_keyword_at(const char* q, Py_ssize_t len, Py_ssize_t i, const char* keyword) noexcept;
// The ';' that ends the command going on at q[i] (len when none does): the first outside the
// quoted parts and comments. q[i] as for SqlWalk's start.
Py_ssize_t sql_statement_end(const char* q, Py_ssize_t len, Py_ssize_t i, const QuotingStyle& style) noexcept;
