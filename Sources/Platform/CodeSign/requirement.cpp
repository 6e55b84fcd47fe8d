/*
 * Compiles requirement text into a small expression tree and judges verified signature facts
 * against it. The text is first cut into tokens, then a recursive descent parser appends nodes to
 * the Requirement's vector, children before parents, linked by index. Evaluation starts from the
 * root index and walks the same vector without changing it. Failures inside the parser travel up
 * as -1, false or an empty optional, while one stored message says what went wrong.
 */
#include "Platform/CodeSign/requirement.h"

#include <cctype>
#include <optional>
#include <utility>

namespace nv::codesign {
namespace {

// Nesting deeper than this is refused rather than risking the stack on hostile text.
constexpr int kMaxDepth = 64;
// Evaluation recurses over the tree, so its size is bounded too; real requirements are tiny.
constexpr size_t kMaxNodes = 256;

struct Token {
  enum Type { Word, String, Punct, End } type = End;
  std::string text;
  size_t offset = 0;
};

bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
}

}  // namespace

// Serves a single parse: tokens_, pos_ and error_ are filled as it goes and are not reset. It
// holds a view of the text and a raw pointer to the Requirement, so both must outlive the call to
// parse().
class RequirementParser {
 public:
  explicit RequirementParser(std::string_view text) : text_(text) {}

  // Runs the tokenizer to the end before any grammar rule, so a bad character late in the text is
  // reported ahead of an earlier grammar mistake. root_ is set last; after a failure req may hold
  // stray nodes, but its root_ is still -1.
  bool parse(Requirement* req, std::string* error) {
    req_ = req;
    if (!tokenize()) return failed(error);
    if (tokens_.front().type == Token::End) {
      error_ = "empty requirement";
      return failed(error);
    }
    int root = parseOr(0);
    if (root < 0) return failed(error);
    // A complete expression followed by more tokens is refused here. Without this, anchor apple
    // identifier "x" would compile as plain anchor apple and silently lose its second condition.
    if (peek().type != Token::End) {
      fail("unexpected '" + peek().text + "'");
      return failed(error);
    }
    req_->root_ = root;
    return true;
  }

 private:
  bool failed(std::string* error) {
    if (error != nullptr) *error = error_;
    return false;
  }

  // Keeps the first message, so a follow-up failure while unwinding cannot hide the cause. It
  // reads the offset from peek() and therefore needs a finished token list.
  void fail(std::string what) {
    if (error_.empty()) error_ = std::move(what) + " at offset " + std::to_string(peek().offset);
  }

  bool tokenize() {
    size_t i = 0;
    while (true) {
      while (i < text_.size() && std::isspace(static_cast<unsigned char>(text_[i])) != 0) ++i;
      Token t;
      t.offset = i;
      // The End token closes each successful run, even for blank text, so tokens_ is not empty
      // afterwards and the parser has a token to stop on.
      if (i == text_.size()) {
        tokens_.push_back(t);
        return true;
      }
      char c = text_[i];
      if (c == '"') {
        t.type = Token::String;
        ++i;
        bool closed = false;
        while (i < text_.size()) {
          char d = text_[i++];
          if (d == '"') {
            closed = true;
            break;
          }
          if (d == '\\') {
            if (i == text_.size()) break;
            d = text_[i++];
          }
          t.text.push_back(d);
        }
        if (!closed) {
          // Written straight to error_, because fail() would call peek() on a token list that may
          // still be empty.
          error_ = "unterminated string at offset " + std::to_string(t.offset);
          return false;
        }
      } else if (isWordChar(c)) {
        t.type = Token::Word;
        while (i < text_.size() && isWordChar(text_[i])) t.text.push_back(text_[i++]);
      } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=') {
        t.type = Token::Punct;
        t.text = std::string(1, c);
        ++i;
      } else {
        error_ = std::string("unexpected character '") + c + "' at offset " + std::to_string(i);
        return false;
      }
      tokens_.push_back(std::move(t));
    }
  }

  // No bounds check is needed: pos_ moves forward only past a token already matched as a word,
  // string or punctuation, so it cannot pass End. Keep that rule when adding grammar.
  const Token& peek() const { return tokens_[pos_]; }
  bool isWord(const char* w) const { return peek().type == Token::Word && peek().text == w; }
  bool isPunct(char c) const { return peek().type == Token::Punct && peek().text[0] == c; }

  bool expectWord(const char* w) {
    if (!isWord(w)) {
      fail(std::string("expected '") + w + "'");
      return false;
    }
    ++pos_;
    return true;
  }
  bool expectPunct(char c) {
    if (!isPunct(c)) {
      fail(std::string("expected '") + c + "'");
      return false;
    }
    ++pos_;
    return true;
  }
  std::optional<std::string> expectString() {
    if (peek().type != Token::String) {
      fail("expected a quoted string");
      return std::nullopt;
    }
    return tokens_[pos_++].text;
  }

  // Returns the index of the new node, or -1 once the tree is full. A chain of n simple terms
  // takes 2n - 1 nodes, so 128 terms (255 nodes) fit and 129 (257) do not.
  int add(Requirement::Kind kind, std::string value = {}, int left = -1, int right = -1) {
    if (req_->nodes_.size() >= kMaxNodes) {
      fail("requirement too long");
      return -1;
    }
    req_->nodes_.push_back({kind, std::move(value), left, right});
    return static_cast<int>(req_->nodes_.size()) - 1;
  }

  // "or" joins "and" terms, which join primaries: one loop serves both levels.
  int parseOr(int depth) { return parseJoined(depth, Requirement::Kind::Or); }

  // Parses terms joined by one operator, grouping to the left. For A or B and C, the Or level gets
  // A as node 0, then its second term runs the And level, which adds B (1), C (2) and And(1, 2) as
  // node 3; Or(0, 3) becomes node 4, the root.
  int parseJoined(int depth, Requirement::Kind join) {
    bool isOr = join == Requirement::Kind::Or;
    auto term = [&] {
      return isOr ? parseJoined(depth, Requirement::Kind::And) : parsePrimary(depth);
    };
    int left = term();
    while (left >= 0 && isWord(isOr ? "or" : "and")) {
      ++pos_;
      int right = term();
      if (right < 0) return -1;
      left = add(join, {}, left, right);
    }
    return left;
  }

  int parsePrimary(int depth) {
    if (isPunct('(')) {
      // Only parentheses raise the depth, so 64 nested ones pass and the 65th is refused.
      if (depth >= kMaxDepth) {
        fail("nesting too deep");
        return -1;
      }
      ++pos_;
      int inner = parseOr(depth + 1);
      if (inner < 0 || !expectPunct(')')) return -1;
      return inner;
    }
    if (isWord("anchor")) {
      ++pos_;
      if (!expectWord("apple")) return -1;
      if (isWord("generic")) {
        ++pos_;
        return add(Requirement::Kind::AnchorAppleGeneric);
      }
      return add(Requirement::Kind::AnchorApple);
    }
    if (isWord("identifier")) {
      ++pos_;
      if (isPunct('=')) ++pos_;
      auto value = expectString();
      return value ? add(Requirement::Kind::Identifier, *value) : -1;
    }
    if (isWord("certificate")) {
      ++pos_;
      // The tokenizer counts a dot as a word character, so subject.OU arrives as one word, while
      // the brackets split off by themselves even without blanks.
      if (!expectWord("leaf") || !expectPunct('[') || !expectWord("subject.OU") ||
          !expectPunct(']') || !expectPunct('=')) {
        return -1;
      }
      auto value = expectString();
      return value ? add(Requirement::Kind::LeafOU, *value) : -1;
    }
    fail(peek().type == Token::End ? std::string("unexpected end")
                                   : "unexpected '" + peek().text + "'");
    return -1;
  }

  std::string_view text_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  Requirement* req_ = nullptr;
  std::string error_;
};

// Builds into a local object and moves it out on success, which is what keeps *out untouched on
// failure. A null out just checks the text.
OSStatus Requirement::compile(std::string_view text, Requirement* out, std::string* error) {
  Requirement req;
  req.text_ = std::string(text);
  // The parser views req.text_, not the caller's text, so that string must not be changed until
  // parse() returns.
  RequirementParser parser(req.text_);
  if (!parser.parse(&req, error)) return kStatusReqInvalid;
  if (out != nullptr) *out = std::move(req);
  return kStatusOk;
}

bool Requirement::isSatisfiedBy(const CodeFacts& facts) const {
  return root_ >= 0 && eval(root_, facts);
}

// Recurses through child indices and stops early: a false left side settles And, a true one
// settles Or. Long chains lean to the left, so the recursion can go about as deep as the chain has
// joins, which the node limit bounds.
bool Requirement::eval(int index, const CodeFacts& facts) const {
  const Node& n = nodes_[static_cast<size_t>(index)];
  switch (n.kind) {
    case Kind::And:
      return eval(n.left, facts) && eval(n.right, facts);
    case Kind::Or:
      return eval(n.left, facts) || eval(n.right, facts);
    case Kind::AnchorApple:
      return facts.anchorApple;
    case Kind::AnchorAppleGeneric:
      return facts.anchorAppleGeneric;
    case Kind::Identifier:
      return facts.identifier == n.value;
    case Kind::LeafOU:
      return facts.leafOrganizationalUnit == n.value;
  }
  return false;
}

}  // namespace nv::codesign
