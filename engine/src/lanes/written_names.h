// The files a shell command writes to, as far as its words tell.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

/// The names a shell command writes to, as the shell reads its words: the
/// files of its output redirections; the files tee, touch, mkdir and
/// truncate are given; every operand of cp, mv, ln, install, rsync and scp,
/// and each source's name inside the target folder (the last operand, or
/// -t DIR); dd's of=; and the value of -o, --output and its beginnings, and
/// --out... options of any program. Names are relative to where the
/// command runs unless absolute. Reads nothing.
std::vector<std::string> written_names(std::string_view command);

/// The files the patches a command applies would write (git apply, patch
/// -i FILE or patch's second operand): each name the patch file gives, as
/// written and without its first folder ("b/src/x.c" and "src/x.c"). The
/// patch files are read from `base` (the first MiB of each); one that can't
/// be read gives nothing.
std::vector<std::string> patch_targets(std::string_view command, const std::filesystem::path& base);

}  // namespace pelk
