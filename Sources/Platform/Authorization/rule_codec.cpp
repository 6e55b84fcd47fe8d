/*
 * Converts rules between property-list dictionaries and XPC dictionaries, and judges whether right
 * names and rules are well formed. Both directions recurse over nested containers under the same
 * depth limit, so what one accepts for nesting the other does too. A single value that cannot be
 * converted refuses the whole rule instead of dropping a key. Conversion does not look at what the
 * keys mean: a rule with a text "timeout" converts, and only ruleProblem reports it.
 */
#include "Platform/Authorization/rule_codec.h"

#include <array>
#include <string_view>

namespace nv::authorization {
namespace {

// The rule itself is depth 0 and a container is refused once its depth exceeds 8, so eight levels
// of containers fit inside a rule and a ninth fails. Scalars are not counted: one at depth 9 still
// converts.
constexpr int kMaxDepth = 8;
constexpr size_t kMaxRightName = 255;

// Declared ahead because toXpc and dictToXpc call each other.
std::optional<xpc::Object> toXpc(const nv::plist::Value& value, int depth);

std::optional<xpc::Object> dictToXpc(const nv::plist::Dictionary& dict, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  xpc::Object out = xpc::Object::dictionary();
  for (const auto& [key, value] : dict) {
    std::optional<xpc::Object> v = toXpc(value, depth + 1);
    if (!v) return std::nullopt;
    out.set(key, *v);
  }
  return out;
}

std::optional<xpc::Object> toXpc(const nv::plist::Value& value, int depth) {
  if (const bool* b = value.get<bool>()) return xpc::Object::boolean(*b);
  if (const int64_t* i = value.get<int64_t>()) return xpc::Object::int64(*i);
  if (const double* d = value.get<double>()) return xpc::Object::real(*d);
  if (const std::string* s = value.get<std::string>()) return xpc::Object::string(*s);
  if (const nv::plist::Array* a = value.get<nv::plist::Array>()) {
    if (depth > kMaxDepth) return std::nullopt;
    xpc::Object out = xpc::Object::array();
    for (const nv::plist::Value& item : *a) {
      std::optional<xpc::Object> v = toXpc(item, depth + 1);
      if (!v) return std::nullopt;
      out.append(*v);
    }
    return out;
  }
  if (const nv::plist::Dictionary* d = value.get<nv::plist::Dictionary>()) {
    // Passes depth unchanged, since dictToXpc does its own limit check and adds the level for its
    // values.
    return dictToXpc(*d, depth);
  }
  return std::nullopt;
}

std::optional<nv::plist::Value> fromXpc(const xpc::Object& value, int depth) {
  switch (value.type()) {
    case xpc::Type::Bool:
      return nv::plist::Value(value.boolValue());
    case xpc::Type::Int64:
      return nv::plist::Value(value.int64Value());
    case xpc::Type::Double:
      return nv::plist::Value(value.doubleValue());
    case xpc::Type::String:
      return nv::plist::Value(value.stringValue());
    case xpc::Type::Array: {
      if (depth > kMaxDepth) return std::nullopt;
      nv::plist::Array out;
      for (size_t i = 0; i < value.count(); ++i) {
        std::optional<nv::plist::Value> v = fromXpc(value.at(i), depth + 1);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return nv::plist::Value(std::move(out));
    }
    case xpc::Type::Dictionary: {
      if (depth > kMaxDepth) return std::nullopt;
      nv::plist::Dictionary out;
      // The callback returns nothing and so cannot end the walk; once ok is false, the remaining
      // entries are skipped without being converted.
      bool ok = true;
      value.forEach([&](const std::string& key, const xpc::Object& item) {
        std::optional<nv::plist::Value> v = ok ? fromXpc(item, depth + 1) : std::nullopt;
        if (!v) {
          ok = false;
          return;
        }
        out.emplace(key, std::move(*v));
      });
      if (!ok) return std::nullopt;
      return nv::plist::Value(std::move(out));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// The empty test must come first, as front() and back() are undefined on an empty view. Dots are
// restricted only at the ends, so "a..b" passes while ".a" and "a." fail.
bool isValidRightName(std::string_view right) {
  if (right.empty() || right.size() > kMaxRightName || right.front() == '.' ||
      right.back() == '.') {
    return false;
  }
  for (char c : right) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<xpc::Object> ruleToXpc(const Rule& rule) { return dictToXpc(rule, 0); }

std::optional<Rule> ruleFromXpc(const xpc::Object& dictionary) {
  if (!dictionary.isDictionary()) return std::nullopt;
  std::optional<nv::plist::Value> v = fromXpc(dictionary, 0);
  if (!v || !v->is<Rule>()) return std::nullopt;
  return *v->get<Rule>();
}

// Reports the first problem found, with types checked before the timeout's range and the presence
// of "class". Absent keys pass the type checks, so an empty rule yields "class is missing". The
// text of "class" is not judged.
std::string ruleProblem(const Rule& rule) {
  constexpr std::array<std::string_view, 3> kStrings = {"class", "group", "comment"};
  constexpr std::array<std::string_view, 4> kBools = {"authenticate-user", "allow-root",
                                                      "session-owner", "shared"};
  constexpr std::array<std::string_view, 2> kIntegers = {"timeout", "version"};
  for (std::string_view key : kStrings) {
    auto it = rule.find(key);
    if (it != rule.end() && !it->second.is<std::string>()) return std::string(key) + " must be a string";
  }
  for (std::string_view key : kBools) {
    auto it = rule.find(key);
    if (it != rule.end() && !it->second.is<bool>()) return std::string(key) + " must be a boolean";
  }
  for (std::string_view key : kIntegers) {
    auto it = rule.find(key);
    if (it != rule.end() && !it->second.is<int64_t>()) return std::string(key) + " must be an integer";
  }
  auto timeout = rule.find("timeout");
  // Dereferencing get is sound only because the integer loop has already returned for a timeout of
  // another type. Zero passes, -1 does not.
  if (timeout != rule.end() && *timeout->second.get<int64_t>() < 0) return "timeout must not be negative";
  if (!rule.contains("class")) return "class is missing";
  return {};
}

}  // namespace nv::authorization
