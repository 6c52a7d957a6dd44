/*
 * Finds a Windows program to pack by looking in exactly one directory: LUMETRA_DATA_DIR/windows
 * when that variable is set, else LMPACK_PROGRAMS_FROM_BIN relative to the running executable's
 * folder. x64 programs are looked for in that directory's x64 folder. The path is returned only
 * for a regular file, and the error names the directory and how it was chosen.
 */
#include "programs.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "files.h"

// The Windows programs' directory relative to the directory lmpack is installed in.
#ifndef LMPACK_PROGRAMS_FROM_BIN
#define LMPACK_PROGRAMS_FROM_BIN "../share/lumetra/windows"
#endif

namespace lumetra::lmpack {

namespace fs = std::filesystem;

namespace {

// The running executable, symbolic links resolved; empty when the system does not say.
fs::path OwnExecutable() {
#ifdef _WIN32
  // GetModuleFileNameA returns the buffer size when the path was cut short, so a length of sizeof
  // buffer or more is treated as unknown.
  char buffer[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer) return {};
  return fs::path(std::string(buffer, length));
#else
  std::error_code ec;
  // /proc/self/exe names the running program on Linux; where it cannot be read, ec is set and an
  // empty path is returned.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
#endif
}

}  // namespace

const char* ArchName(Arch arch) { return arch == Arch::X64 ? "x64" : "x86"; }

std::string LocateWindowsProgram(const std::string& name, Arch arch) {
  fs::path dir;
  std::string how;  // how the directory was found
  const char* data_dir = std::getenv("LUMETRA_DATA_DIR");
  // A set but empty variable counts as unset.
  if (data_dir != nullptr && *data_dir != '\0') {
    dir = fs::path(data_dir) / "windows";
    how = " (from LUMETRA_DATA_DIR)";
  } else {
    const fs::path self = OwnExecutable();
    if (self.empty()) {
      throw std::runtime_error(name + " not found: the location of lmpack itself is unknown and "
                               "LUMETRA_DATA_DIR is not set");
    }
    // lexically_normal folds "bin/.." without touching the disk: "/opt/l/bin/lmpack" ->
    // "/opt/l/share/lumetra/windows".
    dir = (self.parent_path() / LMPACK_PROGRAMS_FROM_BIN).lexically_normal();
    how = " (beside " + self.string() + "; LUMETRA_DATA_DIR is not set)";
  }
  if (arch == Arch::X64) dir /= "x64";
  const fs::path program = dir / name;
  const FileKind kind = KindOf(program.string());
  // Any other existing kind, such as a folder, gives "is not a regular file".
  if (kind == FileKind::Regular) return program.string();
  throw std::runtime_error(name + (kind == FileKind::Missing ? " not found in " : " is not a regular file in ") +
                           dir.string() + how);
}

}  // namespace lumetra::lmpack
