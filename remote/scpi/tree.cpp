/*
 * Stores command patterns as lists of nodes and finds the form that a parsed header names. Add
 * breaks a pattern into nodes once; Find then tries the entries in the order they were added, with
 * Match comparing nodes recursively so that optional ones can be left out.
 */
#include "remote/scpi/tree.h"

#include "remote/scpi/params.h"

namespace iqtone::scpi {

namespace {

struct Matcher {
  std::span<const HeaderNode> given;
  std::int64_t suffix = 1;
  bool suffixOutOfRange = false;
};

}  // namespace

void CommandTree::Add(std::string_view pattern, Form set, Form query, std::int64_t maxSuffix) {
  Entry e;
  e.pattern = pattern;
  e.set = std::move(set);
  e.query = std::move(query);
  e.maxSuffix = maxSuffix;
  if (!pattern.empty() && pattern.front() == '*') {
    e.common = true;
    pattern.remove_prefix(1);
  }
  Node node;
  auto finish = [&] {
    if (!node.mnemonic.empty()) e.nodes.push_back(node);
    node = {};
  };
  // "[SOURce:]TONE#:FREQuency" becomes SOURce (optional), TONE (suffix) and FREQuency. finish
  // ignores an empty mnemonic, so adjacent marks such as ":]" or "[:" add no node.
  for (char c : pattern) {
    if (c == ':') {
      const bool optional = node.optional;
      finish();
      node.optional = optional;  // "[SOURce:]": the colon inside belongs to the optional node
    } else if (c == '[') {
      finish();
      node.optional = true;
    } else if (c == ']') {
      finish();
    } else if (c == '#') {
      node.suffix = true;
    } else {
      node.mnemonic += c;
    }
  }
  finish();
  entries_.push_back(std::move(e));
}

namespace {

// Whether given[i..] matches pattern[j..], skipping optional pattern nodes as needed.
template <typename NodeT>
bool Match(std::span<const HeaderNode> given, std::size_t i, std::span<const NodeT> pattern,
           std::size_t j, std::int64_t maxSuffix, std::int64_t& suffix, bool& outOfRange) {
  if (j == pattern.size()) return i == given.size();
  const NodeT& p = pattern[j];
  if (i < given.size() && MatchesMnemonic(given[i].mnemonic, p.mnemonic) &&
      (p.suffix || !given[i].hasSuffix)) {
    // Worked on copies, so a failed attempt leaves the caller's values intact for the try below
    // that skips this node.
    std::int64_t s = suffix;
    bool range = outOfRange;
    if (p.suffix) {
      s = given[i].suffix;
      // Still counts as a match: with maxSuffix 4, TONE7 is reported as a suffix out of range, not
      // as an undefined header.
      if (s < 1 || s > maxSuffix) range = true;
    }
    if (Match(given, i + 1, pattern, j + 1, maxSuffix, s, range)) {
      suffix = s;
      outOfRange = range;
      return true;
    }
  }
  return p.optional && Match(given, i, pattern, j + 1, maxSuffix, suffix, outOfRange);
}

}  // namespace

CommandTree::Found CommandTree::Find(bool common, std::span<const HeaderNode> nodes,
                                     bool query) const {
  Found found;
  found.error = kUndefinedHeader;
  for (const Entry& e : entries_) {
    if (e.common != common) continue;
    std::int64_t suffix = 1;
    bool outOfRange = false;
    if (!Match(nodes, 0, std::span<const Node>(e.nodes), 0, e.maxSuffix, suffix, outOfRange)) {
      continue;
    }
    const Form& form = query ? e.query : e.set;
    if (!form.run) continue;  // the other form of a known header: undefined all the same
    if (outOfRange) {
      found.error = kHeaderSuffixOutOfRange;
      // The search goes on, since a later entry may accept the suffix.
      continue;
    }
    // The pointer leads into entries_, and a session holds it while a command waits. An Add in
    // that time could reallocate the vector and leave it dangling.
    return {&form, suffix, 0};
  }
  return found;
}

std::vector<std::string> CommandTree::Headers() const {
  std::vector<std::string> headers;
  for (const Entry& e : entries_) {
    std::string written;
    for (const char c : e.pattern) {
      if (c == '#') {
        written += "<n>";
      } else {
        written += c;
      }
    }
    if (e.set.run) headers.push_back(written);
    if (e.query.run) headers.push_back(written + "?");
  }
  return headers;
}

}  // namespace iqtone::scpi
