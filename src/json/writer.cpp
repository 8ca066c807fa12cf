// Float layout and string escaping of the JSON writer.
#include "json/writer.hpp"

#include <cmath>
#include <limits>

namespace ondrel::json {
namespace {

/// Decimal exponents of a number's first digit written without an exponent: 64-bit floats from
/// 1e-5 to below 1e16, 32-bit floats from 1e-6 to below 1e13 (the layout of the state format).
constexpr int kF64MinPlain = -5;
constexpr int kF64MaxPlain = 15;
constexpr int kF32MinPlain = -6;
constexpr int kF32MaxPlain = 12;

/// Room for std::to_chars's scientific text of any double: a sign, max_digits10 digits, the
/// point, "e", the exponent's sign and at most three exponent digits.
constexpr int kScientificRoom = 1 + std::numeric_limits<double>::max_digits10 + 1 + 2 + 3;

/// Lays out the shortest scientific text of std::to_chars ("-d.ddde+XX"): without exponent when
/// the decimal exponent E of the first digit lies in [min_plain, max_plain], else as "d.ddeE".
void lay_out(std::string& out, const char* p, const char* last, int min_plain, int max_plain) {
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[kScientificRoom];
  int n = 0;
  for (; p < last && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exp = *p == '-';
  ++p;  // its sign, always present
  int e = 0;
  for (; p < last; ++p) e = e * 10 + (*p - '0');
  if (negative_exp) e = -e;

  if (e < min_plain || e > max_plain) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, digits + n);
    }
    out.push_back('e');
    char buf[8];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, e).ptr);
  } else if (e < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(digits, digits + n);
  } else if (e >= n - 1) {
    out.append(digits, digits + n);
    out.append(static_cast<std::size_t>(e - (n - 1)), '0');
    out.append(".0");
  } else {
    out.append(digits, digits + e + 1);
    out.push_back('.');
    out.append(digits + e + 1, digits + n);
  }
}

template <class F>
void append_float(std::string& out, F v, int min_plain, int max_plain) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[kScientificRoom];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  lay_out(out, buf, end, min_plain, max_plain);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void Writer::write_f64(double v) { append_float(out_, v, kF64MinPlain, kF64MaxPlain); }

void Writer::write_f32(float v) { append_float(out_, v, kF32MinPlain, kF32MaxPlain); }

void Writer::write_string(std::string_view s) {
  out_.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') {
      out_.push_back(ch);
      continue;
    }
    out_.push_back('\\');
    switch (c) {
      case '"':
        out_.push_back('"');
        break;
      case '\\':
        out_.push_back('\\');
        break;
      case 0x08:
        out_.push_back('b');
        break;
      case 0x09:
        out_.push_back('t');
        break;
      case 0x0A:
        out_.push_back('n');
        break;
      case 0x0C:
        out_.push_back('f');
        break;
      case 0x0D:
        out_.push_back('r');
        break;
      default:
        out_.append("u00");
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
    }
  }
  out_.push_back('"');
}

std::string format_f64(double v) {
  std::string out;
  append_float(out, v, kF64MinPlain, kF64MaxPlain);
  return out;
}

}  // namespace ondrel::json
