/*
 * Turns the daemon's status document into metric families in either the OpenMetrics or the
 * Prometheus text format, and prints them or writes them whole to a file for the textfile
 * collector. Writer appends to one string, and each family's TYPE and HELP lines (plus UNIT for
 * OpenMetrics histograms) must come before its samples. A family method must therefore be called
 * before the samples of that name. FormatMetrics fixes the order of families. The two formats
 * differ only in the naming of counter families, the UNIT line and the closing # EOF. ShowMetrics
 * reads the document with ReadDaemonStatus and picks the format by whether a textfile directory
 * was given.
 */
#include "client/kvctl_metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/kvctl_status.h"

namespace korvelin::kvctl {
namespace {

// Escapes a label value as both formats require: backslash and double quote get a backslash before
// them, and a line feed becomes \n. For example, a"b gives a\"b.
std::string LabelValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// %.17g prints enough digits for a double to read back as the same value; for example, 0.1 prints
// as 0.10000000000000001.
std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Builds one family after another; each family's samples follow its
// metadata, as both formats require.
class Writer {
 public:
  explicit Writer(MetricsFormat format) : open_metrics_(format == MetricsFormat::kOpenMetrics) {}

  // A counter family `name` (without _total); its samples then come through
  // Counter().
  void CounterFamily(const std::string& name, const std::string& help) {
    // OpenMetrics names a counter family without _total while its samples keep the suffix; the
    // Prometheus text format puts _total on the family name too. For example, korvelin_requests
    // heads the family in OpenMetrics and korvelin_requests_total in the older format.
    const std::string family = open_metrics_ ? name : name + "_total";
    out_ += "# TYPE " + family + " counter\n# HELP " + family + " " + help + "\n";
  }
  void Counter(const std::string& name, const std::string& labels, int64_t value) {
    // name is the family's base without _total; the suffix is added here in both formats.
    out_ += name + "_total" + Braced(labels) + " " + std::to_string(value) + "\n";
  }

  void GaugeFamily(const std::string& name, const std::string& help) {
    out_ += "# TYPE " + name + " gauge\n# HELP " + name + " " + help + "\n";
  }
  void Gauge(const std::string& name, const std::string& labels, double value) {
    out_ += name + Braced(labels) + " " + Number(value) + "\n";
  }

  // A family of one sample without labels.
  void OneCounter(const std::string& name, const std::string& help, int64_t value) {
    CounterFamily(name, help);
    Counter(name, "", value);
  }
  void OneGauge(const std::string& name, const std::string& help, double value) {
    GaugeFamily(name, help);
    Gauge(name, "", value);
  }

  void HistogramFamily(const std::string& name, const std::string& unit, const std::string& help) {
    out_ += "# TYPE " + name + " histogram\n";
    // Only OpenMetrics has a UNIT line; the Prometheus text format gets just TYPE and HELP.
    if (open_metrics_) out_ += "# UNIT " + name + " " + unit + "\n";
    out_ += "# HELP " + name + " " + help + "\n";
  }
  void Line(const std::string& line) { out_ += line + "\n"; }

  // Moves the buffer out rather than copying it; # EOF, required at the end of OpenMetrics, is
  // added only in that format.
  std::string Finish() {
    if (open_metrics_) out_ += "# EOF\n";
    return std::move(out_);
  }

  // Empty labels yield the bare metric name, without empty braces.
  static std::string Braced(const std::string& labels) {
    return labels.empty() ? "" : "{" + labels + "}";
  }

 private:
  const bool open_metrics_;
  std::string out_;
};

std::string Label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + LabelValue(value) + "\"";
}

void Histograms(Writer& w, const client::StatusDocument& d) {
  const std::string name = "korvelin_request_duration_seconds";
  w.HistogramFamily(name, "seconds",
                    "Time from receipt to reply of the requests that ran on the keys, by "
                    "operation class.");
  for (const client::StatusDurations& one : d.durations) {
    const std::string klass = Label("class", one.operation_class);
    int64_t cumulated = 0;
    for (std::size_t i = 0; i < d.duration_bounds.size() && i < one.buckets.size(); ++i) {
      cumulated += one.buckets[i];
      char bound[32];
      // %g prints the bound compactly, for example 0.005 or 1, as the le label.
      std::snprintf(bound, sizeof bound, "%g", d.duration_bounds[i]);
      w.Line(name + "_bucket{" + klass + "," + Label("le", bound) + "} " +
             std::to_string(cumulated));
    }
    w.Line(name + "_bucket{" + klass + ",le=\"+Inf\"} " + std::to_string(one.count));
    w.Line(name + "_count{" + klass + "} " + std::to_string(one.count));
    w.Line(name + "_sum{" + klass + "} " + Number(one.sum_seconds));
  }
}

void Policy(Writer& w, const client::StatusDocument& d) {
  const client::StatusPolicy& p = d.policy;
  w.OneCounter("korvelin_policy_refusals",
               "Requests refused by the access policy since the daemon started.", p.refused);
  w.CounterFamily("korvelin_policy_rule_refusals",
                  "Requests refused by each rule of the access policy since it was loaded "
                  "(rule=\"\": no rule matched).");
  // One sample per rule, then one with an empty rule label for refusals where no rule matched.
  for (const auto& [rule, count] : p.refusals) {
    w.Counter("korvelin_policy_rule_refusals", Label("rule", rule), count);
  }
  w.Counter("korvelin_policy_rule_refusals", Label("rule", ""), p.refused_unmatched);
  w.OneGauge("korvelin_policy_rules",
             "Rules of the access policy in force (0 with no policy file: every user may use "
             "every key).",
             static_cast<double>(p.rules));
  w.OneGauge("korvelin_policy_files", "Files of the access policy in force.",
             static_cast<double>(p.file_count));
  // Any non-empty reload error text counts as a failed reload.
  w.OneGauge("korvelin_policy_reload_failed",
             "1 when the last reload of the access policy failed and the one before stays in "
             "force.",
             p.reload_error.empty() ? 0 : 1);
}

}  // namespace

// Families come in a fixed order: requests by kind and result, failures by cause, the duration
// histogram, the queue and throttle counters, policy, stream connections, keys and start time.
std::string FormatMetrics(const client::StatusDocument& d, MetricsFormat format) {
  Writer w(format);
  w.CounterFamily("korvelin_requests", "Requests answered, by request kind and result.");
  for (const client::StatusCounter& c : d.requests) {
    w.Counter(
        "korvelin_requests",
        Label("kind", std::to_string(c.kind)) + "," + Label("result", std::to_string(c.result)),
        c.count);
  }
  w.CounterFamily("korvelin_request_failures",
                  "Requests answered 20022, by request kind and cause.");
  for (const client::StatusCauseCounter& c : d.causes) {
    w.Counter("korvelin_request_failures",
              Label("kind", std::to_string(c.kind)) + "," + Label("cause", c.cause), c.count);
  }
  Histograms(w, d);
  w.OneGauge("korvelin_requests_waiting", "Requests waiting for the keys now.",
             static_cast<double>(d.waiting));
  w.OneCounter("korvelin_requests_dropped",
               "Requests dropped unanswered at the bound on what waits for the keys.", d.dropped);
  w.OneCounter("korvelin_requests_throttled",
               "Requests held back by the guess throttle (too many failures on a key).",
               d.throttled);
  w.OneCounter("korvelin_requests_undeliverable",
               "Requests not run because their reply could not reach the sender.", d.undeliverable);
  w.OneCounter("korvelin_replies_unread_blocked",
               "Replies dropped because their user held too many unread ones.", d.unread_blocked);
  Policy(w, d);
  w.OneGauge("korvelin_stream_connections", "Connections open on the stream socket now.",
             static_cast<double>(d.stream_connections));
  w.OneCounter("korvelin_stream_connections_refused",
               "Stream connections closed at once over the bound of a user or of all.",
               d.stream_refused);
  w.OneCounter("korvelin_stream_connections_stalled",
               "Stream connections closed because their peer stalled.", d.stream_stalled);
  w.OneGauge("korvelin_keys_attached", "Keys that the daemon's last discovery found.",
             static_cast<double>(d.keys.size()));
  w.OneGauge("korvelin_keys_silent",
             "Keys passed over because they did not answer their identity request.",
             static_cast<double>(d.silent_keys.size()));
  w.OneGauge("korvelin_start_time_seconds", "When the daemon started, seconds since the epoch.",
             static_cast<double>(d.started_unix));
  return w.Finish();
}

namespace {

// Writes `text` as DIR/korvelin.prom: into a temporary file beside it, then
// renamed over it, so that the collector reads the old file or the new one,
// never a part. 0, or -1 with errno set.
int WriteTextfile(const std::string& dir, const std::string& text) {
  // The temporary is a hidden name in the same directory, so rename replaces the target within one
  // directory and the old file stays whole until then.
  std::string temporary = dir + "/." + kTextfileName + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return -1;
  // Readable by the collector, whichever user it runs as.
  bool written = fchmod(fd, 0644) == 0;
  std::size_t done = 0;
  // Retries on EINTR and loops over partial writes; a zero-byte write or any other error stops
  // with written false.
  while (written && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  int error = errno;
  // A close failure counts only if the writes succeeded, so the errno of an earlier failure is
  // kept.
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  // On any failure the temporary is removed and errno is set back to the first error, since unlink
  // may change it.
  if (written && rename(temporary.c_str(), (dir + "/" + kTextfileName).c_str()) == 0) return 0;
  if (written) error = errno;
  unlink(temporary.c_str());
  errno = error;
  return -1;
}

}  // namespace

int ShowMetrics(const Command& c) {
  std::string json;
  client::StatusDocument d;
  const int result = ReadDaemonStatus(c.socket_path, c.timeout_ms, &json, &d);
  // KORVELIN_E_NO_DAEMON here means no status socket answered, which also covers a daemon too old
  // to serve one.
  if (result != KORVELIN_OK) {
    std::fprintf(stderr, "kvctl: metrics: the daemon's status socket beside %s: %s [%d]\n",
                 c.socket_path.c_str(),
                 result == KORVELIN_E_NO_DAEMON
                     ? "none answers: the daemon is not running, or too old to tell"
                     : korvelin_strerror(result),
                 result);
    return ExitStatusFor(result);
  }
  // Without --textfile the output is OpenMetrics on stdout; with it, the Prometheus text format,
  // which the textfile collector reads.
  if (c.textfile_dir.empty()) {
    std::fputs(FormatMetrics(d, MetricsFormat::kOpenMetrics).c_str(), stdout);
    return kExitOk;
  }
  if (WriteTextfile(c.textfile_dir, FormatMetrics(d, MetricsFormat::kPrometheusText)) != 0) {
    std::fprintf(stderr, "kvctl: metrics: cannot write %s/%s: %s\n", c.textfile_dir.c_str(),
                 kTextfileName, std::strerror(errno));
    return kExitSystem;
  }
  return kExitOk;
}

}  // namespace korvelin::kvctl
