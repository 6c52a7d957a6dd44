/*
 * Draws a one-line progress bar on stderr. One process-wide flag, set by Enable, governs every
 * bar. Update draws nothing for the first half second and then at most once per 100 ms. The
 * destructor clears the line only if something was drawn.
 */
#include "progress_bar.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace lumetra::lmpack {

namespace {
// Shared by all ProgressBar objects; off until Enable(true).
bool progress_enabled = false;
constexpr auto kShowAfter = std::chrono::milliseconds(500);
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;
}  // namespace

void ProgressBar::Enable(bool enabled) { progress_enabled = enabled; }

ProgressBar::ProgressBar(std::string label, std::int64_t total)
    : label_(std::move(label)), total_(total), start_(Clock::now()), last_draw_(start_) {}

ProgressBar::~ProgressBar() {
  if (shown_) std::fprintf(stderr, "\r\033[K");
  // Flushed even when nothing was drawn.
  std::fflush(stderr);
}

void ProgressBar::Update(std::int64_t done) {
  if (!progress_enabled) return;
  const Clock::time_point now = Clock::now();
  // Jobs shorter than kShowAfter print nothing.
  if (now - start_ < kShowAfter) return;
  if (shown_ && now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  shown_ = true;

  // A total of 0 or less shows 0%; the clamp keeps done beyond total at 100%.
  const double fraction =
      total_ > 0 ? std::clamp(static_cast<double>(done) / static_cast<double>(total_), 0.0, 1.0) : 0.0;
  // Rounds down: 50 of 200 gives 0.25 * 30 = 7.5, so 7 '#'.
  const int filled = static_cast<int>(fraction * kBarWidth);
  char bar[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = '\0';
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // An average since construction in millions of bytes per second, not the current speed.
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds / 1e6 : 0.0;
  std::string label = label_;
  // A long label keeps its last 29 characters after "...", 32 in all.
  if (label.size() > 32) label = "..." + label.substr(label.size() - 29);
  std::fprintf(stderr, "\r\033[K%s [%s] %3d%% %.1f MB/s", label.c_str(), bar,
               static_cast<int>(fraction * 100), rate);
  std::fflush(stderr);
}

}  // namespace lumetra::lmpack
