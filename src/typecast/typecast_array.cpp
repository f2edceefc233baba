// Conversion of array values, shared by every array typecaster. The server writes arrays in brace
// notation ({1,2,3}, {{1,2},{3,4}}, optionally after a bounds prefix such as [0:2]=); elements
// that hold a delimiter, a blank or a backslash are quoted, with backslashes before inner quotes
// and backslashes, and an unquoted NULL is an SQL NULL. Every element goes through the element
// typecaster, the baseobj of the typecaster being applied (typecast_current), readied once per
// array.
//
// The text is parsed in full before anything is returned: a malformed text (unbalanced braces or
// quotes, a missing element, text after the closing brace) raises DataError and no partial list
// escapes. Parsing works on a private copy of the text: escaped elements are unescaped in place,
// and the text stays valid whatever the Python code of an element typecaster does meanwhile.
//
// Delimiters are ASCII bytes. In the client encodings whose multibyte characters may hold ASCII
// bytes (SJIS, BIG5, GBK, UHC, GB18030, JOHAB) the scan steps over whole characters, so a trailing
// byte that reads as a backslash, a brace or a comma stays part of its character.
#include <cstring>

#include "core/globals.h"
#include "core/pyref.h"
#include "core/records.h"
#include "core/text.h"
#include "typecast/casts.h"

namespace {

// Levels of braces allowed inside the outermost pair.
constexpr int max_dimensions = 16;

PyObject* malformed(const char* what) { return tv_raise(DataError, "malformed array: %s", what); }

PyObject* unbalanced() { return tv_raise(DataError, "unbalanced braces in array"); }

// A private, zero-terminated, writable copy of a text: on the stack when short.
class TextCopy {
 public:
  TextCopy(const char* s, Py_ssize_t len) noexcept {
    if (len >= static_cast<Py_ssize_t>(sizeof small_)) {
      heap_ = static_cast<char*>(PyMem_Malloc(static_cast<size_t>(len) + 1));
      if (!heap_) {
        PyErr_NoMemory();
        return;
      }
    }
    text_ = heap_ ? heap_ : small_;
    memcpy(text_, s, static_cast<size_t>(len));
    text_[len] = '\0';
  }
  ~TextCopy() { PyMem_Free(heap_); }
  TextCopy(const TextCopy&) = delete;
  TextCopy& operator=(const TextCopy&) = delete;
  char* text() const noexcept { return text_; }

 private:
  char small_[512];
  char* heap_ = nullptr;
  char* text_ = nullptr;
};

// Length of the character that each byte starts, for a client encoding whose multibyte
// characters may hold ASCII bytes; ASCII bytes start one-byte characters.
struct CharLengths {
  unsigned char len[256];
};

enum class Lead { double_byte, sjis, johab };

// Every non-ASCII byte starts a two-byte character, except SJIS one-byte katakana and JOHAB's
// three-byte sequences.
constexpr CharLengths char_lengths(Lead lead) {
  CharLengths t{};
  for (int c = 0; c < 256; ++c) t.len[c] = c < 0x80 ? 1 : 2;
  if (lead == Lead::sjis)
    for (int c = 0xa1; c <= 0xdf; ++c) t.len[c] = 1;
  if (lead == Lead::johab) t.len[0x8f] = 3;
  return t;
}
constexpr CharLengths double_byte_lengths = char_lengths(Lead::double_byte);
constexpr CharLengths sjis_lengths = char_lengths(Lead::sjis);
constexpr CharLengths johab_lengths = char_lengths(Lead::johab);

// The character lengths of the cursor's client encoding, or null when every byte of a multibyte
// character is a non-ASCII byte (UTF-8, the EUC and single-byte encodings).
const unsigned char* client_char_lengths(const CastContext* ctx) {
  static const struct {
    const char* name;
    const CharLengths* lengths;
  } unsafe[] = {
      {"SJIS", &sjis_lengths},           {"SHIFTJIS2004", &sjis_lengths},  {"WIN932", &sjis_lengths},
      {"BIG5", &double_byte_lengths},    {"WIN950", &double_byte_lengths}, {"GBK", &double_byte_lengths},
      {"WIN936", &double_byte_lengths},  {"UHC", &double_byte_lengths},    {"WIN949", &double_byte_lengths},
      {"GB18030", &double_byte_lengths}, {"JOHAB", &johab_lengths},
  };
  const char* encoding = ctx->connection ? ctx->connection->encoding : nullptr;
  // The common case, found at once, without a call for every array.
  if (!encoding ||
      (encoding[0] == 'U' && encoding[1] == 'T' && encoding[2] == 'F' && encoding[3] == '8' && encoding[4] == '\0'))
    return nullptr;
  for (const auto& e : unsafe)
    if (strcmp(encoding, e.name) == 0) return e.lengths->len;
  return nullptr;
}

// Removes the escaping backslashes of s[0..len) in place; returns the new length. With `lengths`,
// multibyte characters are copied whole.
Py_ssize_t unescape(char* s, Py_ssize_t len, const unsigned char* lengths) {
  Py_ssize_t w = 0;
  for (Py_ssize_t r = 0; r < len;) {
    if (s[r] == '\\') ++r;  // tokens never end in a lone backslash (the tokenizer checks)
    Py_ssize_t n = lengths ? lengths[static_cast<unsigned char>(s[r])] : 1;
    if (n > len - r) n = len - r;
    for (; n > 0; --n) s[w++] = s[r++];
  }
  return w;
}

bool is_null_token(const char* s, Py_ssize_t len) {
  return len == 4 && (s[0] | 0x20) == 'n' && (s[1] | 0x20) == 'u' && (s[2] | 0x20) == 'l' && (s[3] | 0x20) == 'l';
}

// Bytes that stop the scan of an unquoted or a quoted element. The zero byte stops every scan, so
// that scans end at the terminator of the copy without testing the length at every byte; in the
// multibyte variants every non-ASCII byte stops too, to step over its whole character.
struct StopTable {
  bool stop[256];
  constexpr StopTable(bool quoted, bool multibyte) : stop() {
    for (unsigned char c : {'"', '\\', '\0'}) stop[c] = true;
    if (!quoted)
      for (unsigned char c : {',', '}', '{'}) stop[c] = true;
    if (multibyte)
      for (int c = 0x80; c < 256; ++c) stop[c] = true;
  }
};
constexpr StopTable unquoted_stops(false, false), quoted_stops(true, false);
constexpr StopTable unquoted_mb_stops(false, true), quoted_mb_stops(true, true);

// How element text is scanned in the client encoding.
struct Syntax {
  const bool* unquoted;
  const bool* quoted;
  const unsigned char* lengths;  // character lengths, or null when ASCII bytes are always characters
};

Syntax client_syntax(const CastContext* ctx) {
  const unsigned char* lengths = client_char_lengths(ctx);
  if (lengths) return {unquoted_mb_stops.stop, quoted_mb_stops.stop, lengths};
  return {unquoted_stops.stop, quoted_stops.stop, nullptr};
}

// Index of the first ASCII byte at or after i in s[0..len) that `stop` marks, zero bytes inside
// the text and whole multibyte characters stepped over; len if there is none. Requires i <= len
// and s[len] == 0.
Py_ssize_t scan_to(const char* s, Py_ssize_t len, Py_ssize_t i, const bool* stop, const unsigned char* lengths) {
  for (;;) {
    while (!stop[static_cast<unsigned char>(s[i])]) ++i;
    auto c = static_cast<unsigned char>(s[i]);
    if (i >= len) return len;
    if (c >= 0x80) {
      i += lengths[c];  // high bytes stop the scan only when there are lengths
      if (i > len) return len;
    } else if (c == '\0') {
      ++i;
    } else {
      return i;
    }
  }
}

// As scan_to, stepping over backslash escapes (and noting them); a backslash that ends the text
// escapes nothing and the scan gives len.
Py_ssize_t scan_escaped(const char* s, Py_ssize_t len, Py_ssize_t i, const bool* stop, const unsigned char* lengths,
                        bool* escaped) {
  for (i = scan_to(s, len, i, stop, lengths); i < len && s[i] == '\\'; i = scan_to(s, len, i, stop, lengths)) {
    *escaped = true;
    if (++i == len) return len;
    i += lengths ? lengths[static_cast<unsigned char>(s[i])] : 1;  // the escaped character
    if (i > len) return len;
  }
  return i;
}

// One element token read from s[pos..len): where it starts, how long it is once unescaped, and
// where parsing resumes (past a closing quote). A null text is an SQL NULL.
struct Token {
  char* text;
  Py_ssize_t len;
  Py_ssize_t next;
};

// Reads the element starting at s[pos] (not a brace). A quoted element runs to the matching
// unescaped quote; an unquoted one to the first unescaped ',' or '}'. Blanks belong to the token.
// 0, or -1 with DataError for a text that ends inside the element or holds a misplaced quote or
// brace.
int typecast_array_tokenize(char* s, Py_ssize_t len, Py_ssize_t pos, const Syntax& syntax, Token* tok) {
  bool escaped = false;
  bool quoted = s[pos] == '"';
  if (quoted) {
    Py_ssize_t i = scan_escaped(s, len, pos + 1, syntax.quoted, syntax.lengths, &escaped);
    if (i >= len) return malformed("unterminated quoted element"), -1;
    tok->text = s + pos + 1;
    tok->len = i - pos - 1;
    tok->next = i + 1;
  } else {
    Py_ssize_t i = scan_escaped(s, len, pos, syntax.unquoted, syntax.lengths, &escaped);
    if (i >= len) return unbalanced(), -1;
    if (s[i] == '"') return malformed("misplaced quote"), -1;
    if (s[i] == '{') return malformed("misplaced brace"), -1;
    if (i == pos) return malformed("missing element"), -1;
    tok->text = s + pos;
    tok->len = i - pos;
    tok->next = i;
  }
  if (escaped) {
    tok->len = unescape(tok->text, tok->len, syntax.lengths);
  } else if (!quoted && is_null_token(tok->text, tok->len)) {
    tok->text = nullptr;  // an unquoted, unescaped NULL, in any case
    tok->len = 0;
  }
  return 0;
}

// Reads the element starting at s[pos] when it is the common kind, unquoted and without escapes,
// up to the ',' or '}' that ends it; false for any other, which the tokenizer then reads.
bool plain_token(char* s, Py_ssize_t pos, const Syntax& syntax, Token* tok) {
  Py_ssize_t i = pos;
  while (!syntax.unquoted[static_cast<unsigned char>(s[i])]) ++i;
  if (i == pos || (s[i] != ',' && s[i] != '}')) return false;
  const bool null = is_null_token(s + pos, i - pos);  // an SQL NULL, in any case
  tok->text = null ? nullptr : s + pos;
  tok->len = null ? 0 : i - pos;
  tok->next = i;
  return true;
}

// Reads the element starting at s[*pos] when it is an integer as the server writes them (an optional
// minus and up to 18 digits, no leading zero) followed by the ',' or '}' that ends it, into *value,
// and moves *pos to that byte; false for any other element. The digits are read as they are scanned.
bool integer_token(const char* s, Py_ssize_t* pos, long* value) {
  const char* start = s + *pos + (s[*pos] == '-');
  const char* p = start;
  unsigned long number = 0;
  for (unsigned digit; (digit = static_cast<unsigned char>(*p) - '0') <= 9; ++p) number = number * 10 + digit;
  const Py_ssize_t digits = p - start;
  if (digits < 1 || digits > 18 || (*start == '0' && digits > 1) || (*p != ',' && *p != '}')) return false;
  *value = start > s + *pos ? -static_cast<long>(number) : static_cast<long>(number);
  *pos = p - s;
  return true;
}

// A new list of the n values at `values`, whose references it takes; null (the references left to
// the caller) on failure. Its items are allocated as a list allocates them and the values moved in
// at once, without first clearing them, where the list's layout is the one of the default build.
PyObject* new_list(PyObject* const* values, Py_ssize_t n) {
#ifndef Py_GIL_DISABLED
  PyObject* list = PyList_New(0);
  if (!list || n == 0) return list;
  auto* items = static_cast<PyObject**>(PyMem_Malloc(static_cast<size_t>(n) * sizeof(PyObject*)));
  if (!items) {
    Py_DECREF(list);
    return PyErr_NoMemory();
  }
  memcpy(items, values, static_cast<size_t>(n) * sizeof(PyObject*));
  auto* fields = reinterpret_cast<PyListObject*>(list);
  fields->ob_item = items;
  fields->allocated = n;
  Py_SET_SIZE(fields, n);
  return list;
#else
  PyObject* list = PyList_New(n);
  if (list)
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list, i, values[i]);
  return list;
#endif
}

// The values parsed whose list is not closed yet, in order (owned references). Each open level
// of braces starts at an index; closing it replaces its values by one list of exactly their
// number, so lists are made once, at their final size.
class Pending {
 public:
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() {
    for (Py_ssize_t i = 0; i < count_; ++i) Py_DECREF(items_[i]);
    if (items_ != small_) PyMem_Free(items_);
  }
  Py_ssize_t count() const noexcept { return count_; }

  // Takes a new reference (null: a failed conversion, returned as -1).
  int push(PyObject* item) noexcept {
    if (!item) return -1;
    if (count_ == capacity_ && grow() < 0) {
      Py_DECREF(item);
      return -1;
    }
    items_[count_++] = item;
    return 0;
  }

  // Replaces the values from `start` on by a list of them. The list stays tracked by the collector
  // whatever it holds: the program may append it to itself.
  int close(Py_ssize_t start) noexcept {
    PyObject* list = new_list(items_ + start, count_ - start);
    if (!list) return -1;
    count_ = start;
    return push(list);
  }

  // The one value left once the outermost list is closed.
  PyObject* take_last() noexcept { return items_[--count_]; }

 private:
  int grow() noexcept {
    Py_ssize_t capacity = capacity_ * 2;
    auto* items = static_cast<PyObject**>(PyMem_Malloc(static_cast<size_t>(capacity) * sizeof(PyObject*)));
    if (!items) return PyErr_NoMemory(), -1;
    memcpy(items, items_, static_cast<size_t>(count_) * sizeof(PyObject*));
    if (items_ != small_) PyMem_Free(items_);
    items_ = items;
    capacity_ = capacity;
    return 0;
  }

  PyObject* small_[64];
  PyObject** items_ = small_;
  Py_ssize_t count_ = 0;
  Py_ssize_t capacity_ = 64;
};

// Parses the array text s[0..len), which starts with '{' and must end with the matching '}', into
// a new list (nested for inner braces); null with DataError or the element conversion's error.
PyObject* typecast_array_scan(char* s, Py_ssize_t len, const CastContext* ctx, const ReadyCast& element) {
  const Syntax syntax = client_syntax(ctx);
  Pending values;
  Py_ssize_t starts[max_dimensions + 1];  // where the values of each open level begin
  int depth = 0;
  starts[0] = 0;
  enum { FIRST, NEXT, AFTER } state = FIRST;  // after '{', after ',', after an element
  long number;
  // Elements of the built-in text conversion that are ASCII are made here, as it would make them.
  const bool ascii_strings = element.direct == typecast_STRING_cast &&
                             (!ctx->connection || ctx->connection->fast_decoder);
  Py_ssize_t i = 1;
  for (;;) {
    if (i >= len) return unbalanced();
    char c = s[i];
    if (state != AFTER && c != '{' && c != '}') {
      // An element, the most frequent case, and the comma after it.
      if (element.integer && integer_token(s, &i, &number)) {
        if (values.push(PyLong_FromLong(number)) < 0) return nullptr;
      } else {
        Token tok;
        if (!plain_token(s, i, syntax, &tok) && typecast_array_tokenize(s, len, i, syntax, &tok) < 0) return nullptr;
        const bool ascii = ascii_strings && tok.text && typecast_is_ascii(tok.text, tok.len);
        if (values.push(ascii ? typecast_ascii_text(tok.text, tok.len)
                              : typecast_apply(element, tok.text, tok.len, ctx)) < 0)
          return nullptr;
        i = tok.next;
      }
      state = s[i] == ',' ? NEXT : AFTER;
      i += state == NEXT;
    } else if (state == AFTER && c == ',') {
      state = NEXT;
      ++i;
    } else if (c == '}' && state != NEXT) {
      ++i;
      if (values.close(starts[depth]) < 0) return nullptr;
      if (depth == 0) {
        if (i == len) return values.take_last();
        if (s[i] == '}') return unbalanced();
        return malformed("text after the closing brace");
      }
      --depth;
      state = AFTER;
    } else if (state == AFTER) {
      return malformed("',' or '}' expected after an element");
    } else if (c == '{') {
      ++i;
      if (depth == max_dimensions) return tv_raise(DataError, "excessive array dimensions");
      starts[++depth] = values.count();
      state = FIRST;
    } else {
      return malformed("missing element");
    }
  }
}

// Length of the bounds prefix ("[0:2]=" or "[1:2][0:1]=") at the start of s[0..len), 0 if none.
Py_ssize_t bounds_prefix(const char* s, Py_ssize_t len) {
  Py_ssize_t i = 0;
  while (i < len && s[i] == '[') {
    const void* close = memchr(s + i, ']', static_cast<size_t>(len - i));
    if (!close) return 0;
    i = static_cast<const char*>(close) - s + 1;
  }
  return i > 0 && i < len && s[i] == '=' ? i + 1 : 0;
}

}  // namespace

PyObject* typecast_GENERIC_ARRAY_cast(const char* s, Py_ssize_t len, const CastContext* ctx) noexcept {
  if (!s) Py_RETURN_NONE;
  auto* caster = reinterpret_cast<typecastObject*>(typecast_current(ctx));
  PyObject* element = caster ? caster->baseobj : nullptr;
  if (!element) return tv_raise(Error, "internal error: array typecaster without element typecaster");

  Py_ssize_t skip = bounds_prefix(s, len);
  s += skip;
  len -= skip;
  if (len == 0 || s[0] != '{') return tv_raise(DataError, "array does not start with '{'");
  if (len == 1) return tv_raise(DataError, "malformed array: '{'");

  TextCopy copy(s, len);
  if (!copy.text()) return nullptr;
  return typecast_array_scan(copy.text(), len, ctx, typecast_ready(element));
}
