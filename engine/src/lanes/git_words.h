// The words of a git call as git's own option parsers split them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace pelk {

/// A git subcommand's words as its option parser splits them.
struct GitWords {
  std::vector<std::string_view> options;   // the options given, without the values they take
  std::vector<std::string_view> operands;  // the other words
};

/// Splits a git subcommand's words as its option parser does: an option of
/// `flags` takes no value, or one after '=' where the entry ends with '=';
/// one of `valued` takes its value after '=' or as the next word, whatever
/// that word is (the last word goes without). Past "--" and
/// "--end-of-options" every word is an operand. With `stop` the words end at
/// the first operand, and a "--" before it gives none (git then takes no
/// subcommand). None when some option is in neither list: git may read it
/// as anything.
std::optional<GitWords> git_words(const std::vector<std::string_view>& words,
                                  const std::vector<std::string_view>& flags,
                                  const std::vector<std::string_view>& valued, bool stop = false);

/// Where the subcommand of git's arguments (the words after "git") stands:
/// git's own options come first, some with their value in the next word, and
/// "--help" or "--version" stands for one. args.size() when there is none;
/// none when an option before it is not one git takes there, so that what
/// git runs can't be told.
std::optional<size_t> git_subcommand_at(const std::vector<std::string_view>& args);

}  // namespace pelk
