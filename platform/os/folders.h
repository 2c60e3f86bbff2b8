#pragma once
// The folders and path texts that the plug-in uses on Linux: the per-user data folder (the XDG
// data home) and the strict UTF-8 check that every path from the host or the user passes.
// Plain functions of the process environment; callable from any thread but the audio thread.
// Failures throw std::runtime_error with fixed texts, for the caller's loop to turn into a state.

#include <string>

namespace sorvex::os {

// The folders that knownFolderPath answers for.
enum class KnownFolder {
  kUserData,  // $XDG_DATA_HOME when it is set and absolute, else $HOME/.local/share
};

// The folder's path, without a trailing '/'. Throws "Windows folder unavailable" when it cannot
// be determined (no usable XDG_DATA_HOME and no home folder).
std::string knownFolderPath(KnownFolder folder);

// The per-user data folder of the plug-in: the user data folder / "Sorvex Voice".
std::string userDataFolder();

// Returns text unchanged when it is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF); throws "Invalid UTF-8 path" otherwise.
const std::string& checkUtf8Path(const std::string& text);

}  // namespace sorvex::os
