/*
 * Turns a printf-style format and its arguments into one string. formatLogMessage walks the
 * format, parseConversion reads each conversion into a Conversion, and appendValue chooses the
 * output from the conversion letter and the argument's own kind. Length modifiers in the format
 * are skipped; numericSpec builds a new spec with a modifier that fits the value handed to
 * snprintf, so a caller's %d with a 64-bit value still prints whole. Private, missing or
 * mismatched arguments yield a marker or their natural text.
 */
#include "Platform/Log/log_format.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace nv::log {

// Text, pointer and redacted arguments give 0, so a * width taken from one is 0. A real loses its
// fraction: 3.9 gives 3.
int64_t LogArg::asSigned() const {
  switch (kind_) {
    case Kind::Signed:
      return i_;
    case Kind::Unsigned:
      return static_cast<int64_t>(u_);
    case Kind::Real:
      return static_cast<int64_t>(d_);
    default:
      return 0;
  }
}

// A negative signed value wraps to 64 bits, so -1 under %x prints sixteen f's.
uint64_t LogArg::asUnsigned() const {
  switch (kind_) {
    case Kind::Signed:
      return static_cast<uint64_t>(i_);
    case Kind::Unsigned:
      return u_;
    case Kind::Real:
      return static_cast<uint64_t>(d_);
    default:
      return 0;
  }
}

double LogArg::asReal() const {
  switch (kind_) {
    case Kind::Signed:
      return static_cast<double>(i_);
    case Kind::Unsigned:
      return static_cast<double>(u_);
    case Kind::Real:
      return d_;
    default:
      return 0;
  }
}

namespace {

constexpr std::string_view kRedacted = "<private>";
constexpr std::string_view kMissing = "<missing>";

// snprintf into a std::string; spec is a complete printf conversion built by this file only, with
// the length modifier chosen for T, so the non-literal format is safe.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
void appendPrintf(std::string& out, const std::string& spec, T value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return;
  // snprintf returns the full length even when it cuts the output, so 128 or more means the small
  // buffer was too short. The second call gets exactly that length plus the terminator, which
  // resize then removes.
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
  big.resize(static_cast<size_t>(n));
  out += big;
}
#pragma GCC diagnostic pop

// Pads text by the field width of the conversion ("-" aligns left), precision cuts it.
void appendText(std::string& out, std::string_view text, bool leftAlign, int width, int precision) {
  // Precision and width count bytes, not characters. "abcdef" under %-8.3s becomes "abc" and five
  // spaces.
  if (precision >= 0 && static_cast<size_t>(precision) < text.size())
    text = text.substr(0, precision);
  size_t pad = width > 0 && static_cast<size_t>(width) > text.size() ? width - text.size() : 0;
  if (!leftAlign) out.append(pad, ' ');
  out += text;
  if (leftAlign) out.append(pad, ' ');
}

// A value printed by its own type, for a conversion that does not fit it.
void appendNatural(std::string& out, const LogArg& a) {
  switch (a.kind()) {
    case LogArg::Kind::Signed:
      appendPrintf(out, "%" PRId64, a.asSigned());
      return;
    case LogArg::Kind::Unsigned:
      appendPrintf(out, "%" PRIu64, a.asUnsigned());
      return;
    case LogArg::Kind::Real:
      appendPrintf(out, std::string("%g"), a.asReal());
      return;
    case LogArg::Kind::Pointer:
      appendPrintf(out, std::string("%p"), a.pointer());
      return;
    case LogArg::Kind::Text:
      out += a.text();
      return;
    case LogArg::Kind::Redacted:
      out += kRedacted;
      return;
  }
}

// The star fields only record that a * was seen; formatLogMessage fills in width and precision
// from the arguments after parsing.
struct Conversion {
  bool isPrivate = false;
  std::string flags;
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
  bool widthStar = false;
  bool precisionStar = false;
  char conv = 0;
};

// Parses the part after '%' up to and including the conversion letter. Returns the number of
// characters consumed, or 0 when the text is not a conversion.
size_t parseConversion(std::string_view s, Conversion& c) {
  size_t i = 0;
  if (i < s.size() && s[i] == '{') {
    size_t close = s.find('}', i);
    if (close == std::string_view::npos) return 0;
    std::string_view annotation = s.substr(i + 1, close - i - 1);
    // Only the first comma-separated item counts, and it must match exactly: {private,x} hides the
    // value, {x,private} does not.
    std::string_view first = annotation.substr(0, annotation.find(','));
    c.isPrivate = first == "private";
    i = close + 1;
  }
  // A space is a flag, so "100% done" reads "% d" as a conversion and uses up an argument; a
  // literal percent needs %%.
  while (i < s.size() && std::string_view("-+ #0'").find(s[i]) != std::string_view::npos) {
    if (s[i] != '\'') c.flags += s[i];
    ++i;
  }
  if (i < s.size() && s[i] == '*') {
    c.widthStar = true;
    ++i;
  } else {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit replaces the -1, so "12" gives 1, then 12. Clamping at every digit keeps a
      // long run of digits from overflowing int.
      c.width = (c.width < 0 ? 0 : c.width * 10) + (s[i] - '0');
      if (c.width > 4096) c.width = 4096;
      ++i;
    }
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A dot with no digits means precision 0, so %.s prints no text.
    c.precision = 0;
    if (i < s.size() && s[i] == '*') {
      c.precisionStar = true;
      ++i;
    } else {
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        c.precision = c.precision * 10 + (s[i] - '0');
        if (c.precision > 4096) c.precision = 4096;
        ++i;
      }
    }
  }
  while (i < s.size() && std::string_view("hljztLq").find(s[i]) != std::string_view::npos) ++i;
  if (i >= s.size()) return 0;
  c.conv = s[i];
  if (std::string_view("diouxXcsSfFeEgGaAp@").find(c.conv) == std::string_view::npos) return 0;
  return i + 1;
}

std::string numericSpec(const Conversion& c, std::string_view length, char conv) {
  std::string spec = "%" + c.flags;
  if (c.width >= 0) spec += std::to_string(c.width);
  if (c.precision >= 0) spec += "." + std::to_string(c.precision);
  spec += length;
  spec += conv;
  return spec;
}

void appendValue(std::string& out, const Conversion& c, const LogArg& a) {
  bool left = c.flags.find('-') != std::string::npos;
  // Tested before the conversion letter, so no conversion can print a private value. The precision
  // is left out so that it cannot cut the marker.
  if (c.isPrivate || a.kind() == LogArg::Kind::Redacted) {
    appendText(out, kRedacted, left, c.width, -1);
    return;
  }
  switch (c.conv) {
    case 's':
    case 'S':
    case '@':
      if (a.kind() == LogArg::Kind::Text) {
        appendText(out, a.text(), left, c.width, c.precision);
      } else {
        appendNatural(out, a);
      }
      return;
    case 'c':
      if (a.kind() == LogArg::Kind::Text) {
        appendText(out, a.text(), left, c.width, c.precision);
      } else {
        appendText(out, std::string(1, static_cast<char>(a.asSigned())), left, c.width, -1);
      }
      return;
    case 'p':
      appendPrintf(out, numericSpec(c, "", 'p'), a.pointer());
      return;
    default:
      break;
  }
  // Past this block only signed, unsigned and real arguments remain, which the accessors below can
  // convert.
  if (a.kind() == LogArg::Kind::Text || a.kind() == LogArg::Kind::Pointer) {
    // A number conversion given a string: print the string rather than guess.
    if (a.kind() == LogArg::Kind::Text) {
      appendText(out, a.text(), left, c.width, -1);
    } else {
      appendNatural(out, a);
    }
    return;
  }
  switch (c.conv) {
    case 'd':
    case 'i':
      // Printed as unsigned even under %d, so values above the signed 64-bit maximum do not come
      // out negative.
      if (a.kind() == LogArg::Kind::Unsigned) {
        appendPrintf(out, numericSpec(c, "ll", 'u'),
                     static_cast<unsigned long long>(a.asUnsigned()));
      } else {
        appendPrintf(out, numericSpec(c, "ll", 'd'), static_cast<long long>(a.asSigned()));
      }
      return;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      appendPrintf(out, numericSpec(c, "ll", c.conv),
                   static_cast<unsigned long long>(a.asUnsigned()));
      return;
    default:  // f F e E g G a A
      appendPrintf(out, numericSpec(c, "", c.conv), a.asReal());
      return;
  }
}

}  // namespace

std::string formatLogMessage(std::string_view fmt, std::span<const LogArg> args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  // Arguments are used strictly in order, a * width first, then a * precision, then the value.
  // Surplus arguments are ignored.
  auto take = [&]() -> const LogArg* { return next < args.size() ? &args[next++] : nullptr; };
  for (size_t i = 0; i < fmt.size(); ++i) {
    char ch = fmt[i];
    if (ch != '%') {
      out += ch;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Conversion c;
    size_t used = parseConversion(fmt.substr(i + 1), c);
    // Not a conversion: only the % is copied, and the loop goes on with the character after it as
    // plain text.
    if (used == 0) {
      out += ch;
      continue;
    }
    // Leaves i on the conversion letter; the loop's own increment steps past it.
    i += used;
    if (c.widthStar) {
      const LogArg* w = take();
      int64_t v = w != nullptr ? w->asSigned() : 0;
      // As in printf, a negative * width means left alignment: -6 becomes the "-" flag with width
      // 6.
      if (v < 0) {
        c.flags += '-';
        v = -v;
      }
      c.width = static_cast<int>(v > 4096 ? 4096 : v);
    }
    if (c.precisionStar) {
      const LogArg* p = take();
      // A negative or absent * precision means none, so the text is not cut.
      int64_t v = p != nullptr ? p->asSigned() : -1;
      c.precision = v < 0 ? -1 : static_cast<int>(v > 4096 ? 4096 : v);
    }
    const LogArg* a = take();
    if (a == nullptr) {
      out += kMissing;
      continue;
    }
    appendValue(out, c, *a);
  }
  return out;
}

}  // namespace nv::log
