// The files a shell command writes to, as far as its words tell.
#pragma once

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

}  // namespace pelk
