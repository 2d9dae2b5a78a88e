// Where the engine program, its data folder and the web interface lie.
#pragma once

#include <string>

#include "base/result.h"

namespace pelk {

/// The engine program, its data folder and the web interface folder.
struct EnginePaths {
  std::string program;  // "pelk" beside the shell's own program
  std::string data;     // <user data folder>/<application id>/engine
  std::string ui;       // "ui" beside the shell's own program
  /// The engine log in the data folder.
  std::string log() const { return data + "/engine.log"; }
};

/// The folder of the running program (its real path), or the error of the look-up.
Result<std::string> own_program_folder();

/// The engine's three paths; nothing is created here.
Result<EnginePaths> engine_paths();

}  // namespace pelk
