// The uninstall side of the setup program, portable: the uninstall record kept in the
// installation folder (writing, reading and the checks that keep a damaged or edited record
// from ever naming anything outside that folder), the registry values that list Lumetra among
// the installed programs, the uninstaller's command-line switches, and the outcome of an
// uninstall as the user and a script see it. uninstall_win32.cpp does the Windows calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "product/product.h"

namespace lumetra::splash {

// The record's file name in the installation folder.
inline constexpr char kRecordFileName[] = "uninstall.dat";
// Its first line; the number is the format's version.
inline constexpr char kRecordHeader[] = "Lumetra uninstall record 1";
// Records larger than this are not read: a real one lists a few dozen files.
inline constexpr std::size_t kRecordMaxBytes = 1 << 20;
inline constexpr std::size_t kRecordMaxFiles = 10000;

// The key under HKLM (or HKCU) whose subkeys list the installed programs, one per product.
inline constexpr char kUninstallRoot[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The key of the product with this id: kUninstallRoot + "\\" + id.
std::string UninstallKeyFor(std::string_view id);

struct RecordedFile {
  std::string Name;  // bare name, directly inside the installation folder
  std::uint64_t Size = 0;
};

struct UninstallRecord {
  std::string Destination;  // the installation folder, canonical form
  std::string Version;      // the product's version
  std::string Id;           // the product's id; empty in records written before products had one
  std::string Name;         // the product's name (UTF-8); empty likewise
  std::string Registry;     // "HKLM" or "HKCU": where the key was written
  std::string Uninstaller;  // bare name of the setup program in the folder (one of Files)
  // The copy of the setup program in the system directory (full path), empty when none.
  std::string SystemProgram;
  std::uint64_t SystemProgramSize = 0;
  std::vector<RecordedFile> Files;
};

// The record as text: CRLF lines, 8-bit characters.
std::string FormatRecord(const UninstallRecord& record);

struct RecordReading {
  std::optional<UninstallRecord> Record;
  std::string Error;  // why the record was refused, when it was
};

// Reads and checks a record found in `folder` (canonical), on a machine whose system directory
// is `system_dir`. Refused as a whole, so that nothing at all is removed, when it is not a
// record, names another folder, lists a file that is not a bare name (a path, "..", a device
// name, a stream), names a system program that is not the uninstaller's own name directly in
// `system_dir`, or is larger than the limits above. A File line naming one of the names
// Lumetra reserves (uninstall.dat, .lumetra-*.tmp) is left out; a name listed twice (as the
// folder compares names: case ignored) counts once. Names are kept exactly, blanks included.
RecordReading ParseRecord(std::string_view text, const std::string& folder,
                          const std::string& system_dir);

// True for a name that can only mean a file directly inside a folder (filesys::BareNameProblem
// finds nothing): not empty, no '\', '/' or ':', no control or wildcard characters, not "." or
// "..", no trailing dot or blank (the system would drop them and mean another name), not a
// device name (CON, NUL, COM1, ...). A leading blank is part of the name.
bool IsBareName(std::string_view name);

// Case-insensitive comparison of two Windows paths after folding '/' into '\' and dropping a
// trailing '\' (but not from a drive root).
bool SamePath(std::string_view a, std::string_view b);

// The path of an object as the system reports it for an open handle ("\\?\C:\x", "\\?\UNC\s\x")
// in the ordinary form ("C:\x", "\\s\x").
std::string PlainPath(std::string_view final_path);

// True when `path` names an object directly inside `folder` (case-insensitive, no "." or "..").
bool DirectlyInside(std::string_view folder, std::string_view path);

// The record of a new installation: the files the installer reported, and, for a reinstall
// into the same folder, the files an earlier record lists that this installation did not
// bring (they were installed by Lumetra all the same). Names the installer's name rule refuses
// (filesys::InstallNameProblem) are left out: the installer never writes them.
UninstallRecord MergeRecord(UninstallRecord fresh, const std::optional<UninstallRecord>& earlier);

// ---- Registry -------------------------------------------------------------------------------

struct RegistryValue {
  std::string Name;
  bool IsNumber = false;  // REG_DWORD, else REG_SZ
  std::string Text;
  std::uint32_t Number = 0;
};

// The values under UninstallKeyFor(product.Id) for an installation of `product` described by
// `record`. Texts in UTF-8: the record's paths must be given in UTF-8 too.
std::vector<RegistryValue> RegistryValues(const UninstallRecord& record,
                                          const product::TProductDetails& product);

// KB, rounded up, as EstimatedSize wants it.
std::uint32_t EstimatedSizeKb(const UninstallRecord& record);

// ---- Command line ---------------------------------------------------------------------------

struct UninstallSwitches {
  bool Uninstall = false;  // "/Uninstall", any case
  bool Silent = false;     // "/S", exactly (as the installer's)
  // "/KeepSystemProgram", any case: leave the setup program in the system folder. Given by a
  // setup program that removes its product's earlier installation from another folder: the
  // copy in the system folder is the running setup program.
  bool KeepSystemProgram = false;
};

// Looks at every blank-separated word after the program's path (quoted or not).
UninstallSwitches ReadUninstallSwitches(std::string_view command_line);

inline constexpr char kKeepSystemProgramSwitch[] = "/KeepSystemProgram";

// ---- Moving an installation -----------------------------------------------------------------

// The command line that removes an earlier installation of the product quietly, keeping the
// system-folder program: "<uninstaller>" /Uninstall /S /KeepSystemProgram. `uninstaller` is
// the path built from the registered folder and its record's Uninstaller name (never the
// registry's command string).
std::string EarlierUninstallCommand(std::string_view uninstaller);

// Whether that uninstall let the installation go on: removed (0) or nothing left to remove (2).
bool EarlierUninstallSucceeded(unsigned long exit_code);

// Why that uninstall stopped the installation, from its exit code: "some of its files could
// not be removed ...", "its uninstall record is damaged ...", "its uninstaller ended with exit
// code N".
std::string EarlierUninstallFailure(unsigned long exit_code);

// ---- The system-folder program shared by installations ----------------------------------------

// Whether another installation still needs the system-folder program `program`: the folder of
// the first record in `others` that is not the record of `own_folder` and lists `program` as
// its SystemProgram (paths compared ignoring case), or nothing when none does.
std::optional<std::string> SystemProgramNeededBy(std::string_view program,
                                                 std::string_view own_folder,
                                                 const std::vector<UninstallRecord>& others);

// ---- Outcome --------------------------------------------------------------------------------

// Exit codes of the uninstaller.
enum UninstallExit : int {
  kUninstallRemoved = 0,     // every recorded file and the key removed
  kUninstallIncomplete = 1,  // something could not be removed; record and key kept
  kUninstallNothing = 2,     // no record found: nothing to uninstall
  kUninstallRefused = 3,     // the record is damaged or names something outside the folder
  kUninstallCancelled = 4,   // the user answered No
};

struct UninstallOutcome {
  std::string Folder;
  std::vector<std::string> Removed;
  std::vector<std::pair<std::string, std::string>> Failed;  // name, reason
  std::vector<std::string> Kept;  // what the user added: left in the folder
  bool KeyRemoved = false;
  bool FolderRemoved = false;
  std::string KeyError;  // why the key could not be removed
};

int ExitCodeOf(const UninstallOutcome& outcome);
// The final message: what was removed, what could not be and why, what stays. `name` is the
// product's (UTF-8), as are the outcome's texts.
std::string OutcomeText(const UninstallOutcome& outcome, std::string_view name = "Lumetra");

// A list of names for a sentence: the first `shown`, quoted and printable, then "and N more".
std::string NameList(const std::vector<std::string>& names, std::size_t shown = 3);

}  // namespace lumetra::splash
