// Registration of an installation and the uninstaller, the Windows side.
//
// After a complete installation the setup program writes the uninstall record into the
// installation folder (a new file written beside it and then moved over the name, so that a
// link already there is replaced, never written through) and the key that lists Lumetra among
// the installed programs (HKLM when it can be written, else HKCU).
//
// Started as "<folder>\setup-splash.exe /Uninstall [/S]", the program finds the record beside
// itself (or through the key's InstallLocation), checks it (uninstall_core.cpp), asks for
// confirmation unless silent, and removes the recorded files. Each one is opened without
// following a link (FILE_FLAG_OPEN_REPARSE_POINT), its real path is checked to lie directly in
// the installation folder, and it is removed through that same handle, so neither an edited
// record nor a link or a folder swapped in meanwhile can make it remove anything elsewhere.
// Its own file goes last: when the running program cannot remove it, it is moved out into the
// temporary folder and its removal scheduled at restart. When anything could not be removed,
// the record and the key stay, so that uninstalling again finishes the job.
//
// Every call that takes the path of a file in the installation folder takes its "\\?\" form
// (filesys/long_path.h) with the wide-character function: whatever the installer could write,
// however deep the folder and long the name, can be read and removed here.

// clang-format off
#include <windows.h>
// clang-format on

#include <algorithm>
#include <string>
#include <vector>

#include "filesys/long_path.h"
#include "filesys/names.h"
#include "filesys/temporary.h"
#include "io/temporary_name.h"
#include "splash/splash_core.h"
#include "splash/splash_win32.h"
#include "splash/uninstall_core.h"

#ifndef LUMETRA_VERSION
#define LUMETRA_VERSION "0"
#endif

namespace lumetra::splash {
namespace {

constexpr char kUninstallCaption[] = "Lumetra Uninstall";

std::string Join(const std::string& folder, const std::string& name) {
  return folder + (folder.back() == '\\' ? "" : "\\") + name;
}

std::string ModulePath() {
  char path[MAX_PATH * 2] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, length < sizeof path ? length : 0);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return {};
  return slash == 2 && path[1] == ':' ? path.substr(0, 3) : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SystemDirectory() {
  char buffer[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryA(buffer, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::string(buffer, length) : std::string();
}

DWORD Attributes(const std::string& path) {
  return GetFileAttributesW(filesys::LongPath(path).c_str());
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(filesys::LongPath(path).c_str(), GetFileExInfoStandard, &data))
    return std::nullopt;
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The real path of an open object, in the ordinary form; empty when the system cannot say.
std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                       0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

// The path of an open object below its volume's root ("\x\y"), from the file system itself;
// empty when it cannot say.
std::string VolumePath(HANDLE handle) {
  std::vector<std::uint64_t> buffer((sizeof(FILE_NAME_INFO) + 32768 * sizeof(WCHAR)) / 8 + 1);
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, info,
                                    static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
    return {};
  }
  return Narrow(std::wstring(info->FileName, info->FileNameLength / sizeof(WCHAR)));
}

std::string FinalPath(HANDLE handle) {
  // The wide form, with a buffer as large as the path: no MAX_PATH limit on the way.
  std::wstring wide(1024, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = GetFinalPathNameByHandleW(handle, wide.data(), static_cast<DWORD>(wide.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < wide.size()) {
      wide.resize(length);
      return PlainPath(Narrow(wide));
    }
    wide.assign(length + 1, L'\0');  // the size needed
  }
  return {};
}

// Whether the object open as handle, a path in `folder` to begin with, lies directly in
// `folder_real` (the folder's real path). Asked of GetFinalPathNameByHandle; where that cannot
// name a long path (Wine), the object's path on its volume must be the folder's path on its
// volume and a bare name: the object was opened without following a link, in the folder.
bool LiesDirectlyIn(HANDLE handle, const std::string& folder_real) {
  const std::string final_path = FinalPath(handle);
  if (!final_path.empty()) return DirectlyInside(folder_real, final_path);
  const std::string on_volume = VolumePath(handle);
  if (on_volume.empty() || folder_real.size() < 2 || folder_real[1] != ':') return false;
  return DirectlyInside(folder_real, folder_real.substr(0, 2) + on_volume);
}

// The real path of a folder, opened without following a link; empty when it cannot be opened
// or is a link.
std::string RealFolder(const std::string& folder) {
  const HANDLE handle = CreateFileW(
      filesys::LongPath(folder).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  std::string real;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    real = FinalPath(handle);
  }
  CloseHandle(handle);
  return real;
}

// Reads a whole file that must be a plain file (not a link) of at most `limit` bytes.
std::optional<std::string> ReadPlainFile(const std::string& path, std::size_t limit,
                                         DWORD& error) {
  const HANDLE file = CreateFileW(filesys::LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return std::nullopt;
  }
  std::optional<std::string> text;
  BY_HANDLE_FILE_INFORMATION info{};
  error = ERROR_INVALID_DATA;
  if (GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
      info.nFileSizeHigh == 0 && info.nFileSizeLow <= limit) {
    std::string data(info.nFileSizeLow, '\0');
    DWORD got = 0;
    if (data.empty() ||
        (ReadFile(file, data.data(), static_cast<DWORD>(data.size()), &got, nullptr) &&
         got == data.size())) {
      text = std::move(data);
      error = 0;
    }
  }
  CloseHandle(file);
  return text;
}

// Writes `text` as <folder>\<name>: a new file beside it, shared with nobody, written and
// then renamed over the name through its own handle before it is closed, so that no other
// file can take the new file's place on the way (the uninstaller copied this way is what
// the system later runs to uninstall). A failed file is removed through the same handle.
bool ReplaceFile(const std::string& folder, const std::string& name, const std::string& text,
                 std::string& error) {
  const std::string target = Join(folder, name);
  // A new file under a random name: one that exists already (planted or left over) is
  // never opened, another name is tried.
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD failure = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < io::kTemporaryNameAttempts && file == INVALID_HANDLE_VALUE; ++attempt) {
    std::string temporary;
    if (!io::TemporaryName(temporary)) {
      failure = GetLastError();
      break;
    }
    temporary = Join(folder, temporary);
    file = CreateFileW(filesys::LongPath(temporary).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      failure = GetLastError();
      if (failure != ERROR_FILE_EXISTS && failure != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    error = "cannot write " + target + ": " + SystemErrorText(failure);
    return false;
  }
  DWORD written = 0;
  bool done = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size() && FlushFileBuffers(file);
  done = done && filesys::RenameThroughHandle(file, target, true);
  const DWORD code = GetLastError();
  if (!done) filesys::RemoveThroughHandle(file);
  CloseHandle(file);
  if (!done) {
    error = "cannot write " + target + ": " + SystemErrorText(code);
    return false;
  }
  return true;
}

HKEY RootKey(const std::string& name) {
  return name == "HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

std::optional<std::string> KeyText(HKEY root, const char* value) {
  char buffer[1024] = {};
  DWORD size = sizeof buffer - 1;
  DWORD type = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, kUninstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  const LONG result =
      RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return std::string(buffer, strnlen(buffer, size));
}

bool WriteKey(const UninstallRecord& record, HKEY root, std::string& error) {
  HKEY key = nullptr;
  LONG result = RegCreateKeyExA(root, kUninstallKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                nullptr);
  if (result != ERROR_SUCCESS) {
    error = "cannot create the registry key: " + SystemErrorText(static_cast<DWORD>(result));
    return false;
  }
  for (const RegistryValue& value : RegistryValues(record)) {
    if (value.IsNumber) {
      const DWORD number = value.Number;
      result = RegSetValueExA(key, value.Name.c_str(), 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&number), sizeof number);
    } else {
      result = RegSetValueExA(key, value.Name.c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(value.Text.c_str()),
                              static_cast<DWORD>(value.Text.size() + 1));
    }
    if (result != ERROR_SUCCESS) {
      error = "cannot write the registry value " + value.Name + ": " +
              SystemErrorText(static_cast<DWORD>(result));
      RegCloseKey(key);
      return false;
    }
  }
  RegCloseKey(key);
  return true;
}

// HKLM when this user may write there, else HKCU.
std::string ChooseRoot() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) == ERROR_SUCCESS) {
    RegCloseKey(key);
    return "HKLM";
  }
  return "HKCU";
}

// ---- Removal --------------------------------------------------------------------------------

enum class Removal { Removed, Missing, Failed };

// Removes <folder>\<name> without following a link: the object opened is checked to lie
// directly in `folder_real` (the folder's real path) and removed through the same handle.
Removal RemoveInFolder(const std::string& folder, const std::string& folder_real,
                       const std::string& name, std::string& why) {
  const std::string path = Join(folder, name);
  const HANDLE handle =
      CreateFileW(filesys::LongPath(path).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Removal::Missing;
    why = code == ERROR_SHARING_VIOLATION ? "in use" : SystemErrorText(code);
    return Removal::Failed;
  }
  Removal result = Removal::Failed;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    why = SystemErrorText(GetLastError());
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
             (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    why = "a folder now has its name";
  } else if (!LiesDirectlyIn(handle, folder_real)) {
    why = "it leads outside the installation folder";
  } else {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                   sizeof disposition)) {
      result = Removal::Removed;
    } else {
      const DWORD code = GetLastError();
      why = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED
                ? "in use or protected"
                : SystemErrorText(code);
    }
  }
  CloseHandle(handle);
  return result;
}

bool SameContent(const std::string& a, const std::string& b) {
  DWORD error = 0;
  const std::optional<std::string> first = ReadPlainFile(a, 64u << 20, error);
  const std::optional<std::string> second = ReadPlainFile(b, 64u << 20, error);
  return first && second && *first == *second;
}

// The running program's own file cannot always be removed while it runs: moved into the
// temporary folder (same volume) and removed there at restart, or removed at restart in place.
// Only a removal that the system has accepted to do at restart counts: when it refuses to
// schedule one (MoveFileEx fails; it needs the right to write the machine's pending renames),
// a moved file is put back, so that the folder keeps its uninstaller, and this is a failure.
bool RemoveRunningProgram(const std::string& path, std::string& why) {
  const std::wstring long_path = filesys::LongPath(path);
  char temp[MAX_PATH] = {};
  const DWORD length = GetTempPathA(MAX_PATH, temp);
  if (length > 0 && length < MAX_PATH) {
    // A random name, and nothing there is replaced: whatever holds a name already
    // (put there by anyone) stays, and another name is tried.
    for (int attempt = 0; attempt < io::kTemporaryNameAttempts; ++attempt) {
      std::string name;
      if (!io::TemporaryName(name)) break;
      const std::string moved = std::string(temp) + name;
      const std::wstring long_moved = filesys::LongPath(moved);
      if (MoveFileExW(long_path.c_str(), long_moved.c_str(), 0)) {
        if (MoveFileExW(long_moved.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
          Report("moved the running uninstaller to " + moved + "; it is removed at restart");
          return true;
        }
        const DWORD code = GetLastError();
        if (!MoveFileExW(long_moved.c_str(), long_path.c_str(), 0)) {
          why = "moved to " + moved + ", but its removal at restart could not be scheduled (" +
                SystemErrorText(code) + ")";
          return false;
        }
        break;  // back in place: try to schedule it there
      }
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (MoveFileExW(long_path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    Report(path + " is removed at restart");
    return true;
  }
  why = "in use, and its removal at restart could not be scheduled (" +
        SystemErrorText(GetLastError()) + ")";
  return false;
}

std::vector<std::string> FolderContents(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA data{};
  const HANDLE find = FindFirstFileA(Join(folder, "*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = data.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(find, &data));
  FindClose(find);
  return names;
}

// Where the installation is: beside this program when the record is there, else the folder
// the key names.
std::string FindInstallation() {
  const std::string own = FolderOf(ModulePath());
  if (!own.empty() && Attributes(Join(own, kRecordFileName)) != INVALID_FILE_ATTRIBUTES) {
    return own;
  }
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    if (const std::optional<std::string> location = KeyText(root, "InstallLocation")) {
      const Destination destination = NormaliseDestination(*location);
      if (destination.Status == DestinationStatus::Ok) return destination.Path;
    }
  }
  return {};
}

int Refused(bool silent, const std::string& text, int code) {
  Report(text);
  if (!silent) MessageBoxA(nullptr, text.c_str(), kUninstallCaption, MB_OK | MB_ICONERROR);
  return code;
}

}  // namespace

bool RegisterInstallation(const std::string& destination,
                          const std::vector<InstallProgress::File>& files, std::string& error) {
  UninstallRecord record;
  record.Destination = destination;
  record.Version = LUMETRA_VERSION;
  for (const InstallProgress::File& file : files) record.Files.push_back({file.Name, file.Size});

  // The setup program is entry 0: the installer wrote it into the system directory, where it
  // runs from, and into the installation folder, where it serves as the uninstaller.
  const std::string self = ModulePath();
  record.Uninstaller = NameOf(self);
  if (!IsBareName(record.Uninstaller)) {
    error = "the setup program's own name is not usable";
    return false;
  }
  const std::string system_dir = SystemDirectory();
  if (!system_dir.empty() && SamePath(FolderOf(self), system_dir)) {
    if (const std::optional<std::uint64_t> size = FileSize(self)) {
      record.SystemProgram = self;
      record.SystemProgramSize = *size;
    }
  }
  const bool installed = std::any_of(record.Files.begin(), record.Files.end(), [&](const RecordedFile& f) {
    return filesys::SameName(f.Name, record.Uninstaller);
  });
  if (!installed) {
    // Not among the files installed (or its entry failed): a copy is put in place, replacing
    // (never following) whatever has the name.
    DWORD read_error = 0;
    const std::optional<std::string> image = ReadPlainFile(self, 64u << 20, read_error);
    if (!image) {
      error = "cannot read the setup program: " + SystemErrorText(read_error);
      return false;
    }
    if (!ReplaceFile(destination, record.Uninstaller, *image, error)) return false;
    record.Files.push_back({record.Uninstaller, image->size()});
  }

  std::optional<UninstallRecord> earlier;
  DWORD read_error = 0;
  if (const std::optional<std::string> text =
          ReadPlainFile(Join(destination, kRecordFileName), kRecordMaxBytes, read_error)) {
    earlier = ParseRecord(*text, destination, system_dir).Record;
    if (!earlier) Report("the earlier uninstall record is damaged; it is replaced");
  }
  record.Registry = ChooseRoot();
  record = MergeRecord(std::move(record), earlier);
  if (!ReplaceFile(destination, kRecordFileName, FormatRecord(record), error)) return false;
  if (!WriteKey(record, RootKey(record.Registry), error)) return false;
  Report("registered for removal under " + record.Registry + "\\" + kUninstallKey);
  return true;
}

namespace {

// An installation found and its record read: what the removal works from.
struct Installation {
  std::string Folder;      // canonical
  std::string FolderReal;  // its real path, which every file is checked against
  std::string SystemDir;
  UninstallRecord Record;
};

// Finds the installation and reads its record. On refusal, reports (and shows unless
// silent) why and sets code to the exit code.
std::optional<Installation> LocateInstallation(bool silent, int& code) {
  auto refuse = [&](const std::string& text, int exit_code) {
    code = Refused(silent, text, exit_code);
    return std::nullopt;
  };
  const std::string located = FindInstallation();
  if (located.empty())
    return refuse("Lumetra is not installed: no uninstall record was found.", kUninstallNothing);
  const Destination destination = NormaliseDestination(located);
  if (destination.Status != DestinationStatus::Ok)
    return refuse("Lumetra is not installed: no uninstall record was found.", kUninstallNothing);
  const std::string folder = destination.Path;

  // The folder itself must be a folder, not a link to one, and its real path is what every
  // file is checked against.
  const DWORD attributes = Attributes(folder);
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return refuse("Lumetra is not installed in " + folder + ": the folder is gone.", kUninstallNothing);
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return refuse("Nothing was removed: " + folder + " is a link, not a folder.", kUninstallRefused);
  }
  const std::string folder_real = RealFolder(folder);
  if (folder_real.empty()) return refuse("Nothing was removed: cannot open " + folder + ".", kUninstallRefused);

  DWORD read_error = 0;
  const std::optional<std::string> text =
      ReadPlainFile(Join(folder, kRecordFileName), kRecordMaxBytes, read_error);
  if (!text) {
    if (read_error == ERROR_FILE_NOT_FOUND)
      return refuse("Lumetra is not installed in " + folder + ": no uninstall record.", kUninstallNothing);
    return refuse("Nothing was removed: the uninstall record in " + folder + " cannot be read (" +
                      SystemErrorText(read_error) + ").",
                  kUninstallRefused);
  }
  const std::string system_dir = SystemDirectory();
  RecordReading reading = ParseRecord(*text, folder, system_dir);
  if (!reading.Record) return refuse("Nothing was removed: " + reading.Error + ".", kUninstallRefused);
  return Installation{folder, folder_real, system_dir, std::move(*reading.Record)};
}

// Asks whether to go on (never when silent); reports a refusal.
bool Confirmed(bool silent, const std::string& folder) {
  if (silent) return true;
  const std::string question = "Do you want to remove Lumetra from\n\n" + folder +
                               "\n\nand all its files? Files that you added to the folder stay.";
  if (MessageBoxA(nullptr, question.c_str(), kUninstallCaption,
                  MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES) {
    return true;
  }
  Report("uninstall cancelled by the user; nothing was removed");
  return false;
}

// Removes a copy of the setup program: name in dir, whose real path is dir_real (empty when
// the folder could not be opened; why then says so already), found at path. When the copy is
// this very program, which cannot be deleted while it runs, RemoveRunningProgram takes it.
// Returns whether it goes; why tells why not.
bool RemoveProgramCopy(const std::string& dir, const std::string& dir_real, const std::string& name,
                       const std::string& path, const std::string& self, std::string& why) {
  if (!dir_real.empty() && RemoveInFolder(dir, dir_real, name, why) != Removal::Failed) return true;
  return SamePath(path, self) && RemoveRunningProgram(path, why);
}

// Removes the recorded files of the folder but the uninstaller itself.
void RemoveInstalledFiles(const Installation& installation, UninstallOutcome& outcome) {
  const UninstallRecord& record = installation.Record;
  for (const RecordedFile& file : record.Files) {
    // Its own file goes last: the same name in another case is still this program.
    if (filesys::SameName(file.Name, record.Uninstaller)) continue;
    std::string why;
    switch (RemoveInFolder(installation.Folder, installation.FolderReal, file.Name, why)) {
      case Removal::Removed:
      case Removal::Missing:
        outcome.Removed.push_back(file.Name);
        break;
      case Removal::Failed:
        outcome.Failed.emplace_back(file.Name, why);
        Report("not removed: " + QuotedName(file.Name, 255) + ": " + why);
        break;
    }
  }
}

// The one file outside the folder, the copy in the system folder: removed only when it is
// this very program.
void RemoveSystemProgram(const Installation& installation, const std::string& self,
                         UninstallOutcome& outcome) {
  const std::string& program = installation.Record.SystemProgram;
  if (program.empty() || Attributes(program) == INVALID_FILE_ATTRIBUTES) return;
  if (!SameContent(program, self)) {
    Report("left " + program + ": it is not the program that installed Lumetra here");
    return;
  }
  const std::string system_real = RealFolder(installation.SystemDir);
  std::string why;
  if (system_real.empty()) why = "cannot open the system folder";
  if (RemoveProgramCopy(installation.SystemDir, system_real, NameOf(program), program, self, why)) {
    outcome.Removed.push_back(program);
  } else {
    outcome.Failed.emplace_back(program, why);
    Report("not removed: " + program + ": " + why);
  }
}

// The installation's key goes only when it describes this installation.
void RemoveKey(const Installation& installation, UninstallOutcome& outcome) {
  const HKEY root = RootKey(installation.Record.Registry);
  const std::optional<std::string> location = KeyText(root, "InstallLocation");
  if (!location || !SamePath(*location, installation.Folder)) {
    outcome.KeyRemoved = true;
    return;
  }
  const LONG result = RegDeleteKeyA(root, kUninstallKey);
  outcome.KeyRemoved = result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
  if (!outcome.KeyRemoved) outcome.KeyError = SystemErrorText(static_cast<DWORD>(result));
}

}  // namespace

int RunUninstall(bool silent) {
  int refusal = kUninstallNothing;
  const std::optional<Installation> found = LocateInstallation(silent, refusal);
  if (!found) return refusal;
  const Installation& installation = *found;
  const std::string& folder = installation.Folder;
  const UninstallRecord& record = installation.Record;

  if (!Confirmed(silent, folder)) return kUninstallCancelled;
  Report("uninstalling from " + folder);
  // Temporaries that a killed installer or setup program left (none that is open elsewhere).
  if (const int stale = filesys::RemoveStaleTemporaries(folder); stale > 0)
    Report("removed " + std::to_string(stale) + " stale temporary file(s)");

  UninstallOutcome outcome;
  outcome.Folder = folder;
  RemoveInstalledFiles(installation, outcome);
  const std::string self = ModulePath();
  if (outcome.Failed.empty()) RemoveSystemProgram(installation, self, outcome);
  if (outcome.Failed.empty()) {
    std::string why;
    if (RemoveProgramCopy(folder, installation.FolderReal, record.Uninstaller,
                          Join(folder, record.Uninstaller), self, why)) {
      outcome.Removed.push_back(record.Uninstaller);
    } else {
      outcome.Failed.emplace_back(record.Uninstaller, why);
    }
  }
  if (outcome.Failed.empty()) RemoveKey(installation, outcome);
  if (outcome.Failed.empty() && outcome.KeyRemoved) {
    std::string why;
    if (RemoveInFolder(folder, installation.FolderReal, kRecordFileName, why) == Removal::Failed)
      Report("the uninstall record stays: " + why);
    outcome.Kept = FolderContents(folder);
    outcome.FolderRemoved =
        outcome.Kept.empty() && RemoveDirectoryW(filesys::LongPath(folder).c_str());
  }

  const std::string result = OutcomeText(outcome);
  Report(result);
  if (!silent) {
    MessageBoxA(nullptr, result.c_str(), kUninstallCaption,
                MB_OK | (ExitCodeOf(outcome) == kUninstallRemoved ? MB_ICONINFORMATION
                                                                   : MB_ICONWARNING));
  }
  return ExitCodeOf(outcome);
}

}  // namespace lumetra::splash
