#include "daemon/access_policy.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "key/trusted_file.h"
#include "key/unique_fd.h"

namespace korvelin::policy {
namespace {

constexpr std::string_view kBlanks = " \t\r";

// Splits on spaces, tabs and carriage returns, so runs of blanks give no empty fields and CRLF
// files parse. For example, "allow  *\t* read\r" yields four fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    i = line.find_first_not_of(kBlanks, i);
    if (i == std::string_view::npos) break;
    std::size_t end = line.find_first_of(kBlanks, i);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(i, end - i));
    i = end;
  }
  return fields;
}

// A word of the file as a message may show it: quoted, bytes that could
// upset a terminal or a log replaced, and long ones cut.
std::string Shown(std::string_view word) {
  // At most 40 bytes are shown, then "...". Each control byte and each byte from 0x7F up becomes
  // '?', so a multibyte UTF-8 name shows one '?' per byte.
  constexpr std::size_t kLongest = 40;
  std::string out = "'";
  for (std::size_t i = 0; i < word.size() && i < kLongest; ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    out += (c < 0x20 || c >= 0x7F) ? '?' : static_cast<char>(c);
  }
  if (word.size() > kLongest) out += "...";
  return out + "'";
}

// A decimal number up to `max`, digits only.
bool Decimal(std::string_view text, uint64_t max, uint64_t* value) {
  // Ten digits at most keeps n far below 2^64 before the max check, so the arithmetic cannot wrap.
  // For example, "4294967295" passes this check but is refused below when max is 0xFFFFFFFE.
  if (text.empty() || text.size() > 10) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > max) return false;
  *value = n;
  return true;
}

constexpr char kWhoExpected[] = "WHO (*, user:NAME, uid:N, group:NAME or gid:N)";
constexpr char kKeysExpected[] = "KEYS (*, serial=N, model=M or serial=N,model=M)";
constexpr char kOperationsExpected[] =
    "OPERATIONS (* or a comma list of check, read, write, compute, manage)";

bool LookUpUser(const std::string& name, uint32_t* uid) {
  // A passwd entry that does not fit in this buffer makes getpwnam_r fail, and the name is then
  // reported as an unknown user.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr)
    return false;
  *uid = found->pw_uid;
  return true;
}

bool LookUpGroup(const std::string& name, uint32_t* gid) {
  std::vector<char> buffer(65536);
  group entry{};
  group* found = nullptr;
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr)
    return false;
  *gid = found->gr_gid;
  return true;
}

// "" when parsed into `rule`, else what was wrong.
std::string ParseWho(std::string_view text, Rule* rule) {
  // The text is kept as written, so RuleText shows "user:alice" rather than the uid it resolved
  // to.
  rule->who_text = std::string(text);
  if (text == "*") {
    rule->who = Who::kAnyone;
    return "";
  }
  // Only the first colon splits, so "uid:1:2" leaves "1:2" as the value, and Decimal refuses it.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return "expected " + std::string(kWhoExpected) + ", found " + Shown(text);
  }
  const std::string_view kind = text.substr(0, colon);
  const std::string_view value = text.substr(colon + 1);
  uint64_t number = 0;
  if (kind == "uid" || kind == "gid") {
    // 2^32 - 1 is (uid_t) -1, which no user has.
    if (!Decimal(value, 0xFFFFFFFEu, &number)) {
      return kind == "uid" ? "uid: needs a number, found " + Shown(value)
                           : "gid: needs a number, found " + Shown(value);
    }
    rule->who = kind == "uid" ? Who::kUid : Who::kGid;
    rule->id = static_cast<uint32_t>(number);
    return "";
  }
  if (kind == "user" || kind == "group") {
    if (value.empty()) return std::string(kind) + ": needs a name";
    const std::string name(value);
    if (kind == "user") {
      // A user: rule is stored as a kUid rule with the resolved id, so from here on it matches
      // exactly as uid:N does.
      if (!LookUpUser(name, &rule->id)) return "unknown user " + Shown(value);
      rule->who = Who::kUid;
    } else {
      if (!LookUpGroup(name, &rule->id)) return "unknown group " + Shown(value);
      rule->who = Who::kGid;
    }
    return "";
  }
  return "expected " + std::string(kWhoExpected) + ", found " + Shown(text);
}

// Each comma item names serial= or model= at most once, in either order. A repeated one, or the
// empty item that a trailing comma leaves ("serial=5,"), falls to the error branch.
std::string ParseKeys(std::string_view text, Rule* rule) {
  if (text == "*") return "";
  bool serial_seen = false;
  bool model_seen = false;
  std::size_t start = 0;
  // The "<=" makes the text after the last comma an item even when it is empty, so that a trailing
  // comma is refused rather than ignored.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    uint64_t number = 0;
    if (item.starts_with("serial=") && !serial_seen) {
      if (!Decimal(item.substr(7), 0xFFFFFFFFu, &number)) {
        return "serial= needs a number, found " + Shown(item.substr(7));
      }
      serial_seen = true;
      rule->any_serial = false;
      rule->serial = static_cast<uint32_t>(number);
    } else if (item.starts_with("model=") && !model_seen) {
      if (!Decimal(item.substr(6), 255, &number)) {
        return "model= needs a number 0..255, found " + Shown(item.substr(6));
      }
      model_seen = true;
      rule->any_model = false;
      rule->model = static_cast<uint8_t>(number);
    } else {
      // The message shows the whole KEYS field, not just the item that failed.
      return "expected " + std::string(kKeysExpected) + ", found " + Shown(text);
    }
    start = end + 1;
  }
  return "";
}

std::string ParseOperations(std::string_view text, Rule* rule) {
  if (text == "*") return "";
  // Classes start from nothing and gain one bit per named item. A repeated name such as
  // "read,read" only sets the same bit again.
  rule->any_operation = false;
  rule->classes = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    const OperationClass c = ClassNamed(item);
    if (c == OperationClass::kNone) {
      return "expected " + std::string(kOperationsExpected) + ", found " + Shown(item);
    }
    rule->classes |= ClassBit(c);
    start = end + 1;
  }
  return "";
}

// "" when the line is a rule (appended to `rules`), blank or a comment.
std::string ParseLine(std::string_view line, const std::string& file, int number,
                      std::vector<Rule>* rules) {
  std::vector<std::string_view> fields = Fields(line);
  // A comment runs to the end of its line, after a rule too.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].starts_with('#')) {
      fields.resize(i);
      break;
    }
  }
  if (fields.empty()) return "";
  Rule rule;
  rule.file = file;
  rule.line = number;
  if (fields[0] == "allow") {
    rule.allow = true;
  } else if (fields[0] != "deny") {
    return "expected allow or deny, found " + Shown(fields[0]);
  }
  // Here the field count is 1 to 3 (0 returned above), and it picks the part that is missing. For
  // example, "allow *" has 2 fields, so KEYS is named as missing after '*'.
  if (fields.size() < 4) {
    const char* missing[] = {"", kWhoExpected, kKeysExpected, kOperationsExpected};
    return "expected " + std::string(missing[fields.size()]) + " after " + Shown(fields.back()) +
           ": a rule is allow|deny WHO KEYS OPERATIONS";
  }
  if (fields.size() > 4) {
    return "unexpected " + Shown(fields[4]) + " after OPERATIONS (a comment starts with #)";
  }
  // The fields are parsed in order and parsing stops at the first wrong one, so a line reports at
  // most one problem.
  std::string wrong = ParseWho(fields[1], &rule);
  if (wrong.empty()) wrong = ParseKeys(fields[2], &rule);
  if (wrong.empty()) wrong = ParseOperations(fields[3], &rule);
  if (!wrong.empty()) return wrong;
  rules->push_back(std::move(rule));
  return "";
}

std::string ModeText(mode_t mode) {
  char text[16];
  // Keeps the permission and special bits only. For example, st_mode 0100666 shows as "0666".
  std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "" when `info` is root's and nobody else may write it.
std::string OwnershipProblem(const struct stat& info) {
  // Only these two results of CheckTrustedFile are reported; any other result passes here.
  const int trust = CheckTrustedFile(info, 0);
  if (trust == kTrustedWrongOwner) {
    return "is owned by uid " + std::to_string(info.st_uid) + ", not root";
  }
  if (trust == kTrustedOthersMayWrite) {
    return "is writable by group or others (mode " + ModeText(info.st_mode) + ")";
  }
  return "";
}

void Add(std::vector<Problem>* problems, const std::string& file, int line, std::string reason) {
  problems->push_back(Problem{file, line, std::move(reason)});
}

// 1 when `path` is a safe directory, 0 when there is none, -1 with a
// problem appended.
int CheckDirectory(const std::string& path, std::vector<Problem>* problems) {
  struct stat info {};
  // lstat rather than stat, so a symbolic link in the directory's place is refused rather than
  // followed.
  if (lstat(path.c_str(), &info) != 0) {
    // A directory that is absent is not an error; it returns 0 and leaves to the caller what that
    // means.
    if (errno == ENOENT) return 0;
    Add(problems, path, 0, std::string("cannot be examined: ") + std::strerror(errno));
    return -1;
  }
  if (S_ISLNK(info.st_mode)) {
    Add(problems, path, 0, "is a symbolic link, not a directory");
    return -1;
  }
  if (!S_ISDIR(info.st_mode)) {
    Add(problems, path, 0, "is not a directory");
    return -1;
  }
  if (std::string problem = OwnershipProblem(info); !problem.empty()) {
    Add(problems, path, 0, std::move(problem));
    return -1;
  }
  return 1;
}

bool Exists(const std::string& path) {
  struct stat info {};
  // Any lstat failure other than ENOENT counts as existing, so such a path goes on to a check that
  // reports it instead of being taken as absent.
  return lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

}  // namespace

std::string RuleWhere(const Rule& rule) {
  return rule.file + ":" + std::to_string(rule.line);
}

std::string RuleText(const Rule& rule) {
  std::string text = rule.allow ? "allow " : "deny ";
  text += rule.who_text + " ";
  // Both wildcards print as "*". A comma is written only when both serial and model are set, for
  // example "serial=900000,model=3".
  if (rule.any_serial && rule.any_model) {
    text += "*";
  } else {
    if (!rule.any_serial) text += "serial=" + std::to_string(rule.serial);
    if (!rule.any_serial && !rule.any_model) text += ",";
    if (!rule.any_model) text += "model=" + std::to_string(rule.model);
  }
  text += " ";
  if (rule.any_operation) return text + "*";
  bool first = true;
  // Classes are listed in their own order, not as written, because only the bits survive parsing.
  for (int i = 1; i <= kOperationClasses; ++i) {
    const auto c = static_cast<OperationClass>(i);
    if ((rule.classes & ClassBit(c)) == 0) continue;
    if (!first) text += ",";
    text += OperationClassName(c);
    first = false;
  }
  return text;
}

std::string ProblemText(const Problem& problem) {
  if (problem.line == 0) return problem.file + ": " + problem.reason;
  return problem.file + ":" + std::to_string(problem.line) + ": " + problem.reason;
}

OperationClass ClassNamed(std::string_view word) {
  for (int i = 1; i <= kOperationClasses; ++i) {
    const auto c = static_cast<OperationClass>(i);
    if (word == OperationClassName(c)) return c;
  }
  return OperationClass::kNone;
}

// The checks run in a fixed order: who, whether the target could be read, serial, model, then
// operation. Only the first difference is returned.
std::string Mismatch(const Rule& rule, const Requester& who, const Target& target) {
  switch (rule.who) {
    case Who::kAnyone:
      break;
    case Who::kUid:
      if (who.uid != rule.id) return "not uid " + std::to_string(rule.id);
      break;
    case Who::kGid:
      // A gid rule never matches a uid without a passwd entry, even when that uid's primary gid
      // would be the rule's.
      if (!who.has_passwd) {
        return "uid " + std::to_string(who.uid) + " has no passwd entry, so no groups";
      }
      if (std::find(who.groups.begin(), who.groups.end(), rule.id) == who.groups.end()) {
        return "not in group " + std::to_string(rule.id);
      }
      break;
  }
  // An unread target still matches a rule with * keys and * operations. For example, "allow * * *"
  // allows it, but "allow * * read" does not.
  if (!rule.any_serial || !rule.any_model || !rule.any_operation) {
    if (!target.known) return "the request's key and operation could not be read";
  }
  if (!rule.any_serial && target.serial != rule.serial) {
    return "not serial " + std::to_string(rule.serial);
  }
  if (!rule.any_model && target.model != rule.model) {
    return "not model " + std::to_string(rule.model);
  }
  if (!rule.any_operation) {
    const OperationClass c = ClassOf(target.op);
    // An operation code of no class matches only rules whose OPERATIONS is *.
    if (c == OperationClass::kNone) {
      return "operation " + std::to_string(target.op) + " has no class (only * names it)";
    }
    if ((rule.classes & ClassBit(c)) == 0) {
      return std::string("does not name ") + OperationClassName(c);
    }
  }
  return "";
}

Decision Decide(const Policy& policy, const Requester& who, const Target& target) {
  // Having no policy is checked first, and uid 0 before any rule, so no deny rule ever applies to
  // root.
  if (!policy.present) return Decision{true, Because::kNoPolicy, -1};
  if (who.uid == 0) return Decision{true, Because::kRoot, -1};
  for (std::size_t i = 0; i < policy.rules.size(); ++i) {
    const Rule& rule = policy.rules[i];
    if (Mismatch(rule, who, target).empty()) {
      return Decision{rule.allow, Because::kRule, static_cast<int>(i)};
    }
  }
  return Decision{false, Because::kNoRule, -1};
}

void ParseText(std::string_view text, const std::string& file, std::vector<Rule>* rules,
               std::vector<Problem>* problems) {
  int number = 0;
  std::size_t start = 0;
  // Every line counts toward `number`, blank and comment lines included, so reported lines match
  // the file. Text ending in '\n' adds no empty last line.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    const std::string_view line = text.substr(start, end - start);
    // A line holding NUL is refused whole, before it is split into fields.
    if (line.find('\0') != std::string_view::npos) {
      Add(problems, file, number, "holds a NUL byte");
    } else if (std::string wrong = ParseLine(line, file, number, rules); !wrong.empty()) {
      Add(problems, file, number, std::move(wrong));
    }
    start = end + 1;
  }
}

int ReadPolicyFile(const std::string& path, std::string* text, std::vector<Problem>* problems) {
  struct stat info {};
  // lstat gives a clear message for a symbolic link; O_NOFOLLOW below still refuses a link swapped
  // in after this check.
  if (lstat(path.c_str(), &info) != 0) {
    Add(problems, path, 0, std::string("cannot be read: ") + std::strerror(errno));
    return -1;
  }
  if (S_ISLNK(info.st_mode)) {
    Add(problems, path, 0, "is a symbolic link; the policy is read from regular files only");
    return -1;
  }
  // No following a link put in place meanwhile, and no waiting on a FIFO.
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    Add(problems, path, 0, std::string("cannot be read: ") + std::strerror(errno));
    return -1;
  }
  // The mode and owner are checked again on the opened descriptor, so they describe the file
  // actually read.
  if (fstat(fd.get(), &info) != 0) {
    Add(problems, path, 0, std::string("cannot be read: ") + std::strerror(errno));
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    Add(problems, path, 0, "is not a regular file");
    return -1;
  }
  if (std::string problem = OwnershipProblem(info); !problem.empty()) {
    Add(problems, path, 0, std::move(problem));
    return -1;
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Add(problems, path, 0, std::string("cannot be read: ") + std::strerror(errno));
      return -1;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // The size is checked after each chunk, so at most one buffer past kMaxFileBytes is read
    // before the file is refused.
    if (content.size() > kMaxFileBytes) {
      Add(problems, path, 0, "is larger than " + std::to_string(kMaxFileBytes) + " bytes");
      return -1;
    }
  }
  *text = std::move(content);
  return 0;
}

int PolicyFiles(const std::string& dir, std::vector<std::string>* files,
                std::vector<Problem>* problems) {
  files->clear();
  const std::string main_file = dir + "/" + kMainFile;
  const std::string drop_ins = dir + "/" + kDropInDir;
  // With neither access.conf nor access.d present, nothing is checked, not even the directory
  // itself, and no policy applies.
  if (!Exists(main_file) && !Exists(drop_ins)) return 0;
  // Whoever may write in a directory may replace the files in it.
  if (CheckDirectory(dir, problems) < 0) return -1;
  if (Exists(main_file)) files->push_back(main_file);
  // access.d is checked even when access.conf alone exists, so an unsafe drop-in directory fails
  // the load.
  const int drop_in_state = CheckDirectory(drop_ins, problems);
  if (drop_in_state < 0) return -1;
  if (drop_in_state == 0) return 0;
  DIR* listing = opendir(drop_ins.c_str());
  if (listing == nullptr) {
    Add(problems, drop_ins, 0, std::string("cannot be listed: ") + std::strerror(errno));
    return -1;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    // Hidden names and names not ending in ".conf" are skipped, for example "old.conf.bak". Other
    // kinds of entries are still listed, and ReadPolicyFile refuses them.
    if (name.starts_with('.') || !name.ends_with(".conf")) continue;
    names.emplace_back(name);
  }
  closedir(listing);
  // Names sort by byte, so "10-a.conf" comes before "9-b.conf".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) files->push_back(drop_ins + "/" + name);
  return 0;
}

int LoadFiles(const std::vector<std::string>& files, Policy* policy,
              std::vector<Problem>* problems) {
  // The rules are built apart from `policy`. A failing file is skipped, not ended on, so every
  // file's problems are gathered in one pass.
  Policy loaded;
  const std::size_t problems_before = problems->size();
  for (const std::string& file : files) {
    std::string text;
    if (ReadPolicyFile(file, &text, problems) != 0) continue;
    ParseText(text, file, &loaded.rules, problems);
    loaded.files.push_back(file);
  }
  // Counting problems catches parse errors too, which ParseText reports without a return value.
  if (problems->size() != problems_before) return -1;
  // An empty file list loads as no policy, under which everybody is allowed.
  loaded.present = !files.empty();
  *policy = std::move(loaded);
  return 0;
}

int LoadPolicy(const std::string& dir, Policy* policy, std::vector<Problem>* problems) {
  std::vector<std::string> files;
  if (PolicyFiles(dir, &files, problems) != 0) return -1;
  return LoadFiles(files, policy, problems);
}

Requester LookUpRequester(uint32_t uid) {
  Requester who;
  who.uid = uid;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A uid without a passwd entry returns with has_passwd false and no groups.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return who;
  }
  who.has_passwd = true;
  who.name = found->pw_name;
  int count = 32;
  std::vector<gid_t> groups;
  bool listed = false;
  // Starts with room for 32 groups. When getgrouplist fails and reports a larger count, that count
  // is tried next; otherwise the room doubles, for up to 8 tries. For example, with 40 groups the
  // first call fails and sets count to 40, and the second call succeeds.
  for (int attempt = 0; attempt < 8 && !listed; ++attempt) {
    groups.resize(static_cast<std::size_t>(count));
    const int asked = count;
    listed = getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) != -1;
    // Too small: count now says how many there are.
    if (!listed && count <= asked) count = asked * 2;
  }
  // If no try succeeded, the group list stays empty apart from the primary group added below.
  if (listed) who.groups.assign(groups.begin(), groups.begin() + count);
  // getgrouplist puts the primary group in; keep it there on any libc.
  if (std::find(who.groups.begin(), who.groups.end(), found->pw_gid) == who.groups.end()) {
    who.groups.push_back(found->pw_gid);
  }
  return who;
}

}  // namespace korvelin::policy
