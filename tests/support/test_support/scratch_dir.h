// A fresh directory for one GoogleTest test, removed with everything in it afterwards. A test
// may hold several at once: each gets its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace lumetra::test_support {

class ScratchDir {
 public:
  // prefix: names the suite's directories ("lumetra_comp", ...); the process, the test and
  // a count of the directories made so far make the name unique.
  explicit ScratchDir(const std::string& prefix = "lumetra_test") {
    static std::atomic<unsigned> made{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = prefix + "_" + std::to_string(::getpid()) + "_" +
                       info->test_suite_name() + "_" + info->name() + "_" + std::to_string(made++);
    for (char& c : name) {
      if (c == '/') c = '_';  // parameterised names carry '/'
    }
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace lumetra::test_support
