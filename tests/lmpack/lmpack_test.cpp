// End-to-end tests of lmpack: the built program runs in a scratch directory through the
// shell; each test checks the exit status, the message on standard error and the files
// that are (or are not) left behind.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LZRW1/method.h"
#include "ppackerunit/builder.h"
#include "ppackerunit/stub_caps.h"
#include "test_support/bytes.h"
#include "test_support/name_rules.h"
#include "test_support/tiny_pe.h"
#include "solid_assembly.h"
#include "trailer_cases.h"

namespace {

namespace fs = std::filesystem;
namespace ppacker = lumetra::ppacker;

// What one run of lmpack or of a shell script left behind: the exit status, or -1 when the shell
// did not exit normally (for example when it was killed by a signal), and the text captured from
// standard output and standard error.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string rather than an
// error, so a missing capture simply reads as no output.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Always truncates first, so writing a shorter content over an older file leaves none of the older
// bytes behind.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A stand-in for the installer program: its bytes matter not (a stub is only copied), but it
// declares what this build's installer reads, as the real one does; the tests of the
// declaration itself make their own.
std::string StubProgram(const std::string& body) {
  // The mark is followed by its terminating NUL so that lmpack finds a complete capability mark in
  // the stub; the body in front of it can be any bytes, since the stub is copied and not run.
  return body + std::string(ppacker::kStubCapsMark) + '\0';
}

// The tiny program with the mark inside its code section, where the real one carries it (the
// resource writer takes no bytes behind a program's image).
std::string MarkedTinyProgram() {
  // The mark overwrites bytes at offset 0x300 in place, so the image keeps its length and layout;
  // nothing is appended behind the image.
  std::string image = lumetra::test_support::TinyProgram();
  const std::string mark = std::string(ppacker::kStubCapsMark) + '\0';
  image.replace(0x300, mark.size(), mark);
  return image;
}

// Deterministic test data.
std::uint32_t Next(std::uint32_t& state) {
  // A linear congruential step modulo 2^32 (the uint32 arithmetic wraps), returning the upper 24
  // bits of the new state. Example: state 1 becomes 1 * 1664525 + 1013904223 = 1015568748, and the
  // result is 1015568748 >> 8 = 3967065. The same seed always yields the same sequence.
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// Each byte is the low byte of one generator step, so the same size and seed give the same bytes
// on every run and every machine.
std::string RandomData(std::size_t size, std::uint32_t seed) {
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(Next(seed) & 0xFF);
  return data;
}

// Words are drawn by generator value modulo the 15 entries of kWords until the text is at least
// size bytes long; the final resize cuts the last word so the result is exactly size bytes.
std::string TextData(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"the ",  "installer ", "extracts ", "every ", "file ",
                                       "into ", "its ",       "window ",   "and ",   "stream ",
                                       "of ",   "bytes ",     "splash ",   "\n",     "archive "};
  std::string data;
  while (data.size() < size) data += kWords[Next(seed) % std::size(kWords)];
  data.resize(size);
  return data;
}

// Appends 16-byte records of four 32-bit fields (host byte order) until size is reached. Example:
// record i = 2 holds 2, 16, a value from 0 to 15 and 0x00401008. The final resize may cut the last
// record short.
std::string BinaryData(std::size_t size, std::uint32_t seed) {
  // Fixed-size records with counters and small values: typical of program data.
  std::string data;
  for (std::uint32_t i = 0; data.size() < size; ++i) {
    const std::uint32_t fields[4] = {i, i * 8, Next(seed) % 16, 0x00401000u + i * 4};
    data.append(reinterpret_cast<const char*>(fields), sizeof fields);
  }
  data.resize(size);
  return data;
}

using lumetra::test_support::LoadLeU32;
using lumetra::test_support::StoreLeU32;

// Asks the shell whether name can be found as a command; std::system returns 0 only when command
// -v succeeded, so a missing tool gives false instead of failing the test.
bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Each test gets a scratch directory of its own and runs the built lmpack through the shell inside
// it; Run and Sh are the two ways in, and Listing checks what the run left there.
class LmpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the test's name and the process id, so two test processes running
    // at once never share a scratch directory; remove_all first clears anything a crashed earlier
    // run left under the same name.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("lmpack-e2e-" + std::string(info->name()) + "-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // The captures live beside the scratch directory, not in it, so removing the directory alone
  // would leave them; they are removed one by one here.
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove(Capture("out"));
    fs::remove(Capture("err"));
  }

  fs::path P(const std::string& name) const { return dir_ / name; }
  // Captures are named dir_ + ".out", ".err" or ".sh", siblings of the scratch directory, so that
  // Listing never sees them and a test can demand an exact set of names in the directory.
  fs::path Capture(const std::string& what) const { return dir_.string() + "." + what; }

  // Runs lmpack with args (shell words) in the scratch directory. stdin_file and
  // stdout_file, when given, are redirections relative to that directory.
  Result Run(const std::string& args, const std::string& stdin_file = "",
             const std::string& stdout_file = "") const {
    // The shell first changes into the scratch directory, so every relative path in args and in
    // the redirections resolves there. launcher_ may be replaced by a test, for example with an
    // env prefix that sets or unsets variables.
    std::string command = "cd '" + dir_.string() + "' && " + launcher_ + " " + args;
    // Without stdin_file, lmpack gets an empty standard input that is not a terminal, so no test
    // ever waits on the terminal.
    command += stdin_file.empty() ? " </dev/null" : " <'" + stdin_file + "'";
    // A given stdout_file is relative to the scratch directory and is left there for the test to
    // read; out is then empty.
    command += " >'" + (stdout_file.empty() ? Capture("out").string() : stdout_file) + "'";
    command += " 2>'" + Capture("err").string() + "'";
    const int raw = std::system(command.c_str());
    Result result;
    // WEXITSTATUS is only meaningful when WIFEXITED holds; any other outcome is reported as -1 so
    // that it matches no expected status.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // The standard error capture is read on every run, including when standard output went to a
    // file of the test's choosing.
    result.out = stdout_file.empty() ? ReadFile(Capture("out")) : "";
    result.err = ReadFile(Capture("err"));
    return result;
  }

  // Runs a bash script in the scratch directory with $L set to lmpack; standard output and
  // error are captured.
  Result Sh(const std::string& script) const {
    // The script is written to a file beside the scratch directory and run with bash, which the
    // scripts need for features such as process substitution; sh would not do.
    WriteFile(Capture("sh"), script);
    // $L is always the built lmpack, whatever launcher_ holds; the macro's string literal is
    // joined to the quotes around it by the compiler. Standard input is /dev/null here as well.
    const std::string command = "cd '" + dir_.string() + "' && L='" LMPACK_BINARY "' bash '" +
                                Capture("sh").string() + "' </dev/null >'" + Capture("out").string() +
                                "' 2>'" + Capture("err").string() + "'";
    const int raw = std::system(command.c_str());
    // The script file is removed as soon as it has run, because TearDown removes only the out and
    // err captures.
    fs::remove(Capture("sh"));
    Result result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = ReadFile(Capture("out"));
    result.err = ReadFile(Capture("err"));
    return result;
  }

  // The names in the scratch directory.
  std::set<std::string> Listing(const std::string& sub = "") const {
    std::set<std::string> names;
    // Only the names directly under dir_/sub, not deeper; a test compares this set against the
    // names it expects to be there.
    for (const auto& e : fs::directory_iterator(dir_ / sub)) names.insert(e.path().filename().string());
    return names;
  }

  // Compresses data under name with the given method flag and returns the stream's bytes.
  std::string Stream(const std::string& name, const std::string& data, const std::string& method) {
    // Compresses with -k and -f so that the input stays and an older stream is replaced, then
    // removes both files, leaving the scratch directory as it was before the call.
    WriteFile(P(name), data);
    const Result r = Run("compress -k -f " + method + " " + name);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string bytes = ReadFile(P(name + ".lmz"));
    fs::remove(P(name));
    fs::remove(P(name + ".lmz"));
    return bytes;
  }

  // Builds setup.exe from a stub, a splash program and three files; returns their names
  // and contents in entry order.
  // The installer of the classic method unless options say otherwise: the tests that use it
  // were written for LZH entries (their streams, their flips that still decode).
  std::vector<std::pair<std::string, std::string>> MakeInstaller(const std::string& stub = "",
                                                                const std::string& options = "--method good") {
    // Entry order is the order on the command line below: the splash program is entry 0 and the
    // three files follow, so files[i] describes entry i.
    std::vector<std::pair<std::string, std::string>> files = {
        {"splash.exe", BinaryData(20000, 1)},
        {"readme.txt", TextData(150000, 2)},
        {"blank.dat", std::string(70000, '\0')},
        {"noise.bin", RandomData(40000, 3)},
    };
    for (const auto& [name, data] : files) WriteFile(P(name), data);
    // A stub is written only when none is named; a test that names its own stub must have put that
    // file in the scratch directory first.
    if (stub.empty()) WriteFile(P("stub.exe"), StubProgram("MZ" + std::string(510, '\x01')));
    const Result r = Run("create -f -o setup.exe --stub " + (stub.empty() ? "stub.exe" : stub) + " " +
                         options + " --splash splash.exe readme.txt blank.dat noise.bin");
    EXPECT_EQ(r.status, 0) << r.err;
    return files;
  }

  // Offset of entry index's record in an installer image.
  static std::size_t RecordOffset(const std::string& image, std::size_t index, std::size_t end) {
    // The installer's table ends with a 32-bit record count in its last 4 bytes, preceded by count
    // records of 428 bytes each. Example: end 100000, count 4 and index 1 give 100000 - 4 - 1712 +
    // 428 = 98712.
    const std::uint32_t count = LoadLeU32(image, end - 4);
    return end - 4 - 428 * count + 428 * index;
  }

  fs::path dir_;
  std::string launcher_ = "'" LMPACK_BINARY "'";  // the command line that starts lmpack
};

// ---------------------------------------------------------------------------------------
// Single streams

TEST_F(LmpackTest, RoundTripsEveryMethodOverTheCorpus) {
  // Includes the empty input and a single byte as edge cases, and sizes such as 131072 and 70001
  // that do not fall on a round boundary of the data.
  const struct {
    const char* name;
    std::string data;
  } corpus[] = {
      {"empty", ""},
      {"one", "x"},
      {"text", TextData(300000, 7)},
      {"zeros", std::string(131072, '\0')},
      {"random", RandomData(70001, 8)},
      {"binary", BinaryData(200000, 9)},
  };
  // Every method goes through compress, test and decompress; compress without -k must remove the
  // input, and decompress must remove the .lmz once the plain file is back.
  for (const char* method : {"--fast", "--good", "--auto"}) {
    for (const auto& item : corpus) {
      SCOPED_TRACE(std::string(method) + " " + item.name);
      WriteFile(P(item.name), item.data);
      Result r = Run(std::string("compress ") + method + " " + item.name);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_FALSE(fs::exists(P(item.name))) << "input not removed after success";
      r = Run(std::string("test ") + item.name + ".lmz");
      EXPECT_EQ(r.status, 0) << r.err;
      r = Run(std::string("decompress ") + item.name + ".lmz");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_FALSE(fs::exists(P(std::string(item.name) + ".lmz")));
      EXPECT_EQ(ReadFile(P(item.name)), item.data);
    }
  }
}

TEST_F(LmpackTest, MethodFlagsChooseTheStreamId) {
  const std::string zeros(200000, '\0');
  // The first four bytes of a stream are its method id; the empty flag shows that the default
  // method is the one --good selects.
  EXPECT_EQ(Stream("z", zeros, "--fast").substr(0, 4), "WRZL");
  EXPECT_EQ(Stream("z", zeros, "--good").substr(0, 4), "!HZL");
  EXPECT_EQ(Stream("z", zeros, "").substr(0, 4), "!HZL");
  EXPECT_EQ(Stream("z", zeros, "--auto").substr(0, 4), "WRZL");  // the advisor says Fast
  // With --threshold 0 the advisor no longer picks Fast even for all-zero data, so auto falls back
  // to the good coder's id.
  EXPECT_EQ(Stream("z", zeros, "--auto --threshold 0").substr(0, 4), "!HZL");
}

TEST_F(LmpackTest, KeepStdoutAndOutputOptions) {
  const std::string data = TextData(50000, 11);
  WriteFile(P("a"), data);

  // -k keeps the input, and the stream written here is the reference that the following output
  // forms must reproduce byte for byte.
  Result r = Run("compress -k a");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(P("a")), data) << "-k must keep the input";
  const std::string stream = ReadFile(P("a.lmz"));

  // The third argument redirects lmpack's standard output into to-stdout.lmz in the scratch
  // directory.
  r = Run("compress -c a", "", "to-stdout.lmz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(P("a"))) << "-c must keep the input";
  EXPECT_EQ(ReadFile(P("to-stdout.lmz")), stream);

  // -o names the output, and without -k the input is removed as on any other success.
  r = Run("compress -o other.lmz a");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(P("other.lmz")), stream);
  EXPECT_FALSE(fs::exists(P("a")));

  r = Run("decompress -c other.lmz", "", "plain");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(P("plain")), data);
  EXPECT_TRUE(fs::exists(P("other.lmz")));

  r = Run("decompress -k -o named other.lmz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(P("named")), data);
  EXPECT_TRUE(fs::exists(P("other.lmz")));

  // Standard input and output through pipes.
  r = Run("compress -", "named", "piped.lmz");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run("decompress -", "piped.lmz", "unpiped");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(P("unpiped")), data);
}

TEST_F(LmpackTest, ExistingOutputIsReplacedOnlyWithForce) {
  const std::string data = TextData(20000, 12);
  WriteFile(P("a"), data);
  WriteFile(P("a.lmz"), "old");

  // The refusal must leave both the old output and the input untouched, and exit with status 1.
  Result r = Run("compress a");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lmpack: a.lmz: already exists"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(P("a.lmz")), "old");
  EXPECT_EQ(ReadFile(P("a")), data) << "the input must survive a refusal";

  r = Run("compress -f a");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(P("a")));

  // The plain file that decompress would write is made to exist first, so decompress meets the
  // same refusal as compress did.
  WriteFile(P("a"), "old");
  r = Run("decompress a.lmz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lmpack: a: already exists"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(P("a")), "old");
  EXPECT_TRUE(fs::exists(P("a.lmz")));

  r = Run("decompress -f a.lmz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(P("a")), data);
}

TEST_F(LmpackTest, OneFailingFileDoesNotStopTheOthers) {
  WriteFile(P("good1"), "first");
  WriteFile(P("good2"), "second");
  // Files are processed in order and a missing one only sets the exit status to 1; the files
  // before and after it still get their streams.
  const Result r = Run("compress good1 missing good2");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lmpack: missing: No such file or directory"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(P("good1.lmz")));
  EXPECT_TRUE(fs::exists(P("good2.lmz")));
}

TEST_F(LmpackTest, DecompressNeedsTheSuffixOrAnOutputName) {
  // The stream is stored under a name without the .lmz suffix, so lmpack cannot derive the output
  // name from it.
  WriteFile(P("stream"), Stream("s", "payload", "--good"));
  Result r = Run("decompress stream");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lmpack: stream: unknown suffix"), std::string::npos) << r.err;
  r = Run("decompress -o out stream");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(P("out")), "payload");
}

TEST_F(LmpackTest, DamagedStreamsAreNamedWithTheReason) {
  const std::string text = TextData(120000, 13);
  // The same text under three methods, so each kind of damage can be tried on a stream of each
  // method.
  const std::string lzh = Stream("t", text, "--good");
  const std::string kh = Stream("t", text, "--fast");
  const std::string lzma = Stream("t", text, "--best");
  // Overwrites the declared original size, a little-endian 32-bit field at offset 4, just after
  // the 4-byte method id, as KHStream in the reasons test lays out a header.
  auto with_size = [](std::string s, std::uint32_t size) {
    StoreLeU32(s, 4, size);
    return s;
  };
  // The LZMA body: filter byte at 8, the lc/lp/pb byte at 9, the dictionary at 10.
  auto with_byte = [](std::string s, std::size_t at, char value) {
    s[at] = value;
    return s;
  };
  std::string lzma_dictionary = lzma;
  // (1 << 23) + 1 = 8388609, one byte more than 8 MiB, the smallest dictionary lmpack must refuse.
  StoreLeU32(lzma_dictionary, 10, (1u << 23) + 1);
  // 32768 bytes: one full block, then the empty block 01 00 80, here replaced by a block
  // whose control word is cut off. The output has the declared size, yet the stream is
  // damaged.
  std::string bad_last = Stream("t", text.substr(0, 32768), "--fast");
  bad_last.replace(bad_last.size() - 3, 3, std::string("\x02\x00\x40\x00", 4));
  std::string bad_block = kh;
  // The two bytes after the 8-byte header begin the first block's coded length; 0xFFFF is 65535,
  // which lies above the limit of 32769.
  bad_block[8] = '\xFF';  // first coded length 0xFFxx: above 32769
  bad_block[9] = '\xFF';
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"lzh-cut.lmz", lzh.substr(0, lzh.size() / 2), "coded data ends early"},
      {"lzh-last-byte-cut.lmz", lzh.substr(0, lzh.size() - 1), "coded data ends early"},
      {"lzh-size-plus.lmz", with_size(lzh, 120000 + 5000), "coded data ends early"},
      {"kh-cut.lmz", kh.substr(0, kh.size() - 3), "stream is truncated"},
      {"kh-size-minus.lmz", with_size(kh, 120000 - 1), "decoded data runs past the declared size of 119999 bytes"},
      {"kh-size-plus.lmz", with_size(kh, 120000 + 1), "decoded 120000 bytes, header declares 120001"},
      {"kh-block-length.lmz", bad_block, "damaged stream"},
      {"kh-trailing.lmz", kh + "xy", "2 bytes of trailing garbage after the last stream"},
      {"kh-last-block.lmz", bad_last, "damaged stream: corrupt block (block ends inside a control word or an item)"},
      {"lzma-cut.lmz", lzma.substr(0, lzma.size() / 2), "compressed data ends before the original size is reached"},
      {"lzma-filter.lmz", with_byte(lzma, 8, 2), "damaged stream: corrupt data (unknown filter)"},
      {"lzma-properties.lmz", with_byte(lzma, 9, '\xE1'), "damaged stream: corrupt data (invalid LZMA properties)"},
      {"lzma-dictionary.lmz", lzma_dictionary, "damaged stream: corrupt data (dictionary larger than 8 MiB)"},
      {"lzma-size-minus.lmz", with_size(lzma, 120000 - 1), "damaged stream: data does not end at the declared size of 119999 bytes"},
      {"lzma-size-plus.lmz", with_size(lzma, 120000 + 1), "compressed data ends before the original size is reached"},
      {"lzma-trailing.lmz", lzma + "z", "1 bytes of trailing garbage after the last stream"},
      {"huge.lmz", with_size(lzh.substr(0, 20), 0x7FFFFFFF), "declared size of 2147483647 bytes cannot come from 20 bytes"},
      {"negative.lmz", with_size(lzh, 0xFFFFFFFF), "invalid declared size"},
      {"header-cut.lmz", lzh.substr(0, 6), "stream ends inside its header"},
      {"junk.lmz", "just some text", "not a compressed stream or an installer"},
  };
  // Every case goes through test, which reads and decodes but writes nothing; the message must
  // begin with the program name and the file name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(P(c.name), c.bytes);
    const Result r = Run(std::string("test ") + c.name);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("lmpack: ") + c.name + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

TEST_F(LmpackTest, FailedDecompressLeavesNoPartialOutput) {
  const std::string text = TextData(200000, 14);
  for (const char* method : {"--good", "--fast", "--best"}) {
    SCOPED_TRACE(method);
    const std::string stream = Stream("t", text, method);
    // Cutting at three quarters keeps the header and several blocks, so decoding gets well into
    // the data before it fails.
    WriteFile(P("cut.lmz"), stream.substr(0, stream.size() * 3 / 4));
    Result r = Run("decompress cut.lmz");
    EXPECT_EQ(r.status, 1);
    // The exact listing proves that neither a partial output nor a temporary file survived the
    // failure.
    EXPECT_EQ(Listing(), std::set<std::string>{"cut.lmz"}) << "partial or temporary output left";

    // With -f, an existing file stays as it was when decoding fails.
    WriteFile(P("cut"), "precious");
    // With -f the existing file may be replaced only by a complete result; a failed decode must
    // leave "precious" as it was.
    r = Run("decompress -f cut.lmz");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFile(P("cut")), "precious");
    EXPECT_EQ(Listing(), (std::set<std::string>{"cut", "cut.lmz"}));
    fs::remove(P("cut"));
  }
}

TEST_F(LmpackTest, DeclaredSizesTheInputCannotBackWriteAlmostNothing) {
  // A stream with a plausible size for its length whose data runs out early: decoding
  // stops once the decoder reads past the end, and the output never reaches the size.
  std::string lying = "!HZL";
  lying += std::string(4, '\0');
  StoreLeU32(lying, 4, 1000000);
  lying += RandomData(30000, 15);
  // And one whose size no input of its length can produce.
  std::string huge = "!HZL" + std::string(4, '\0') + RandomData(12, 16);
  StoreLeU32(huge, 4, 0x7FFFFFFF);
  WriteFile(P("lying.lmz"), lying);
  WriteFile(P("huge.lmz"), huge);

  for (const char* name : {"lying.lmz", "huge.lmz"}) {
    SCOPED_TRACE(name);
    // -k keeps the input, so after a failure the directory must hold only the two streams: no
    // output and no temporary.
    Result r = Run(std::string("decompress -k ") + name);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Listing(), (std::set<std::string>{"lying.lmz", "huge.lmz"}));
    // Through a pipe the size of the input is unknown in advance.
    r = Run("decompress -c -", name, "piped");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lmpack: stdin: coded data ends early"), std::string::npos) << r.err;
    // Whatever was written to standard output before the failure stays under 2 MiB, far below the
    // declared sizes.
    EXPECT_LT(fs::file_size(P("piped")), 2u * 1024 * 1024);
    fs::remove(P("piped"));
  }
}

TEST_F(LmpackTest, AdvisePrintsGoodOrFast) {
  WriteFile(P("zeros"), std::string(200000, '\0'));
  WriteFile(P("noise"), RandomData(200000, 17));
  WriteFile(P("small"), std::string(1000, '\0'));
  // One line per file in argument order; advise writes its answers to standard output.
  Result r = Run("advise zeros noise small");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "zeros: Fast\nnoise: Good\nsmall: Good\n");
  r = Run("advise --threshold 0 zeros");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "zeros: Good\n");
  // Standard input, fed from the zeros file, is named "stdin" in the answer.
  r = Run("advise -", "zeros");
  EXPECT_EQ(r.out, "stdin: Fast\n");
}

TEST_F(LmpackTest, UsageErrorsExitWithTwoAndSayWhy) {
  WriteFile(P("a"), "a");
  WriteFile(P("b"), "b");
  // Each case is bad usage: exit status 2, a message that holds the given words, and no file
  // written or removed.
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"", "subcommand is required"},
      {"frobnicate a", "'frobnicate' is not a command"},
      {"compress -1 a", "-1: unknown option"},
      {"compress -k -Z", "-Z"},
      {"compress --bogus a", "--bogus"},
      {"compress --fast --good a", "excludes"},
      {"compress -o x.lmz a b", "-o takes one input file"},
      {"compress -c a b", "-c takes one file"},
      {"decompress - -", "standard input"},
      {"advise --threshold 101 a", "101"},
      {"create --stub a --splash a b", "--output is required"},
      {"create -o x.exe --stub a --splash a", "no FILE given"},
      {"list", "INSTALLER is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // Only the two inputs remain after all of the refused commands.
  EXPECT_EQ(Listing(), (std::set<std::string>{"a", "b"}));
}

TEST_F(LmpackTest, HelpVersionVerboseAndQuiet) {
  Result r = Run("--help");
  EXPECT_EQ(r.status, 0);
  // The help text must name every subcommand and describe the exit status.
  for (const char* word : {"compress", "decompress", "test", "advise", "create", "list", "extract", "Exit status"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  r = Run("extract --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--directory"), std::string::npos) << r.out;
  r = Run("--version");
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 only matches at the very start, so this checks that the output begins
  // with "lmpack ".
  EXPECT_EQ(r.out.rfind("lmpack ", 0), 0u) << r.out;

  WriteFile(P("a"), TextData(10000, 18));
  r = Run("compress -v -k a");
  EXPECT_EQ(r.status, 0);
  // -v reports the original size and the percentage on standard error.
  EXPECT_NE(r.err.find("a: 10000 -> "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("%"), std::string::npos) << r.err;
  r = Run("test -q a.lmz missing");
  EXPECT_EQ(r.status, 1);
  // With -q the passing a.lmz prints nothing, so standard error holds exactly the one line for the
  // missing file.
  EXPECT_EQ(r.err, "lmpack: missing: No such file or directory\n");
}

// Joined streams are decoded one after another, like gzip members; whatever follows the
// last stream and is not a stream fails the input, which is kept, with nothing written.
TEST_F(LmpackTest, StreamEndsJoinedTrailingAndTruncated) {
  const std::string a = TextData(70000, 21);
  const std::string b = RandomData(40000, 22);
  const std::string lzh = Stream("a", a, "--good");
  const std::string kh = Stream("b", b, "--fast");
  const std::string empty = Stream("e", "", "--good");
  // The byte offset just past the first two streams: where the garbage or the third stream of the
  // cases below begins.
  const std::string at_two = std::to_string(lzh.size() + kh.size());
  // An empty stream in front of, between or behind others contributes nothing to the decoded text;
  // it is not read as trailing garbage.
  const struct {
    const char* name;
    std::string bytes;
    std::string decoded;     // when it decodes
    std::string reason;      // else: the reason for a file
    std::string pipe_reason; // and through a pipe (where the length is unknown)
  } cases[] = {
      {"joined.lmz", lzh + kh + lzh, a + b + a, "", ""},
      {"empties.lmz", empty + lzh + empty + kh + empty, a + b, "", ""},
      {"garbage.lmz", lzh + kh + "garbage!", "",
       "8 bytes of trailing garbage after the last stream (at byte " + at_two + ")",
       "trailing garbage after the last stream (at byte " + at_two + ")"},
      {"zeros.lmz", lzh + std::string(16, '\0'), "", "16 bytes of trailing garbage", "trailing garbage"},
      {"second-cut.lmz", lzh + kh.substr(0, kh.size() - 5), "",
       "stream 2 (at byte " + std::to_string(lzh.size()) + "): stream is truncated",
       "stream 2 (at byte " + std::to_string(lzh.size()) + "): stream is truncated"},
      {"third-header-cut.lmz", lzh + kh + lzh.substr(0, 6), "",
       "stream 3 (at byte " + at_two + "): stream ends inside its header",
       "stream 3 (at byte " + at_two + "): stream ends inside its header"},
      {"lzh-cut-behind-lzh.lmz", lzh + lzh.substr(0, lzh.size() - 1), "", "stream 2", "stream 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case decodes exactly when it gives no reason.
    const bool ok = c.reason.empty();
    // The plain name is the case's name without its 4-character ".lmz" suffix.
    const std::string plain = std::string(c.name).substr(0, std::string(c.name).size() - 4);
    WriteFile(P(c.name), c.bytes);

    // Each case goes three ways: test on the file, decompress through a pipe (where the input's
    // length is unknown), and decompress of the file itself.
    Result r = Run(std::string("test ") + c.name);
    EXPECT_EQ(r.status, ok ? 0 : 1) << r.err;
    if (!ok) {
      EXPECT_NE(r.err.find(std::string("lmpack: ") + c.name + ": " + c.reason), std::string::npos) << r.err;
    }

    r = Run("decompress -c -", c.name, "piped");
    EXPECT_EQ(r.status, ok ? 0 : 1) << r.err;
    if (ok) {
      EXPECT_EQ(ReadFile(P("piped")), c.decoded);
    } else {
      EXPECT_NE(r.err.find("lmpack: stdin: " + c.pipe_reason), std::string::npos) << r.err;
    }
    fs::remove(P("piped"));

    r = Run(std::string("decompress ") + c.name);
    EXPECT_EQ(r.status, ok ? 0 : 1) << r.err;
    if (ok) {
      EXPECT_EQ(ReadFile(P(plain)), c.decoded);
      // On success the input is gone and only the plain file remains.
      EXPECT_EQ(Listing(), std::set<std::string>{plain}) << "the input goes once its output is in place";
    } else {
      // On failure the input stays and nothing is written, even though the earlier streams of the
      // file decoded.
      EXPECT_EQ(Listing(), std::set<std::string>{c.name}) << "input kept, nothing written";
    }
    fs::remove(P(plain));
    fs::remove(P(c.name));
  }
}

// With no FILE and standard input not a terminal, and through pipes given as paths.
TEST_F(LmpackTest, StandardInputForms) {
  const std::string data = TextData(90000, 23);
  WriteFile(P("a"), data);
  const struct {
    const char* script;
    int status;
    std::string out;
    const char* err;
  } cases[] = {
      {"cat a | $L compress | $L decompress", 0, data, ""},
      {"$L compress < a > a.lmz && $L decompress < a.lmz && rm a.lmz", 0, data, ""},
      {"$L compress -c a | $L decompress -c /dev/stdin", 0, data, ""},
      {"$L compress -c a | $L decompress -c /dev/fd/0", 0, data, ""},
      {"$L decompress -c <($L compress -c a)", 0, data, ""},
      {"$L decompress -o out <($L compress -c a) && cat out && rm out", 0, data, ""},
      {"mkfifo p && ($L compress -c a > p &) && $L decompress -c p; rm p", 0, data, ""},
      {"$L compress -c a | $L test && echo tested", 0, "tested\n", ""},
      {"$L compress -c a | $L test -v -", 0, "", "stdin: OK"},
      {"$L decompress < /dev/null", 1, "", "lmpack: stdin: not a compressed stream (too short)"},
      {"$L test <(printf 'not compressed')", 1, "", "not a compressed stream (unknown method id)"},
      {"$L decompress <($L compress -c a)", 1, "", "not a regular file: give -c or -o"},
  };
  // Each script runs in bash with $L set to lmpack; it must leave the scratch directory holding
  // only "a", with its content unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const Result r = Sh(c.script);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.size(), c.out.size());
    // Compared with EXPECT_TRUE so that a difference does not print up to 90000 bytes; the size
    // check before it gives the numbers.
    EXPECT_TRUE(r.out == c.out) << "standard output differs";
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(Listing(), std::set<std::string>{"a"});
    EXPECT_EQ(ReadFile(P("a")), data);
  }
}

// An output that is not a regular file is never replaced: a character device or FIFO
// named with -o is written into, a symbolic link is replaced (never followed) with -f.
TEST_F(LmpackTest, OutputKindsWithForce) {
  const std::string data = TextData(60000, 24);
  WriteFile(P("a"), data);
  ASSERT_EQ(Run("compress -k a").status, 0);
  // mknod needs root, so the character device case gets an empty script otherwise and is skipped
  // below.
  const bool root = geteuid() == 0;
  const struct {
    const char* what;
    const char* script;
    int status;
    const char* out;  // what the script's checks print
    const char* err;
  } cases[] = {
      {"/dev/null, compress", "$L compress -f -o /dev/null a && test -c /dev/null && ls", 0, "a\na.lmz\n", ""},
      {"/dev/null, decompress", "$L decompress -f -o /dev/null a.lmz && ls", 0, "a\na.lmz\n", ""},
      {"/dev/null without -f", "$L decompress -o /dev/null a.lmz && ls", 0, "a\na.lmz\n", ""},
      {"FIFO", "mkfifo f && { cat f > got & } && $L decompress -f -o f a.lmz && wait && cmp got a && test -p f && echo same",
       0, "same\n", ""},
      {"symbolic link",
       "echo precious > victim && ln -s victim link && $L decompress -k -f -o link a.lmz && test ! -L link && cmp link a && cat victim",
       0, "precious\n", ""},
      {"symbolic link without -f", "echo precious > victim && ln -s victim link && $L decompress -k -o link a.lmz; test -L link && cat victim",
       0, "precious\n", "lmpack: link: already exists"},
      {"FIFO under the derived name", "mkfifo b && cp a.lmz b.lmz && $L decompress -f b.lmz; test -p b && test -f b.lmz && echo kept",
       0, "kept\n", "lmpack: b: is not a regular file; not replaced"},
      {"character device (root)",
       root ? "mknod fakenull c 1 3 && $L compress -f -o fakenull a && test -c fakenull && ls a" : "",
       0, "a\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty script marks a case that cannot run here.
    if (*c.script == '\0') continue;  // needs root
    const Result r = Sh(std::string(c.script));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Every name that any script may create is removed, so the next case starts from "a" and
    // "a.lmz" alone.
    for (const char* name : {"f", "got", "victim", "link", "b", "b.lmz", "fakenull"}) fs::remove(P(name));
    // a.lmz must survive every case, including those that write into a device, a FIFO or a link.
    ASSERT_EQ(ReadFile(P("a.lmz")).empty(), false);
  }
}

// Temporary files: mode 0600 from the start beside the output; the copy of standard input
// has no name at all.
TEST_F(LmpackTest, TemporariesArePrivateAndTheStdinCopyIsAnonymous) {
  const std::string data = RandomData(300000, 25);
  WriteFile(P("a"), data);
  // The stream is made with --fast once and shared by both scripts below.
  ASSERT_EQ(Run("compress -k --fast a").status, 0);
  fs::create_directory(P("tmp"));
  // Each script holds lmpack in the middle of its work by feeding a FIFO in two parts, sleeping in
  // between, and inspects the temporary file while it exists.
  const struct {
    const char* what;
    const char* script;
    const char* out;
  } cases[] = {
      // The decoder waits for the rest of the pipe while its temporary file exists.
      {"output temporary",
       "umask 022; mkfifo in; $L decompress -o out in & pid=$!; exec 3>in; head -c 20000 a.lmz >&3; sleep 0.5;"
       " stat -c %a .out.*.tmp; tail -c +20001 a.lmz >&3; exec 3>&-; wait $pid && cmp out a && echo same",
       "600\nsame\n"},
      {"standard input copy",
       "umask 022; mkfifo in; TMPDIR=$PWD/tmp $L compress -c < in > c.lmz & pid=$!; exec 3>in; head -c 1000 a >&3;"
       " sleep 0.5; ls -A tmp | wc -l; for fd in /proc/$pid/fd/*; do case $(readlink $fd) in $PWD/tmp/*)"
       " readlink $fd | grep -c deleted; stat -L -c %a $fd;; esac; done; tail -c +1001 a >&3; exec 3>&-;"
       " wait $pid && $L decompress -c c.lmz | cmp - a && echo same",
       "0\n1\n600\nsame\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first script expects mode 600 even under umask 022. The second expects no name in tmp,
    // one open descriptor into tmp that readlink shows as deleted, and mode 600 on it.
    const Result r = Sh(c.script);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    for (const char* name : {"in", "out", "c.lmz"}) fs::remove(P(name));
    // After each script only the input, its stream and the empty tmp directory remain.
    EXPECT_EQ(Listing(), (std::set<std::string>{"a", "a.lmz", "tmp"}));
  }
}

// create writes a temporary file beside its output: removed on SIGINT, SIGTERM and
// failure, never any other name; a failed write names the output.
TEST_F(LmpackTest, CreateCleansUpAndNamesTheFileThatFailed) {
  WriteFile(P("stub.exe"), StubProgram("MZ" + std::string(510, '\x01')));
  WriteFile(P("splash.exe"), BinaryData(20000, 26));
  WriteFile(P("big.bin"), RandomData(6u << 20, 27));
  // A file whose name looks like a temporary of setup.exe but is not one of lmpack's: cleanup must
  // leave it and its content untouched.
  WriteFile(P("setup.exe.part"), "mine");
  const std::set<std::string> before = Listing();
  const std::string create = "$L create -o setup.exe --stub stub.exe --splash splash.exe big.bin";
  for (const char* signal : {"INT", "TERM"}) {
    SCOPED_TRACE(signal);
    // The loop waits until lmpack's temporary .setup.exe.*.tmp exists, so the signal arrives while
    // the temporary is there; echo $? prints the status wait reports.
    const Result r = Sh(create + " & pid=$!; until ls .setup.exe.*.tmp >/dev/null 2>&1; do sleep 0.05; done;"
                                 " sleep 0.3; kill -" + signal + " $pid; wait $pid; echo $?");
    // The shell reports 128 plus the signal number for a process killed by a signal: 130 for
    // SIGINT (2) and 143 for SIGTERM (15).
    EXPECT_EQ(r.out, std::string(signal) == "INT" ? "130\n" : "143\n") << r.err;
    EXPECT_EQ(Listing(), before) << "nothing left behind, setup.exe.part untouched";
  }
  Result r = Sh(create);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(P("setup.exe.part")), "mine");
  // A complete run adds exactly one name, setup.exe, and still leaves setup.exe.part alone.
  EXPECT_EQ(Listing().size(), before.size() + 1);

  if (geteuid() != 0) GTEST_SKIP() << "the full-disk case mounts a small tmpfs (root only)";
  fs::create_directory(P("small"));
  // A 1 MiB tmpfs, which the 3 MiB of random data below cannot fit into, so the write fails with
  // ENOSPC.
  if (std::system(("mount -t tmpfs -o size=1m lmpack-test '" + P("small").string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  WriteFile(P("noise.bin"), RandomData(3u << 20, 28));
  r = Run("create -o small/setup.exe --method good --stub stub.exe --splash splash.exe noise.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lmpack: small/setup.exe: cannot write: No space left on device"), std::string::npos) << r.err;
  // The temporary file beside the output must be gone after the failed write.
  EXPECT_TRUE(Listing("small").empty()) << "the temporary file is removed";
  // Unmounted before TearDown removes the scratch directory.
  std::system(("umount '" + P("small").string() + "'").c_str());
}

// extract -j 4 stopped by SIGINT at any moment leaves no temporary behind: each one is
// registered before it exists, and no worker creates one once the handler cleans up. The
// moments come from a seeded generator, so every run of the test tries the same ones.
TEST_F(LmpackTest, InterruptedParallelExtractLeavesNoTemporary) {
  WriteFile(P("stub.exe"), StubProgram("MZ" + std::string(510, '\x01')));
  WriteFile(P("splash.exe"), BinaryData(20000, 40));
  std::string names;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "part" + std::to_string(i) + ".bin";
    // Entries 0, 3, 6 and 9 get 60000 random bytes, the other eight 200000 bytes of text, so the
    // workers finish entries at different moments.
    WriteFile(P(name), i % 3 == 0 ? RandomData(60000, 41 + i) : TextData(200000, 41 + i));
    names += " " + name;
  }
  ASSERT_EQ(Run("create -o setup.exe --stub stub.exe --splash splash.exe" + names).status, 0);
  // A fixed seed makes the 40 delays the same on every run of the test.
  std::uint32_t seed = 2024;
  int interrupted = 0;
  for (int run = 0; run < 40; ++run) {
    // Up to 0.3 s: from lmpack's start-up to well past the end of the extraction.
    const unsigned delay_ms = Next(seed) % 300;
    SCOPED_TRACE("run " + std::to_string(run) + ", SIGINT after " + std::to_string(delay_ms) + " ms");
    fs::remove_all(P("out"));
    fs::create_directory(P("out"));
    char delay[16];
    // The sleep takes seconds with a fraction. Example: 250 ms becomes "0.250", 1250 ms would
    // become "1.250".
    std::snprintf(delay, sizeof delay, "%u.%03u", delay_ms / 1000, delay_ms % 1000);
    const Result r = Sh(std::string("$L extract -q -j 4 -C out setup.exe & pid=$!; sleep ") + delay +
                        "; kill -INT $pid 2>/dev/null; wait $pid; echo $?");
    // 130 means SIGINT stopped lmpack; 0 means the extraction had finished before the signal
    // arrived.
    EXPECT_TRUE(r.out == "130\n" || r.out == "0\n") << r.out << r.err;
    interrupted += r.out == "130\n";
    for (const std::string& name : Listing("out")) {
      // Temporary files start with ".lumetra-", so any name with that prefix that survives is one
      // that cleanup missed.
      EXPECT_EQ(name.rfind(".lumetra-", 0), std::string::npos) << "left behind: " << name;
    }
  }
  // At least one of the 40 runs must have been interrupted, or the test proved nothing about
  // interrupted extraction.
  EXPECT_GT(interrupted, 0) << "no run was interrupted: the moments miss the extraction";
}

// ---------------------------------------------------------------------------------------
// Installers

// Arguments of the wrong kind: each message names what the argument really is.
TEST_F(LmpackTest, ArgumentsOfTheWrongKindAreNamedForWhatTheyAre) {
  MakeInstaller();
  fs::create_directory(P("folder"));
  WriteFile(P("folder/inside.txt"), "x");
  // Every refused command must leave the directory exactly as it is here.
  const std::set<std::string> before = Listing();
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"extract -C missing setup.exe", "lmpack: missing: no such directory (it must exist)\n"},
      {"extract -C readme.txt setup.exe", "lmpack: readme.txt: not a directory\n"},
      {"create -o x.exe --stub stub.exe --splash splash.exe readme.txt folder",
       "lmpack: folder: is a folder: lmpack packs files; name the files in it\n"},
      {"create -o x.exe --stub folder --splash splash.exe readme.txt", "lmpack: folder: is a folder, not a program\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Run(c.args);
    // The whole of standard error is compared, so each message must be exactly one line.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.says);
    EXPECT_EQ(Listing(), before) << "nothing written";
  }
}

TEST_F(LmpackTest, InstallerRoundTripsThroughCreateListTestAndExtract) {
  const auto files = MakeInstaller();

  Result r = Run("list setup.exe");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [name, data] : files) {
    // The original size stands between spaces in its table column.
    EXPECT_NE(r.out.find(" " + std::to_string(data.size()) + " "), std::string::npos) << name;
    // The method column is padded to a fixed width before the name.
    EXPECT_NE(r.out.find("LZH       " + name), std::string::npos) << r.out;
  }

  r = Run("list --json setup.exe");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    // One JSON object per line, in entry order, beginning with index and name.
    EXPECT_EQ(line.rfind("{\"index\":" + std::to_string(i) + ",\"name\":\"" + files[i].first + "\",", 0), 0u) << line;
    EXPECT_NE(line.find("\"original\":" + std::to_string(files[i].second.size()) + ","), std::string::npos) << line;
    EXPECT_NE(line.find("\"method\":\"LZH\",\"checksum\":true}"), std::string::npos) << line;
  }
  // No line may follow the last entry.
  EXPECT_FALSE(std::getline(lines, line)) << "one line per entry";

  r = Run("test setup.exe");
  EXPECT_EQ(r.status, 0) << r.err;

  fs::create_directory(P("all"));
  r = Run("extract setup.exe -C all");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [name, data] : files) EXPECT_EQ(ReadFile(P("all/" + name)), data) << name;
  // The extracted directory holds exactly the entries: no temporary and no other file.
  EXPECT_EQ(Listing("all").size(), files.size()) << "nothing else may be left behind";

  fs::create_directory(P("some"));
  // A name that is not in the installer sets status 1 but does not stop the entry that was found.
  r = Run("extract -C some setup.exe blank.dat missing.dat");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lmpack: setup.exe: missing.dat: no such entry"), std::string::npos) << r.err;
  EXPECT_EQ(Listing("some"), std::set<std::string>{"blank.dat"});
  EXPECT_EQ(ReadFile(P("some/blank.dat")), files[2].second);
}

TEST_F(LmpackTest, CreateMethodChoosesEachFileEntrysMethod) {
  // zeros: the advisor says Fast; noise (bytes of a short-period generator): the fast coder
  // cannot shrink it, LZMA can; small text: the fast coder shrinks it, LZMA gains under 10 %
  // over LZH on it; random: nothing shrinks it.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"splash.exe", BinaryData(20000, 1)},
      {"zeros.dat", std::string(200000, '\0')},
      {"noise.bin", RandomData(200000, 5)},
      {"small.txt", TextData(5000, 6)},
      {"random.bin", [] {
         // A Mersenne Twister with a fixed seed; the top byte of each 32-bit output fills one
         // byte.
         std::mt19937 rng(11);
         std::string data(100000, '\0');
         for (char& c : data) c = static_cast<char>(rng() >> 24);
         return data;
       }()},
  };
  for (const auto& [name, data] : files) WriteFile(P(name), data);
  WriteFile(P("stub.exe"), StubProgram("MZ" + std::string(510, '\x01')));
  struct Case {
    const char* option;
    std::vector<std::string> methods;  // per entry, splash first
  };
  // The expected method of each entry in entry order, the splash program first.
  const Case cases[] = {
      {"", {"LZMA", "LZMA", "LZMA", "LZMA", "LZRW1/KH"}},  // best, the default
      {"--method good", {"LZH", "LZH", "LZH", "LZH", "LZH"}},
      {"--method fast", {"LZH", "LZRW1/KH", "LZRW1/KH", "LZRW1/KH", "LZRW1/KH"}},
      {"--method auto", {"LZH", "LZRW1/KH", "LZMA", "LZH", "LZRW1/KH"}},
      // LZMA for what it shrinks, the setup program too; the fast coder stores the rest.
      {"--method best", {"LZMA", "LZMA", "LZMA", "LZMA", "LZRW1/KH"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Result r = Run(std::string("create -f -o setup.exe --stub stub.exe ") + c.option +
                   " --splash splash.exe zeros.dat noise.bin small.txt random.bin");
    ASSERT_EQ(r.status, 0) << r.err;
    r = Run("list --json setup.exe");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    for (std::size_t i = 0; i < files.size(); ++i) {
      ASSERT_TRUE(std::getline(lines, line));
      // Each line is searched for the method and checksum fields together, so entry i must carry
      // c.methods[i].
      EXPECT_NE(line.find("\"method\":\"" + c.methods[i] + "\",\"checksum\":true}"), std::string::npos)
          << line;
    }
    // Whatever the method (and the advisor's sampling), the trailer describes the file.
    r = Run("test -v setup.exe");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& [name, data] : files) {
      // -v reports each entry by name with the words "verified by checksum".
      EXPECT_NE(r.err.find("(" + name + "): verified by checksum"), std::string::npos) << r.err;
    }
    fs::remove_all(P("out"));
    fs::create_directory(P("out"));
    r = Run("extract -C out setup.exe");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& [name, data] : files) EXPECT_EQ(ReadFile(P("out/" + name)), data) << name;
  }
  // "better" is not a method name, so the command is bad usage.
  const Result r = Run("create -f -o setup.exe --stub stub.exe --method better --splash splash.exe zeros.dat");
  EXPECT_EQ(r.status, 2);
}

// create reads the stub's capability mark before it compresses anything and refuses, naming
// the stub, what it lacks and the way out, a build the stub could not install: nothing is
// written. A stub without a mark reads LZRW1/KH, LZH and checksum trailers.
TEST_F(LmpackTest, CreateRefusesWhatTheStubCannotRead) {
  WriteFile(P("splash.exe"), BinaryData(3000, 1));
  WriteFile(P("readme.txt"), TextData(4000, 2));
  // All zeros, for which the advisor chooses LZRW1/KH under auto.
  WriteFile(P("zeros.dat"), std::string(200000, '\0'));  // auto's choice: LZRW1/KH
  const std::string tag(ppacker::kStubCapsTag);
  // The mark sits after 202 bytes, ends with its NUL and is followed by more bytes, so lmpack must
  // find it inside the file, not only at its end.
  auto stub = [&](const std::string& mark) { return "MZ" + std::string(200, '\x01') + mark + '\0' + "PE"; };
  // A stub with no mark at all, which create must read as the older installer program.
  const std::string unmarked = "MZ" + std::string(510, '\x01');
  struct Case {
    const char* name;
    std::string stub;
    const char* options;
    const char* needs;   // the --method name the table must have for the row to apply; nullptr: none
    int status;
    std::string message;  // after "lmpack: stub.exe: "; empty: built
  };
  // The mark strings are passed to lmpack as they are; each expected message is compared whole
  // after "lmpack: stub.exe: ".
  const Case cases[] = {
      {"unmarked, default (best)", unmarked, "", "best", 1,
       "it carries no capability mark (an older installer program) and reads LZRW1/KH, LZH; it cannot "
       "install entries packed with LZMA (--method best): give a newer --stub, or --method fast or good\n"},
      {"unmarked, good", unmarked, "--method good", nullptr, 0, ""},
      {"unmarked, fast", unmarked, "--method fast", nullptr, 0, ""},
      {"unmarked, auto", unmarked, "--method auto", nullptr, 0, ""},
      {"this build's mark, auto", stub(ppacker::kStubCapsMark), "--method auto", nullptr, 0, ""},
      {"unmarked, LZMA", unmarked, "--method best", "best", 1,
       "it carries no capability mark (an older installer program) and reads LZRW1/KH, LZH; it cannot "
       "install entries packed with LZMA (--method best): give a newer --stub, or --method fast or good\n"},
      {"no LZH: the setup program", stub(tag + "1 methods=4C5A5257 flags=01"), "--method fast", nullptr, 1,
       "it reads LZRW1/KH; it cannot install the setup program, which is packed with LZH: give "
       "another --stub\n"},
      {"no LZRW1/KH, fast", stub(tag + "1 methods=4C5A4821 flags=01"), "--method fast", nullptr, 1,
       "it reads LZH; it cannot install entries packed with LZRW1/KH (--method fast): give a newer "
       "--stub, or --method good\n"},
      {"no LZRW1/KH, auto: LZH only", stub(tag + "1 methods=4C5A4821 flags=01"), "--method auto", nullptr, 0, ""},
      {"no LZRW1/KH, good", stub(tag + "1 methods=4C5A4821 flags=01"), "--method good", nullptr, 0, ""},
      {"no LZRW1/KH, no files", stub(tag + "1 methods=4C5A4821 flags=01"), "--method fast --allow-empty",
       nullptr, 0, ""},
      {"no trailers", stub(tag + "1 methods=4C5A5257,4C5A4821 flags=00"), "--method good", nullptr, 1,
       "it reads no entries with record flags 0x01 (a checksum trailer): give a newer --stub, or "
       "--no-checksum\n"},
      {"no trailers, --no-checksum", stub(tag + "1 methods=4C5A5257,4C5A4821 flags=00"), "--method good --no-checksum",
       nullptr, 0, ""},
      {"no solid members, --solid", stub(tag + "1 methods=4C5A5257,4C5A4821,4C5A4D41 flags=01"), "--solid", "best", 1,
       "it reads no entries with record flags 0x02 (a member of a solid block): give a newer --stub, or "
       "leave out --solid\n"},
      {"no solid members, classic", stub(tag + "1 methods=4C5A5257,4C5A4821,4C5A4D41 flags=01"), "--method good",
       nullptr, 0, ""},
      {"unmarked, --solid", unmarked, "--solid", "best", 1,
       "it carries no capability mark (an older installer program) and reads LZRW1/KH, LZH; it cannot "
       "install entries packed with LZMA (--method best): give a newer --stub, or --method fast or good\n"},
      {"malformed", stub(tag + "1 methods=4C5A5257,4C5A4821"), "", nullptr, 1,
       "cannot tell which methods this installer program reads: malformed capability mark \"" + tag + "1 methods=4C5A5257,4C5A4821\": no flags field; give an "
           "installer.exe of a Lumetra build as --stub\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that needs a method this build of the library lacks is skipped instead of failing.
    if (c.needs != nullptr && lumetra::lzrw1::FindMethodByName(c.needs) == nullptr) continue;
    WriteFile(P("stub.exe"), c.stub);
    fs::remove(P("setup.exe"));
    // --allow-empty is given without file arguments, so the installer then holds the splash
    // program alone.
    const bool with_files = std::string(c.options).find("--allow-empty") == std::string::npos;
    const Result r = Run(std::string("create -o setup.exe --stub stub.exe --splash splash.exe ") + c.options +
                         (with_files ? " readme.txt zeros.dat" : ""));
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.message.empty()) {
      // Every entry in a method the stub reads (auto chooses among those only).
      const Result list = Run("list --json setup.exe");
      EXPECT_EQ(list.status, 0) << list.err;
      // The test reads the stub's capabilities with the same library that lmpack uses, so every
      // method that list reports can be checked against it.
      const lumetra::ppacker::TStubCaps caps = ppacker::ReadStubCaps(P("stub.exe").string());
      std::istringstream lines(list.out);
      int entries = 0;
      for (std::string line; std::getline(lines, line); ++entries) {
        const std::size_t at = line.find("\"method\":\"");
        ASSERT_NE(at, std::string::npos) << line;
        // The name starts 10 characters after the match, the length of "\"method\":\"", and runs
        // to the next quote.
        const std::string name = line.substr(at + 10, line.find('"', at + 10) - at - 10);
        const lumetra::lzrw1::TMethod* method = lumetra::lzrw1::FindMethodByName(name);
        ASSERT_NE(method, nullptr) << line;
        EXPECT_TRUE(caps.ReadsMethod(method->Id)) << line;
      }
      // Three entries with the files (splash, readme.txt, zeros.dat), one without.
      EXPECT_EQ(entries, with_files ? 3 : 1);
      continue;
    }
    EXPECT_EQ(r.err, "lmpack: stub.exe: " + c.message);
    EXPECT_FALSE(fs::exists(P("setup.exe")));
    // A refusal writes nothing: only the four inputs remain.
    EXPECT_EQ(Listing(""), (std::set<std::string>{"readme.txt", "splash.exe", "stub.exe", "zeros.dat"}));
  }
  // list -v says what the installer program in front of the payload reads.
  for (const bool marked : {true, false}) {
    WriteFile(P("stub.exe"), marked ? stub(ppacker::kStubCapsMark) : unmarked);
    ASSERT_EQ(Run("create -f -o setup.exe --stub stub.exe --method good --splash splash.exe readme.txt").status, 0);
    const Result r = Run("list -v setup.exe");
    EXPECT_EQ(r.status, 0) << r.err;
    // The expected wording comes from the library's own reading of the mark, or from its fixed
    // answer for an unmarked stub.
    const ppacker::TStubCaps caps = marked ? ppacker::ParseStubCaps(ppacker::kStubCapsMark) : ppacker::UnmarkedStubCaps();
    const std::string reads = ppacker::StubMethodNames(caps);
    char flags[8];
    // The flags as two upper-case hex digits. Example: 1 becomes "0x01".
    std::snprintf(flags, sizeof flags, "0x%02X", caps.Flags);
    EXPECT_NE(r.err.find("setup.exe: installer program: reads " + reads + "; record flags " + flags + " (" +
                         (marked ? "its capability mark" : "no capability mark: an older installer program") + ")\n"),
              std::string::npos)
        << r.err;
  }
}

// create --solid: the options that cannot go with it are bad usage (exit 2, nothing
// written); with the block size in bounds it builds, entry 0 classic and the files as members
// of a block (flags 0x02, one shared run), each block reported on a line of its own.
TEST_F(LmpackTest, CreateSolidOptionsAndBlocks) {
  // The solid cases need LZMA, so a build without it skips the whole test.
  if (lumetra::lzrw1::FindMethodByName("best") == nullptr) GTEST_SKIP() << "no LZMA method";
  // A stub that declares solid-block members (record flag 0x02).
  WriteFile(P("stub.exe"), "MZ" + std::string(510, '\x01') + std::string(ppacker::kStubCapsTag) +
                               "1 methods=4C5A5257,4C5A4821,4C5A4D41 flags=03" + '\0');
  WriteFile(P("splash.exe"), BinaryData(3000, 1));
  WriteFile(P("readme.txt"), TextData(40000, 2));
  WriteFile(P("blank.dat"), std::string(30000, '\0'));
  WriteFile(P("noise.bin"), RandomData(20000, 3));
  struct Case {
    const char* options;
    int status;
    const char* message;       // in the error output
    std::vector<std::uint8_t> flags;  // of each record, when built
  };
  // flags lists each record's flags byte in entry order when the build succeeds; an empty list
  // goes with the refusals.
  const Case cases[] = {
      {"--solid --method good", 2, "--solid needs --method best", {}},
      {"--solid --method auto", 2, "--solid needs --method best", {}},
      {"--solid --no-checksum", 2, "solid blocks always carry their members' checksums", {}},
      {"--solid --block-size 63K", 2, "--block-size 63K: a solid block holds from 64K to 1G bytes", {}},
      {"--solid --block-size 1025M", 2, "--block-size 1025M: a solid block holds from 64K to 1G bytes", {}},
      {"--solid --block-size 16X", 2, "--block-size 16X: not a size", {}},
      {"--solid --block-size M", 2, "--block-size M: not a size", {}},
      {"--block-size 1M", 2, "--block-size is the size of solid blocks: give --solid", {}},
      // readme.txt (40000 bytes) and blank.dat do not fit in a 64K block: readme.txt stays
      // alone; blank.dat and noise.bin make a block, in the order bin, dat.
      {"--solid --block-size 64k", 0, "block 0 (entries 2-3): 2 files, 50000 -> ", {0x01, 0x01, 0x02, 0x02}},
      {"--solid", 0, "block 0 (entries 1-3): 3 files, 90000 -> ", {0x01, 0x02, 0x02, 0x02}},
      {"--solid --block-size 64k", 0, "  3  blank.dat: 30000 bytes, in block 0", {0x01, 0x01, 0x02, 0x02}},
      {"--solid --no-solid", 0, "  3  noise.bin: 20000 -> ", {0x01, 0x01, 0x01, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    fs::remove(P("setup.exe"));
    const Result r = Run(std::string("create -v -o setup.exe --stub stub.exe --splash splash.exe ") + c.options +
                         " readme.txt blank.dat noise.bin");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A refused command must leave no setup.exe.
    if (c.status != 0) {
      EXPECT_FALSE(fs::exists(P("setup.exe")));
      continue;
    }
    const std::string image = ReadFile(P("setup.exe"));
    // The last 4 bytes of the image hold the number of records.
    ASSERT_EQ(LoadLeU32(image, image.size() - 4), c.flags.size());
    for (std::size_t i = 0; i < c.flags.size(); ++i) {
      const std::size_t record = RecordOffset(image, i, image.size());
      // Byte 9 of each record is its flags byte.
      EXPECT_EQ(static_cast<std::uint8_t>(image[record + 9]), c.flags[i]) << "entry " << i;
      // Two neighbouring members of one block must share the same pair of values at offsets 16 and
      // 20 of their records.
      if (i > 0 && c.flags[i] == 0x02 && c.flags[i - 1] == 0x02) {
        const std::size_t previous = RecordOffset(image, i - 1, image.size());
        EXPECT_EQ(LoadLeU32(image, record + 16), LoadLeU32(image, previous + 16)) << "the block's run";
        EXPECT_EQ(LoadLeU32(image, record + 20), LoadLeU32(image, previous + 20));
      }
    }
  }
}

TEST_F(LmpackTest, ExtractRefusesToOverwriteWithoutForce) {
  const auto files = MakeInstaller();
  fs::create_directory(P("out"));
  WriteFile(P("out/readme.txt"), "mine");
  Result r = Run("extract -C out setup.exe");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("readme.txt: already exists"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(P("out/readme.txt")), "mine");
  // The refusal of one entry does not stop the others from being extracted.
  EXPECT_EQ(ReadFile(P("out/blank.dat")), files[2].second) << "the other entries still come out";

  r = Run("extract -f -C out setup.exe");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(P("out/readme.txt")), files[1].second);
}

TEST_F(LmpackTest, DamagedInstallerEntriesAreNamedAndNotExtracted) {
  const auto files = MakeInstaller();
  const std::string image = ReadFile(P("setup.exe"));
  const std::size_t end = image.size();
  // The value at offset 16 of an entry's record is where that entry's stream begins in the image.
  auto entry_start = [&](std::size_t index) { return LoadLeU32(image, RecordOffset(image, index, end) + 16); };

  const struct {
    const char* name;
    std::size_t entry;
    std::uint32_t declared;
    const char* reason;
  } cases[] = {
      // The data of readme.txt ends before its declared size: the decoder would run on
      // into the next entry, which lmpack does not let it read.
      {"longer", 1, 150000 + 4000, "coded data ends early"},
      {"huge", 2, 0x7FFFFFFF, "declared size of 2147483647 bytes cannot come from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = image;
    // Offset 4 of the entry's stream is its declared size, the same field with_size patches in a
    // single stream.
    StoreLeU32(damaged, entry_start(c.entry) + 4, c.declared);
    WriteFile(P("damaged.exe"), damaged);
    const std::string label = "lmpack: damaged.exe: entry " + std::to_string(c.entry) + " (" +
                              files[c.entry].first + "): ";

    Result r = Run("test damaged.exe");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(label + c.reason), std::string::npos) << r.err;
    // Exactly one newline in standard error: the damaged entry's line and no other.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "only the damaged entry is named:\n" << r.err;

    r = Run("list damaged.exe");
    // list reads only the headers, so it succeeds on this image.
    EXPECT_EQ(r.status, 0) << "list reads headers only";

    fs::remove_all(P("out"));
    fs::create_directory(P("out"));
    r = Run("extract -C out damaged.exe");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(files[c.entry].first), std::string::npos) << r.err;
    EXPECT_EQ(Listing("out").count(files[c.entry].first), 0u) << "no partial file";
    // All entries but the damaged one come out.
    EXPECT_EQ(Listing("out").size(), files.size() - 1) << "the other entries come out";
  }
}

TEST_F(LmpackTest, TestOnSeveralThreadsReportsAsOnOne) {
  const auto files = MakeInstaller();
  std::string image = ReadFile(P("setup.exe"));
  const std::size_t end = image.size();
  auto entry_start = [&](std::size_t index) { return LoadLeU32(image, RecordOffset(image, index, end) + 16); };
  // Two entries are damaged in two different ways, so the order of their messages can be checked.
  StoreLeU32(image, entry_start(1) + 4, 150000 + 4000);  // readme.txt: coded data ends early
  StoreLeU32(image, entry_start(3) + 4, 0x7FFFFFFF);     // noise.bin: cannot come from its bytes
  WriteFile(P("damaged.exe"), image);

  // The run with one job is the reference for the runs with several.
  const Result one = Run("test -v -j 1 damaged.exe");
  EXPECT_EQ(one.status, 1);
  const std::size_t first = one.err.find("entry 1 (readme.txt)");
  const std::size_t second = one.err.find("entry 3 (noise.bin)");
  ASSERT_NE(first, std::string::npos) << one.err;
  ASSERT_NE(second, std::string::npos) << one.err;
  EXPECT_LT(first, second) << "entry order";
  for (const char* jobs : {"2", "4", "16"}) {
    SCOPED_TRACE(jobs);
    const Result many = Run(std::string("test -v -j ") + jobs + " damaged.exe");
    EXPECT_EQ(many.status, one.status);
    // The whole of standard error must be equal, so messages may not come out in the order the
    // workers finish.
    EXPECT_EQ(many.err, one.err);
    EXPECT_EQ(many.out, one.out);
    const Result good = Run(std::string("test -j ") + jobs + " setup.exe");
    EXPECT_EQ(good.status, 0) << good.err;
  }
  // Zero jobs is bad usage.
  EXPECT_EQ(Run("test -j 0 setup.exe").status, 2);
}

// extract -j N: each worker has its own component, archive handle and extraction context;
// the files, the messages (-v lines and failures, in entry order) and the status are those
// of -j 1, with entries that fail in different ways among those that succeed.
TEST_F(LmpackTest, ExtractOnSeveralThreadsGivesWhatOneGives) {
  const auto files = MakeInstaller();
  std::string image = ReadFile(P("setup.exe"));
  const std::size_t end = image.size();
  auto entry_start = [&](std::size_t index) { return LoadLeU32(image, RecordOffset(image, index, end) + 16); };
  StoreLeU32(image, entry_start(1) + 4, 150000 + 4000);  // readme.txt: coded data ends early
  WriteFile(P("damaged.exe"), image);

  // Each run starts from a fresh output directory that already holds a noise.bin with content
  // "mine", and returns the status together with every file's content.
  auto extract = [&](const std::string& jobs) {
    fs::remove_all(P("out"));
    fs::create_directory(P("out"));
    WriteFile(P("out/noise.bin"), "mine");  // exists: not overwritten without -f
    const Result r = Run("extract -v -j " + jobs + " -C out damaged.exe");
    std::map<std::string, std::string> contents;
    for (const std::string& name : Listing("out")) contents[name] = ReadFile(P("out/" + name));
    return std::make_pair(r, contents);
  };
  const auto [one, one_files] = extract("1");
  EXPECT_EQ(one.status, 1);
  const std::size_t readme = one.err.find("readme.txt: coded data ends early");
  const std::size_t blank = one.err.find("blank.dat: 70000 bytes, verified by checksum");
  const std::size_t noise = one.err.find("noise.bin: already exists");
  ASSERT_NE(readme, std::string::npos) << one.err;
  ASSERT_NE(blank, std::string::npos) << one.err;
  ASSERT_NE(noise, std::string::npos) << one.err;
  EXPECT_LT(readme, blank) << "entry order";
  EXPECT_LT(blank, noise) << "entry order";
  // readme.txt fails and writes nothing, noise.bin keeps "mine", and the other two entries come
  // out whole.
  EXPECT_EQ(one_files, (std::map<std::string, std::string>{{"splash.exe", files[0].second},
                                                             {"blank.dat", files[2].second},
                                                             {"noise.bin", "mine"}}));
  for (const char* jobs : {"2", "4", "16"}) {
    SCOPED_TRACE(jobs);
    const auto [many, many_files] = extract(jobs);
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(many.err, one.err);
    EXPECT_EQ(many.out, one.out);
    // The equal maps also show that no temporary file was left behind.
    EXPECT_EQ(many_files, one_files) << "and no temporary left behind";
  }
  EXPECT_EQ(Run("extract -j 0 -C out setup.exe").status, 2);
}

// create -j N writes the installer -j 1 writes, byte for byte, for every method and with
// or without checksums.
TEST_F(LmpackTest, CreateOnSeveralThreadsWritesTheSameInstaller) {
  MakeInstaller();
  // Each set of options is built once with one job as the reference, then with several jobs.
  for (const char* options : {"", "--no-checksum", "--method fast", "--method auto",
                              "--method good --no-checksum"}) {
    SCOPED_TRACE(options);
    const std::string inputs = std::string(" --stub stub.exe ") + options +
                               " --splash splash.exe readme.txt blank.dat noise.bin";
    Result r = Run("create -f -j 1 -o one.exe" + inputs);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* jobs : {"2", "4", "16"}) {
      SCOPED_TRACE(jobs);
      r = Run(std::string("create -f -j ") + jobs + " -o many.exe" + inputs);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadFile(P("many.exe")), ReadFile(P("one.exe")));
    }
  }
  // Zero jobs is bad usage for create as well.
  EXPECT_EQ(Run("create -f -j 0 -o many.exe --stub stub.exe --splash splash.exe readme.txt").status, 2);
}

// Records that share bytes: every command names both entries as damaged, and extract
// writes neither (501 records over one stream would otherwise write it 501 times).
TEST_F(LmpackTest, EntriesSharingBytesAreDamagedForListTestAndExtract) {
  const auto files = MakeInstaller();
  std::string image = ReadFile(P("setup.exe"));
  const std::size_t end = image.size();
  // Entry 3 (noise.bin) points at the bytes of entry 1 (readme.txt).
  for (std::size_t field : {16u, 20u}) {
    // Copies both fields at offsets 16 and 20 of entry 1's record into entry 3's, so the two
    // records describe the same bytes.
    StoreLeU32(image, RecordOffset(image, 3, end) + field, LoadLeU32(image, RecordOffset(image, 1, end) + field));
  }
  WriteFile(P("shared.exe"), image);
  for (const char* command : {"list", "test"}) {
    SCOPED_TRACE(command);
    const Result r = Run(std::string(command) + " shared.exe");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("entry 1 (readme.txt): entry offsets"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("overlap entry 3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("entry 3 (noise.bin): entry offsets"), std::string::npos) << r.err;
  }
  fs::create_directory(P("out"));
  const Result r = Run("extract -C out shared.exe");
  EXPECT_EQ(r.status, 1);
  // Only the entries that share nothing come out.
  EXPECT_EQ(Listing("out"), (std::set<std::string>{"splash.exe", "blank.dat"}));
  EXPECT_EQ(ReadFile(P("out/blank.dat")), files[2].second);
}

// A link under an entry's name is replaced by the new file, never written through: the file
// it points at keeps its content (or, for a dangling link, is not created).
TEST_F(LmpackTest, ExtractReplacesLinksInsteadOfWritingThroughThem) {
  const auto files = MakeInstaller();
  enum class Kind { Symbolic, Hard, Dangling };
  const struct {
    const char* what;
    Kind kind;
  } cases[] = {{"symbolic link", Kind::Symbolic}, {"hard link", Kind::Hard}, {"dangling link", Kind::Dangling}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(P("out"));
    fs::remove_all(P("outside"));
    fs::create_directory(P("out"));
    fs::create_directory(P("outside"));
    const fs::path outside = P("outside/target.txt");
    // For the dangling case the target is never written, so the link points at nothing.
    if (c.kind != Kind::Dangling) WriteFile(outside, "outside content");
    if (c.kind == Kind::Hard) {
      // A hard link shares the file itself, so writing through it would change target.txt as well.
      fs::create_hard_link(outside, P("out/readme.txt"));
    } else {
      fs::create_symlink(outside, P("out/readme.txt"));
    }

    Result r = Run("extract -C out setup.exe readme.txt");
    // Without -f the existing name, link or not, is refused.
    EXPECT_EQ(r.status, 1) << "an existing name is not replaced without -f";
    // The refusal neither removes nor creates the link's target.
    EXPECT_EQ(fs::exists(outside), c.kind != Kind::Dangling);

    r = Run("extract -f -C out setup.exe");
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.kind == Kind::Dangling) {
      EXPECT_FALSE(fs::exists(outside)) << "the link's target was created";
    } else {
      EXPECT_EQ(ReadFile(outside), "outside content");
    }
    // The entry's name is now a regular file of its own: no link, one link count, and the entry's
    // content.
    EXPECT_FALSE(fs::is_symlink(P("out/readme.txt")));
    EXPECT_EQ(fs::hard_link_count(P("out/readme.txt")), 1u);
    EXPECT_EQ(ReadFile(P("out/readme.txt")), files[1].second);
    EXPECT_EQ(Listing("out").size(), files.size()) << "no temporary left behind";
  }
}

// Byte-for-byte conversions between the strings that files are read into and the byte vectors of
// the test library.
std::vector<std::uint8_t> AsBytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string AsString(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

TEST_F(LmpackTest, NoChecksumBuildsTheInstallerWithoutTrailersByteForByte) {
  MakeInstaller();
  const std::string with = ReadFile(P("setup.exe"));
  const Result r = Run("create --no-checksum --method good -o plain.exe --stub stub.exe --splash splash.exe "
                       "readme.txt blank.dat noise.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string plain = ReadFile(P("plain.exe"));
  // The library strips the trailers from the checksummed installer; the result must equal the
  // --no-checksum build exactly.
  EXPECT_TRUE(AsString(ppacker::testing::StripTrailers(AsBytes(with))) == plain)
      << "--no-checksum must write exactly the installer without its trailers";

  // The checksum column holds XXH3-128 or a dash padded to the same width, before the name.
  for (const auto& [file, mark] : {std::pair{"setup.exe", "XXH3-128"}, std::pair{"plain.exe", "-       "}}) {
    const Result list = Run(std::string("list -v ") + file);
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(std::string("LZH       ") + mark + "  readme.txt"), std::string::npos)
        << list.out;
  }
  const Result json = Run("list --json plain.exe");
  EXPECT_NE(json.out.find("\"checksum\":false}"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("\"checksum\":true"), std::string::npos) << json.out;
}

// Entry 1 of an installer in each trailer state: the verdict of 'test', what 'extract'
// leaves, and the files of the other entries.
TEST_F(LmpackTest, ChecksumTrailersDecideTestAndExtract) {
  // The cases run for the classic method and for LZMA.
  for (const std::string method : {"--method good", "--method best"}) {
    SCOPED_TRACE(method);
    const auto files = MakeInstaller("", method);
    const std::vector<std::uint8_t> intact = AsBytes(ReadFile(P("setup.exe")));
    constexpr std::size_t kEntry = 1;
    const std::string label = "damaged.exe: entry 1 (" + files[kEntry].first + "): ";
    for (const auto& c : ppacker::testing::TrailerCases()) {
      SCOPED_TRACE(c.name);
      // No single flipped bit of an LZMA entry of text still decodes to its size with the
      // range coder ending cleanly: there is no such flip to make.
      if (method == "--method best" && (c.kind == ppacker::testing::TrailerCase::FlipWithTrailer ||
                                        c.kind == ppacker::testing::TrailerCase::FlipWithoutTrailer)) {
        continue;
      }
      // The library applies one trailer state to entry 1 of the intact image.
      WriteFile(P("damaged.exe"), AsString(ppacker::testing::WithTrailerCase(intact, kEntry, c.kind)));

      Result r = Run("test -v damaged.exe");
      // A damaged entry fails test with status 1; otherwise the words depend on whether a trailer
      // verified it.
      EXPECT_EQ(r.status, c.damaged ? 1 : 0) << r.err;
      if (c.damaged) {
        EXPECT_NE(r.err.find("lmpack: " + label + c.reason), std::string::npos) << r.err;
      } else {
        EXPECT_NE(r.err.find(label + (c.verified ? "verified by checksum" : "decoded only (no checksum)")),
                  std::string::npos)
            << r.err;
      }
      EXPECT_NE(r.err.find("entry 2 (" + files[2].first + "): verified by checksum"), std::string::npos)
          << "the other entries are still tested:\n" << r.err;

      fs::remove_all(P("out"));
      fs::create_directory(P("out"));
      r = Run("extract -v -C out damaged.exe");
      EXPECT_EQ(r.status, c.damaged ? 1 : 0) << r.err;
      const std::string& name = files[kEntry].first;
      if (c.damaged) {
        EXPECT_NE(r.err.find("lmpack: damaged.exe: " + name + ": " + c.reason), std::string::npos) << r.err;
        EXPECT_EQ(Listing("out").count(name), 0u) << "no file for a damaged entry";
      } else {
        EXPECT_NE(r.err.find(name + ": " + std::to_string(files[kEntry].second.size()) + " bytes, " +
                             (c.verified ? "verified by checksum" : "decoded only (no checksum)")),
                  std::string::npos)
            << r.err;
        // Without a trailer the flipped bit goes unnoticed: what the checksum is there for.
        EXPECT_EQ(ReadFile(P("out/" + name)) == files[kEntry].second, c.verified);
      }
      // Only a damaged entry is missing from the output.
      EXPECT_EQ(Listing("out").size(), files.size() - (c.damaged ? 1 : 0)) << "the others come out";
    }
  }
}

TEST_F(LmpackTest, SignedInstallerStillListsTestsAndExtracts) {
  // The test needs a cross compiler and the two signing tools, and is skipped when any is missing.
  for (const char* tool : {"x86_64-w64-mingw32-g++", "openssl", "osslsigncode"}) {
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed: cannot make a signed installer";
  }
  WriteFile(P("stub.cpp"), "int main() { return 0; }\n");
  const std::string d = "'" + dir_.string() + "'";
  // A real Windows program, built here, as the stub, so that the signing tool accepts the
  // installer.
  ASSERT_EQ(std::system(("cd " + d + " && x86_64-w64-mingw32-g++ -O2 -s -static stub.cpp -o stub-pe.exe").c_str()), 0);
  const auto files = MakeInstaller("stub-pe.exe");
  // A self-signed certificate valid for 2 days signs setup.exe into signed.exe.
  ASSERT_EQ(std::system(("cd " + d +
                         " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Lumetra test'"
                         " -keyout key.pem -out cert.pem >/dev/null 2>&1"
                         " && osslsigncode sign -certs cert.pem -key key.pem -in setup.exe -out signed.exe >/dev/null")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("cd " + d + " && osslsigncode verify -CAfile cert.pem -in signed.exe >/dev/null").c_str()), 0)
      << "the signature of the built installer does not verify";
  // The signature makes the signed file longer than the one it was made from.
  ASSERT_GT(fs::file_size(P("signed.exe")), fs::file_size(P("setup.exe")));

  Result r = Run("list -v signed.exe");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("signed.exe: signed (an Authenticode signature is present"), std::string::npos) << r.err;
  r = Run("list -v setup.exe");
  EXPECT_NE(r.err.find("setup.exe: not signed"), std::string::npos) << r.err;
  r = Run("list --json signed.exe");
  ASSERT_EQ(r.status, 0) << r.err;
  // One JSON line per entry: the signature adds no entry.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(files.size())) << r.out;
  r = Run("test signed.exe");
  EXPECT_EQ(r.status, 0) << r.err;
  fs::create_directory(P("out"));
  r = Run("extract -C out signed.exe");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [name, data] : files) EXPECT_EQ(ReadFile(P("out/" + name)), data) << name;

  // A payload appended behind the signature (an installer built with the signed one as its
  // stub): outside what the signature covers, so every command refuses the file.
  WriteFile(P("planted.txt"), "planted");
  // The signed installer becomes the stub of a new installer, so the new payload lies behind its
  // signature.
  const Result planted = Run("create -o altered.exe --stub signed.exe --method good --splash splash.exe planted.txt");
  ASSERT_EQ(planted.status, 0) << planted.err;
  // The byte count in the message is the difference between the altered file's size and the signed
  // file's size.
  const std::string reason =
      "lmpack: altered.exe: refused: " + std::to_string(fs::file_size(P("altered.exe")) - fs::file_size(P("signed.exe"))) +
      " bytes follow the certificate table of its signature: the file was altered after it was signed\n";
  fs::remove_all(P("out"));
  fs::create_directory(P("out"));
  for (const char* command : {"list -v altered.exe", "list --json altered.exe", "test altered.exe",
                              "extract -C out altered.exe"}) {
    SCOPED_TRACE(command);
    r = Run(command);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, reason);
    EXPECT_EQ(r.out, "");
  }
  // extract refused before writing anything.
  EXPECT_TRUE(fs::is_empty(P("out")));
}

// Names: create refuses a name it would have to change; test, list and extract apply the
// installer's rules on every platform, and messages and the table escape control bytes.
TEST_F(LmpackTest, NamesFollowTheInstallersRules) {
  WriteFile(P("stub.exe"), StubProgram("MZ" + std::string(510, '\x01')));
  WriteFile(P("splash.exe"), BinaryData(2000, 30));
  // Two names that hold a path or drive character, which create must refuse instead of changing.
  for (const char* name : {"a:b.txt", "back\\slash.txt"}) {
    SCOPED_TRACE(name);
    WriteFile(P(name), "data");
    // The name is single-quoted for the shell, since it holds a colon or a backslash.
    const Result r = Run(std::string("create -o setup.exe --stub stub.exe --splash splash.exe '") + name + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string(name) + ": the name \"" + name + "\" is not a bare file name"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(P("setup.exe")));
    fs::remove(P(name));
  }

  const auto files = MakeInstaller();
  const std::string image = ReadFile(P("setup.exe"));
  // The name field starts 24 bytes into a record and is 201 bytes long: it is zeroed, its first
  // byte gets the name's length and the name follows, so a name must be 200 bytes or shorter.
  auto with_name = [&](std::size_t index, const std::string& name) {
    std::string patched = image;
    const std::size_t field = RecordOffset(patched, index, patched.size()) + 24;
    patched.replace(field, 201, std::string(201, '\0'));
    patched[field] = static_cast<char>(name.size());
    patched.replace(field + 1, name.size(), name);
    return patched;
  };
  const struct {
    std::string stored;     // the name given to entry 2 (blank.dat)
    std::string installed;  // the file extract writes, empty when refused
    std::string shown;      // as messages show it
    const char* reason;
  } cases[] = {
      {"bad?name", "", "bad?name", "the name holds '?'"},
      {"CON", "", "CON", "the name is a device name reserved by Windows"},
      {"nul.txt", "", "nul.txt", "the name is a device name reserved by Windows"},
      {"trail.", "", "trail.", "the name ends with '.' or ' '"},
      {"line\nfeed", "", "line\\nfeed", "the name holds a control character"},
      {"esc\x1b[31mred", "", "esc\\x1b[31mred", "the name holds a control character"},
      {std::string("nul\0byte", 8), "", "nul\\0byte", "the name holds a control character"},
      {"README.TXT", "", "README.TXT", "the installer would not install it: entry 1 (readme.txt) has the same name"},
      {"x\\y.dat", "y.dat", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    WriteFile(P("named.exe"), with_name(2, c.stored));
    // A case is accepted exactly when it names the file extract writes.
    const bool ok = c.installed.size() > 0;
    const std::string label = "lmpack: named.exe: entry 2 (" + c.shown + "): ";

    Result r = Run("test named.exe");
    EXPECT_EQ(r.status, ok ? 0 : 1) << r.err;
    if (!ok) {
      EXPECT_NE(r.err.find(label + c.reason), std::string::npos) << r.err;
    }

    r = Run("list named.exe");
    EXPECT_EQ(r.status, ok ? 0 : 1) << r.err;
    // list prints a header line and one line per entry, even for a refused name.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1 + static_cast<long>(files.size())) << r.out;
    // The escape byte of the control sequence must be escaped in the table, never printed raw.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no escape sequence reaches the terminal";
    if (!ok) {
      EXPECT_NE(r.out.find("  " + c.shown + "\n"), std::string::npos) << r.out;
    }

    r = Run("list --json named.exe");
    std::string json_name;
    for (const char ch : c.stored) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(ch));
      json_name += static_cast<unsigned char>(ch) < 0x20 ? std::string(escaped)
                   : ch == '\\'                           ? std::string("\\\\")
                                                          : std::string(1, ch);
    }
    EXPECT_NE(r.out.find("{\"index\":2,\"name\":\"" + json_name + "\","), std::string::npos) << r.out;

    fs::remove_all(P("out"));
    fs::create_directory(P("out"));
    r = Run("extract -C out named.exe");
    EXPECT_EQ(r.status, ok ? 0 : 1) << r.err;
    // Every entry but entry 2 comes out; entry 2 only under its accepted file name.
    std::set<std::string> expected;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i != 2) expected.insert(files[i].first);
    }
    if (ok) expected.insert(c.installed);
    EXPECT_EQ(Listing("out"), expected);
    if (!ok) {
      EXPECT_NE(r.err.find(label + c.reason), std::string::npos) << r.err;
    }
  }
}

// The installer's name rule as 'test' applies it, over the shared table (entry 2 renamed),
// and names the installer takes for the same file (entries 2 and 3 renamed): on Linux the
// comparison folds Windows-1252 letters, and test says that this is an approximation.
TEST_F(LmpackTest, TestAppliesTheNameRuleTable) {
  MakeInstaller();
  const std::string image = ReadFile(P("setup.exe"));
  auto with_names = [&](const std::vector<std::pair<std::size_t, std::string>>& names) {
    std::string patched = image;
    for (const auto& [index, name] : names) {
      const std::size_t field = RecordOffset(patched, index, patched.size()) + 24;
      patched.replace(field, 201, std::string(201, '\0'));
      patched[field] = static_cast<char>(name.size());
      patched.replace(field + 1, name.size(), name);
    }
    return patched;
  };
  for (const lumetra::testing::NameRuleCase& c : lumetra::testing::NameRuleCases()) {
    SCOPED_TRACE("\"" + c.name + "\"");
    // Entries 1 and 3 get fixed names, so only entry 2's name decides the outcome.
    WriteFile(P("named.exe"), with_names({{1, "one.x"}, {2, c.name}, {3, "three.x"}}));
    const Result r = Run("test named.exe");
    EXPECT_EQ(r.status, c.installable ? 0 : 1) << r.err;
  }
  for (const lumetra::testing::SameNameCase& c : lumetra::testing::SameNameCases()) {
    SCOPED_TRACE(c.first + " / " + c.second);
    // Entries 2 and 3 get the two names of the case; entry 1 is renamed as well.
    WriteFile(P("named.exe"), with_names({{1, "one.x"}, {2, c.first}, {3, c.second}}));
    const Result r = Run("test named.exe");
    EXPECT_EQ(r.status, c.same ? 1 : 0) << r.err;
    if (c.same) {
      EXPECT_NE(r.err.find("entry 3 (" + c.second + "): the installer would not install it: entry 2 (" +
                           c.first + ") has the same name"),
                std::string::npos)
          << r.err;
    }
    // Whether either name holds any of these bytes; the test output must then, and only then, say
    // "an approximation".
    const bool beyond_ascii = (c.first + c.second).find_first_of("\x80\x8A\x8C\x8E\x9A\x9C\x9E\x9F\xC9\xD7\xDF\xE9\xF7\xFF") != std::string::npos;
    EXPECT_EQ(r.err.find("an approximation") != std::string::npos, beyond_ascii) << r.err;
  }
}

// extract NAME arguments match as the installer compares names, and may repeat.
TEST_F(LmpackTest, ExtractNamesIgnoreCaseAndMayRepeat) {
  const auto files = MakeInstaller();
  fs::create_directory(P("out"));
  // Both spellings of readme.txt give one file, and Noise.Bin finds noise.bin.
  const Result r = Run("extract -C out setup.exe README.TXT readme.txt Noise.Bin");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Listing("out"), (std::set<std::string>{"readme.txt", "noise.bin"}));
  EXPECT_EQ(ReadFile(P("out/readme.txt")), files[1].second);
}

// Without --stub and --splash, create packs the Windows programs of the install tree lmpack
// runs from (bin/../share/lumetra/windows), or those in $LUMETRA_DATA_DIR/windows; with
// --arch x64, those in the x64 folder there.
TEST_F(LmpackTest, CreateFindsTheInstalledWindowsPrograms) {
  // An install tree, a second data directory, a tree without programs, and a link to the
  // tree's lmpack from elsewhere; each place has programs of its own contents.
  const auto install = [&](const std::string& windows, const std::string& tag, bool splash) {
    // Each place gets an installer.exe, and a setup-splash.exe unless splash is false, each with
    // the tag in its content so their bytes tell where they came from.
    fs::create_directories(P(windows));
    WriteFile(P(windows + "/installer.exe"), StubProgram("MZ stub " + tag + std::string(300, 'S')));
    if (splash) WriteFile(P(windows + "/setup-splash.exe"), "MZ splash " + tag + BinaryData(5000, 9));
  };
  // The built lmpack is copied into three bin directories, so each one finds the tree around
  // itself.
  for (const char* bin : {"tree/bin", "bare/bin", "half/bin"}) {
    fs::create_directories(P(bin));
    fs::copy_file(LMPACK_BINARY, P(std::string(bin) + "/lmpack"));
  }
  install("tree/share/lumetra/windows", "tree", true);
  install("tree/share/lumetra/windows/x64", "tree x64", true);
  install("half/share/lumetra/windows", "half", false);
  install("other/windows", "other", true);
  install("other/windows/x64", "other x64", true);
  fs::create_directory(P("empty"));
  fs::create_directory(P("links"));
  // lmpack run through this link must find the tree of the file it links to, not ../share beside
  // the link.
  fs::create_symlink(P("tree/bin/lmpack"), P("links/lmpack"));
  WriteFile(P("own-stub.exe"), StubProgram("MZ own stub"));
  WriteFile(P("readme.txt"), TextData(3000, 4));

  const std::string unset = "env -u LUMETRA_DATA_DIR ";
  // The quote opened here is closed by the launcher strings below. Example: data_dir + "other'
  // tree/bin/lmpack" runs tree/bin/lmpack with LUMETRA_DATA_DIR set to the scratch directory's
  // "other".
  const std::string data_dir = "env LUMETRA_DATA_DIR='" + P("").string();
  const std::string tree = "tree/share/lumetra/windows";
  const struct {
    const char* what;
    std::string launcher;
    std::string options;
    std::string stub_from;    // folder whose installer.exe is packed ("-": own-stub.exe); empty: create fails
    std::string splash_from;  // folder whose setup-splash.exe is entry 0
    std::string says;         // on failure
  } cases[] = {
      {"installed tree", unset + "tree/bin/lmpack", "", tree, tree, ""},
      {"through a link", unset + "links/lmpack", "", tree, tree, ""},
      {"data dir wins", data_dir + "other' tree/bin/lmpack", "", "other/windows", "other/windows", ""},
      {"both given: nothing looked up", unset + "bare/bin/lmpack",
       "--stub own-stub.exe --splash " + tree + "/setup-splash.exe", "-", tree, ""},
      {"stub given, splash found", unset + "tree/bin/lmpack", "--stub own-stub.exe", "-", tree, ""},
      {"x86 named", unset + "tree/bin/lmpack", "--arch x86", tree, tree, ""},
      {"x64 from the tree", unset + "tree/bin/lmpack", "--arch x64", tree + "/x64", tree + "/x64", ""},
      {"x64 from the data dir", data_dir + "other' tree/bin/lmpack", "--arch X64", "other/windows/x64",
       "other/windows/x64", ""},
      {"x64, stub given", unset + "tree/bin/lmpack", "--arch x64 --stub own-stub.exe", "-", tree + "/x64", ""},
      {"no programs", unset + "bare/bin/lmpack", "", "", "",
       "installer.exe not found in " + P("bare/share/lumetra/windows").string() + " (beside " +
           P("bare/bin/lmpack").string() + "; LUMETRA_DATA_DIR is not set); give --stub and --splash"},
      {"no splash", unset + "half/bin/lmpack", "", "", "",
       "setup-splash.exe not found in " + P("half/share/lumetra/windows").string()},
      {"no x64 programs", unset + "half/bin/lmpack", "--arch x64", "", "",
       "installer.exe not found in " + P("half/share/lumetra/windows/x64").string() + " (beside "},
      {"empty data dir", data_dir + "empty' tree/bin/lmpack", "", "", "",
       "installer.exe not found in " + P("empty/windows").string() + " (from LUMETRA_DATA_DIR)"},
      {"empty data dir, x64", data_dir + "empty' tree/bin/lmpack", "--arch x64", "", "",
       "installer.exe not found in " + P("empty/windows/x64").string() + " (from LUMETRA_DATA_DIR)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs create with its own launcher; the launcher is reset before extract below.
    launcher_ = c.launcher;
    fs::remove(P("setup.exe"));
    const Result r = Run("create -o setup.exe " + c.options + " readme.txt");
    // An empty stub_from marks a case where create must fail with status 1 and write nothing.
    if (c.stub_from.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("lmpack: " + c.says), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(P("setup.exe")));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string image = ReadFile(P("setup.exe"));
    const std::string stub = ReadFile(c.stub_from == "-" ? P("own-stub.exe") : P(c.stub_from + "/installer.exe"));
    // The installer begins with the stub's bytes unchanged, so the stub's origin can be checked by
    // comparing a prefix.
    EXPECT_EQ(image.substr(0, stub.size()), stub) << "the installer starts with the stub";
    fs::remove_all(P("out"));
    fs::create_directory(P("out"));
    // extract runs through the built lmpack directly, free of the case's environment.
    launcher_ = "'" LMPACK_BINARY "'";
    ASSERT_EQ(Run("extract -C out setup.exe").status, 0);
    EXPECT_EQ(ReadFile(P("out/setup-splash.exe")), ReadFile(P(c.splash_from + "/setup-splash.exe")));
    EXPECT_EQ(ReadFile(P("out/readme.txt")), ReadFile(P("readme.txt")));
  }
}

// ---------------------------------------------------------------------------------------
// The author's product

// A product block as docs/formats/product.md lays it out: the body, its length (32-bit
// little-endian), "LMPRODCT".
std::string ProductBlock(const std::string& body) {
  // Example: a 10-byte body gives 10 + 4 + 8 = 22 bytes, the body followed by 0A 00 00 00 and
  // "LMPRODCT".
  std::string length(4, '\0');
  StoreLeU32(length, 0, static_cast<std::uint32_t>(body.size()));
  return body + length + "LMPRODCT";
}

// An icon file: the header (0, 1, count) and one 16-byte directory entry per image (32 x 32,
// 32 bits per pixel), then the images; offset_shift moves every image's recorded offset.
std::string IconBytes(const std::vector<std::string>& images, std::int64_t offset_shift = 0) {
  // 6 bytes of header, then 16 bytes per image: with two images the directory ends at 38, so the
  // first image is recorded at offset 38.
  std::string icon(6 + 16 * images.size(), '\0');
  icon[2] = 1;
  icon[4] = static_cast<char>(images.size());
  std::size_t offset = icon.size();
  for (std::size_t i = 0; i < images.size(); ++i) {
    char* entry = icon.data() + 6 + 16 * i;
    // Width 32, height 32, one plane and 32 bits per pixel, at their places in an icon directory
    // entry.
    entry[0] = 32, entry[1] = 32, entry[4] = 1, entry[6] = 32;
    StoreLeU32(icon, 6 + 16 * i + 8, static_cast<std::uint32_t>(images[i].size()));
    // Recorded offsets follow one another. Example: images of 40 and 70 bytes lie at 38 and 78; a
    // shift of -10 with one image records 22 - 10 = 12, inside the directory.
    StoreLeU32(icon, 6 + 16 * i + 12, static_cast<std::uint32_t>(static_cast<std::int64_t>(offset) + offset_shift));
    offset += images[i].size();
  }
  for (const std::string& image : images) icon += image;
  return icon;
}

// ASCII text as UTF-16LE, as the version information holds it.
std::string Utf16(const std::string& ascii) {
  std::string wide;
  // Each ASCII byte followed by a zero byte, the little-endian UTF-16 form of that text.
  for (char c : ascii) wide += std::string{c, '\0'};
  return wide;
}

// An icon image as a .ico file holds it: a bitmap, its 40-byte header first.
std::string BitmapImage(std::size_t size, char fill) {
  std::string image(size, fill);
  // The first 4 bytes hold 40, the size of the header, and the rest is fill. Example: 104 bytes
  // with fill 'r' keep 100 'r' bytes after the header.
  StoreLeU32(image, 0, 40);
  return image;
}

// Adds real tiny Windows programs as stub and splash, a readme.txt and the version lmpack reports,
// which default product versions are compared with.
class LmpackProductTest : public LmpackTest {
 protected:
  void SetUp() override {
    LmpackTest::SetUp();
    // Both programs take the product's resources: real (tiny) Windows programs.
    WriteFile(P("stub.exe"), MarkedTinyProgram());
    WriteFile(P("splash.exe"), lumetra::test_support::TinyProgram());
    WriteFile(P("readme.txt"), TextData(30000, 2));
    const Result version = Run("--version");
    // "lmpack 1.2\n" gives "1.2": the prefix is cut off and trailing newlines are removed.
    version_ = version.out.substr(std::string("lmpack ").size());
    while (!version_.empty() && version_.back() == '\n') version_.pop_back();
  }

  // create with the stub, the splash program, readme.txt and options; the exit status.
  Result Create(const std::string& options, const std::string& output = "setup.exe") {
    // The output is removed first so that a refused run cannot pass on a file left by an earlier
    // one.
    fs::remove(P(output));
    return Run("create -o " + output + " --stub stub.exe --splash splash.exe " + options + " readme.txt");
  }

  // What list --json says of entry 0: its name and its "product" object, as printed.
  std::pair<std::string, std::string> Entry0(const std::string& installer = "setup.exe") {
    const Result r = Run("list --json " + installer);
    EXPECT_EQ(r.status, 0) << r.err;
    // Entry 0 is on the first line of list --json.
    const std::string line = r.out.substr(0, r.out.find('\n'));
    const std::size_t name = line.find("\"name\":\"") + 8;
    const std::size_t product = line.find(",\"product\":");
    const std::size_t packed = line.find(",\"packed\":");
    // The product object is cut out between ",\"product\":" (11 characters) and ",\"packed\":";
    // the name starts 8 characters after the match, the length of "\"name\":\"".
    if (product == std::string::npos || packed == std::string::npos) return {line, "(no product)"};
    return {line.substr(name, line.find('"', name) - name), line.substr(product + 11, packed - product - 11)};
  }

  // Entry 0's decoded bytes.
  std::string Entry0Bytes(const std::string& installer = "setup.exe") {
    // Extracts everything into a fresh x and returns the one file that is not readme.txt, whatever
    // name entry 0 was packed under.
    fs::remove_all(P("x"));
    fs::create_directory(P("x"));
    EXPECT_EQ(Run("extract -C x " + installer).status, 0);
    for (const auto& e : fs::directory_iterator(P("x"))) {
      if (e.path().filename() != "readme.txt") return ReadFile(e.path());
    }
    return {};
  }

  std::string version_;
};

// Options × what list --json shows of entry 0, and the name it is packed under.
TEST_F(LmpackProductTest, OptionsDecideTheProductThatListShows) {
  // The JSON product object that list prints for a found block, with its fields in their printed
  // order.
  const auto found = [](const std::string& name, const std::string& version, const std::string& publisher,
                        const std::string& id, const std::string& dir) {
    return "{\"block\":\"found\",\"name\":\"" + name + "\",\"version\":\"" + version + "\",\"publisher\":\"" +
           publisher + "\",\"id\":\"" + id + "\",\"default_dir\":\"" + dir + "\"}";
  };
  const std::string v = version_;
  const struct {
    std::string options;
    std::string entry0;
    std::string product;
  } cases[] = {
      {"", "splash.exe",
       "{\"block\":\"absent\",\"name\":\"Lumetra\",\"version\":\"" + v +
           "\",\"publisher\":\"Lumetra\",\"id\":\"Lumetra\",\"default_dir\":\"{ProgramFiles}\\\\Lumetra\"}"},
      {"--name 'Acme Viewer'", "AcmeViewer-setup.exe",
       found("Acme Viewer", v, "Lumetra", "AcmeViewer", "{ProgramFiles}\\\\Acme Viewer")},
      {"--name 'Acme Viewer' --product-version 2.1 --publisher 'Acme Ltd' --id acme.viewer "
       "--default-dir 'C:\\Tools\\Acme'",
       "acme.viewer-setup.exe", found("Acme Viewer", "2.1", "Acme Ltd", "acme.viewer", "C:\\\\Tools\\\\Acme")},
      {"--publisher Acme", "Lumetra-setup.exe", found("Lumetra", v, "Acme", "Lumetra", "{ProgramFiles}\\\\Lumetra")},
      {"--product-version ''", "Lumetra-setup.exe", found("Lumetra", "", "Lumetra", "Lumetra", "{ProgramFiles}\\\\Lumetra")},
      // Characters a folder cannot hold leave the folder; everything else an id cannot hold
      // leaves the id.
      {"--name 'Tool: \"Q\"?'", "ToolQ-setup.exe",
       found("Tool: \\\"Q\\\"?", v, "Lumetra", "ToolQ", "{ProgramFiles}\\\\Tool Q")},
      {"--name 'Caf\xC3\xA9 M\xC3\xBCller 2'", "CafMller2-setup.exe",
       found("Caf\xC3\xA9 M\xC3\xBCller 2", v, "Lumetra", "CafMller2", "{ProgramFiles}\\\\Caf\xC3\xA9 M\xC3\xBCller 2")},
      {"--name Acme --default-dir '{programfiles}/Acme Apps/Viewer'", "Acme-setup.exe",
       found("Acme", v, "Lumetra", "Acme", "{programfiles}/Acme Apps/Viewer")},
  };
  // Each set of options must build, show the expected name and product for entry 0, and pass test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const Result r = Create(c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto [entry0, product] = Entry0();
    EXPECT_EQ(entry0, c.entry0);
    EXPECT_EQ(product, c.product);
    EXPECT_EQ(Run("test setup.exe").status, 0);
  }
  // -v says the same in words.
  ASSERT_EQ(Create("--name 'Acme Viewer' --publisher 'Acme Ltd'").status, 0);
  Result r = Run("list -v setup.exe");
  EXPECT_NE(r.err.find("product (from the setup program's product block)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  publisher       Acme Ltd\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  default folder  {ProgramFiles}\\Acme Viewer\n"), std::string::npos) << r.err;
  ASSERT_EQ(Create("").status, 0);
  r = Run("list -v setup.exe");
  EXPECT_NE(r.err.find("the default product (the setup program carries no product block)"), std::string::npos) << r.err;
}

// Without product options the installer is the one the builder writes from the same files,
// byte for byte; with them, entry 0 is exactly the setup program and its block.
TEST_F(LmpackProductTest, TheBlockIsAddedOnlyWhenAProductIsGiven) {
  // lmpack's default method, LZMA, for the files and the setup program.
  const lumetra::lzrw1::TMethod* const lzma = lumetra::lzrw1::FindMethod(lumetra::lzrw1::IdLZMA);
  // The library builds an installer from the same files with LZMA in good mode, so lmpack's output
  // can be compared with it byte for byte.
  ppacker::BuildInstaller(P("stub.exe").string(),
                          {{P("splash.exe").string(), "", lumetra::lzrw1::TCompressMode::Good, lzma},
                           {P("readme.txt").string(), "", lumetra::lzrw1::TCompressMode::Good, lzma}},
                          P("builder.exe").string());
  // A config file that holds only comments and blank lines sets no product.
  WriteFile(P("comments.cfg"), "# nothing set yet\n\n   # name = Acme\n");
  for (const char* options : {"", "--config comments.cfg"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(Create(options).status, 0);
    // Without any product, lmpack must write exactly what the library wrote.
    EXPECT_TRUE(ReadFile(P("setup.exe")) == ReadFile(P("builder.exe"))) << "lmpack added something";
  }

  ASSERT_EQ(Create("--name 'Acme Viewer' --product-version 2.1 --publisher Acme").status, 0);
  // The body lists the product's fields one per line after its header line; the id and the folder
  // come from the name.
  const std::string block = ProductBlock(
      "Lumetra product 1\nname=Acme Viewer\nversion=2.1\npublisher=Acme\nid=AcmeViewer\n"
      "default-dir={ProgramFiles}\\Acme Viewer\n");
  // The setup program, its code unchanged, with the product's version information, then the
  // block at its very end.
  const std::string splash = ReadFile(P("splash.exe"));
  const std::string acme = Entry0Bytes();
  ASSERT_GT(acme.size(), splash.size() + block.size());
  // The block is the very end of entry 0.
  EXPECT_EQ(acme.substr(acme.size() - block.size()), block);
  // The 0x200 bytes from offset 0x200 are the same as in the original splash program.
  EXPECT_EQ(acme.substr(0x200, 0x200), splash.substr(0x200, 0x200));
  EXPECT_NE(acme.find(Utf16("Acme Viewer Setup")), std::string::npos);
  // Entry 0 is packed under the id followed by "-setup.exe".
  EXPECT_TRUE(fs::exists(P("x/AcmeViewer-setup.exe")));

  // A setup program that already ends in a block (taken from another installer) gets the
  // new block and resources in place of the old ones.
  fs::copy_file(P("x/AcmeViewer-setup.exe"), P("acme-setup.exe"));
  // A setup program that already carries a block gets new options: the old block and the old
  // version text must both be gone.
  ASSERT_EQ(Run("create -o other.exe --stub stub.exe --splash acme-setup.exe --name Other --id other "
                "--publisher Acme readme.txt").status, 0);
  const std::string other_block = ProductBlock("Lumetra product 1\nname=Other\nversion=" + version_ +
                                               "\npublisher=Acme\nid=other\ndefault-dir={ProgramFiles}\\Other\n");
  const std::string other = Entry0Bytes("other.exe");
  ASSERT_GT(other.size(), other_block.size());
  EXPECT_EQ(other.substr(other.size() - other_block.size()), other_block);
  // The first "LMPRODCT" is the last 8 bytes, so there is only one block.
  EXPECT_EQ(other.find("LMPRODCT"), other.size() - 8) << "one block only";
  EXPECT_NE(other.find(Utf16("Other Setup")), std::string::npos);
  EXPECT_EQ(other.find(Utf16("Acme Viewer Setup")), std::string::npos);
  // Without options it is packed as it is, and its block is still the product.
  ASSERT_EQ(Run("create -o same.exe --stub stub.exe --splash acme-setup.exe readme.txt").status, 0);
  // Without product options entry 0 keeps its file name, and its block still shows as found.
  EXPECT_EQ(Entry0("same.exe").first, "acme-setup.exe");
  EXPECT_NE(Entry0("same.exe").second.find("\"block\":\"found\",\"name\":\"Acme Viewer\""), std::string::npos);
}

// A setup program whose block is damaged would refuse to run: list and test say so.
TEST_F(LmpackProductTest, ADamagedBlockFailsListAndTest) {
  const struct {
    const char* what;
    std::string tail;
    const char* says;
  } cases[] = {
      {"length beyond the file", std::string("\xff\xff\x00\x00", 4) + "LMPRODCT", "length is out of range"},
      {"no header line", ProductBlock("name=x\n"), "first line is not its header"},
      {"a bad id", ProductBlock("Lumetra product 1\nid=a b\n"), "the id may hold only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 5000 bytes of data end with the damaged tail, the setup program for this case.
    WriteFile(P("damaged.exe"), BinaryData(5000, 4) + c.tail);
    // create packs the damaged program without complaint; list and test are where the damage
    // shows.
    ASSERT_EQ(Run("create -f -o setup.exe --stub stub.exe --splash damaged.exe readme.txt").status, 0);
    Result r = Run("list --json setup.exe");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(",\"product\":{\"block\":\"damaged\",\"problem\":\""), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("entry 0 (damaged.exe): the setup program's product block is damaged"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    r = Run("test setup.exe");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("setup.exe: entry 0 (damaged.exe): the setup program's product block is damaged"),
              std::string::npos)
        << r.err;
    // Plain list reads headers only, so the damaged block does not fail it.
    EXPECT_EQ(Run("list setup.exe").status, 0) << "plain list does not decode entry 0";
  }
  // An entry 0 that does not decode has no product to show.
  ASSERT_EQ(Create("--name Acme").status, 0);
  std::string image = ReadFile(P("setup.exe"));
  // The first "AMZL" in the image is entry 0's stream, the first behind the installer program.
  const std::size_t entry0 = image.find("AMZL");  // entry 0's LZMA stream, behind the installer program
  ASSERT_NE(entry0, std::string::npos);
  // One bit flipped 200 bytes into the stream, so entry 0 no longer decodes.
  image[entry0 + 200] = static_cast<char>(image[entry0 + 200] ^ 0x40);
  WriteFile(P("setup.exe"), image);
  const Result r = Run("list --json setup.exe");
  EXPECT_EQ(r.status, 1);
  // The product is then null, and the entry keeps its name from the table.
  EXPECT_EQ(r.out.find("{\"index\":0,\"name\":\"Acme-setup.exe\",\"product\":null,"), 0u) << r.out;
  EXPECT_NE(r.err.find("entry 0 (Acme-setup.exe): the product cannot be shown: entry 0 does not decode"),
            std::string::npos)
      << r.err;
}

// Bad product options are bad usage (exit status 2) and name the option; nothing is written.
TEST_F(LmpackProductTest, BadProductOptionsAreNamed) {
  const struct {
    std::string options;
    const char* says;
  } cases[] = {
      {"--name ''", "lmpack: --name: the name is empty"},
      {"--name '***'", "lmpack: --name: the name \"***\" gives no id"},
      {"--name '...'", "gives no id (an id is made of the name's ASCII letters, digits, '.', '-' and '_'; the id is only dots)"},
      {"--name \"$(printf 'A\\tB')\"", "lmpack: --name: the name holds a control character"},
      {"--name \"$(printf '\\377')\"", "--name: the name is not valid UTF-8"},
      {"--name '***' --id ok", ""},
      {"--id 'a b'", "lmpack: --id: the id may hold only"},
      {"--id ''", "lmpack: --id: the id is empty"},
      {"--id " + std::string(65, 'i'), "lmpack: --id: the id is longer than 64 characters"},
      {"--publisher " + std::string(256, 'p'), "lmpack: --publisher: the publisher is longer than 255 bytes"},
      {"--name " + std::string(250, 'n'), "lmpack: --name: the folder made from the name, {ProgramFiles}\\nnn"},
      {"--name " + std::string(250, 'n') + " --default-dir 'C:\\Acme'", ""},
      {"--product-version \"$(printf '1\\r2')\"", "lmpack: --product-version: the version holds a control character"},
      {"--default-dir relative", "lmpack: --default-dir: the default folder must be a complete path"},
      {"--default-dir 'C:\\a\\..\\b'", "lmpack: --default-dir: the default folder holds a '.' or '..' folder"},
      {"--default-dir '{ProgramFiles}X'", "lmpack: --default-dir: {ProgramFiles} must be followed by"},
      {"--icon ''", "lmpack: --icon: no icon file named"},
      {"--arch arm", "--arch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const Result r = Create(c.options);
    // An empty expectation means the options are valid and the build succeeds.
    if (*c.says == '\0') {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(P("setup.exe")));
  }
}

// A config file holds the same settings; the command line wins; its faults name the file
// and the line.
TEST_F(LmpackProductTest, ConfigFileSettingsAndTheirFaults) {
  fs::create_directory(P("conf"));
  // The icon lies beside the config file, which names it by a relative path.
  WriteFile(P("conf/logo.ico"), IconBytes({BitmapImage(40, 'a'), BitmapImage(70, 'b')}));
  // A byte-order mark, CRLF line ends, blank lines, comments, spaces around keys and values, and a
  // quoted value whose inner spaces stay.
  WriteFile(P("conf/acme.cfg"),
            "\xEF\xBB\xBF# Acme's installer\r\n"
            "name = Acme Viewer\r\n"
            "\r\n"
            "   product-version=2.1   \n"
            "publisher = \"  Acme  \"\n"
            "\t# the id is derived\n"
            "default-dir = C:\\Acme\n"
            "icon = logo.ico\n");
  const std::string found_from_file =
      "{\"block\":\"found\",\"name\":\"Acme Viewer\",\"version\":\"2.1\",\"publisher\":\"  Acme  \",\"id\":"
      "\"AcmeViewer\",\"default_dir\":\"C:\\\\Acme\"}";
  Result r = Create("-v --config conf/acme.cfg");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Entry0(), std::make_pair(std::string("AcmeViewer-setup.exe"), found_from_file));
  // lmpack reports the icon by its path from the scratch directory, proving that icon = logo.ico
  // was read relative to the config file.
  EXPECT_NE(r.err.find("icon conf/logo.ico: 2 images"), std::string::npos) << "relative to the config file: " << r.err;

  // The command line wins, wherever it stands.
  ASSERT_EQ(Create("--product-version 3.0 --config conf/acme.cfg --id acme").status, 0);
  EXPECT_EQ(Entry0(), std::make_pair(std::string("acme-setup.exe"),
                                     std::string("{\"block\":\"found\",\"name\":\"Acme Viewer\",\"version\":\"3.0\","
                                                 "\"publisher\":\"  Acme  \",\"id\":\"acme\",\"default_dir\":"
                                                 "\"C:\\\\Acme\"}")));

  const struct {
    const char* what;
    std::string text;
    const char* says;
  } faults[] = {
      {"no '='", "name = A\njust words\n", "lmpack: bad.cfg:2: expected 'option = value'"},
      {"no option", "= A\n", "lmpack: bad.cfg:1: expected 'option = value': the option is missing"},
      {"unknown option", "# c\nname = A\noutput = x.exe\n", "lmpack: bad.cfg:3: 'output' is not an option a config file sets"},
      {"with dashes", "--name = A\n", "lmpack: bad.cfg:1: '--name' is not an option"},
      {"set twice", "name = A\nid = a\nname = B\n", "lmpack: bad.cfg:3: 'name' is already set on line 1"},
      {"bad value", "name = A\nid = a b\n", "lmpack: bad.cfg:2: id: the id may hold only"},
      {"name without id", "name = ***\n", "lmpack: bad.cfg:1: name: the name \"***\" gives no id"},
  };
  for (const auto& c : faults) {
    SCOPED_TRACE(c.what);
    WriteFile(P("bad.cfg"), c.text);
    r = Create("--config bad.cfg");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(P("setup.exe")));
  }
  r = Create("--config missing.cfg");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("lmpack: missing.cfg: cannot read the config file"), std::string::npos) << r.err;
  // A value on the command line does not excuse a fault in the file.
  WriteFile(P("bad.cfg"), "nmae = A\n");
  EXPECT_EQ(Create("--config bad.cfg --name A").status, 2);
}

// --icon takes a readable .ico whose images lie inside it; anything else fails the build
// (exit status 1) naming the file and the option.
TEST_F(LmpackProductTest, IconFilesAreChecked) {
  const std::string two = IconBytes({BitmapImage(40, 'a'), BitmapImage(70, 'b')});
  std::string zero_count = IconBytes({std::string(40, 'a')});
  // Byte 4 is the count of images; setting it to zero leaves the directory present but empty.
  zero_count[4] = 0;
  std::string empty_image = IconBytes({std::string(40, 'a')});
  // The 4 bytes at 6 + 8 are the first image's size.
  StoreLeU32(empty_image, 6 + 8, 0);
  const struct {
    const char* what;
    std::string bytes;  // empty: no file
    const char* says;   // empty: accepted
  } cases[] = {
      {"two images", two, ""},
      {"missing", "", "No such file or directory"},
      {"a bitmap", "BM" + std::string(100, 'x'), "not an icon file (its header does not begin 00 00 01 00)"},
      {"a cursor", std::string("\0\0\2\0\1\0", 6) + two.substr(6), "not an icon file"},
      {"no image", zero_count, "the icon file holds no image"},
      {"directory cut short", two.substr(0, 30), "the icon file is cut short: its directory of 2 images runs past its end"},
      {"image past the end", two.substr(0, two.size() - 1), "the icon file's image 2 of 2 (70 bytes at offset 78) lies outside"},
      {"image inside the directory", IconBytes({std::string(40, 'a')}, -10), "the icon file's image 1 of 1 (40 bytes at offset 12) lies outside"},
      {"empty image", empty_image, "the icon file's image 1 of 1 is empty"},
      {"neither bitmap nor PNG", IconBytes({std::string(40, 'a')}), "the icon file's image 1 is neither a bitmap nor a PNG image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(P("logo.ico"));
    // An empty bytes field means no file at all.
    if (!c.bytes.empty()) WriteFile(P("logo.ico"), c.bytes);
    const Result r = Create("--icon logo.ico");
    if (*c.says == '\0') {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("lmpack: logo.ico: --icon: ") + c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(P("setup.exe")));
  }
}

// With product details the installer program carries the product's version information and
// icon, which Explorer and the elevation prompt show; a program that cannot take them is named
// and nothing is written.
TEST_F(LmpackProductTest, TheInstallerProgramCarriesTheProductsResources) {
  WriteFile(P("logo.ico"), IconBytes({BitmapImage(40, 'q'), BitmapImage(104, 'r')}));
  ASSERT_EQ(Create("--name 'Acme Viewer' --product-version 2.1 --publisher 'Acme Ltd' --icon logo.ico").status, 0);
  const std::string installer = ReadFile(P("setup.exe"));
  // The 100 'r' bytes are the second image after its 4-byte header field, so the icon's image data
  // are in the installer program.
  for (const std::string& text : {Utf16("Acme Viewer Setup"), Utf16("Acme Ltd"), Utf16("2.1"), std::string(100, 'r')}) {
    EXPECT_NE(installer.find(text), std::string::npos) << "missing from the installer program: " << text;
  }
  const std::string stub = ReadFile(P("stub.exe"));
  // The 0x200 bytes from offset 0x200 of the stub are unchanged.
  EXPECT_EQ(installer.substr(0x200, 0x200), stub.substr(0x200, 0x200)) << "the program's code moved";
  const Result tested = Run("test setup.exe");
  EXPECT_EQ(tested.status, 0) << tested.err;

  // An MZ file that is not a real program, so its resources cannot be rewritten.
  WriteFile(P("not-a-program.exe"), StubProgram("MZ" + std::string(510, '\x01')));
  fs::remove(P("setup.exe"));
  const Result r = Run("create -o setup.exe --stub not-a-program.exe --splash splash.exe --name Acme readme.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not-a-program.exe: cannot write the product's icon and version information into it: "),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(P("setup.exe")));
}

// create without FILE is bad usage; --allow-empty builds the installer of entry 0 alone.
TEST_F(LmpackProductTest, NoFileIsBadUsageUnlessAllowed) {
  Result r = Run("create -o setup.exe --stub stub.exe --splash splash.exe");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("lmpack: create: no FILE given"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--allow-empty"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(P("setup.exe")));
  r = Run("create --allow-empty -o setup.exe --stub stub.exe --splash splash.exe --name Acme");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run("list --json setup.exe");
  EXPECT_EQ(r.out.find("{\"index\":0,\"name\":\"Acme-setup.exe\""), 0u) << r.out;
  EXPECT_EQ(r.out.find("\"index\":1"), std::string::npos) << r.out;
}

// The same payload built in two places (relative paths in one, absolute paths deeper than
// 260 characters in the other) gives the same installer, with a product and without.
TEST_F(LmpackProductTest, BuildsFromTwoDirectoriesAreByteIdentical) {
  fs::path deep = P("deep");
  while (deep.string().size() <= 280) deep /= "a-folder-with-a-long-name";
  // The same three inputs are copied into both places.
  for (const fs::path& where : {P("near"), deep}) {
    fs::create_directories(where);
    for (const char* file : {"stub.exe", "splash.exe", "readme.txt"}) fs::copy_file(P(file), where / file);
  }
  for (const std::string product : {"", " --name 'Acme Viewer' --publisher Acme"}) {
    SCOPED_TRACE(product);
    Result r = Run("create -f -o near.exe --stub near/stub.exe --splash near/splash.exe near/readme.txt" + product);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string d = deep.string();
    r = Run("create -f -o '" + d + "/deep.exe' --stub '" + d + "/stub.exe' --splash '" + d + "/splash.exe' '" + d +
            "/readme.txt'" + product);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string near = ReadFile(P("near.exe"));
    // The two builds must match byte for byte.
    EXPECT_TRUE(near == ReadFile(deep / "deep.exe")) << "the build directory leaked into the installer";
    // No relative path of the inputs appears in the installer.
    EXPECT_EQ(near.find("near/"), std::string::npos);
  }
}

// create --solid, then list, test and extract: every file comes back byte for byte, a
// program's bytes through its own x86 filter, and NAME of a member comes out alone.
TEST_F(LmpackTest, ASolidInstallerRoundTripsThroughCreateListTestAndExtract) {
  if (lumetra::lzrw1::FindMethodByName("best") == nullptr) GTEST_SKIP() << "no LZMA method";
  WriteFile(P("stub.exe"), StubProgram("MZ" + std::string(510, '\x01')));
  WriteFile(P("splash.exe"), BinaryData(3000, 70));
  // A tiny x86 program image (MZ, a PE header at 0x40, machine i386) with calls in it.
  std::string program = "MZ" + std::string(0x3A, '\0') + std::string("\x40\0\0\0", 4) + "PE" + std::string(2, '\0') +
                        std::string("\x4C\x01", 2) + std::string(200, '\0');
  // 3000 groups that each begin with E8, the x86 call opcode, so the program's own filter has
  // calls to transform.
  for (int i = 0; i < 3000; ++i) program += std::string("\xE8", 1) + std::string(1, static_cast<char>(i)) + "\x10\0\0" + "xyz";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"readme.txt", TextData(70000, 71)}, {"tool.exe", program}, {"empty.dat", ""}, {"notes.txt", TextData(9000, 72)}};
  std::string names;
  for (const auto& [name, data] : files) {
    WriteFile(P(name), data);
    names += " " + name;
  }
  // Default method, with --solid.
  Result r = Run("create -o setup.exe --solid --stub stub.exe --splash splash.exe" + names);
  ASSERT_EQ(r.status, 0) << r.err;

  r = Run("list setup.exe");
  ASSERT_EQ(r.status, 0) << r.err;
  // The four files form block 0, entries 1 to 4.
  EXPECT_NE(r.out.find("block 0 (entries 1-4): 4 files, "), std::string::npos) << r.out;
  r = Run("test -v setup.exe");
  EXPECT_EQ(r.status, 0) << r.err;
  // Every member of a solid block carries a checksum, so no entry may be "decoded only".
  EXPECT_EQ(r.err.find("decoded only"), std::string::npos) << r.err;
  fs::create_directory(P("all"));
  r = Run("extract -j 2 setup.exe -C all");
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& [name, data] : files) EXPECT_EQ(ReadFile(P("all/" + name)), data) << name;
  fs::create_directory(P("one"));
  r = Run("extract setup.exe -C one tool.exe");
  EXPECT_EQ(r.status, 0) << r.err;
  // Naming one member writes that member alone.
  EXPECT_EQ(Listing("one"), (std::set<std::string>{"tool.exe"}));
  EXPECT_EQ(ReadFile(P("one/tool.exe")), program);
}

// ---------------------------------------------------------------------------------------
// Solid blocks (installers assembled by hand: the builder's side is tested with create)

// setup.exe: the setup program alone, then a.txt, b.dll (x86-filtered) and c.txt as solid
// block 0 (entries 1-3), then d.txt alone.
struct SolidSample {
  // files are in table order, so files[i] is entry i; runs receives from the assembler where each
  // group's bytes lie in the image.
  std::vector<ppacker::testing::AssembledFile> files;  // in table order
  std::vector<ppacker::testing::AssembledRun> runs;
  std::string image;
};
SolidSample MakeSolidSample() {
  using ppacker::testing::AssembledFile;
  SolidSample sample;
  // x86 marks a file whose bytes go through the program filter.
  auto file = [](const std::string& name, const std::string& data, bool x86 = false) {
    return AssembledFile{name, AsBytes(data), x86};
  };
  sample.files = {file("setup.exe", BinaryData(3000, 60)), file("a.txt", TextData(40000, 61)),
                  file("b.dll", BinaryData(50000, 62), true), file("c.txt", TextData(30000, 63)),
                  file("d.txt", TextData(2000, 64))};
  const auto& f = sample.files;
  // Three groups become three runs: the setup program alone, a solid block of three files, and
  // d.txt alone; runs[1] is the block.
  sample.image = AsString(ppacker::testing::AssembleInstaller(
      AsBytes("MZ" + std::string(100, '\x01')),
      {{{f[0]}, false}, {{f[1], f[2], f[3]}, true}, {{f[4]}, false}}, &sample.runs));
  return sample;
}

TEST_F(LmpackTest, SolidBlocksAreListedTestedAndExtractedOncePerBlock) {
  const SolidSample sample = MakeSolidSample();
  WriteFile(P("setup.exe"), sample.image);
  const ppacker::testing::AssembledRun& block = sample.runs[1];
  // The block's packed size is the length of its run.
  const std::int64_t packed = block.end - block.start;

  Result r = Run("list setup.exe");
  ASSERT_EQ(r.status, 0) << r.err;
  // The header of list's table, column by column.
  EXPECT_NE(r.out.find("index       packed     original   ratio block  method    name\n"), std::string::npos) << r.out;
  // A member shows no packed size or ratio of its own, but its block number.
  EXPECT_NE(r.out.find("    2            -        50000       -     0  LZMA      b.dll\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("     -  LZMA      d.txt\n"), std::string::npos) << r.out;
  char summary[160];
  // The summary separates thousands with one comma, which covers sizes below 1,000,000. Example:
  // 45678 packed bytes become "45,678", and the percentage is 100 * 45678 / 120000 = 38.1.
  std::snprintf(summary, sizeof summary, "block 0 (entries 1-3): 3 files, 120,000 \u2192 %s bytes (%.1f %%), LZMA\n",
                [&] {
                  std::string digits = std::to_string(packed);
                  if (digits.size() > 3) digits.insert(digits.size() - 3, ",");
                  return digits;
                }().c_str(),
                100.0 * static_cast<double>(packed) / 120000.0);
  EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;

  r = Run("list --json setup.exe");
  ASSERT_EQ(r.status, 0) << r.err;
  // b.dll is member 1 of block 0 and starts at byte 40000 of the block's decoded bytes, right
  // after a.txt's 40000 bytes; the block holds 40000 + 50000 + 30000 = 120000.
  EXPECT_NE(r.out.find("\"packed\":null,\"original\":50000,\"ratio\":null,\"block\":{\"number\":0,\"first\":1,"
                       "\"members\":3,\"member\":1,\"offset\":40000,\"packed\":" + std::to_string(packed) +
                       "},\"method\":\"LZMA\",\"checksum\":true}"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"name\":\"d.txt\",\"packed\":"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"block\":null,\"method\":\"LZMA\",\"checksum\":true}"), std::string::npos) << r.out;

  // Test and extract with one job and with three must both verify and restore every file.
  for (const char* jobs : {"-j 1", "-j 3"}) {
    SCOPED_TRACE(jobs);
    r = Run(std::string("test -v ") + jobs + " setup.exe");
    EXPECT_EQ(r.status, 0) << r.err;
    for (int i = 1; i <= 3; ++i) {
      EXPECT_NE(r.err.find("entry " + std::to_string(i) + " (" + sample.files[static_cast<std::size_t>(i)].name +
                           "): verified by checksum"),
                std::string::npos)
          << r.err;
    }
    fs::remove_all(P("all"));
    fs::create_directory(P("all"));
    r = Run(std::string("extract ") + jobs + " setup.exe -C all");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& f : sample.files) EXPECT_EQ(ReadFile(P("all/" + f.name)), AsString(f.data)) << f.name;
  }

  // One member: its block decoded up to it, nothing else written.
  fs::create_directory(P("one"));
  // The member is named in another case, so name matching ignores case here too.
  r = Run("extract setup.exe -C one B.DLL");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Listing("one"), (std::set<std::string>{"b.dll"}));
  EXPECT_EQ(ReadFile(P("one/b.dll")), AsString(sample.files[2].data));
}

// A damaged block: every failed member is named, the members verified are extracted, and
// the exit status says that something failed.
TEST_F(LmpackTest, ADamagedSolidBlockNamesEveryFailedMember) {
  const SolidSample sample = MakeSolidSample();
  const ppacker::testing::AssembledRun& block = sample.runs[1];
  struct Case {
    const char* what;
    std::size_t at;              // the byte changed
    std::set<std::string> good;  // extracted
    std::vector<std::string> failed;
  };
  // The first case changes a byte of b.dll's digest, so only b.dll fails; the second changes the
  // block's header, so every member of the block fails.
  const Case cases[] = {
      {"b.dll's digest", static_cast<std::size_t>(block.descriptors + 32 + 20), {"setup.exe", "a.txt", "c.txt", "d.txt"},
       {"b.dll"}},
      {"the block's header", static_cast<std::size_t>(block.start + 8), {"setup.exe", "d.txt"},
       {"a.txt", "b.dll", "c.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string image = sample.image;
    // Flipping bit 0x10 of the one chosen byte.
    image[c.at] = static_cast<char>(image[c.at] ^ 0x10);
    WriteFile(P("setup.exe"), image);
    Result r = Run("test setup.exe");
    EXPECT_EQ(r.status, 1);
    for (const std::string& name : c.failed) EXPECT_NE(r.err.find("(" + name + "): "), std::string::npos) << r.err;
    fs::remove_all(P("out"));
    fs::create_directory(P("out"));
    r = Run("extract -j 2 setup.exe -C out");
    EXPECT_EQ(r.status, 1);
    // Only the members that were verified are extracted; each failed member is named in the
    // messages.
    EXPECT_EQ(Listing("out"), c.good);
    for (const std::string& name : c.failed) EXPECT_NE(r.err.find("setup.exe: " + name + ": "), std::string::npos) << r.err;
  }
}

}  // namespace
