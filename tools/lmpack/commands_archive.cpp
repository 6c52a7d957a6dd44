// create, list, test and extract: installers, that is a stub executable with the payload
// archive appended (and possibly an Authenticode signature behind it).
//
// Extraction goes through the archive unit's own ExtractEntryResult, the code the installer runs,
// with two things lent to it: lmpack's component and a watched archive stream (watch.h)
// that ends each entry's reads at its EndPos. So a damaged or hostile entry can neither
// read into its neighbours nor decode zero bits for ever. The archive unit writes each
// entry to a new temporary file inside the destination (held open as a directory handle)
// and renames it into place only when it decoded complete.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "codec.h"
#include "commands.h"
#include "console.h"
#include "files.h"
#include "filesys/names.h"
#include "filesys/new_file.h"
#include "icon.h"
#include "pe_resources.h"
#include "product/product.h"
#include "product_options.h"
#include "programs.h"
#include "progress_bar.h"
#include "stub_caps_check.h"
#include "ppackerunit/builder.h"
#include "ppackerunit/checksum.h"
#include "ppackerunit/entry_order.h"
#include "ppackerunit/ppackerunit.h"
#include "ppackerunit/solid.h"
#include "watch.h"

#ifndef LMPACK_DEFAULT_SPLASH
#define LMPACK_DEFAULT_SPLASH ""
#endif

namespace lumetra::lmpack {

namespace ppacker = lumetra::ppacker;
using ppacker::ForEachInOrder;

const char* DefaultSplashProgram() { return LMPACK_DEFAULT_SPLASH; }

namespace {

// An opened installer with its table loaded.
struct Installer {
  std::unique_ptr<io::TFileStream> file;
  std::int64_t table_start = -1;  // where the entry records begin
};

// Loads the entry table of path. Returns false, without reporting, when path holds none.
bool OpenInstaller(const std::string& path, Installer& installer) {
  if (!ppacker::ReadEntryTable(path)) return false;
  installer.file = io::TFileStream::OpenRead(path);
  if (!installer.file) return false;
  installer.table_start =
      ppacker::TableStart(ppacker::ArchiveEnd(*installer.file), ppacker::EntryCount);
  return installer.table_start >= 0;
}

// Why the table of the installer last opened was not loaded. An installer altered after it
// was signed is refused as such; anything else is no installer, or a damaged one.
std::string TableRefusal() {
  if (ppacker::TableStatus == ppacker::TTableStatus::AlteredAfterSigning) {
    return "refused: " + ppacker::TableProblem;
  }
  return "not an installer (no readable entry table: " + ppacker::TableProblem + ")";
}

// OpenInstaller for list and extract: says why path is not an installer it can read.
bool OpenInstallerOrReport(const std::string& path, Installer& installer) {
  if (KindOf(path) != FileKind::Regular) {
    Report(path, KindOf(path) == FileKind::Missing ? "No such file or directory"
                                                   : "not a regular file");
    return false;
  }
  if (!OpenInstaller(path, installer)) {
    Report(path, TableRefusal());
    return false;
  }
  return true;
}

std::string EntryName(std::int32_t index) {
  return ppacker::BareFileName(ppacker::EntryFileName(ppacker::EntryTable[index]));
}

// For each entry of the loaded table, why the installer would not install it as its own
// file (empty when it would): the installer's name rule (filesys/names.h) refuses the name,
// or an earlier entry has the same name as the installer's file system compares names (the
// installer fails the later entry rather than write over the earlier one's file).
std::vector<std::string> NameProblems() {
  std::vector<std::string> problems(static_cast<std::size_t>(ppacker::EntryCount));
  filesys::TNameSet names;
  std::vector<std::int32_t> owners;
  for (std::int32_t i = 0; i < ppacker::EntryCount; ++i) {
    const std::string name = EntryName(i);
    std::string problem = filesys::InstallNameProblem(name);
    if (const std::ptrdiff_t earlier = names.AddOrFind(name); earlier >= 0) {
      const std::int32_t j = owners[static_cast<std::size_t>(earlier)];
      if (problem.empty()) {
        problem = "the installer would not install it: entry " + std::to_string(j) + " (" +
                  EntryName(j) + ") has the same name when case is ignored";
      }
    } else {
      owners.push_back(i);
    }
    problems[static_cast<std::size_t>(i)] = problem;
  }
  return problems;
}

// Outside Windows the case of names beyond ASCII is compared as Windows-1252 letters; says so
// when the installer at path holds such names.
void NoteApproximateCase(const std::string& path) {
  if (!filesys::kSameNameApproximate || console.quiet) return;
  for (std::int32_t i = 0; i < ppacker::EntryCount; ++i) {
    const std::string name = EntryName(i);
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      std::fprintf(stderr,
                   "lmpack: %s: note: names outside ASCII were compared ignoring the case of "
                   "ASCII and Windows-1252 letters only, an approximation: the installer "
                   "compares them as the Windows it runs on does, in its own code page\n",
                   Printable(path).c_str());
      return;
    }
  }
}

// n with a comma between each group of three digits: 16,771,020.
std::string Grouped(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return (n < 0 ? "-" : "") + out;
}

std::int64_t PackedSize(const ppacker::TFileEntry& entry) {
  return static_cast<std::int64_t>(entry.EndPos) - entry.StartPos;
}

// Reads the stream header of an entry into bytes; returns the count read.
std::int32_t ReadEntryHeader(io::TStream& file, const ppacker::TFileEntry& entry,
                             std::uint8_t* bytes) {
  if (file.Seek(entry.StartPos, io::SeekOrigin::Begin) != entry.StartPos) return 0;
  const std::int32_t got = file.Read(bytes, kStreamHeaderSize);
  return got < 0 ? 0 : got;
}

// Why an entry cannot be decoded at all (empty when its offsets and header are usable).
// bound_size: also refuse a declared size that the entry's length cannot produce.
std::string EntryProblem(const Installer& installer, std::int32_t index, StreamHeader& header,
                         bool bound_size = true) {
  const ppacker::TFileEntry& entry = ppacker::EntryTable[index];
  // Offsets outside the archive, or bytes shared with another entry: the check the
  // installer makes.
  const std::string layout = ppacker::EntryLayoutProblem(index, installer.table_start);
  if (!layout.empty()) return "entry " + layout;
  std::uint8_t bytes[kStreamHeaderSize];
  const std::int32_t got = ReadEntryHeader(*installer.file, entry, bytes);
  return CheckHeader(bytes, got, bound_size ? PackedSize(entry) : -1, header);
}

// text as a JSON string: quotes, backslashes and control characters escaped. Bytes above
// 0x7F are escaped as the Latin-1 characters of the same value unless utf8 (the text is
// UTF-8 already, which the product block reader has checked), when they stay as they are.
std::string JsonEscaped(const std::string& text, bool utf8) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F || (c > 0x7F && !utf8)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Names are bytes in the Windows ANSI code page, shown as Latin-1 characters.
std::string JsonString(const std::string& text) { return JsonEscaped(text, false); }

// The product's details, UTF-8.
std::string JsonText(const std::string& text) { return JsonEscaped(text, true); }

// An output that keeps only the last bytes written to it: the end of the setup program,
// where its product block lies.
class TailStream final : public io::TStream {
 public:
  std::int32_t Read(void*, std::int32_t) override { return -1; }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    if (count <= 0) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    tail_.insert(tail_.end(), bytes, bytes + count);
    if (tail_.size() > kKept) tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(kKept));
    length_ += count;
    return count;
  }
  std::int64_t Seek(std::int64_t offset, io::SeekOrigin origin) override {
    return offset == 0 && origin == io::SeekOrigin::Current ? length_ : -1;
  }
  std::int64_t Size() override { return length_; }
  std::vector<std::uint8_t> Tail() const { return {tail_.begin(), tail_.end()}; }

  static constexpr std::size_t kKept = product::kFooterSize + product::kMaxBodySize;

 private:
  std::deque<std::uint8_t> tail_;
  std::int64_t length_ = 0;
};

// The product that entry 0, the setup program, carries: its product block, or the default
// product when it has none. Unknown (Problem set) when entry 0 does not decode cleanly.
struct ProductView {
  bool Known = false;
  std::string Problem;
  product::TBlockRead Block;
};
ProductView ReadProduct(const std::string& path);

// The setup program's product block, in words: why it is damaged, or empty.
std::string BlockDamage(const product::TBlockRead& block) {
  if (block.Status != product::TBlockStatus::Damaged) return {};
  return "the setup program's product block is damaged (" + block.Problem +
         "): the setup program would refuse to run";
}


// A Windows program of the installer made the product's: its version information and, when
// given, its icon written into its resources (what Explorer, the elevation prompt and the task
// list show), and for the setup program (with_block) the product block at its end, replacing
// one it already ends in (a program taken from another installer) rather than stacking a
// second. Written to a new temporary file beside output for the builder to take. Null, after a
// report, when the program cannot take them (not a Windows program, signed, damaged).
std::unique_ptr<TemporaryFile> ProductProgram(const std::string& path, const product::TProductDetails& details,
                                              const std::optional<IconFile>& icon, bool with_block,
                                              const std::string& output) {
  constexpr std::int64_t kMaxProgramSize = 64 * 1024 * 1024;
  auto in = io::TFileStream::OpenRead(path);
  if (!in) {
    Report(path, "cannot open file: " + StreamErrorText());
    return nullptr;
  }
  const std::int64_t size = in->Size();
  if (size < 0 || size > kMaxProgramSize) {
    Report(path, size < 0 ? "cannot read file: " + StreamErrorText()
                          : std::string("is larger than 64 MB: not one of the installer's programs"));
    return nullptr;
  }
  std::vector<std::uint8_t> program(static_cast<std::size_t>(size));
  if (in->Read(program.data(), static_cast<std::int32_t>(size)) != static_cast<std::int32_t>(size)) {
    Report(path, "cannot read file: " + StreamErrorText());
    return nullptr;
  }
  in.reset();
  if (with_block) {
    const product::TBlockRead old = product::ReadBlock(program);
    if (old.Status == product::TBlockStatus::Found) program.resize(program.size() - old.BlockSize);
  }
  std::optional<std::vector<std::uint8_t>> icon_bytes;
  if (icon) icon_bytes = icon->Bytes;
  const TProductResources resources =
      InstallerResources(details.Name, details.Version, details.Publisher, std::move(icon_bytes));
  if (const auto problem = SetProductResources(program, resources)) {
    Report(path, "cannot write the product's icon and version information into it: " + *problem);
    return nullptr;
  }
  if (with_block) {
    const std::vector<std::uint8_t> block = product::EncodeBlock(details);
    program.insert(program.end(), block.begin(), block.end());
  }
  std::string error;
  auto temp = TemporaryFile::Beside(output, error);
  if (!temp) {
    Report(output, "cannot create a temporary file beside it: " + error);
    return nullptr;
  }
  if (temp->Stream()->Write(program.data(), static_cast<std::int32_t>(program.size())) !=
      static_cast<std::int32_t>(program.size())) {
    Report(output, "cannot write a temporary file beside it: " + StreamErrorText());
    return nullptr;
  }
  temp->Close();
  return temp;
}

}  // namespace

// ---------------------------------------------------------------------------------------

namespace {

// --block-size: a number of bytes, or of KiB, MiB or GiB with the suffix K, M or G (case
// ignored), within the builder's bounds.
std::int64_t BlockSizeOption(const std::string& text) {
  const std::string bounds = "from 64K to 1G";
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  int shift = 0;
  if (digits + 1 == text.size()) {
    switch (text.back()) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: shift = -1;
    }
  } else if (digits != text.size()) {
    shift = -1;
  }
  if (digits == 0 || digits > 10 || shift < 0) {
    throw UsageError("create: --block-size " + text + ": not a size (bytes, or a number with K, M or G; " +
                     bounds + ")");
  }
  const std::int64_t size = std::stoll(text.substr(0, digits)) << shift;
  if (size < ppacker::kMinBlockSize || size > ppacker::kMaxBlockSize) {
    throw UsageError("create: --block-size " + text + ": a solid block holds " + bounds + " bytes");
  }
  return size;
}

}  // namespace

int RunCreate(const CreateOptions& options) {
  if (options.files.empty() && !options.allow_empty) {
    throw UsageError("create: no FILE given: the installer would install nothing but its setup "
                     "program (name the files to install, or give --allow-empty)");
  }
  if (options.solid && (options.method == nullptr || options.method->Id != lzrw1::IdLZMA)) {
    throw UsageError(std::string("create: --solid needs --method ") +
                     lzrw1::FindMethod(lzrw1::IdLZMA)->OptionName + ": a solid block is one " +
                     lzrw1::FindMethod(lzrw1::IdLZMA)->Name + " stream");
  }
  if (options.solid && options.no_checksum) {
    throw UsageError("create: --solid with --no-checksum: solid blocks always carry their members' checksums");
  }
  if (!options.solid && !options.block_size.empty()) {
    throw UsageError("create: --block-size is the size of solid blocks: give --solid");
  }
  const std::int64_t block_size =
      options.block_size.empty() ? ppacker::kDefaultBlockSize : BlockSizeOption(options.block_size);
  const ProductChoice product = ResolveProduct(options.product, options.config);
  const FileKind existing = KindOf(options.output);
  if (existing != FileKind::Missing || IsSymbolicLink(options.output)) {
    if (existing != FileKind::Regular && !IsSymbolicLink(options.output)) {
      Report(options.output, "is not a regular file; not replaced");
      return kExitFailure;
    }
    if (!options.force) {
      Report(options.output, "already exists; not overwritten (use -f to overwrite)");
      return kExitFailure;
    }
  }
  // The author's icon, read and checked before anything is written; its images are what
  // the installer program is to show (icon.h).
  std::optional<IconFile> icon;
  if (!product.Icon.empty()) {
    try {
      icon = ReadIconFile(product.Icon);
    } catch (const std::runtime_error& e) {
      Report(product.Icon, std::string("--icon: ") + e.what());
      return kExitFailure;
    }
    // Its images must also be what a program's icon resource holds.
    if (const auto problem = IconProblem(icon->Bytes)) {
      Report(product.Icon, "--icon: " + *problem);
      return kExitFailure;
    }
  }
  // Programs not given come from the installed Windows programs of the architecture.
  std::string stub = options.stub;
  std::string splash = options.splash.empty() ? DefaultSplashProgram() : options.splash;
  try {
    if (stub.empty()) stub = LocateWindowsProgram(kStubProgram, options.arch);
    if (splash.empty()) splash = LocateWindowsProgram(kSplashProgram, options.arch);
  } catch (const std::runtime_error& e) {
    Report("", std::string(e.what()) + "; give --stub and --splash, or set LUMETRA_DATA_DIR");
    return kExitFailure;
  }
  // A folder cannot be opened as a file: say what it is, before anything is written.
  for (const std::string* input : {&stub, &splash}) {
    if (KindOf(*input) == FileKind::Directory) {
      Report(*input, "is a folder, not a program");
      return kExitFailure;
    }
  }
  for (const std::string& file : options.files) {
    if (KindOf(file) == FileKind::Directory) {
      Report(file, "is a folder: lmpack packs files; name the files in it");
      return kExitFailure;
    }
  }
  // The stub must read every method and record flag the build would use (its capability mark).
  // --method auto chooses only among the methods it reads.
  std::vector<std::int32_t> stub_methods;
  if (const auto refusal =
          StubRefusal(stub, options.method, !options.files.empty(), !options.no_checksum, options.solid,
                      stub_methods)) {
    Report(stub, *refusal);
    return kExitFailure;
  }
  // With product details, both programs carry the product's version information and icon,
  // and entry 0 is the setup program with its product block, under the product's own name;
  // without, both programs as they are, entry 0 under its file's name.
  std::vector<ppacker::BuildInput> inputs;
  std::unique_ptr<TemporaryFile> setup_with_block;
  std::unique_ptr<TemporaryFile> stub_with_resources;
  const std::string stub_file = stub;
  if (product.Given) {
    stub_with_resources = ProductProgram(stub, product.Details, icon, false, options.output);
    if (!stub_with_resources) return kExitFailure;
    stub = stub_with_resources->Path();
    setup_with_block = ProductProgram(splash, product.Details, icon, true, options.output);
    if (!setup_with_block) return kExitFailure;
    inputs.push_back({setup_with_block->Path(), product::SetupProgramName(product.Details.Id)});
  } else {
    inputs.push_back({splash, ""});
  }
  inputs.front().Method = &SetupProgramMethod(options.method);
  for (const std::string& file : options.files) {
    inputs.push_back({file, "", lzrw1::TCompressMode::Auto, options.method, stub_methods});
  }

  // The installer is written to a new temporary file beside it (removed on failure and by
  // the interrupt handler) and renamed into place when complete.
  std::string error;
  auto temp = TemporaryFile::Beside(options.output, error);
  if (!temp) {
    Report(options.output, "cannot create a temporary file beside it: " + error);
    return kExitFailure;
  }
  std::vector<ppacker::BuiltEntry> built;
  {
    ProgressBar bar(options.output, 0);
    const ppacker::BuildProgress progress = [&](std::int64_t done, std::int64_t total) {
      bar.SetTotal(total);
      bar.Update(done);
    };
    try {
      built = ppacker::BuildInstallerInto(stub, inputs, *temp->Stream(), options.output, progress,
                                          {.Checksums = !options.no_checksum, .Jobs = options.jobs,
                                           .Solid = options.solid, .BlockSize = block_size});
    } catch (const std::exception& e) {
      Report("", e.what());
      return kExitFailure;
    }
  }
  temp->Close();
  // The installer is a program: the usual mode of a new file, executable wherever the stub is.
  GiveNewFileMode(temp->Path(), stub_file);
  if (!temp->Commit(options.output, error)) {
    Report(options.output, "cannot rename the finished installer into place: " + error);
    return kExitFailure;
  }

  if (product.Given) {
    const product::TProductDetails& d = product.Details;
    Inform("  product " + d.Name + " " + d.Version + ", publisher " + d.Publisher + ", id " + d.Id +
           ", default folder " + d.DefaultDir);
  }
  if (icon) Inform("  icon " + icon->Path + ": " + std::to_string(icon->Images.size()) + " images");
  std::int64_t original = 0;
  std::int64_t packed = 0;
  for (std::size_t i = 0; i < built.size(); ++i) {
    if (built[i].Block < 0) {
      Inform("  " + std::to_string(i) + "  " + built[i].Name + ": " +
             std::to_string(built[i].OriginalSize) + " -> " + std::to_string(built[i].PackedSize) +
             " bytes (" + Percent(built[i].PackedSize, built[i].OriginalSize) + ")");
      original += built[i].OriginalSize;
      packed += built[i].PackedSize;
      continue;
    }
    // A solid block: its members share its run; one line for the block, then its members.
    std::size_t end = i;
    std::int64_t block_original = 0;
    while (end < built.size() && built[end].Block == built[i].Block) block_original += built[end++].OriginalSize;
    Inform("  block " + std::to_string(built[i].Block) + " (entries " + std::to_string(i) + "-" +
           std::to_string(end - 1) + "): " + std::to_string(end - i) + " files, " +
           std::to_string(block_original) + " -> " + std::to_string(built[i].PackedSize) + " bytes (" +
           Percent(built[i].PackedSize, block_original) + ")");
    for (std::size_t m = i; m < end; ++m) {
      Inform("  " + std::to_string(m) + "  " + built[m].Name + ": " + std::to_string(built[m].OriginalSize) +
             " bytes, in block " + std::to_string(built[m].Block));
    }
    original += block_original;
    packed += built[i].PackedSize;
    i = end - 1;
  }
  Inform(options.output + ": " + std::to_string(built.size()) + " entries, " +
         std::to_string(original) + " -> " + std::to_string(packed) + " bytes (" +
         Percent(packed, original) + "), installer " +
         std::to_string(FileSize(options.output)) + " bytes");
  return kExitOk;
}

// ---------------------------------------------------------------------------------------

namespace {

// entry 0's "product" in list --json: null when entry 0 does not decode; "block" says
// whether the details come from a product block ("found"), are the default product's
// ("absent"), or cannot be read ("damaged", with "problem").
std::string ProductJson(const ProductView& view) {
  if (!view.Known) return "null";
  const product::TBlockRead& block = view.Block;
  if (block.Status == product::TBlockStatus::Damaged) {
    return "{\"block\":\"damaged\",\"problem\":" + JsonText(block.Problem) + "}";
  }
  const product::TProductDetails& d = block.Details;
  return std::string("{\"block\":") + (block.Status == product::TBlockStatus::Found ? "\"found\"" : "\"absent\"") +
         ",\"name\":" + JsonText(d.Name) + ",\"version\":" + JsonText(d.Version) +
         ",\"publisher\":" + JsonText(d.Publisher) + ",\"id\":" + JsonText(d.Id) +
         ",\"default_dir\":" + JsonText(d.DefaultDir) + "}";
}

}  // namespace

int RunList(const std::string& archive, bool json) {
  Installer installer;
  if (!OpenInstallerOrReport(archive, installer)) return kExitFailure;
  int status = kExitOk;
  const std::vector<std::string> name_problems = NameProblems();
  {
    // A certificate table behind the archive: the installer carries an Authenticode
    // signature (present, not verified here).
    const bool is_signed =
        ppacker::FindArchiveExtent(*installer.file).Signature == ppacker::TSignatureState::Signed;
    Inform(archive + ": " + (is_signed
                                 ? "signed (an Authenticode signature is present; lmpack does not verify it)"
                                 : "not signed (no Authenticode signature)"));
  }
  // -v adds whether each entry ends with a checksum trailer: what its record's flags say (or,
  // in installers built before the flag, its last 32 bytes), without decoding; 'test' and
  // 'extract' check the trailer against the decoded bytes.
  const bool show_checksum = console.verbose && !console.quiet;
  // -v and --json add the product that entry 0, the setup program, carries.
  std::optional<ProductView> product_view;
  if (json || show_checksum) product_view = ReadProduct(archive);
  if (product_view && product_view->Known && !json) {
    const product::TBlockRead& block = product_view->Block;
    const product::TProductDetails& d = block.Details;
    if (block.Status == product::TBlockStatus::Found) {
      Inform(archive + ": product (from the setup program's product block):");
    } else if (block.Status == product::TBlockStatus::Absent) {
      Inform(archive + ": product: the default product (the setup program carries no product block):");
    }
    if (block.Status != product::TBlockStatus::Damaged) {
      Inform("  name            " + d.Name + "\n  version         " + d.Version + "\n  publisher       " +
             d.Publisher + "\n  id              " + d.Id + "\n  default folder  " + d.DefaultDir);
    }
  }
  if (show_checksum) {
    // -v: what the installer program in front of the payload reads (its capability mark).
    std::int64_t stub_end = installer.table_start;
    for (std::int32_t i = 0; i < ppacker::EntryCount; ++i) {
      stub_end = std::min<std::int64_t>(stub_end, std::max(ppacker::EntryTable[i].StartPos, 0));
    }
    Inform(archive + ": installer program: " + StubCapsText(*installer.file, stub_end));
  }
  // Solid blocks: numbered from 0 in table order, as create numbers them; each block's
  // header and descriptors read (no decoding) once.
  struct BlockView {
    ppacker::TEntryUnit unit;
    int number = 0;
    ppacker::TBlockInfo info;
    std::string problem;  // why it cannot be read ("" when it can)
  };
  std::vector<BlockView> blocks;
  std::vector<int> block_of(static_cast<std::size_t>(ppacker::EntryCount), -1);  // index into blocks
  for (const ppacker::TEntryUnit& unit : ppacker::EntryUnits(ppacker::DefaultExtraction)) {
    if (!unit.Solid) continue;
    BlockView view{unit, static_cast<int>(blocks.size()), {}, {}};
    view.problem = ppacker::EntryLayoutProblem(unit.First, installer.table_start);
    if (!view.problem.empty()) {
      view.problem = "entry " + view.problem;
    } else {
      ppacker::ReadBlockInfo(*installer.file, ppacker::DefaultExtraction, unit, view.info, view.problem);
    }
    for (std::int32_t k = 0; k < unit.Count; ++k) block_of[static_cast<std::size_t>(unit.First + k)] = static_cast<int>(blocks.size());
    blocks.push_back(std::move(view));
  }
  if (!json) {
    std::printf("%5s %12s %12s %7s %5s  %-8s  %s%s\n", "index", "packed", "original", "ratio", "block", "method",
                show_checksum ? "checksum  " : "", "name");
  }
  for (std::int32_t i = 0; i < ppacker::EntryCount; ++i) {
    const ppacker::TFileEntry& entry = ppacker::EntryTable[i];
    const std::string name = ppacker::EntryFileName(entry);
    const int b = block_of[static_cast<std::size_t>(i)];
    const BlockView* block = b >= 0 ? &blocks[static_cast<std::size_t>(b)] : nullptr;
    StreamHeader header;
    // List shows what the headers say; 'test' judges whether the data can back it.
    std::string problem;
    std::int64_t original = 0;
    std::int64_t member_offset = 0;
    bool checksum = false;
    if (block != nullptr) {
      problem = block->problem;
      if (problem.empty()) {
        const std::int32_t k = i - block->unit.First;
        for (std::int32_t j = 0; j < k; ++j) {
          member_offset += static_cast<std::int64_t>(block->info.Members[static_cast<std::size_t>(j)].Length);
        }
        original = static_cast<std::int64_t>(block->info.Members[static_cast<std::size_t>(k)].Length);
        header.Id = block->info.Stream.Id;
        checksum = true;  // every member has its digest in the block
      }
    } else {
      problem = EntryProblem(installer, i, header, false);
      original = header.OriginalSize;
    }
    const bool known = problem.empty();
    const char* method = known ? MethodName(header.Id) : "damaged";
    bool reported = !known;  // the entry's damage is reported already
    if (!known) {
      Report(archive, "entry " + std::to_string(i) + " (" + name + "): " + problem);
      status = kExitFailure;
    } else if (block == nullptr) {
      const ppacker::EntryEnding ending = ppacker::ReadEntryEnding(*installer.file, entry);
      checksum = ending.HasTrailer;
      if (!ending.Problem.empty()) {
        Report(archive, "entry " + std::to_string(i) + " (" + name + "): " + ending.Problem);
        status = kExitFailure;
        reported = true;
      }
    }
    if (json) {
      std::string line = "{\"index\":" + std::to_string(i) + ",\"name\":" + JsonString(name) +
                         (i == 0 ? ",\"product\":" + ProductJson(*product_view) : std::string()) +
                         ",\"packed\":" + (block ? std::string("null") : std::to_string(PackedSize(entry))) +
                         ",\"original\":" + (known ? std::to_string(original) : "null") + ",\"ratio\":";
      if (known && block == nullptr && original > 0) {
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.4f", static_cast<double>(PackedSize(entry)) / static_cast<double>(original));
        line += ratio;
      } else {
        line += "null";
      }
      line += ",\"block\":";
      if (block == nullptr) {
        line += "null";
      } else {
        line += "{\"number\":" + std::to_string(block->number) + ",\"first\":" + std::to_string(block->unit.First) +
                ",\"members\":" + std::to_string(block->unit.Count) +
                ",\"member\":" + std::to_string(i - block->unit.First) +
                ",\"offset\":" + (known ? std::to_string(member_offset) : "null") +
                ",\"packed\":" + std::to_string(PackedSize(entry)) + "}";
      }
      line += ",\"method\":" + JsonString(method) + ",\"checksum\":" + (checksum ? "true" : "false") + "}";
      std::printf("%s\n", line.c_str());
    } else {
      std::printf("%5d %12s %12s %7s %5s  %-8s  %s%s\n", static_cast<int>(i),
                  block ? "-" : std::to_string(PackedSize(entry)).c_str(),
                  known ? std::to_string(original).c_str() : "?",
                  known && block == nullptr ? Percent(PackedSize(entry), original).c_str() : "-",
                  block ? std::to_string(block->number).c_str() : "-", method,
                  !show_checksum ? "" : checksum ? "XXH3-128  " : "-         ",
                  Printable(name).c_str());
    }
    if (const std::string& name_problem = name_problems[static_cast<std::size_t>(i)]; !name_problem.empty()) {
      Report(archive, "entry " + std::to_string(i) + " (" + name + "): " + name_problem);
      status = kExitFailure;
    }
    if (i == 0 && product_view && !reported) {
      // An entry 0 that does not decode, or whose product block is damaged.
      const std::string product_problem = product_view->Known
                                              ? BlockDamage(product_view->Block)
                                              : "the product cannot be shown: " + product_view->Problem;
      if (!product_problem.empty()) {
        Report(archive, "entry 0 (" + name + "): " + product_problem);
        status = kExitFailure;
      }
    }
  }
  // One line per block after the table.
  if (!json) {
    for (const BlockView& block : blocks) {
      const ppacker::TFileEntry& entry = ppacker::EntryTable[block.unit.First];
      const std::string entries = "block " + std::to_string(block.number) + " (entries " +
                                  std::to_string(block.unit.First) + "-" +
                                  std::to_string(block.unit.First + block.unit.Count - 1) + "): " +
                                  std::to_string(block.unit.Count) + (block.unit.Count == 1 ? " file" : " files");
      if (!block.problem.empty()) {
        std::printf("%s, damaged\n", entries.c_str());
        continue;
      }
      const double percent = block.info.Original > 0 ? 100.0 * static_cast<double>(PackedSize(entry)) /
                                                            static_cast<double>(block.info.Original)
                                                      : 0.0;
      std::printf("%s, %s \u2192 %s bytes (%.1f %%), %s\n", entries.c_str(), Grouped(block.info.Original).c_str(),
                  Grouped(PackedSize(entry)).c_str(), percent, MethodName(block.info.Stream.Id));
    }
  }
  std::fflush(stdout);
  return status;
}

// ---------------------------------------------------------------------------------------

// What testing one entry found.
struct EntryTest {
  std::string name_problem;  // reported first
  std::string problem;       // why it does not decode cleanly ("" when it does)
  bool verified = false;     // its checksum trailer matched
};

// The decoding tools of one thread of 'test': its own handle on the installer, component
// and watched input.
struct TestContext {
  explicit TestContext(const std::string& path) {
    installer.file = io::TFileStream::OpenRead(path);
    if (!installer.file) throw std::runtime_error("cannot open: " + StreamErrorText());
    installer.table_start =
        ppacker::TableStart(ppacker::ArchiveEnd(*installer.file), ppacker::EntryCount);
    input = std::make_unique<WatchedInput>(*installer.file);
  }
  Installer installer;
  lzrw1::Tlzrw1 component;
  CallWatch watch{component};
  std::unique_ptr<WatchedInput> input;
};

// The loaded table in a context of a thread's own, which decodes blocks with component
// from input.
std::unique_ptr<ppacker::TExtractionContext> TableContext(lzrw1::Tlzrw1& component, io::TStream& input) {
  auto context = std::make_unique<ppacker::TExtractionContext>();
  std::copy(std::begin(ppacker::EntryTable), std::end(ppacker::EntryTable), std::begin(context->EntryTable));
  context->EntryCount = ppacker::EntryCount;
  context->TableLoaded = ppacker::TableLoaded;
  component.UseStream = true;
  context->Unpacker = &component;
  context->ArchiveStream = &input;
  return context;
}

// Reads input only up to the end of the stream of the block of unit once it is positioned
// at the stream's start (WatchedInput::ArmEntry).
void ArmBlock(WatchedInput& input, const ppacker::TEntryUnit& unit) {
  const ppacker::TFileEntry& entry = ppacker::EntryTable[unit.First];
  input.ArmEntry(static_cast<std::int64_t>(entry.StartPos) + ppacker::kBlockHeaderSize,
                 static_cast<std::int64_t>(entry.EndPos) - ppacker::kMemberDescriptorSize * unit.Count);
}

// What a member's result says went wrong ("" when nothing did): its file, or its bytes, in
// lmpack's words for a decoding that failed in it (input: what the block was decoded from;
// file: the installer, for the block's stream header).
std::string MemberProblem(const ppacker::TEntryResult& result, const WatchedInput& input, io::TStream& file,
                          const ppacker::TEntryUnit& unit) {
  if (result.Failure == ppacker::TEntryFailure::None) return {};
  if (!result.Error.empty()) return result.Error + (result.Reason.empty() ? "" : ": " + result.Reason);
  const lzrw1::TOutcome outcome = result.Decoding.Outcome;
  if (outcome != lzrw1::TOutcome::Ok && outcome != lzrw1::TOutcome::NoCall) {
    ppacker::TBlockInfo block;
    std::string problem;
    if (ppacker::ReadBlockInfo(file, ppacker::DefaultExtraction, unit, block, problem)) {
      return DecodeFailure(result.Decoding, input, "", block.Stream, result.Decoding.Produced);
    }
  }
  return result.Reason;
}

// Tests the members of a block: decoded once, each checked against its digest.
std::vector<EntryTest> TestBlock(TestContext& context, const ppacker::TEntryUnit& unit,
                                 const std::vector<std::string>& name_problems) {
  std::vector<EntryTest> tests(static_cast<std::size_t>(unit.Count));
  for (std::int32_t k = 0; k < unit.Count; ++k) {
    tests[static_cast<std::size_t>(k)].name_problem = name_problems[static_cast<std::size_t>(unit.First + k)];
  }
  const std::string layout = ppacker::EntryLayoutProblem(unit.First, context.installer.table_start);
  if (!layout.empty()) {
    for (EntryTest& test : tests) test.problem = "entry " + layout;
    return tests;
  }
  WatchedInput& input = *context.input;
  ArmBlock(input, unit);
  auto table = TableContext(context.component, input);
  const std::vector<ppacker::TMemberAction> actions(static_cast<std::size_t>(unit.Count),
                                                    ppacker::TMemberAction::Digest);
  const std::vector<ppacker::TEntryResult> results = ppacker::ExtractBlock(*table, "", "", unit, actions);
  for (std::size_t k = 0; k < results.size(); ++k) {
    tests[k].problem = MemberProblem(results[k], input, *context.installer.file, unit);
    tests[k].verified = tests[k].problem.empty() && results[k].Checksum == ppacker::TChecksumCheck::Verified;
    if (tests[k].problem.empty() && !tests[k].verified) tests[k].problem = "not checked";
  }
  return tests;
}


// tail, when given, receives the decoded bytes (the product block is read from entry 0's).
EntryTest TestEntry(TestContext& context, const std::string& path, std::int32_t i,
                    const std::string& name_problem, TailStream* tail = nullptr) {
  EntryTest result;
  result.name_problem = name_problem;
  const ppacker::TFileEntry& entry = ppacker::EntryTable[i];
  StreamHeader header;
  std::string problem = EntryProblem(context.installer, i, header);
  ppacker::EntryEnding ending;
  if (problem.empty()) {
    ending = ppacker::ReadEntryEnding(*context.installer.file, entry);
    problem = ending.Problem;
  }
  if (problem.empty()) {
    // Decode the entry's stream only: reads end where its trailer begins (or at EndPos),
    // and the decoder may take the one byte beyond a bitstream, no more. The decoded bytes
    // are digested, not kept.
    WatchedInput& input = *context.input;
    input.Restart();
    input.SetEnd(ending.StreamEnd);
    input.Seek(entry.StartPos, io::SeekOrigin::Begin);
    std::uint8_t bytes[kStreamHeaderSize];
    input.PeekHeader(bytes);
    const std::string label = path + ": entry " + std::to_string(i) + " (" + EntryName(i) + ")";
    ppacker::DigestingStream decoded(tail);
    const StreamReport coding =
        DecodeStream(context.component, context.watch, input, &decoded, header, label, 0);
    if (!coding.ok) {
      problem = coding.reason;
    } else {
      // The stream must end where its trailer (or the entry) does; a trailer must match.
      problem = ppacker::VerifyEntry(ending, entry, context.component.StreamLength(), decoded.Result(),
                                     result.verified);
    }
  }
  result.problem = problem;
  return result;
}

namespace {

ProductView ReadProduct(const std::string& path) {
  ProductView view;
  try {
    TestContext context(path);
    TailStream tail;
    const EntryTest test = TestEntry(context, path, 0, "", &tail);
    if (!test.problem.empty()) {
      view.Problem = "entry 0 does not decode: " + test.problem;
      return view;
    }
    view.Known = true;
    view.Block = product::ReadBlock(tail.Tail());
  } catch (const std::exception& e) {
    view.Problem = e.what();
  }
  return view;
}

}  // namespace

bool TestInstaller(const std::string& path, bool& not_installer, unsigned jobs) {
  Installer installer;
  not_installer = false;
  if (!OpenInstaller(path, installer)) {
    // An installer altered after it was signed is one, and refused as such.
    if (ppacker::TableStatus == ppacker::TTableStatus::AlteredAfterSigning) {
      Report(path, TableRefusal());
    } else {
      not_installer = true;
    }
    return false;
  }

  std::int64_t total = 0;
  for (const ppacker::TEntryUnit& unit : ppacker::EntryUnits(ppacker::DefaultExtraction)) {
    total += std::max<std::int64_t>(0, PackedSize(ppacker::EntryTable[unit.First]));
  }

  // Units (an entry, or a solid block decoded once) are decoded on up to jobs threads;
  // what they find is reported here, in entry order, and the bar moves as each unit's turn
  // comes.
  ProgressBar bar(path, total);
  std::int64_t done = 0;
  bool all_ok = true;
  const std::vector<std::string> name_problems = NameProblems();
  NoteApproximateCase(path);
  const std::vector<ppacker::TEntryUnit> units = ppacker::EntryUnits(ppacker::DefaultExtraction);
  ForEachInOrder<std::vector<EntryTest>>(
      static_cast<int>(units.size()), jobs, [&] { return std::make_unique<TestContext>(path); },
      [&](TestContext& context, int n) {
        const ppacker::TEntryUnit& unit = units[static_cast<std::size_t>(n)];
        if (unit.Solid) return TestBlock(context, unit, name_problems);
        const std::int32_t i = unit.First;
        if (i != 0) {
          return std::vector<EntryTest>{TestEntry(context, path, i, name_problems[static_cast<std::size_t>(i)])};
        }
        // Entry 0 is the setup program: a damaged product block makes it refuse to run.
        TailStream tail;
        EntryTest result = TestEntry(context, path, i, name_problems[0], &tail);
        if (result.problem.empty()) result.problem = BlockDamage(product::ReadBlock(tail.Tail()));
        return std::vector<EntryTest>{result};
      },
      [&](int n, const std::vector<EntryTest>& results) {
        const ppacker::TEntryUnit& unit = units[static_cast<std::size_t>(n)];
        done += std::max<std::int64_t>(0, PackedSize(ppacker::EntryTable[unit.First]));
        bar.Update(done);
        for (std::int32_t k = 0; k < unit.Count; ++k) {
          const std::int32_t i = unit.First + k;
          const EntryTest& result = results[static_cast<std::size_t>(k)];
          const std::string label = path + ": entry " + std::to_string(i) + " (" + EntryName(i) + ")";
          if (!result.name_problem.empty()) {
            Report(label, result.name_problem);
            all_ok = false;
          }
          if (!result.problem.empty()) {
            Report(label, result.problem);
            all_ok = false;
          } else {
            Inform(label + ": " + (result.verified ? "verified by checksum" : "decoded only (no checksum)"));
          }
        }
      },
      // A result is a few words: every unit may run ahead of its turn.
      static_cast<int>(units.size()));
  return all_ok;
}

// ---------------------------------------------------------------------------------------

namespace {

// The entries that the NAME arguments choose, in entry order: every entry when there is no
// NAME. NAMEs match as the installer compares names: ignoring case. A NAME given twice, or
// two NAMEs of one entry, choose it once. Reports each NAME that matches no entry and
// clears all_found.
std::vector<std::int32_t> ChooseEntries(const std::string& archive, const std::vector<std::string>& names,
                                        bool& all_found) {
  all_found = true;
  std::vector<std::int32_t> selected;
  std::vector<bool> chosen(static_cast<std::size_t>(ppacker::EntryCount), names.empty());
  for (const std::string& wanted : names) {
    bool found = false;
    for (std::int32_t i = 0; i < ppacker::EntryCount; ++i) {
      if (filesys::SameName(EntryName(i), wanted) ||
          filesys::SameName(ppacker::EntryFileName(ppacker::EntryTable[i]), wanted)) {
        chosen[static_cast<std::size_t>(i)] = true;
        found = true;
      }
    }
    if (!found) {
      Report(archive, wanted + ": no such entry");
      all_found = false;
    }
  }
  for (std::int32_t i = 0; i < ppacker::EntryCount; ++i) {
    if (chosen[static_cast<std::size_t>(i)]) selected.push_back(i);
  }
  return selected;
}

// What one thread of 'extract' extracts with: its own handle on the installer, component,
// watched input and extraction context (the table copied from the one loaded), lent to
// the archive unit for each entry. The context's progress sink moves the bar.
struct ExtractWorker {
  ExtractWorker(const std::string& path, filesys::TDirectory& directory) {
    installer.file = io::TFileStream::OpenRead(path);
    if (!installer.file) throw std::runtime_error(path + ": cannot open: " + StreamErrorText());
    installer.table_start =
        ppacker::TableStart(ppacker::ArchiveEnd(*installer.file), ppacker::EntryCount);
    input = std::make_unique<WatchedInput>(*installer.file);
    component.UseStream = true;
    context = std::make_unique<ppacker::TExtractionContext>();
    std::copy(std::begin(ppacker::EntryTable), std::end(ppacker::EntryTable),
              std::begin(context->EntryTable));
    context->EntryCount = ppacker::EntryCount;
    context->TableLoaded = ppacker::TableLoaded;
    context->Unpacker = &component;
    context->ArchiveStream = input.get();
    context->OutputDirectory = &directory;
  }
  Installer installer;
  lzrw1::Tlzrw1 component;
  std::unique_ptr<WatchedInput> input;
  std::unique_ptr<ppacker::TExtractionContext> context;
};

// How the extraction of one entry ended, for the calling thread to report.
struct ExtractedEntry {
  std::string who;      // what a failure is about ("" when the entry was installed)
  std::string message;  // the failure, or what was installed
};

// What the extraction of every chosen entry shares: the options, the loaded installer's
// name checks, and the progress bar (moved within an entry only when one thread works).
struct Extraction {
  const ExtractOptions& options;
  const std::vector<std::string>& name_problems;
  ProgressBar& bar;
  bool bar_inside_entries = false;
  std::int64_t done = 0;  // packed bytes of the entries behind, for the bar
};

// The bar within one entry (one thread only): the entries behind, and what the entry's
// component has read of its packed bytes.
struct EntryBar {
  const Extraction& run;
  std::int64_t packed;
  static void Report(void* user, const ppacker::TEntryProgress& progress) {
    const EntryBar& entry = *static_cast<const EntryBar*>(user);
    entry.run.bar.Update(entry.run.done + std::min<std::int64_t>(progress.BytesRead, entry.packed));
  }
};

// Extracts entry index with the archive unit's ExtractEntry on worker's context. Says why
// it failed (no file is left for it), or what it installed.
ExtractedEntry ExtractOne(const Extraction& run, ExtractWorker& worker, std::int32_t index) {
  const ExtractOptions& options = run.options;
  const std::string& archive = options.archive;
  const ppacker::TFileEntry& entry = worker.context->EntryTable[index];
  const std::int64_t packed = std::max<std::int64_t>(0, PackedSize(entry));
  const std::string name = EntryName(index);
  const std::string target = ppacker::DestinationPath(options.directory, name);
  const std::string label = archive + ": " + name;

  if (const std::string& name_problem = run.name_problems[static_cast<std::size_t>(index)]; !name_problem.empty()) {
    return {archive, "entry " + std::to_string(index) + " (" + name + "): " + name_problem};
  }
  StreamHeader header;
  const std::string problem = EntryProblem(worker.installer, index, header);
  if (!problem.empty()) return {label, problem};
  // Said early for a clear message; the final rename refuses an existing name by itself.
  const FileKind existing = KindOf(target);
  if (existing == FileKind::Directory || (existing != FileKind::Missing && !options.force)) {
    return {target, existing == FileKind::Directory ? "is a directory"
                                                    : "already exists; not overwritten (use -f to overwrite)"};
  }

  // Reads end where the entry's stream must: at its trailer, or at EndPos.
  const ppacker::EntryEnding ending = ppacker::ReadEntryEnding(*worker.installer.file, entry);
  if (!ending.Problem.empty()) return {label, ending.Problem};
  worker.input->ArmEntry(entry.StartPos, ending.StreamEnd);
  ppacker::TExtractionContext& context = *worker.context;
  ppacker::TEntryResult result;
  EntryBar entry_bar{run, packed};
  context.Progress = {};
  if (run.bar_inside_entries) context.Progress = {&EntryBar::Report, &entry_bar};
  std::string reason;
  try {
    result = ppacker::ExtractEntryResult(context, archive, options.directory, index, options.force);
    if (result.Failure == ppacker::TEntryFailure::NotInTable) {
      reason = "the archive unit could not extract the entry";
    } else if (!result.Error.empty()) {
      reason = result.Error;  // its file could not be opened, created or put in place
      if (!result.Reason.empty()) reason += ": " + result.Reason;
    } else if (result.Checksum == ppacker::TChecksumCheck::Mismatch) {
      reason = result.Reason;  // decoded, but not what its trailer records
    } else if (!result.Installed) {
      reason = DecodeFailure(result.Decoding, *worker.input, "", header, result.BytesWritten);
    }
  } catch (const std::exception& e) {
    // A set-up failure of the component.
    reason = e.what();
    if (!context.LastEntry.Reason.empty()) reason += ": " + context.LastEntry.Reason;
  }
  context.Progress = {};
  if (!reason.empty()) return {label, reason};
  return {"", target + ": " + std::to_string(result.BytesWritten) + " bytes" +
                  (result.Checksum == ppacker::TChecksumCheck::Verified ? ", verified by checksum"
                                                                        : ", decoded only (no checksum)")};
}

// Extracts the chosen members of the block of unit (chosen: table indexes, ascending) with
// one decoding of the block, up to the last one chosen; the others are decoded and dropped.
// Says for each chosen member why it failed (no file is left for it), or what it installed.
std::vector<ExtractedEntry> ExtractMembers(const Extraction& run, ExtractWorker& worker,
                                           const ppacker::TEntryUnit& unit,
                                           const std::vector<std::int32_t>& chosen) {
  const ExtractOptions& options = run.options;
  const std::string& archive = options.archive;
  std::vector<ExtractedEntry> out;
  std::vector<ppacker::TMemberAction> actions(static_cast<std::size_t>(unit.Count), ppacker::TMemberAction::Skip);
  std::vector<std::int32_t> writing;
  for (const std::int32_t index : chosen) {
    const std::string name = EntryName(index);
    const std::string target = ppacker::DestinationPath(options.directory, name);
    if (const std::string& name_problem = run.name_problems[static_cast<std::size_t>(index)]; !name_problem.empty()) {
      out.push_back({archive, "entry " + std::to_string(index) + " (" + name + "): " + name_problem});
      continue;
    }
    const FileKind existing = KindOf(target);
    if (existing == FileKind::Directory || (existing != FileKind::Missing && !options.force)) {
      out.push_back({target, existing == FileKind::Directory ? "is a directory"
                                                             : "already exists; not overwritten (use -f to overwrite)"});
      continue;
    }
    actions[static_cast<std::size_t>(index - unit.First)] = ppacker::TMemberAction::Write;
    writing.push_back(index);
    out.push_back({});
  }
  if (writing.empty()) return out;
  ppacker::TExtractionContext& context = *worker.context;
  context.Progress = {};
  ArmBlock(*worker.input, unit);
  std::vector<ppacker::TEntryResult> results;
  std::string failure;
  try {
    results = ppacker::ExtractBlock(context, archive, options.directory, unit, actions, options.force, writing.back());
  } catch (const std::exception& e) {
    failure = e.what();  // a set-up failure of the component
  }
  for (std::size_t j = 0; j < chosen.size(); ++j) {
    const std::int32_t index = chosen[j];
    if (actions[static_cast<std::size_t>(index - unit.First)] != ppacker::TMemberAction::Write) continue;
    ExtractedEntry& entry = out[j];
    const std::string name = EntryName(index);
    const std::string label = archive + ": " + name;
    if (!failure.empty()) {
      entry = {label, failure};
      continue;
    }
    const ppacker::TEntryResult& result = results[static_cast<std::size_t>(index - unit.First)];
    if (!result.Installed) {
      const std::string problem = MemberProblem(result, *worker.input, *worker.installer.file, unit);
      entry = {label, problem.empty() ? "not extracted" : problem};
      continue;
    }
    entry = {"", ppacker::DestinationPath(options.directory, name) + ": " + std::to_string(result.BytesWritten) +
                     " bytes, verified by checksum"};
  }
  return out;
}

}  // namespace

int RunExtract(const ExtractOptions& options) {
  const std::string& archive = options.archive;
  Installer installer;
  if (!OpenInstallerOrReport(archive, installer)) return kExitFailure;
  if (const FileKind kind = KindOf(options.directory); kind != FileKind::Directory) {
    Report(options.directory, kind == FileKind::Missing ? "no such directory (it must exist)" : "not a directory");
    return kExitFailure;
  }

  bool all_found = true;
  const std::vector<std::int32_t> selected = ChooseEntries(archive, options.names, all_found);
  int status = all_found ? kExitOk : kExitFailure;
  const std::vector<std::string> name_problems = NameProblems();

  // Held open from here on: every file is created relative to it, exclusively, under a
  // temporary name, and renamed to its name when complete (a link there is replaced, never
  // followed), so that a directory swapped meanwhile cannot redirect a write.
  std::string open_error;
  const std::unique_ptr<filesys::TDirectory> directory =
      filesys::TDirectory::Open(options.directory, open_error);
  if (!directory) {
    Report(options.directory, "cannot open the directory: " + open_error);
    return kExitFailure;
  }

  // The work: each unit with an entry chosen, a classic entry or a solid block (decoded
  // once for all its chosen members, up to the last of them).
  struct Work {
    ppacker::TEntryUnit unit;
    std::vector<std::int32_t> chosen;
  };
  std::vector<Work> work;
  for (const std::int32_t i : selected) {
    if (!work.empty() && work.back().unit.Solid && i < work.back().unit.First + work.back().unit.Count) {
      work.back().chosen.push_back(i);
      continue;
    }
    work.push_back({ppacker::UnitOfEntry(ppacker::DefaultExtraction, i), {i}});
  }
  std::int64_t total = 0;
  for (const Work& w : work) total += std::max<std::int64_t>(0, PackedSize(ppacker::EntryTable[w.unit.First]));

  ProgressBar bar(archive, total);
  Extraction run{options, name_problems, bar};
  // With one thread the bar moves within each entry as before; with more it moves as each
  // unit's turn comes, here, where the messages are written in entry order.
  run.bar_inside_entries = options.jobs <= 1;
  ForEachInOrder<std::vector<ExtractedEntry>>(
      static_cast<int>(work.size()), options.jobs,
      [&] { return std::make_unique<ExtractWorker>(archive, *directory); },
      [&](ExtractWorker& worker, int n) {
        const Work& w = work[static_cast<std::size_t>(n)];
        if (w.unit.Solid) return ExtractMembers(run, worker, w.unit, w.chosen);
        return std::vector<ExtractedEntry>{ExtractOne(run, worker, w.chosen.front())};
      },
      [&](int n, const std::vector<ExtractedEntry>& results) {
        run.done += std::max<std::int64_t>(0, PackedSize(ppacker::EntryTable[work[static_cast<std::size_t>(n)].unit.First]));
        bar.Update(run.done);
        for (const ExtractedEntry& result : results) {
          if (!result.who.empty()) {
            Report(result.who, result.message);
            status = kExitFailure;
          } else {
            Inform(result.message);
          }
        }
      },
      // A result is a few words (the file is already in place): every unit may run ahead
      // of its turn, so one slow unit does not leave the other threads idle.
      static_cast<int>(work.size()));
  return status;
}

// ---------------------------------------------------------------------------------------

Command AddCreateCommand(CLI::App& app) {
  auto options = std::make_shared<CreateOptions>();
  auto method_name = std::make_shared<std::string>();
  // --method names a method of the table, the default first, or auto.
  const lzrw1::TMethod& fast = lzrw1::MethodForMode(lzrw1::TCompressMode::Fast);
  const lzrw1::TMethod& by_default = *options->method;
  *method_name = by_default.OptionName;
  std::map<std::string, std::string> method_names{{"auto", "auto"}};
  std::string method_help = "Method of the FILE entries";
  std::string method_text = by_default.OptionName;
  const char* separator = ": ";
  auto describe = [&](const lzrw1::TMethod& method) {
    method_help += std::string(separator) + method.OptionName + ": " + method.Name;
    separator = "; ";
    if (method.FastForIncompressible) {
      method_help += std::string(" (") + fast.Name + " for a file it does not shrink below " +
                     std::to_string(ppacker::kIncompressiblePercent) + " % of its samples)";
    }
    if (&method == &by_default) method_help += " (the default)";
  };
  describe(by_default);
  for (const lzrw1::TMethod* method : lzrw1::Methods()) {
    method_names[method->OptionName] = method->OptionName;
    if (method == &by_default) continue;
    describe(*method);
    method_text += std::string("|") + method->OptionName;
  }
  method_help += std::string("; auto: per file, ") + fast.Name +
                 " when 'lmpack advise' says Fast, else the method that codes the file's samples "
                 "smallest, a slower one only when it saves " +
                 std::to_string(ppacker::kAutoGainPercent) + " % or more";
  method_text += "|auto";
  CLI::App* create = app.add_subcommand(
      "create",
      "Build an installer: the STUB program followed by the payload, entry 0 being the splash\n"
      "program and then each FILE, compressed with " + std::string(by_default.Name) + " (or as --method says). Without --stub\n"
      "and --splash, the installed Windows programs are used: installer.exe and\n"
      "setup-splash.exe in $LUMETRA_DATA_DIR/windows when that is set, else in\n"
      "share/lumetra/windows of the tree lmpack is installed in (bin/../share/lumetra/windows;\n"
      "the x64 folder in it with --arch x64).\n"
      "Each entry ends with a checksum of its data, which the installer, 'test' and 'extract'\n"
      "verify (--no-checksum: none).\n"
      "With product settings (--name and the options after it, or --config), the setup\n"
      "program carries them in a product block at its end and is packed as ID-setup.exe;\n"
      "without them the installer is the default product's, Lumetra.");
  create->add_option("-o,--output", options->output, "The installer to write")->required();
  create->add_option("--stub", options->stub,
                     "The installer program the payload is appended to (default: installer.exe);\n"
                     "its capability mark must declare the methods and checksum trailers used");
  create->add_option("--splash", options->splash,
                     "The splash program, packed as entry 0 (default: setup-splash.exe)");
  create->add_flag("-f,--force", options->force, "Overwrite an existing installer");
  create
      ->add_option("--method", *method_name, method_help)
      ->transform(CLI::CheckedTransformer(method_names, CLI::ignore_case))
      ->option_text(method_text);
  create->add_flag("--no-checksum", options->no_checksum,
                   "Write no checksum trailers: the installer is byte for byte what lmpack\n"
                   "wrote before entries carried them");
  create->add_flag("--solid,!--no-solid", options->solid,
                   "Pack the FILE entries in solid blocks (with --method best): runs of\n"
                   "consecutive files coded as one LZMA stream each, so that what they share is\n"
                   "coded once. Blocks are cut in the order given; inside a block the files are\n"
                   "ordered by extension, then by name (case ignored; files without an extension\n"
                   "last), and the table lists them in that order. A file larger than the block\n"
                   "size, and a block of one file, stay entries of their own. --no-solid: none\n"
                   "(the default)");
  create->add_option("--block-size", options->block_size,
                     "The most original bytes of one solid block: bytes, or a number with K, M\n"
                     "or G; from 64K to 1G (default: 16M). Smaller blocks give -j more to share\n"
                     "out and lose less to a damaged block; larger ones pack smaller, the more so\n"
                     "the more the files resemble one another")
      ->option_text("SIZE");
  create->add_option("FILE", options->files, "Files to install, in entry order");
  create->add_flag("--allow-empty", options->allow_empty,
                   "Build the installer even without a FILE (it installs only its setup\n"
                   "program); without this, no FILE is bad usage");
  create
      ->add_option("--arch", options->arch,
                   "The architecture of the installed Windows programs packed when --stub or\n"
                   "--splash is not given: x86 (32-bit, the default; they run on every Windows)\n"
                   "or x64 (64-bit, from the windows/x64 folder)")
      ->transform(CLI::CheckedTransformer(std::map<std::string, Arch>{{"x86", Arch::X86}, {"x64", Arch::X64}},
                                          CLI::ignore_case))
      ->option_text("x86|x64");
  // The product: each setting given is kept by its name (product_options.h).
  struct ProductOption {
    const char* name;
    const char* value;
    const char* help;
  };
  static const ProductOption kProductOptions[] = {
      {"name", "TEXT",
       "The product's name, as the end user sees it in the setup dialog and among the\n"
       "installed programs (default: Lumetra)"},
      {"product-version", "TEXT", "The product's version, as the installed programs show it"},
      {"publisher", "TEXT", "The product's publisher (default: Lumetra)"},
      {"id", "ID",
       "The key its registration is kept under, and the setup program's name ID-setup.exe:\n"
       "1 to 64 ASCII letters, digits, '.', '-' and '_' (default: those of the name)"},
      {"default-dir", "PATH",
       "The folder offered by default: {ProgramFiles}\\... or a complete path such as\n"
       "C:\\Acme (default: {ProgramFiles}\\NAME)"},
      {"icon", "FILE.ico", "The icon of the installer program (a Windows .ico file)"},
  };
  for (const ProductOption& option : kProductOptions) {
    const std::string key = option.name;
    create
        ->add_option_function<std::string>(
            "--" + key, [options, key](const std::string& value) { options->product[key] = value; },
            option.help)
        ->option_text(option.value);
  }
  create->add_option("--config", options->config,
                     "Read product settings from FILE: one 'option = value' per line, the options\n"
                     "above without their dashes ('name = Acme Viewer'), '#' starts a comment;\n"
                     "options on the command line win")
      ->option_text("FILE");
  AddJobsOption(*create, options->jobs,
                "Compress up to N files or solid blocks at once (default: the number of\n"
                "processors; 1: one after the other). The installer is the same for every N.\n"
                "Each solid block being coded takes about 100 MiB of memory.");
  AddSharedOptions(*create);
  return {create, [options, method_name] {
            options->method = *method_name == "auto" ? nullptr : lzrw1::FindMethodByName(*method_name);
            return RunCreate(*options);
          }};
}

Command AddListCommand(CLI::App& app) {
  struct ListArguments {
    std::string archive;
    bool json = false;
  };
  auto arguments = std::make_shared<ListArguments>();
  CLI::App* list = app.add_subcommand(
      "list",
      "List the entries of an installer: index, packed size, original size (from each\n"
      "stream's header), ratio (packed / original), solid block ('-' or its number; a\n"
      "member's packed size and ratio are its block's, shown once per block after the\n"
      "table), method and name; with -v also whether the\n"
      "entry ends with a checksum, and the product the setup program (entry 0) carries: its\n"
      "name, version, publisher, id and default folder, from its product block, or the\n"
      "default product's when it has none.");
  list->add_option("INSTALLER", arguments->archive, "The installer")->required();
  list->add_flag("--json", arguments->json,
                 "One JSON object per line and entry: index, name, packed, original, ratio,\n"
                 "block (null, or number, first, members, member, offset, packed), method,\n"
                 "checksum; entry 0's also product (block: found, absent or damaged;\n"
                 "name, version, publisher, id, default_dir), null when entry 0 does not decode");
  AddSharedOptions(*list);
  return {list, [arguments] { return RunList(arguments->archive, arguments->json); }};
}

Command AddExtractCommand(CLI::App& app) {
  auto options = std::make_shared<ExtractOptions>();
  CLI::App* extract = app.add_subcommand(
      "extract",
      "Extract all entries of an installer, or the NAMEd ones, with the installer's own\n"
      "extraction code. Each file appears only once it is complete.");
  extract->add_option("INSTALLER", options->archive, "The installer")->required();
  extract->add_option("-C,--directory", options->directory,
                      "Extract into DIR, which must exist (default: the current directory)");
  extract->add_flag("-f,--force", options->force, "Overwrite existing files");
  extract->add_option("NAME", options->names, "Entries to extract (default: all)");
  AddJobsOption(*extract, options->jobs,
                "Extract up to N entries at once (default: the number of processors; 1: one\n"
                "after the other). Messages come in entry order.");
  AddSharedOptions(*extract);
  return {extract, [options] { return RunExtract(*options); }};
}

}  // namespace lumetra::lmpack
