#include "daemon/request_log.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "daemon/dispatch_stage.h"
#include "daemon/journal_log.h"
#include "daemon/log_sink.h"
#include "daemon/user_lines.h"
#include "key/failure_causes.h"
#include "key/wire.h"

namespace korvelin {
namespace {

bool log_on = false;

}  // namespace

bool InitRequestLog() {
  const char* setting = std::getenv("KORVELIN_LOG");
  log_on = setting != nullptr && std::strcmp(setting, "requests") == 0;
  return log_on;
}

bool RequestLogOn() {
  return log_on;
}

int64_t MonotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::string RequestLogLine(const ServiceDatagram& dg, int32_t kind, const DispatchReport* report,
                           int64_t replied_us) {
  std::string line = "request uid=" + std::to_string(dg.sender_cred.uid) +
                     " pid=" + std::to_string(dg.sender_cred.pid) + " kind=" + std::to_string(kind);
  if (report != nullptr) {
    if (report->decoded) {
      line += " serial=" + std::to_string(report->serial) +
              " model=" + std::to_string(report->model) + " op=" + std::to_string(report->op_code);
    }
    if (report->envelope_result != 0)
      line += " envelope=" + std::to_string(report->envelope_result);
  }
  const auto result = static_cast<int32_t>(LoadLe32(dg.body));
  line += " result=" + std::to_string(result);
  if (report != nullptr) {
    if (const FailureCause* cause = FindFailureCause(DispatchStage(result, *report)))
      line += " stage=" + std::to_string(cause->stage) + " cause=" + cause->id;
    if (report->denied) line += " rule=" + (report->denied_by.empty() ? "-" : report->denied_by);
  }
  // A refused request never reached the keys: neither found nor tried any.
  if (report != nullptr && !report->denied) {
    line += " keys=" + std::to_string(report->keys_found) + " tried=";
    if (report->tries == 0) line += "-";
    for (int i = 0; i < report->tries; ++i) {
      if (i > 0) line += ",";
      line += std::to_string(report->codes[i]);
    }
  }
  line += " us=" + std::to_string(replied_us - dg.received_us);
  return line;
}

namespace {

// A user past this many requests a second gets a count instead of a line
// for each: one user's flood must not drown the log (or the journal).
constexpr std::size_t kLinesPerUserSecond = 50;

UserLines& LoggedLines() {
  static UserLines lines(kLinesPerUserSecond, std::chrono::seconds(1));
  return lines;
}

}  // namespace

void LogRequest(const ServiceDatagram& dg, int32_t kind, const DispatchReport* report) {
  if (!log_on) return;
  const int64_t replied_us = MonotonicMicros();
  const std::string line =
      LoggedLines().Pass(dg.sender_cred.uid, RequestLogLine(dg, kind, report, replied_us),
                         std::chrono::steady_clock::now());
  if (line.empty()) return;
  // Under the journal the entry carries the line; the log writer only when
  // the journal did not take it.
  const int stage =
      report != nullptr ? DispatchStage(static_cast<int32_t>(LoadLe32(dg.body)), *report) : 0;
  if (JournalRequest(line, dg, kind, report, stage, replied_us - dg.received_us) == 0) return;
  PostRequestLog(line);
}

void FlushRequestLogSummaries() {
  if (!log_on) return;
  for (std::string& line : LoggedLines().Flush(std::chrono::steady_clock::now())) {
    PostRequestLog("request log: " + line);
  }
}

}  // namespace korvelin
