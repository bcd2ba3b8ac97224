// A YAML document read with libyaml into a small tree, with the node tags, errors and scalar
// conversions of the core's own YAML library (a port of libyaml).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin::yaml {

struct Node {
  enum class Kind : std::uint8_t { scalar, sequence, mapping };
  Kind kind = Kind::scalar;
  bool plain = false;    // a scalar written without quotes and not as a block
  int line = 0;          // 1-based
  std::string_view tag;  // short form: "!!str", "!!int", "!!null", "!!seq", "!!map", or as written
  std::string value;     // scalar text
  std::string_view anchor;
  // Sequence items, or mapping keys and values in turn. An alias is the anchored node itself.
  std::vector<const Node*> content;

  bool is_scalar() const { return kind == Kind::scalar; }
  bool is_seq() const { return kind == Kind::sequence; }
  bool is_map() const { return kind == Kind::mapping; }
  bool is_null() const { return kind == Kind::scalar && tag == "!!null"; }
  // Items of a sequence, pairs of a mapping.
  size_t size() const { return kind == Kind::mapping ? content.size() / 2 : content.size(); }
};

// The value under a scalar key of a mapping (the first one), or nullptr; `map` may be null.
const Node* child(const Node* map, std::string_view key);

// The text of a scalar, or `fallback` for a null or anything else.
std::string scalar_or(const Node* n, std::string_view fallback = "");

// Scalar conversions as when decoding into a Go int or bool; nullopt where that decode fails.
std::optional<long long> to_int(const Node& n);
std::optional<bool> to_bool(const Node& n);

// One "line N: ..." entry of a "yaml: unmarshal errors:" list.
struct TypeError {
  int line = 0;
  std::string text;
};

// "line N: cannot unmarshal !!str `abc` into int"; long scalars are cut as the core cuts them.
TypeError mismatch(const Node& n, std::string_view into);

// Keys written twice in `map`; with `deep`, in every mapping below it as well. A node that
// contains itself stops the walk with the returned fatal error.
std::expected<void, std::string> duplicate_keys(const Node& map, bool deep, std::vector<TypeError>& out);

class Document {
 public:
  Document() = default;
  // Nodes point at each other: moving keeps them in place, copying would not.
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The first document of `text`; errors read "yaml: line N: <problem>".
  static std::expected<Document, std::string> parse(std::string_view text);
  // nullptr when the document holds no node.
  const Node* root() const { return root_; }

 private:
  Node& add_node();
  std::string_view keep(std::string_view text);

  // Fixed blocks rather than one vector: nodes point at each other and never move.
  static constexpr size_t kBlock = 1024;
  std::vector<std::unique_ptr<Node[]>> blocks_;
  size_t used_ = kBlock;
  std::deque<std::string> texts_;  // tags written out in full, and anchor names
  const Node* root_ = nullptr;
};

}  // namespace standin::yaml
