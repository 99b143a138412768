/*
 * Builds the status document as one JSON string by appending to a single output buffer. The Field
 * helpers write a quoted name, a colon, a value and, unless told otherwise, a trailing comma, so
 * each object's last field passes false. JsonString escapes every string and uses Utf8Length to
 * keep well-formed multi-byte UTF-8 while replacing any other high byte. StatusDocument writes the
 * daemon identity and then each part of the StatusView in a fixed order, handing failures to
 * Failure and the policy section to Policy, which caps how many files and refusing rules it lists.
 */
#include "daemon/status_document.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <span>
#include <string>

#include "key/failure_causes.h"

namespace korvelin {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  // The cast to unsigned char makes the range tests below work where char is signed.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t n = 0;
  uint32_t min = 0;
  // 0xC0 and 0xC1 are left out because they can only begin overlong two-byte forms, and leads from
  // 0xF5 up would exceed U+10FFFF. A lone continuation byte also falls to the final branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected: in "bad\xFF\xC3", 0xC3 asks for two
  // bytes but is the last byte.
  if (i + n > text.size()) return 0;
  // 0x7F >> n keeps the payload bits of the lead: 0x1F for n=2, 0x0F for n=3, 0x07 for n=4. For C3
  // BC this gives (0x03 << 6) | 0x3C = 0xFC.
  uint32_t code = lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF and
  // surrogates (ED A0 80 decodes to 0xD800).
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

// The trailing comma lets callers append the next member directly, including raw "name": text
// written without Field.
void Field(std::string* out, const char* name, int64_t value, bool comma = true) {
  *out += JsonString(name);
  *out += ':';
  *out += std::to_string(value);
  if (comma) *out += ',';
}

void Field(std::string* out, const char* name, std::string_view value, bool comma = true) {
  *out += JsonString(name);
  *out += ':';
  *out += JsonString(value);
  if (comma) *out += ',';
}

// Fixed three decimals, so 0.5 prints as "0.500" and a whole second as "1.000".
std::string Seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// Sums of durations keep microseconds.
std::string Micros(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// Appends `items` as a JSON array, each item written by `write_one`.
template <typename Items, typename WriteOne>
void Array(std::string* out, const Items& items, WriteOne write_one) {
  *out += '[';
  // Puts a comma before every item but the first, so an empty range gives "[]".
  bool first = true;
  for (const auto& item : items) {
    if (!first) *out += ',';
    first = false;
    write_one(item);
  }
  *out += ']';
}

// A failure whose stage has no entry in the cause table gets an empty cause id and an empty text.
void Failure(std::string* out, const StatusFailure& f) {
  const FailureCause* cause = FindFailureCause(f.stage);
  *out += "{\"time_unix\":" + Seconds(f.time_unix) + ',';
  Field(out, "uid", f.uid);
  Field(out, "kind", f.kind);
  // Serial, model and op appear only for decoded failures, so the keys of a failure object vary.
  if (f.decoded) {
    Field(out, "serial", f.serial);
    Field(out, "model", f.model);
    Field(out, "op", f.op);
  }
  Field(out, "stage", f.stage);
  Field(out, "cause", cause != nullptr ? cause->id : "");
  if (f.stage == kStageDenied) {
    // The rule goes in the text, which every client hands on.
    Field(out, "text", DeniedText(f.rule), false);
  } else {
    Field(out, "text", cause != nullptr ? cause->text : "", false);
  }
  *out += '}';
}

// Most files and most refusing rules a document names: a policy of many
// files or rules must not push the document past its bound.
constexpr std::size_t kPolicyFilesShown = 8;
constexpr std::size_t kPolicyRulesShown = 16;

void Policy(std::string* out, const PolicyView& p) {
  *out += "\"policy\":{\"files\":";
  // A view of at most eight names, not a copy. file_count below still reports the full count: 1000
  // files list 8 names under "file_count":1000.
  const std::span<const std::string> shown(p.files.data(),
                                           std::min(p.files.size(), kPolicyFilesShown));
  Array(out, shown, [&](const std::string& file) { *out += JsonString(file); });
  *out += ',';
  Field(out, "file_count", static_cast<int64_t>(p.files.size()));
  Field(out, "rules", static_cast<int64_t>(p.rules.size()));
  *out += "\"loaded_unix\":" + Seconds(p.loaded_unix) + ',';
  *out += "\"refused\":" + std::to_string(p.refused) + ',';
  *out += "\"refused_unmatched\":" + std::to_string(p.unmatched_refusals) + ',';
  // The rules that refused most, most first.
  std::vector<const PolicyRuleView*> refusing;
  for (const PolicyRuleView& rule : p.rules) {
    if (rule.refusals > 0) refusing.push_back(&rule);
  }
  // Sorts in descending order of refusals, and stable_sort keeps rules with equal counts in their
  // policy order.
  std::stable_sort(refusing.begin(), refusing.end(),
                   [](const auto* a, const auto* b) { return a->refusals > b->refusals; });
  // Truncating after the sort keeps the 16 rules with the most refusals.
  if (refusing.size() > kPolicyRulesShown) refusing.resize(kPolicyRulesShown);
  *out += "\"refusals\":";
  Array(out, refusing, [&](const PolicyRuleView* rule) {
    *out += "{\"rule\":" + JsonString(rule->where) +
            ",\"count\":" + std::to_string(rule->refusals) + '}';
  });
  *out += ',';
  // This Field keeps its comma because reload_error_unix follows. Policy ends with "}," so the
  // caller's next field continues the outer object.
  Field(out, "reload_error", p.reload_error);
  *out += "\"reload_error_unix\":" + Seconds(p.reload_error_unix) + "},";
}

}  // namespace

// Relies on the cause table having an entry for kStageDenied. An empty rule gives ": no rule
// allows it".
std::string DeniedText(const std::string& rule) {
  const FailureCause* cause = FindFailureCause(kStageDenied);
  return std::string(cause->text) +
         (rule.empty() ? ": no rule allows it" : ": rule " + rule + " decides");
}

// The index moves by one byte in each branch, except for an accepted multi-byte sequence, which
// moves by its whole length.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t n = Utf8Length(text, i); n != 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // Only the rejected lead byte is replaced, so each stray continuation byte after it is
      // replaced on its own: ED A0 80 yields three replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
  return out;
}

// `all` only sets the failures_of label; the failures written are whatever the view holds.
std::string StatusDocument(const DaemonIdentity& daemon, const StatusView& view, bool all) {
  std::string out = "{";
  Field(&out, "version", daemon.version);
  Field(&out, "pid", daemon.pid);
  Field(&out, "uid", daemon.uid);
  Field(&out, "user", daemon.user);
  Field(&out, "started_unix", daemon.started_unix);
  out += "\"keys\":";
  Array(&out, view.keys, [&](const StatusKey& k) {
    out += '{';
    Field(&out, "serial", k.serial);
    Field(&out, "model", k.model);
    // Both branches are string literals, so the string_view overload of Field is chosen.
    Field(&out, "generation", k.newer ? "newer" : "older");
    Field(&out, "bus", k.bus);
    Field(&out, "address", k.address, false);
    out += '}';
  });
  // Arrays write no comma of their own, so each one that is followed by another member needs an
  // explicit comma.
  out += ",\"silent_keys\":";
  Array(&out, view.silent_keys, [&](const StatusSilentKey& k) {
    out += '{';
    Field(&out, "bus", k.bus);
    Field(&out, "address", k.address);
    out += "\"until_unix\":" + Seconds(k.until_unix) + '}';
  });
  out += ',';
  Field(&out, "probe", view.probe);
  out += "\"requests\":";
  Array(&out, view.requests, [&](const StatusCounter& c) {
    out += '{';
    Field(&out, "kind", c.kind);
    Field(&out, "result", c.result);
    out += "\"count\":" + std::to_string(c.count) + '}';
  });
  out += ",\"request_causes\":";
  Array(&out, view.causes, [&](const StatusCauseCounter& c) {
    out += '{';
    Field(&out, "kind", c.kind);
    Field(&out, "cause", c.cause);
    out += "\"count\":" + std::to_string(c.count) + '}';
  });
  // One list of bucket bounds serves every class, and each class writes its own bucket counts.
  out += ",\"durations\":{\"bounds_seconds\":";
  Array(&out, kDurationBounds, [&](double bound) { out += Seconds(bound); });
  out += ",\"classes\":";
  Array(&out, view.durations, [&](const StatusDurations& d) {
    out += '{';
    Field(&out, "class", d.operation_class);
    out += "\"buckets\":";
    Array(&out, d.buckets, [&](auto count) { out += std::to_string(count); });
    out +=
        ",\"count\":" + std::to_string(d.count) + ",\"sum_seconds\":" + Micros(d.sum_seconds) + '}';
  });
  // Both the queue object and the stream object are read from view.queue.
  out += "},\"queue\":{";
  out += "\"waiting\":" + std::to_string(view.queue.waiting) + ',';
  out += "\"dropped\":" + std::to_string(view.queue.dropped) + ',';
  out += "\"throttled\":" + std::to_string(view.queue.throttled) + ',';
  out += "\"unread_blocked\":" + std::to_string(view.queue.unread_blocked) + ',';
  out += "\"undeliverable\":" + std::to_string(view.queue.undeliverable) + "},";
  out += "\"stream\":{";
  out += "\"connections\":" + std::to_string(view.queue.stream_connections) + ',';
  out += "\"refused\":" + std::to_string(view.queue.stream_refused) + ',';
  out += "\"stalled\":" + std::to_string(view.queue.stream_stalled) + "},";
  Policy(&out, view.policy);
  Field(&out, "failures_of", all ? "all" : "own");
  out += "\"failures\":";
  // The failures are the last member, so the object closes right after them.
  Array(&out, view.failures, [&](const StatusFailure& f) { Failure(&out, f); });
  out += '}';
  return out;
}

}  // namespace korvelin
