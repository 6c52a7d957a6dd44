// The one rule for the names of installed files, shared by everything that writes, checks or
// removes them: the installer builder, `lmpack list/test/extract`, the installer's
// extraction, the uninstall record and the uninstaller.
//
// A name is a bare name (a file directly inside the destination folder) that Windows stores
// exactly as given, and that is none of the names Lumetra keeps for itself in that folder.
// Names are bytes in the target's ANSI code page.
//
// Case: Windows folders compare names without regard to case, with the system's own
// upper-case table (as CompareStringOrdinal with ignore-case does). The Windows build asks
// the system exactly that (names_win32.cpp). Elsewhere the code page of the machine that
// will install is unknown: ASCII and Windows-1252 letters are folded, which is an
// approximation (kSameNameApproximate).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumetra::filesys {

// The longest bare name, in bytes.
inline constexpr std::size_t kMaxBareName = 255;

// The uninstall record's name in the installation folder: no shipped file may have it.
inline constexpr char kUninstallRecordName[] = "uninstall.dat";

// Whether name is one of the device names that Windows reserves in every folder: CON, PRN,
// AUX, NUL, COM1-9, LPT1-9 (also with the superscript digits 1-3 of the ANSI code page),
// CONIN$, CONOUT$. The part before the first '.', with trailing blanks removed, decides, so
// "con.txt" and "NUL .dat" are reserved too. Case-insensitive.
bool IsReservedDeviceName(std::string_view name);

// Whether name is one that Lumetra keeps for itself in an installation folder: the uninstall
// record (uninstall.dat) and its temporaries' pattern (.lumetra-*.tmp), compared as
// SameName compares.
bool IsReservedName(std::string_view name);

// Why name cannot mean exactly one file directly inside a folder, or "" when it can: empty,
// "." or "..", longer than kMaxBareName bytes, a control character or one of <>:"/\|?*, a
// trailing '.' or blank (Windows drops them: another name would be meant), a device name.
// A leading blank is legal and is kept exactly. The same on every platform.
std::string BareNameProblem(std::string_view name);

// Why an installer may not install a file of this name, or "" when it may: BareNameProblem,
// or a name Lumetra reserves (IsReservedName).
std::string InstallNameProblem(std::string_view name);

// Whether two names mean the same file in a Windows folder (case ignored as described above).
bool SameName(std::string_view a, std::string_view b);

// True where SameName folds only ASCII and Windows-1252 letters (every build but Windows).
#ifdef _WIN32
inline constexpr bool kSameNameApproximate = false;
#else
inline constexpr bool kSameNameApproximate = true;
#endif

// Names added one after another, each compared with all before it as SameName compares.
class TNameSet {
 public:
  // The index (in order of adding) of an earlier name that is the same as name; -1 when
  // there is none, and name is then added.
  std::ptrdiff_t AddOrFind(std::string_view name);
  std::size_t Size() const { return forms_.size(); }

 private:
  std::vector<std::string> forms_;  // each name's compare form (platform-specific bytes)
  std::unordered_multimap<std::uint64_t, std::size_t> buckets_;
};

namespace detail {
// The platform's part of SameName: a name's compare form, whether two forms are the same, and
// a bucket that two same forms always share.
std::string CompareForm(std::string_view name);
bool SameForm(const std::string& a, const std::string& b);
std::uint64_t FormBucket(const std::string& form);
}  // namespace detail

}  // namespace lumetra::filesys
