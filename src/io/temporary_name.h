// Temporaries' names: every writer of a temporary file (the archive's extraction, the setup
// program, the builder, lmpack) takes its name from here, so that there is one random source
// (the system's generator), one name pattern and one bound on the names tried.
//
// A name only needs to be unpredictable: the file is always created exclusively, so a name
// someone guessed fails to be created and the next one is tried.
#pragma once

#include <string>
#include <string_view>

namespace lumetra::io {

// How many fresh names a writer tries when each one it tries is taken already, before it
// gives up.
inline constexpr int kTemporaryNameAttempts = 16;

// ".lumetra-<16 hex digits>.tmp", the digits from the system's random generator; false when
// it has none to give. The name of a temporary inside a directory that the installer and the
// uninstaller may sweep (IsTemporaryName).
bool TemporaryName(std::string& name);

// Whether name has the temporaries' pattern: ".lumetra-", at least one character, ".tmp",
// in any case (what TemporaryName gives, and what an earlier or later version may have used).
bool IsTemporaryName(std::string_view name);

// A name for a temporary file in the directory of path (so that renaming it onto path
// stays on one file system) that nobody can guess beforehand: "." + the last part of path
// + "." + 16 random hexadecimal digits + ".tmp". The digits come from the system's random
// generator; without one, from the clock and a counter (still unique within the process).
std::string TemporaryNameBeside(const std::string& path);

}  // namespace lumetra::io
