// lmpack's progress bar.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lumetra::lmpack {

// A progress bar on standard error, shown only when enabled (stderr is a terminal and -q
// was not given) and only once the work has taken longer than half a second; redrawn at
// most ten times a second. The line is cleared when the bar is destroyed.
class ProgressBar {
 public:
  static void Enable(bool enabled);

  ProgressBar(std::string label, std::int64_t total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(std::int64_t done);
  void SetTotal(std::int64_t total) { total_ = total; }

 private:
  using Clock = std::chrono::steady_clock;
  std::string label_;
  std::int64_t total_;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  bool shown_ = false;
};

}  // namespace lumetra::lmpack
