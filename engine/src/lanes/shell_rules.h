// Readers for the text of a shell call: masking, pieces, words and options.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

struct LaneContext;

/// The command with quotes removed and every character that could change what
/// the shell does inside quotes replaced by '_'; none when the text holds
/// shell syntax that cannot be read safely (backslash outside quotes, a
/// variable inside double quotes, an open quote, ...).
std::optional<std::string> mask_shell_text(std::string_view command);

/// True when any character is a control character (below U+0020), lies in
/// U+007F..U+009F, or is one of the ASCII `chars`.
bool holds_control_or(std::string_view text, std::string_view chars);

/// False when any character is a control character, U+007F..U+009F, or one of
/// $ & ( ) * ; < > ? [ ] ` { | }.
bool is_plain_command(std::string_view text);

/// The pieces of a text split at every ';', '|' and '&', trimmed, empties skipped.
std::vector<std::string_view> command_pieces(std::string_view text);

/// The words of a text: maximal runs of characters that are not Unicode white space.
std::vector<std::string_view> command_words(std::string_view text);

/// True when the command equals the entry (trailing white space dropped) or
/// begins with it followed by one space.
bool prefix_matches(std::string_view command, std::string_view entry);

/// False when any word names an absolute path, a drive, the home folder or a
/// parent folder.
bool words_stay_inside(std::string_view command);

/// True when some word names an existing path that cannot be resolved, lies
/// outside `folder`, or lies inside `data_dir`. `raw`, when given, is the
/// unmasked command: its words as the shell splits them are checked as well.
/// Relative words are taken from `base` (the shell's folder), or from
/// `folder` when it is empty.
bool command_paths_escape(std::string_view command, const std::filesystem::path& folder,
                          const std::filesystem::path& data_dir,
                          std::optional<std::string_view> raw = std::nullopt,
                          const std::filesystem::path& base = {});

/// Not command_paths_escape with the context's folders (masked and raw words),
/// relative words taken from the shell's folder when the context has one.
bool command_paths_ok(const LaneContext& context, std::string_view masked,
                      std::optional<std::string_view> raw = std::nullopt);

/// The words of a command as a POSIX shell splits them (quotes removed,
/// backslash escapes applied), split at unquoted white space, ';', '|', '&'.
std::vector<std::string> shell_words(std::string_view command);

/// True when the command's program (its first word) carries a risky option
/// (has_risky_option).
bool has_dangerous_option(std::string_view command);

/// Some argument equals an option or begins with an option followed by '='.
bool option_in(const std::vector<std::string_view>& args,
               const std::vector<std::string_view>& options);

/// Some argument's head (before '=') of `shortest` (at least 3, "--x") or more
/// bytes begins with "--" and is the beginning of an option at least as long.
bool long_option_in(const std::vector<std::string_view>& args,
                    const std::vector<std::string_view>& options, size_t shortest = 4);

/// Some argument "-xyz" (not "--") of 2+ characters holds one of the letters.
bool short_flag_in(const std::vector<std::string_view>& args, std::string_view letters);

/// True when the trimmed command holds a test-run text ("npm test", "pytest", ...).
bool is_test_command(std::string_view command);

}  // namespace pelk
