// One registry hive in memory, and its file text (the registry-export format), without files,
// locks or reports: what platform/registry.h keeps on disk, as pure functions that tools and
// fuzzers can call.
//
// Keys form a tree; each key holds its own name (as first created), its values in the order they
// were first set and its sub-keys by folded name. Names compare case-insensitively, as on
// Windows. Reading, writing, finding and adding take time in proportion to the text or names
// involved, whatever the depth of the tree: a key thousands of levels deep costs no more than
// its names.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace cvn::reg {

// Windows' comparison form of a registry name (upper case).
std::u16string FoldName(std::u16string_view name);
// Whether two registry names are the same name to Windows.
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
// Whether a name holds a control character (never a valid key or value name here).
bool HasControl(std::u16string_view s);

class Hive {
 public:
  struct Key {
    std::u16string name;  // as first created; empty for the root
    Key* parent = nullptr;
    std::vector<std::pair<std::u16string, Value>> values;        // in the order first set
    std::unordered_map<std::u16string, std::size_t> valueIndex;  // folded name -> position
    std::map<std::u16string, Key*> subKeys;                      // by folded name, so they come out sorted

    Value* FindValue(std::u16string_view name);
    // Sets a value (replacing one of the same name, whose spelling stays). True when anything
    // changed.
    bool SetValue(std::u16string_view name, Value value);
    bool DeleteValue(std::u16string_view name);
  };

  Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;
  Hive(Hive&&) = default;
  Hive& operator=(Hive&&) = default;

  Key& root() { return *root_; }
  const Key& root() const { return *root_; }
  Key* Find(const std::vector<std::u16string>& names);
  // The key, added with its missing parents; existing keys keep their spelling.
  Key& Add(const std::vector<std::u16string>& names);
  // Removes a key that has no sub-keys (false otherwise, and for the root).
  bool Remove(Key& key);
  // "SOFTWARE\Microsoft": the path of a key below the root, as spelt.
  static std::u16string PathOf(const Key& key);

 private:
  std::deque<Key> keys_;  // stable addresses; a removed key stays here, unreachable
  Key* root_;
};

// The names of a sub-key path ("A\B\C"), or nothing when one of them is empty or holds a
// control character (it would break the file's lines).
std::optional<std::vector<std::u16string>> SplitKeyPath(std::u16string_view path);

// Reads a hive file of `root` (UTF-8, or UTF-16LE with a byte-order mark as regedit writes it).
// Nothing when the text is not such a hive, with "line N: why" in `error`.
std::optional<Hive> ParseHive(Root root, std::string_view bytes, std::string* error = nullptr);

// The hive's file text: "Windows Registry Editor Version 5.00", a blank line, then a section
// per key in tree order, CR LF line ends. A key is written when it has values or no sub-keys:
// the parents of a written key are implied by it (every reader of the format creates them), so
// the text grows with the names and values, not with the square of the depth.
std::string SerializeHive(Root root, const Hive& hive);

}  // namespace cvn::reg
