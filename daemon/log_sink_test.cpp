// The log writer against readers that stall or go away: posting never waits,
// what cannot be kept is counted, and the lines that are written arrive
// whole and in order. The request log's stream (standard error) stands in
// for both: it is pointed at a pipe the test controls.

#include "daemon/log_sink.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace korvelin {
namespace {

// Points standard error at the write end of a new pipe until destroyed.
class StderrPipe {
 public:
  StderrPipe() {
    signal(SIGPIPE, SIG_IGN);  // as the daemon does
    if (pipe(ends_) != 0) ends_[0] = ends_[1] = -1;
    saved_ = dup(STDERR_FILENO);
    dup2(ends_[1], STDERR_FILENO);
  }
  ~StderrPipe() {
    Restore();
    if (ends_[0] >= 0) close(ends_[0]);
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // Standard error back as it was; the reader then sees the end once the
  // writer has let go of the pipe.
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(ends_[1]);
    saved_ = -1;
  }
  void CloseReader() {
    close(ends_[0]);
    ends_[0] = -1;
  }
  std::string ReadAll() {
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(ends_[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  int ends_[2];
  int saved_ = -1;
};

TEST(LogSinkTest, AStalledReaderHoldsUpNoPosterAndDropsAreCounted) {
  StderrPipe output;
  const int total = static_cast<int>(kLogQueueLines) + 20000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < total; ++i) PostRequestLog("line " + std::to_string(i));
  const auto posting = std::chrono::steady_clock::now() - start;
  // Nobody has read a byte: the pipe took a few thousand lines, the queue
  // its bound, the rest was dropped, and no post waited for the reader.
  EXPECT_LT(posting, std::chrono::seconds(2));

  std::string text;
  std::thread reader([&] { text = output.ReadAll(); });
  EXPECT_TRUE(FlushLogSinks(std::chrono::seconds(10)));
  output.Restore();
  reader.join();

  // Each gap's line stands right where lines were dropped and counts
  // exactly the lines missing there.
  const std::regex dropped_line("([0-9]+) lines dropped: output not read in time");
  int expected = 0;
  int gaps = 0;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = text.find('\n', from);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    const std::string line = text.substr(from, end - from);
    from = end + 1;
    std::smatch match;
    if (std::regex_match(line, match, dropped_line)) {
      expected += std::stoi(match[1]);
      ++gaps;
      continue;
    }
    ASSERT_EQ(line, "line " + std::to_string(expected));
    ++expected;
  }
  EXPECT_GE(gaps, 1);
  EXPECT_EQ(expected, total);
}

TEST(LogSinkTest, AReaderThatWentAwayEndsNothingAndALaterReaderGetsLines) {
  {
    StderrPipe gone;
    gone.CloseReader();
    for (int i = 0; i < 100; ++i) PostRequestLog("lost " + std::to_string(i));
    EXPECT_TRUE(FlushLogSinks(std::chrono::seconds(10)));
  }
  StderrPipe output;
  PostRequestLog("after");
  EXPECT_TRUE(FlushLogSinks(std::chrono::seconds(10)));
  output.Restore();
  EXPECT_EQ(output.ReadAll(), "after\n");
}

}  // namespace
}  // namespace korvelin
