// The client's --exclude and --include rules: which entries of the source tree a run leaves
// out. Knows nothing of the wire: the scanner asks it about every entry it finds, the mirror
// about every entry the receiver would remove. A Filter is built once from the command line and
// only read afterwards, so any number of threads may ask it at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korrin {

// Whether `text` matches the glob `pattern` as a whole: `*` any run of characters but '/', `?`
// one character but '/', `[...]` one character of a set (ranges `a-z`; `!` or `^` first
// negates; `]` first is a member; never '/'), `**` any run of characters, '/' included, and
// `**/` zero or more whole directories; `\` takes the next character literally. A '[' without
// its ']' is a literal. Costs at most pattern × text steps, whatever the pattern.
bool glob_match(std::string_view pattern, std::string_view text);

class Filter {
 public:
  enum class Action { kInclude, kExclude };

  // Appends one rule. A trailing '/' makes it match directories only; a leading '/' anchors it
  // at the source's root; a pattern with a '/' other than a trailing one matches the whole
  // path from the root, one without it the last component of a path at any depth. Returns
  // false, with *why, for a pattern that is empty or only slashes.
  bool add(Action action, std::string_view pattern, std::string* why);

  // Appends the rules of `path`, one pattern a line, in the order of the file; lines of
  // nothing but blanks, lines that begin with '#', and a '\r' before a line's end are
  // ignored. Returns false, with *why naming the file (and the line, for a pattern refused by
  // add), when it cannot be read.
  bool add_file(Action action, const std::string& path, std::string* why);

  bool empty() const { return rules_.empty(); }

  // Whether the entry at `path` (relative to the source's root, '/'-separated, no leading or
  // trailing '/') is left out: the first rule that matches decides, and an entry no rule
  // matches is included. `is_dir`: the entry is a directory (a link to one is not).
  bool excluded(std::string_view path, bool is_dir) const;

 private:
  struct Rule {
    Action action;
    std::string glob;  // the pattern without its leading and trailing '/'
    bool dir_only;
    bool whole_path;  // matched against the whole path, not only its last component
  };
  std::vector<Rule> rules_;
};

}  // namespace korrin
