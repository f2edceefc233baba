// String literals, identifiers and bytea as the session reads them. Each connection record keeps
// how its session reads string literals (its quoting style), refreshed as every session lock ends:
// a string literal is escaped without the lock, into the bytes the client library writes for the
// session's client encoding and standard_conforming_strings, and text the library finds invalid in
// that encoding is refused. Identifiers and bytea are escaped by the library under the lock.
#pragma once

#include <Python.h>

#include <cstddef>

#include "core/pyref.h"
#include "core/records.h"

// How a client encoding builds its multibyte characters, as far as escaping must know: which bytes
// start a character, how long it is, and which bytes may follow.
enum class Charset : unsigned char {
  single_byte,  // every byte is a character: the single-byte encodings, SQL_ASCII, unknown names
  utf8,
  euc_jp,     // EUC_JP, EUC_JIS_2004
  euc_cn_kr,  // EUC_CN, EUC_KR
  euc_tw,
  johab,
  sjis,     // SJIS, SHIFT_JIS_2004: a trailing byte may be a backslash
  big5,     // BIG5, GBK, UHC: any trailing byte but zero, a quote or a backslash included
  gb18030,  // two- and four-byte characters
  mule,     // MULE_INTERNAL
};

// Whether a multibyte character of `charset` may hold ASCII bytes after its first (SJIS, BIG5, GBK,
// UHC, GB18030, JOHAB): text read byte by byte would take them for backslashes, colons or letters.
bool charset_ascii_trails(Charset charset) noexcept;
// The length of the character of `charset` that the non-ASCII byte s[0] starts, `remaining` bytes
// being left, or 0 when the client library finds it invalid or cut short.
size_t charset_char_length(Charset charset, const unsigned char* s, size_t remaining) noexcept;

struct QuotingStyle {
  bool session = false;                    // the session is open: literals are escaped as it reads them
  bool backslash_escapes = false;          // '' strings take backslash escapes: literals take the E'' form
  Charset charset = Charset::single_byte;  // the session's client encoding
};

// The quoting style of the connection's session as the last session lock on it left it: no lock is
// taken. A connection never opened, or none: no session, no E''.
QuotingStyle engine_quoting_style(const connectionObject* conn) noexcept;

// Writes the literal of from[0..length), which holds no zero byte, into `to` (room for 2 * length + 3
// bytes): E when the style asks for it, the quotes and the escaped text, escaped as the session
// reads it, or without a session by the client library's escaping for no connection. Returns its
// length, or -1 when the text is not valid in the client encoding (what the library would write
// for it is not the text given).
Py_ssize_t engine_quote_literal(const QuotingStyle& style, char* to, const char* from, size_t length) noexcept;

// The identifier escaped and quoted by the client library under the session lock, or null with
// InterfaceError ("connection not valid" without an open session).
ZrtText quote_identifier_text(connectionObject* conn, const char* text, Py_ssize_t length) noexcept;

// The bytea escape of from[0..length) by the client library, under the session lock: for the
// session when it is open, else without a connection. *to_length is what the library reports and
// *e_form whether the literal takes the E'' form. Null when memory runs out.
ZrtBytes engine_escape_bytea(connectionObject* conn, const unsigned char* from, size_t length, size_t* to_length,
                             bool* e_form) noexcept;
