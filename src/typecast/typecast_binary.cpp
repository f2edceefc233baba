// Conversion of bytea values into a memoryview over a chunk: a small object owning the decoded
// bytes and exposing them as a read-only buffer of single bytes (format "c"). Both server output
// forms are decoded: hex ("\x" then two digits per byte; anything that is not a digit is skipped)
// and escape (printable bytes as themselves, others as a backslash and three octal digits).
// Decoding never reads past the text's length and never fails on malformed input.
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/pytype.h"
#include "typecast/casts.h"

PyTypeObject chunkType;

namespace {

chunkObject* as_chunk(PyObject* self) { return reinterpret_cast<chunkObject*>(self); }

// The bytes live in the chunk's own allocation, after its fields.
void chunk_dealloc(PyObject* self) noexcept { Py_TYPE(self)->tp_free(self); }

PyObject* chunk_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<memory chunk at %p size %zd>", as_chunk(self)->base, as_chunk(self)->len);
}

int chunk_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept {
  if (PyBuffer_FillInfo(view, self, as_chunk(self)->base, as_chunk(self)->len, 1, flags) < 0) return -1;
  if (flags & PyBUF_FORMAT) view->format = const_cast<char*>("c");
  return 0;
}

PyBufferProcs chunk_as_buffer = {chunk_getbuffer, nullptr};

PyType_Slot chunk_slots[] = {
    {Py_tp_doc, const_cast<char*>("memory chunk")},
    {Py_tp_dealloc, reinterpret_cast<void*>(chunk_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(chunk_repr)},
    {0, nullptr},
};

const TypeSpec chunk_spec = {
    "torvane2._torvane.chunk", sizeof(chunkObject), Py_TPFLAGS_DEFAULT, chunk_slots, 0, nullptr, nullptr, nullptr,
    &chunk_as_buffer,
};

// Value of a hexadecimal digit, -1 for any other byte.
struct HexTable {
  signed char value[256];
  constexpr HexTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
      value['a' + i] = static_cast<signed char>(10 + i);
      value['A' + i] = static_cast<signed char>(10 + i);
    }
  }
};
constexpr HexTable hex;

// The byte that each pair of hex digits gives, indexed by the pair's two bytes as read together from
// memory; any other pair of bytes sets a bit beyond the byte. Filled once, when the chunk type is
// readied.
uint16_t pair_bytes[1 << 16];

uint16_t pair_at(const unsigned char* p) {
  uint16_t pair;
  memcpy(&pair, p, sizeof pair);
  return pair_bytes[pair];
}

void fill_pair_bytes() {
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const unsigned char pair[2] = {static_cast<unsigned char>(first), static_cast<unsigned char>(second)};
      uint16_t index;
      memcpy(&index, pair, sizeof index);
      const int high = hex.value[first], low = hex.value[second];
      pair_bytes[index] = static_cast<uint16_t>(high < 0 || low < 0 ? 0x100 : high << 4 | low);
    }
  }
}

#ifdef __SSE2__
// Decodes the 16 hex digits at p into the 8 bytes at o; false, with nothing written, when a byte
// among them is not a hex digit.
bool decode_16_digits(const unsigned char* p, unsigned char* o) {
  const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i lower = _mm_or_si128(text, _mm_set1_epi8(0x20));  // A-F as a-f; digits unchanged
  // Compared as signed bytes: the bytes beyond ASCII, negative, are neither.
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(text, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(text, _mm_set1_epi8('9' + 1)));
  const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
  if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xffff) return false;
  const __m128i nibbles = _mm_or_si128(_mm_and_si128(digit, _mm_sub_epi8(text, _mm_set1_epi8('0'))),
                                       _mm_andnot_si128(digit, _mm_sub_epi8(lower, _mm_set1_epi8('a' - 10))));
  // Each pair as a 16-bit lane: its first digit, the high nibble, in the lane's low byte.
  const __m128i high = _mm_and_si128(nibbles, _mm_set1_epi16(0x00ff));
  const __m128i bytes = _mm_or_si128(_mm_slli_epi16(high, 4), _mm_srli_epi16(nibbles, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(bytes, bytes));
  return true;
}
#endif

// Hex form after the "\x": pairs of digits, non-digits skipped, a final lone digit dropped.
// `out` holds at least (end - p) / 2 bytes. Returns the number of bytes written.
Py_ssize_t decode_hex(const unsigned char* p, const unsigned char* end, unsigned char* out) {
  unsigned char* o = out;
#ifdef __SSE2__
  while (end - p >= 16 && decode_16_digits(p, o)) {
    p += 16;
    o += 8;
  }
#endif
  // Pairs of digits, as the server writes them, four pairs at a time up to anything else.
  for (; end - p >= 8; p += 8, o += 4) {
    const unsigned b0 = pair_at(p), b1 = pair_at(p + 2), b2 = pair_at(p + 4), b3 = pair_at(p + 6);
    if ((b0 | b1 | b2 | b3) > 0xff) break;
    o[0] = static_cast<unsigned char>(b0);
    o[1] = static_cast<unsigned char>(b1);
    o[2] = static_cast<unsigned char>(b2);
    o[3] = static_cast<unsigned char>(b3);
  }
  while (p < end) {
    int high = hex.value[*p++];
    if (high < 0) continue;
    int low;
    do {
      if (p == end) return o - out;
      low = hex.value[*p++];
    } while (low < 0);
    *o++ = static_cast<unsigned char>(high << 4 | low);
  }
  return o - out;
}

bool is_octal(unsigned char c, unsigned char max) { return c >= '0' && c <= max; }

// Escape form: "\ooo" (first digit 0-3) is one byte, a backslash before anything else gives that
// character; a backslash that ends the text escapes nothing and is kept. `out` holds at least
// end - p bytes. Returns the number of bytes written.
Py_ssize_t decode_escape(const unsigned char* p, const unsigned char* end, unsigned char* out) {
  unsigned char* o = out;
  while (p < end) {
    const void* found = memchr(p, '\\', static_cast<size_t>(end - p));
    const unsigned char* slash = found ? static_cast<const unsigned char*>(found) : end;
    memcpy(o, p, static_cast<size_t>(slash - p));
    o += slash - p;
    if (slash == end) break;
    p = slash + 1;
    if (p == end) {
      *o++ = '\\';
    } else if (end - p >= 3 && is_octal(p[0], '3') && is_octal(p[1], '7') && is_octal(p[2], '7')) {
      *o++ = static_cast<unsigned char>((p[0] - '0') << 6 | (p[1] - '0') << 3 | (p[2] - '0'));
      p += 3;
    } else {
      *o++ = *p++;
    }
  }
  return o - out;
}

// The chunk and its bytes are one allocation: room for `size` bytes after the chunk's fields, which
// chunk_view() makes a chunk once the bytes are written.
constexpr size_t chunk_header = sizeof(chunkObject);

char* chunk_memory(Py_ssize_t size) {
  auto* memory = static_cast<char*>(PyObject_Malloc(chunk_header + static_cast<size_t>(size)));
  if (!memory) PyErr_NoMemory();
  return memory;
}

// A memoryview over the chunk made of `memory` (from chunk_memory) holding n bytes.
PyObject* chunk_view(char* memory, Py_ssize_t n) {
  PyObject* chunk = PyObject_Init(reinterpret_cast<PyObject*>(memory), &chunkType);
  as_chunk(chunk)->base = memory + chunk_header;
  as_chunk(chunk)->len = n;
  PyObject* view = PyMemoryView_FromObject(chunk);
  Py_DECREF(chunk);
  return view;
}

}  // namespace

PyObject* typecast_BINARY_cast(const char* s, Py_ssize_t len, const CastContext*) noexcept {
  if (!s) Py_RETURN_NONE;
  const auto* text = reinterpret_cast<const unsigned char*>(s);
  bool hex_form = len >= 2 && s[0] == '\\' && s[1] == 'x';
  Py_ssize_t room = hex_form ? (len - 2) / 2 : len;
  char* memory = chunk_memory(room);
  if (!memory) return nullptr;
  auto* data = reinterpret_cast<unsigned char*>(memory + chunk_header);
  Py_ssize_t n = hex_form ? decode_hex(text + 2, text + len, data) : decode_escape(text, text + len, data);
  if (n < room) {
    // Escaped text decodes to fewer bytes than it has characters: give the excess back.
    void* smaller = PyObject_Realloc(memory, chunk_header + static_cast<size_t>(n));
    if (smaller) memory = static_cast<char*>(smaller);
  }
  return chunk_view(memory, n);
}

PyObject* typecast_binary_bytea(const char* s, Py_ssize_t len, const CastContext*) noexcept {
  if (!s) Py_RETURN_NONE;
  char* memory = chunk_memory(len);
  if (!memory) return nullptr;
  memcpy(memory + chunk_header, s, static_cast<size_t>(len));
  return chunk_view(memory, len);
}

int chunk_type_ready() noexcept {
  fill_pair_bytes();
  return tv_type_ready(&chunkType, chunk_spec);
}
