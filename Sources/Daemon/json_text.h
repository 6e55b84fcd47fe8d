// Text helpers shared by the daemon's hand-written JSON documents (status, diagnostics, A/B
// meta), whose exact byte layout is fixed, so they are written by concatenation rather than by a
// JSON library. Any thread; pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nv::daemon {

// Appends text as a JSON string, quotes included: quotation mark, reverse solidus and U+0000 to
// U+001F are escaped (\" \\ \b \f \n \r \t, else \u00XX); well-formed UTF-8 is copied; each byte
// of an ill-formed sequence becomes U+FFFD, so the document always parses.
void appendJsonString(std::string& out, std::string_view text);

// The length of the longest prefix of text that is at most maxBytes long and does not end inside
// a UTF-8 character (a byte of an ill-formed sequence counts as a character of its own).
size_t utf8PrefixLength(std::string_view text, size_t maxBytes);

// Copies text into a fixed field of `capacity` bytes: at most capacity - 1 bytes, cut at a
// character boundary, then a NUL; bytes after the NUL are left as they were. Nothing when
// capacity is 0.
void copyToField(char* field, size_t capacity, std::string_view text);

// A 32-bit float as the status document writes it: the shortest decimal that reads back as the
// same float; ".0" kept on whole numbers (3.0); exponent form with a signed two-digit exponent
// for non-zero magnitudes below 0.0001 (1e-06); "null" for infinities and NaN.
std::string formatFloat32(float value);

}  // namespace nv::daemon
