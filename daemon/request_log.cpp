#include "daemon/request_log.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "daemon/log_sink.h"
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
  line += " result=" + std::to_string(static_cast<int32_t>(LoadLe32(dg.body)));
  if (report != nullptr) {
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

void LogRequest(const ServiceDatagram& dg, int32_t kind, const DispatchReport* report) {
  if (!log_on) return;
  PostRequestLog(RequestLogLine(dg, kind, report, MonotonicMicros()));
}

}  // namespace korvelin
