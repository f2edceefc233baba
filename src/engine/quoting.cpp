// String literals without the session lock, and identifiers and bytea under it. The literal escaping
// doubles quotes (and backslashes when '' strings take backslash escapes) and copies the client
// encoding's multibyte characters whole, accepting exactly the characters the client library
// accepts for that encoding: a trailing byte that reads as a quote or a backslash stays inside its
// character where the encoding allows it there, and a character the library finds invalid or cut
// short refuses the text.
#include "engine/quoting.h"

#include <cstring>
#include <string>

#include "core/globals.h"
#include "engine/engine_int.h"

namespace {

// The quoting style packed into the connection record's `quoting` field.
enum : int { style_session = 1, style_backslash_escapes = 2, style_charset_shift = 2 };

int pack(const QuotingStyle& style) {
  return (style.session ? style_session : 0) | (style.backslash_escapes ? style_backslash_escapes : 0) |
         static_cast<int>(style.charset) << style_charset_shift;
}

QuotingStyle unpack(int packed) {
  QuotingStyle style;
  style.session = packed & style_session;
  style.backslash_escapes = packed & style_backslash_escapes;
  style.charset = static_cast<Charset>(packed >> style_charset_shift);
  return style;
}

// The charset of a client encoding, by the name the client library gives it.
Charset charset_of(const char* encoding) {
  static const struct {
    const char* name;
    Charset charset;
  } multibyte[] = {
      {"UTF8", Charset::utf8},        {"EUC_JP", Charset::euc_jp},      {"EUC_JIS_2004", Charset::euc_jp},
      {"EUC_CN", Charset::euc_cn_kr}, {"EUC_KR", Charset::euc_cn_kr},   {"EUC_TW", Charset::euc_tw},
      {"JOHAB", Charset::johab},      {"SJIS", Charset::sjis},          {"SHIFT_JIS_2004", Charset::sjis},
      {"BIG5", Charset::big5},        {"GBK", Charset::big5},           {"UHC", Charset::big5},
      {"GB18030", Charset::gb18030},  {"MULE_INTERNAL", Charset::mule},
  };
  // The common encoding first, without a call: every session lock ends by reading it.
  if (encoding[0] == 'U' && encoding[1] == 'T' && encoding[2] == 'F' && encoding[3] == '8' && !encoding[4])
    return Charset::utf8;
  for (const auto& e : multibyte)
    if (strcmp(encoding, e.name) == 0) return e.charset;
  return Charset::single_byte;
}

// The style of an open session, read from its handle (the mutex held), or of a connection without
// one: the connection's flag decides the E'' form and the library escapes without a connection.
QuotingStyle read_style(const connectionObject* conn, const ZRTConnection* handle) {
  QuotingStyle style;
  if (!handle) {
    style.backslash_escapes = conn->e_quote_needed == 1;
    return style;
  }
  // As the library decides: backslashes are literal only once the server reports "on".
  const char* standard = ZRTConnectionGetParameterValue(handle, "standard_conforming_strings");
  style.session = true;
  style.backslash_escapes = !standard || standard[0] != 'o' || standard[1] != 'n' || standard[2];
  style.charset = charset_of(ZRTConnectionGetClientEncoding(handle));
  return style;
}

constexpr unsigned char ss2 = 0x8e, ss3 = 0x8f;  // the EUC single shifts

bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }
bool euc_byte(unsigned char c) { return in(c, 0xa1, 0xfe); }

// All of s[from..n) are EUC bytes.
bool euc_tail(const unsigned char* s, size_t from, size_t n) {
  for (size_t i = from; i < n; ++i)
    if (!euc_byte(s[i])) return false;
  return true;
}

size_t utf8_length(const unsigned char* s, size_t remaining) {
  const unsigned char c = s[0];
  const size_t n = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
  if (n == 1 || n > remaining || c < 0xc2 || c > 0xf4) return 0;
  // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
  const unsigned char low = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
  const unsigned char high = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
  if (!in(s[1], low, high)) return 0;
  for (size_t i = 2; i < n; ++i)
    if (!in(s[i], 0x80, 0xbf)) return 0;
  return n;
}

size_t sjis_length(const unsigned char* s, size_t remaining) {
  if (in(s[0], 0xa1, 0xdf)) return 1;  // one-byte katakana
  if (remaining < 2) return 0;
  const bool lead = in(s[0], 0x81, 0x9f) || in(s[0], 0xe0, 0xfc);
  const bool trail = in(s[1], 0x40, 0x7e) || in(s[1], 0x80, 0xfc);
  return lead && trail ? 2 : 0;
}

size_t gb18030_length(const unsigned char* s, size_t remaining) {
  if (remaining < 2 || !in(s[0], 0x81, 0xfe)) return 0;
  if (in(s[1], 0x30, 0x39)) return remaining >= 4 && in(s[2], 0x81, 0xfe) && in(s[3], 0x30, 0x39) ? 4 : 0;
  return in(s[1], 0x40, 0x7e) || in(s[1], 0x80, 0xfe) ? 2 : 0;
}

size_t mule_length(const unsigned char* s, size_t remaining) {
  const unsigned char c = s[0];
  const size_t n = in(c, 0x81, 0x8d)                             ? 2
                   : c == 0x9a || c == 0x9b || in(c, 0x90, 0x99) ? 3
                   : c == 0x9c || c == 0x9d                      ? 4
                                                                 : 1;
  if (n > remaining) return 0;
  for (size_t i = 1; i < n; ++i)
    if (s[i] < 0x80) return 0;
  return n;
}

}  // namespace

bool charset_ascii_trails(Charset charset) noexcept {
  switch (charset) {
    case Charset::sjis:
    case Charset::big5:
    case Charset::gb18030:
    case Charset::johab: return true;
    default: return false;
  }
}

size_t charset_char_length(Charset charset, const unsigned char* s, size_t remaining) noexcept {
  const unsigned char c = s[0];
  switch (charset) {
    case Charset::single_byte: return 1;
    case Charset::utf8: return utf8_length(s, remaining);
    case Charset::euc_jp:
      if (c == ss2) return remaining >= 2 && in(s[1], 0xa1, 0xdf) ? 2 : 0;
      if (c == ss3) return remaining >= 3 && euc_tail(s, 1, 3) ? 3 : 0;
      return remaining >= 2 && euc_tail(s, 0, 2) ? 2 : 0;
    case Charset::euc_cn_kr: return remaining >= 2 && euc_tail(s, 0, 2) ? 2 : 0;
    case Charset::euc_tw:
      if (c == ss2) return remaining >= 4 && in(s[1], 0xa1, 0xa7) && euc_tail(s, 2, 4) ? 4 : 0;
      if (c == ss3) return 0;
      return remaining >= 2 && euc_byte(s[1]) ? 2 : 0;
    case Charset::johab: {
      const size_t n = c == ss3 ? 3 : 2;
      return remaining >= n && euc_tail(s, 1, n) ? n : 0;
    }
    case Charset::sjis: return sjis_length(s, remaining);
    case Charset::big5:
      // The library refuses the pair it writes in place of an invalid character itself.
      return remaining >= 2 && !(c == 0x8d && s[1] == ' ') ? 2 : 0;
    case Charset::gb18030: return gb18030_length(s, remaining);
    case Charset::mule: return mule_length(s, remaining);
  }
  return 0;
}

namespace {

// Escapes from[0..length) into `to` for an open session; the count written, or -1.
Py_ssize_t escape_for_session(const QuotingStyle& style, char* to, const char* from, size_t length) {
  const auto* s = reinterpret_cast<const unsigned char*>(from);
  char* out = to;
  for (size_t i = 0; i < length;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      if (c == '\'' || (c == '\\' && style.backslash_escapes)) *out++ = static_cast<char>(c);
      *out++ = static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t n = charset_char_length(style.charset, s + i, length - i);
    if (n == 0) return -1;
    memcpy(out, s + i, n);
    out += n;
    i += n;
  }
  return out - to;
}

}  // namespace

void quoting_style_refresh(connectionObject* conn) noexcept {
  __atomic_store_n(&conn->quoting, pack(read_style(conn, conn->vxconn)), __ATOMIC_RELAXED);
}

QuotingStyle engine_quoting_style(const connectionObject* conn) noexcept {
  return conn ? unpack(__atomic_load_n(&conn->quoting, __ATOMIC_RELAXED)) : QuotingStyle();
}

Py_ssize_t engine_quote_literal(const QuotingStyle& style, char* to, const char* from, size_t length) noexcept {
  char* p = to;
  if (style.backslash_escapes) *p++ = 'E';
  *p++ = '\'';
  Py_ssize_t n;
  if (style.session)
    n = escape_for_session(style, p, from, length);
  else
    n = static_cast<Py_ssize_t>(ZRTescapeString(p, from, length));
  if (n < 0) return -1;
  p += n;
  *p++ = '\'';
  return p - to;
}

ZrtText quote_identifier_text(connectionObject* conn, const char* text, Py_ssize_t length) noexcept {
  if (length < 0) length = static_cast<Py_ssize_t>(strlen(text));
  bool valid;
  ZrtText quoted;
  std::string message;
  {
    SessionLock session(conn);
    valid = session.handle() != nullptr;
    if (valid) {
      quoted.reset(ZRTescapeIdentifier(session.handle(), text, static_cast<size_t>(length)));
      const char* msg = quoted ? nullptr : ZRTConnectionGetLastError(session.handle());
      if (msg) message = msg;
    }
  }
  if (!valid) {
    tv_raise(InterfaceError, "connection not valid");
  } else if (!quoted) {
    tv_raise(InterfaceError, "failed to escape identifier: %s",
             message.empty() ? "no message provided" : message.c_str());
  }
  return quoted;
}

ZrtBytes engine_escape_bytea(connectionObject* conn, const unsigned char* from, size_t length, size_t* to_length,
                             bool* e_form) noexcept {
  SessionLock session(conn);
  *e_form = conn && read_style(conn, session.handle()).backslash_escapes;
  return ZrtBytes(session.handle() ? ZRTescapeByteaConn(session.handle(), from, length, to_length)
                                   : ZRTescapeBytea(from, length, to_length));
}
