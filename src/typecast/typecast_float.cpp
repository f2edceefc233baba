// A fast and exact reading of the decimal texts the server writes for float4 and float8 values: a
// significand of up to 19 digits times a power of ten, rounded to the nearest double (halfway to
// even). Small significands and powers are multiplied or divided exactly in double arithmetic;
// others take the product of the significand by a 128-bit power of five, whose high bits settle
// the rounding but in rare cases near a halfway point. Anything the reading cannot settle
// exactly (more digits, a subnormal or infinite result, such a near-halfway product, NaN and
// Infinity, blanks) is left to the interpreter's own parser.
#include <cstdint>
#include <cstring>

#include "typecast/casts.h"
#include "typecast/pow5_table.h"

namespace {

// The powers of ten that a double holds exactly.
constexpr double exact_powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int max_exact_power = 22;
constexpr uint64_t max_exact_significand = uint64_t(1) << 53;

constexpr int significand_bits = 52;  // stored bits of a double's significand
constexpr int exponent_bias = 1023;
constexpr int infinite_exponent = 0x7ff;

struct Product {
  uint64_t high, low;
};

Product multiply(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return {static_cast<uint64_t>(p >> 64), static_cast<uint64_t>(p)};
}

// w * 10^q (w not zero, q within the table) rounded to the nearest double; false when the
// product cannot settle it or the result is subnormal or infinite.
bool scaled_by_power_of_five(uint64_t w, int q, double* out) {
  int shift = __builtin_clzll(w);
  w <<= shift;
  const uint64_t* power = pow5_128[q - pow5_min_exponent];
  Product product = multiply(w, power[0]);
  // The bits below the 55 that decide the double are all ones: the low half of the power may
  // carry into them.
  constexpr uint64_t undecided = 0x1ff;
  if ((product.high & undecided) == undecided) {
    Product low = multiply(w, power[1]);
    product.low += low.high;
    if (product.low < low.high) ++product.high;
  }
  if (product.low == UINT64_MAX) return false;  // a carry from below the 128 bits is still possible
  int upper = static_cast<int>(product.high >> 63);
  uint64_t significand = product.high >> (upper + 64 - significand_bits - 3);
  // floor(q * log2(10)) + 63, from a fixed-point product exact over the table's range.
  int exponent = ((217706 * q) >> 16) + 63 + upper - shift + exponent_bias;
  if (exponent <= 0) return false;
  // Powers that make an exact product may leave a value exactly halfway between two doubles.
  if (product.low <= 1 && q >= -4 && q <= 23 && (significand & 3) == 1 &&
      significand << (upper + 64 - significand_bits - 3) == product.high)
    return false;
  significand += significand & 1;  // rounds up from the extra bit
  significand >>= 1;
  if (significand >= uint64_t(2) << significand_bits) {
    significand = uint64_t(1) << significand_bits;
    ++exponent;
  }
  if (exponent >= infinite_exponent) return false;
  uint64_t bits = (significand & ~(uint64_t(1) << significand_bits)) | static_cast<uint64_t>(exponent)
                                                                           << significand_bits;
  memcpy(out, &bits, sizeof bits);
  return true;
}

bool is_digit(char c) { return static_cast<unsigned>(c - '0') <= 9; }

// Appends the run of digits at p to *w (wrapping: the caller counts the digits); returns its end.
const char* read_digits(const char* p, const char* end, uint64_t* w) {
  uint64_t v = *w;
  for (; p < end && is_digit(*p); ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
  *w = v;
  return p;
}

}  // namespace

bool typecast_read_double(const char* s, Py_ssize_t len, double* out) noexcept {
  const char* p = s;
  const char* end = s + len;
  bool negative = p < end && *p == '-';
  if (p < end && (*p == '-' || *p == '+')) ++p;
  const char* first = p;
  uint64_t w = 0;
  p = read_digits(p, end, &w);
  Py_ssize_t digits = p - first;
  int exponent = 0;
  if (p < end && *p == '.') {
    const char* fraction = ++p;
    p = read_digits(p, end, &w);
    exponent = -static_cast<int>(p - fraction);
    digits += p - fraction;
  }
  if (digits == 0) return false;
  if (digits > 19) {
    // Leading zeros (before or after the point) add nothing to w.
    for (const char* z = first; z < p && (*z == '0' || *z == '.'); ++z) digits -= *z == '0';
    if (digits > 19) return false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool below = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    if (p == end) return false;
    int written = 0;
    for (; p < end && is_digit(*p); ++p)
      if (written < 100000) written = written * 10 + (*p - '0');  // beyond any double either way
    exponent += below ? -written : written;
  }
  if (p != end) return false;
  double value;
  if (w == 0) {
    value = 0.0;
  } else if (w <= max_exact_significand && exponent >= -max_exact_power && exponent <= max_exact_power) {
    // Both operands are exact: the one rounding of the operation gives the nearest double.
    value = static_cast<double>(w);
    value = exponent < 0 ? value / exact_powers[-exponent] : value * exact_powers[exponent];
  } else if (exponent < pow5_min_exponent || exponent > pow5_max_exponent ||
             !scaled_by_power_of_five(w, exponent, &value)) {
    return false;
  }
  *out = negative ? -value : value;
  return true;
}
