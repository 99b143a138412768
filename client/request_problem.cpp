// korvelin_request_problem: the daemon's checks of a request, answered from
// the protocol's per-operation rows (key/protocol/request_rules.h) that the
// daemon checks with, so that a client refuses exactly what the daemon would
// and can say why. Every text names its bound through the constants.

#include <cstdio>

#include "client/korvelin.h"
#include "key/protocol/request_rules.h"
#include "key/protocol/wire_format.h"

namespace {

// The largest byte count the request's 16-bit VokBytes holds.
constexpr size_t kMaxRequestCount = 0xFFFF;

// Writes the reason for `problem` of operation `rule` into `why`.
void Describe(const korvelin::RequestRule& rule, korvelin::RuleBreach problem, size_t length,
              char* why, size_t why_size) {
  using korvelin::RuleBreach;
  const unsigned low = korvelin::kLowCellLimit;
  const unsigned long restricted = korvelin::kLastRestrictedSerial;
  switch (problem) {
    case RuleBreach::kNone:
      std::snprintf(why, why_size, "%s", "");
      return;
    case RuleBreach::kEmptyRange:
      std::snprintf(why, why_size, "operation %u needs at least 1 byte of the key's memory",
                    rule.op);
      return;
    case RuleBreach::kPastLowCells:
      std::snprintf(why, why_size, "addr + bytes must not exceed %u (the key's free cells)", low);
      return;
    case RuleBreach::kRestrictedCells:
      std::snprintf(why, why_size,
                    "addr + bytes must not exceed %u (the free cells; keys up to serial %lu have "
                    "no upper cells)",
                    low, restricted);
      return;
    case RuleBreach::kOutsideCells:
      std::snprintf(why, why_size,
                    "the range must end within cells 0..%u or lie within cells %u..%u", low - 1,
                    korvelin::kUpperCellsStart, korvelin::kCellLimit - 1);
      return;
    case RuleBreach::kNoWindow:
      std::snprintf(why, why_size, "keys up to serial %lu have no upper memory window", restricted);
      return;
    case RuleBreach::kPastWindow:
      std::snprintf(why, why_size, "addr + bytes must not exceed %u (the window's size)",
                    korvelin::kWindowLimit);
      return;
    case RuleBreach::kCount:
      if (rule.min_count == rule.max_count) {
        std::snprintf(why, why_size, "operation %u takes exactly %u bytes, not %zu", rule.op,
                      rule.min_count, length);
      } else {
        std::snprintf(why, why_size, "operation %u takes %u..%u bytes, not %zu", rule.op,
                      rule.min_count, rule.max_count, length);
      }
      return;
  }
}

}  // namespace

extern "C" int korvelin_request_problem(uint8_t op_code, uint32_t serial, uint8_t model,
                                        uint16_t addr, size_t length, char* why, size_t why_size) {
  if (why == nullptr) why_size = 0;
  // The daemon checks the model only for newer keys, but no key of any
  // generation has a model above the bound, so such a request finds none.
  if (model > korvelin::kMaxModel) {
    if (why_size > 0) {
      std::snprintf(why, why_size, "model %u is outside 0..%u", model, korvelin::kMaxModel);
    }
    return KORVELIN_E_ARGUMENT;
  }
  const korvelin::RequestRule* rule = korvelin::FindRequestRule(op_code);
  if (rule == nullptr) {
    if (why_size > 0) std::snprintf(why, why_size, "the daemon knows no operation %u", op_code);
    return KORVELIN_E_ARGUMENT;
  }
  if (length > kMaxRequestCount) {
    if (why_size > 0) {
      std::snprintf(why, why_size, "a request carries at most %zu bytes, not %zu", kMaxRequestCount,
                    length);
    }
    return KORVELIN_E_ARGUMENT;
  }
  const korvelin::RuleBreach problem =
      korvelin::CheckRequest(*rule, serial, addr, static_cast<unsigned>(length));
  if (why_size > 0) Describe(*rule, problem, length, why, why_size);
  return problem == korvelin::RuleBreach::kNone ? KORVELIN_OK : KORVELIN_E_ARGUMENT;
}
