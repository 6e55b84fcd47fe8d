/*
 * Writes text and floats in the exact form the daemon's JSON needs and cuts text to fit fixed
 * fields. Escaping and cutting both walk the text with sequenceLength, so they agree on where a
 * character ends and on which bytes are ill-formed.
 */
#include "Daemon/json_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace nv::daemon {
namespace {

// Length of the well-formed UTF-8 sequence at the start of s (1 to 4), or 0 when ill-formed.
size_t sequenceLength(std::string_view s) {
  // s must not be empty, because the first byte is read before any size check.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first, so a sequence cut off by the end of the text is refused before its
  // missing bytes are read.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = sequenceLength(text.substr(i));
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD
        // Only one byte is skipped, so decoding resumes at the next one: a lone E2 82 gives two
        // U+FFFD.
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

size_t utf8PrefixLength(std::string_view text, size_t maxBytes) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = sequenceLength(text.substr(i));
    if (n == 0) n = 1;
    // For "aé" (three bytes) and a limit of 2, the two-byte é would end at 3, so the result is 1.
    if (i + n > maxBytes) break;
    i += n;
  }
  return i;
}

void copyToField(char* field, size_t capacity, std::string_view text) {
  if (capacity == 0) return;
  const size_t n = utf8PrefixLength(text, capacity - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

std::string formatFloat32(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const float magnitude = std::fabs(value);
  // Zero is kept out of the exponent form, so it is written as 0.0.
  const bool tiny = magnitude != 0.0f && magnitude < 0.0001f;
  const auto res = std::to_chars(buf, buf + sizeof buf, value,
                                 tiny ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  // Fixed form gives "3" for 3.0f; the suffix keeps it recognisable as a real number.
  if (!tiny && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace nv::daemon
