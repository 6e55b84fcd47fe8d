// Code requirements: the small language in which a service states which signed code it talks to.
// Grammar (keywords lower case, strings in double quotes with \" and \\ escapes):
//   expr    := and ("or" and)*
//   and     := primary ("and" primary)*
//   primary := "(" expr ")"
//            | "anchor" "apple" ["generic"]
//            | "identifier" ["="] string
//            | "certificate" "leaf" "[" "subject.OU" "]" "=" string
// "and" binds tighter than "or". Anything else does not compile. Anchor meanings: trust_store.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Platform/CodeSign/status.h"

namespace nv::codesign {

// What a verified signature tells about the code; the requirement is judged on these alone.
struct CodeFacts {
  std::string identifier;
  std::string leafOrganizationalUnit;
  bool anchorApple = false;
  bool anchorAppleGeneric = false;
};

class Requirement {
 public:
  // kStatusOk and *out filled, or kStatusReqInvalid with *out untouched and *error (when given)
  // saying what was wrong and where. Pure; any thread.
  static OSStatus compile(std::string_view text, Requirement* out, std::string* error = nullptr);

  // Pure; any thread. A default-constructed requirement is satisfied by nothing.
  bool isSatisfiedBy(const CodeFacts& facts) const;

  const std::string& text() const { return text_; }

 private:
  enum class Kind { And, Or, AnchorApple, AnchorAppleGeneric, Identifier, LeafOU };
  struct Node {
    Kind kind;
    std::string value;  // Identifier, LeafOU
    int left = -1;      // And, Or
    int right = -1;
  };
  friend class RequirementParser;

  bool eval(int index, const CodeFacts& facts) const;

  std::string text_;
  std::vector<Node> nodes_;
  int root_ = -1;
};

}  // namespace nv::codesign
