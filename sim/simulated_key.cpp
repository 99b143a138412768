#include "sim/simulated_key.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "sim/key_functions.h"

namespace korvelin::sim {
namespace {

// What the key itself does, written from the key's side on purpose and not
// taken from the protocol core (key/protocol/wire_format.h): a bound or a
// layout typed wrong on the daemon's side must show as a difference against
// this model, not be shared by both.
constexpr uint32_t kSerialBase = 810000;
constexpr uint32_t kFirstNewerSerial = 871440;
constexpr std::size_t kMaxFrameItems = 20;
constexpr uint8_t kMaxHostLength = 252;  // InLen / OutLen above this mean "none"
constexpr std::size_t kMaxComputeBytes = 64;
constexpr std::size_t kHostBlockBytes = 16;
constexpr std::size_t kWindowBytes = 8;
constexpr uint16_t kQuadWriteAddress = 200;  // operation 7 on newer keys
constexpr std::size_t kLongestWrite = 256;
constexpr uint8_t kByteFrameTag = 3;
constexpr uint8_t kSharedDataTag = 5;
constexpr uint8_t kDummyTag = 5;
constexpr uint8_t kHostPair = 0;  // stands for the host tag in tag lists
constexpr uint16_t kAddressMask = SimulatedKey::kMemorySize - 1;

// The key's command vocabulary: the codes of each command frame it knows,
// which items carry bit 0 clear (codes marked with an asterisk), how often
// the host sends the frame, and which key generations speak it.
struct Phrase {
  KeyCommand command;
  uint8_t count;
  uint8_t codes[4];
  uint8_t bit0_clear;  // bit i: item i's bit 0 is always 0
  uint8_t sends;
  bool older;
  bool newer;
};

constexpr Phrase kVocabulary[] = {
    {KeyCommand::kPing, 1, {6}, 0, 2, true, true},
    {KeyCommand::kRead, 1, {120}, 0, 1, true, false},
    {KeyCommand::kWrite, 1, {124}, 0, 1, true, false},
    {KeyCommand::kCompute, 1, {122}, 0, 2, true, false},
    {KeyCommand::kRead, 2, {4, 10}, 0, 1, false, true},
    {KeyCommand::kWrite, 4, {4, 12, 42, 114}, 0, 1, false, true},
    {KeyCommand::kCompute, 2, {4, 6}, 0, 1, false, true},
    {KeyCommand::kAcknowledge, 3, {4, 4, 116}, 0, 2, false, true},
    {KeyCommand::kInfo, 3, {4, 8, 2}, 0, 2, true, true},
    {KeyCommand::kSerialQuery, 3, {4, 8, 8}, 0, 2, true, true},
    {KeyCommand::kLabel, 3, {4, 8, 4}, 0, 2, true, true},
    {KeyCommand::kByteQuery, 3, {4, 8, 10}, 0b110, 2, true, true},
    {KeyCommand::kPairQuery, 3, {4, 8, 6}, 0, 2, true, true},
    {KeyCommand::kWindow, 2, {4, 20}, 0, 1, true, true},
    {KeyCommand::kHostRecord, 2, {4, 22}, 0, 1, true, true},
    {KeyCommand::kHostCheck, 2, {4, 24}, 0, 1, true, true},
    {KeyCommand::kSubCode, 3, {4, 8, 24}, 0, 1, true, true},
    {KeyCommand::kHostCompute, 2, {4, 30}, 0, 1, true, true},
    {KeyCommand::kReadHigh, 2, {4, 16}, 0b10, 1, true, true},
    {KeyCommand::kWriteHigh, 4, {4, 18, 84, 44}, 0, 1, true, true},
};

uint8_t CodeOf(const CommandItem& item) {
  return item.value & 0x7E;
}

// How many items a first command frame holds, told from its leading items:
// a single code, or code 4 followed by the operation's codes.
int VocabularyItemCount(const std::vector<CommandItem>& items) {
  if (items.size() == 1) return CodeOf(items[0]) == 4 ? 0 : 1;
  switch (CodeOf(items[1])) {
    case 4:
    case 8:
      return 3;
    case 12:
    case 18:
      return 4;
    default:
      return 2;
  }
}

const Phrase* FindPhrase(const std::vector<CommandItem>& items, bool newer) {
  for (const Phrase& phrase : kVocabulary) {
    if (phrase.count != items.size() || !(newer ? phrase.newer : phrase.older)) continue;
    bool match = true;
    for (std::size_t i = 0; i < items.size() && match; ++i) {
      match = CodeOf(items[i]) == phrase.codes[i] && (items[i].tag & 7) == i &&
              (!((phrase.bit0_clear >> i) & 1) || (items[i].value & 1) == 0);
    }
    if (match) return &phrase;
  }
  return nullptr;
}

bool EndsComputeList(const DataItem& item) {
  return (item.tag & 7) == 7;
}

// The pairs of a credential frame, in order; kHostPair is the host pair.
std::vector<uint8_t> CredentialTags(KeyCommand command, bool newer) {
  switch (command) {
    case KeyCommand::kCompute:
    case KeyCommand::kHostRecord:
    case KeyCommand::kHostCompute:
      return {kHostPair};
    case KeyCommand::kHostCheck:
      return {kHostPair, 0x1B, 0x2B, 0x3B, 0x4B};
    case KeyCommand::kSubCode:
      return {kHostPair, 0x1B, 0x2B, 0x3B, 0x4B, 0x1B, 0x2B, 0x3B, 0x4B};
    case KeyCommand::kReadHigh:
    case KeyCommand::kWriteHigh:
      if (newer) return {kHostPair, 0x1B, 0x2B, 0x3B, 0x4B, 0x3B, 0x6B, 0x4B};
      return {0x1B, 0x2B, 0x3B, 0x6B, 0x4B};
    default:  // kRead, kWrite, kWindow
      if (newer) return {kHostPair, 0x1B, 0x2B, 0x3B, 0x4B, 0x3B, 0x4B};
      return {0x1B, 0x2B, 0x3B, 0x4B};
  }
}

// Host tags keep bits 7 and 3 random, the others keep bit 7 random.
bool TagMatches(uint8_t expected, uint8_t tag) {
  if (expected == kHostPair) return (tag & 0x77) == 0x23;
  return (tag & 0x7F) == expected;
}

bool IsHostLength(uint8_t length) {
  return length >= 1 && length <= kMaxHostLength;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

SimulatedKey::SimulatedKey(uint32_t serial, uint8_t model, uint16_t bcd_device, uint32_t noise_seed)
    : serial_(serial),
      model_(model & 0x0F),
      bcd_device_(bcd_device),
      newer_(serial >= kFirstNewerSerial),
      memory_(kMemorySize),
      noise_(noise_seed) {
  ResetMemory();
}

void SimulatedKey::IdentityDescriptor(uint8_t out[8]) const {
  const uint32_t offset = serial_ - kSerialBase;
  out[0] = static_cast<uint8_t>(offset);
  out[1] = static_cast<uint8_t>(offset >> 8);
  out[2] = static_cast<uint8_t>(((offset >> 16) & 0x0F) | (model_ << 4));
  out[3] = static_cast<uint8_t>(bcd_device_);
  out[4] = static_cast<uint8_t>(bcd_device_ >> 8);
  out[5] = out[6] = out[7] = 0;
}

// ---------------------------------------------------------------------------
// Memory

void SimulatedKey::ResetMemory() {
  for (std::size_t a = 0; a < kMemorySize; ++a)
    memory_[a] = MemoryPattern(static_cast<uint16_t>(a));
  if (newer_) memory_[kModelCell] = model_;
}

int SimulatedKey::LoadMemory(const std::string& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return errno;
  std::vector<uint8_t> bytes(kMemorySize + 1);
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
  if (std::ferror(file.get())) return EIO;
  if (got != kMemorySize) return EINVAL;
  std::copy_n(bytes.begin(), kMemorySize, memory_.begin());
  return 0;
}

int SimulatedKey::SaveMemory(const std::string& path) const {
  const std::string temporary = path + ".tmp";
  {
    File file(std::fopen(temporary.c_str(), "wb"));
    if (!file) return errno;
    if (std::fwrite(memory_.data(), 1, memory_.size(), file.get()) != memory_.size() ||
        std::fflush(file.get()) != 0) {
      const int error = errno != 0 ? errno : EIO;
      file.reset();
      std::remove(temporary.c_str());
      return error;
    }
    if (std::fclose(file.release()) != 0) {
      const int error = errno;
      std::remove(temporary.c_str());
      return error;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    std::remove(temporary.c_str());
    return error;
  }
  return 0;
}

void SimulatedKey::StoreBytes(uint16_t address, const std::vector<uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto cell = static_cast<uint16_t>((address + i) & kAddressMask);
    memory_[cell] = bytes[i];
    // A newer key keeps its model in this cell: operation 21 writes it.
    if (newer_ && cell == kModelCell) model_ = bytes[i] & 0x0F;
  }
}

// ---------------------------------------------------------------------------
// Link side

int SimulatedKey::ReceiveBlock(const uint8_t block[8]) {
  ++counters_.blocks_received;
  Block copy;
  std::copy_n(block, kLinkBlock, copy.begin());
  pending_.push_back(copy);
  while (!pending_.empty()) {
    const Block next = pending_.front();
    pending_.pop_front();
    Consume(next);
  }
  return 0;
}

int SimulatedKey::SendBlock(uint8_t block[8]) {
  switch (stage_) {
    case Stage::kReply:
      if (faults_.mute || (faults_.reply_block_limit >= 0 &&
                           reply_sent_ >= static_cast<std::size_t>(faults_.reply_block_limit))) {
        ++counters_.in_refused;
        return 1;
      }
      std::copy(reply_[reply_sent_].begin(), reply_[reply_sent_].end(), block);
      ++reply_sent_;
      ++counters_.blocks_sent;
      if (reply_sent_ == reply_.size()) Complete();
      return 0;
    case Stage::kIdle:
    case Stage::kSilent:
      ++counters_.in_refused;
      return 1;
    default:
      // The host reads while the key still expects frames: the two sides
      // disagree about the operation, so the key drops it.
      ++counters_.in_refused;
      Abandon();
      return 1;
  }
}

void SimulatedKey::AbortOperation() {
  pending_.clear();
  Abandon();
}

void SimulatedKey::Consume(const Block& block) {
  switch (stage_) {
    case Stage::kReply:
      // The host started over before taking the whole reply.
      ++counters_.abandoned_operations;
      [[fallthrough]];
    case Stage::kSilent:
    case Stage::kIdle:
      StartOpening(block);
      return;
    case Stage::kCredentialTail: {
      // Operation 61's host frame is 24 or 32 bytes and its pairs lie in the
      // first three blocks; a fourth block holds only fillers, while the data
      // frame that follows has a tag within its first three bytes.
      uint8_t next_key = 0;
      const bool tail = IsFillerBlock(chain_key_, block.data(), &next_key);
      data_remaining_ = kHostBlockBytes;
      if (tail) {
        chain_key_ = next_key;
        ExpectChunk();
        return;
      }
      ExpectChunk();
      FeedFrame(block);
      return;
    }
    case Stage::kCountPending:
      // Only the low byte of the count travels: 0 stands for no bytes (the
      // next operation's opening frame follows) or for 256 data bytes.
      if (LooksLikeOpeningStart(block.data())) {
        Complete();
        StartOpening(block);
        return;
      }
      data_remaining_ = kLongestWrite;
      ExpectChunk();
      FeedFrame(block);
      return;
    case Stage::kFrame:
      FeedFrame(block);
      return;
  }
}

void SimulatedKey::StartOpening(const Block& block) {
  stage_ = Stage::kFrame;
  decoder_ = OpeningDecoder{};
  frame_blocks_.clear();
  FeedFrame(block);
}

void SimulatedKey::FeedFrame(const Block& block) {
  frame_blocks_.push_back(block);
  FrameStatus status = FrameStatus::kMalformed;
  if (auto* d = std::get_if<OpeningDecoder>(&decoder_)) {
    status = d->Feed(block.data());
  } else if (auto* c = std::get_if<CommandDecoder>(&decoder_)) {
    status = c->Feed(block.data());
  } else if (auto* p = std::get_if<PairDecoder>(&decoder_)) {
    status = p->Feed(block.data());
  } else if (auto* x = std::get_if<DataDecoder>(&decoder_)) {
    status = x->Feed(block.data());
  }
  if (status == FrameStatus::kNeedMore) return;
  const bool opening = std::holds_alternative<OpeningDecoder>(decoder_);
  if (status == FrameStatus::kDone && FinishFrame()) {
    frame_blocks_.clear();
    return;
  }
  if (opening && frame_blocks_.size() == 1) {
    // Not an opening frame: a stray block outside any operation.
    ++counters_.ignored_blocks;
    frame_blocks_.clear();
    decoder_ = std::monostate{};
    stage_ = Stage::kIdle;
    return;
  }
  ++counters_.malformed_frames;
  if (!opening) ++counters_.abandoned_operations;
  Resync(opening ? 1 : 0);
}

bool SimulatedKey::FinishFrame() {
  auto finished = std::move(decoder_);
  decoder_ = std::monostate{};
  if (auto* d = std::get_if<OpeningDecoder>(&finished)) return FinishOpening(d->frame());
  if (auto* c = std::get_if<CommandDecoder>(&finished)) return FinishCommand(*c);
  if (auto* p = std::get_if<PairDecoder>(&finished)) return FinishCredential(*p);
  if (auto* x = std::get_if<DataDecoder>(&finished)) return FinishData(*x);
  return false;
}

// The host may have given up on an operation and started the next one inside
// what the key took for a frame: look for an opening frame among the frame's
// blocks and consume again from there.
void SimulatedKey::Resync(std::size_t first) {
  std::vector<Block> blocks = std::move(frame_blocks_);
  frame_blocks_.clear();
  decoder_ = std::monostate{};
  stage_ = Stage::kIdle;
  for (std::size_t j = first; j < blocks.size(); ++j) {
    if (LooksLikeOpeningStart(blocks[j].data())) {
      pending_.insert(pending_.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(j),
                      blocks.end());
      return;
    }
  }
}

void SimulatedKey::Abandon() {
  const bool in_operation =
      stage_ != Stage::kIdle && stage_ != Stage::kSilent &&
      !(stage_ == Stage::kFrame && std::holds_alternative<OpeningDecoder>(decoder_));
  if (in_operation) ++counters_.abandoned_operations;
  stage_ = Stage::kIdle;
  decoder_ = std::monostate{};
  frame_blocks_.clear();
}

void SimulatedKey::Complete() {
  op_.complete = true;
  if (op_.addressed) ++counters_.completed_operations;
  stage_ = Stage::kIdle;
  decoder_ = std::monostate{};
}

// ---------------------------------------------------------------------------
// Frames of an operation, in order

bool SimulatedKey::FinishOpening(const OpeningFrame& frame) {
  op_ = SimOperation{};
  op_.newer_layout = frame.newer_layout;
  op_.serial_offset = frame.serial_offset;
  op_.model = frame.model;
  op_.rot_key = frame.rot_key;
  const uint32_t own = serial_ - kSerialBase;
  op_.addressed = newer_ ? (frame.newer_layout && frame.serial_offset == (own & 0xFFFFF) &&
                            frame.model == model_)
                         : (!frame.newer_layout && frame.serial_offset == (own & 0xFFFF));
  if (op_.addressed) {
    ++counters_.operations;
  } else {
    ++counters_.foreign_operations;
  }
  rotation_ = RotationOf(frame.rot_key);
  chain_key_ = frame.chain_key;
  compute_list_ = false;
  data_remaining_ = 0;
  ExpectCommand(CommandStep::kFirst);
  return true;
}

void SimulatedKey::ExpectCommand(CommandStep step) {
  command_step_ = step;
  stage_ = Stage::kFrame;
  CommandDecoder::ItemCountRule rule;
  if (step == CommandStep::kFirst) {
    rule = VocabularyItemCount;
  } else {
    const int count =
        step == CommandStep::kByteFrame ? 1 : static_cast<int>(op_.command_frames.front().size());
    rule = [count](const std::vector<CommandItem>&) { return count; };
  }
  decoder_ = CommandDecoder(rotation_, std::move(rule));
}

bool SimulatedKey::FinishCommand(const CommandDecoder& decoder) {
  const std::vector<CommandItem>& items = decoder.items();
  op_.fill_sum = static_cast<uint8_t>(op_.fill_sum + decoder.fill_sum());
  op_.command_frames.push_back(items);
  switch (command_step_) {
    case CommandStep::kFirst: {
      const Phrase* phrase = FindPhrase(items, newer_);
      if (phrase == nullptr) return false;
      op_.command = phrase->command;
      if (phrase->sends == 2) {
        ExpectCommand(CommandStep::kRepeat);
      } else {
        AfterCommands();
      }
      return true;
    }
    case CommandStep::kRepeat:
      // A twice-sent frame carries the same items both times.
      if (items != op_.command_frames.front()) return false;
      if (op_.command == KeyCommand::kAcknowledge) {
        ExpectCommand(CommandStep::kByteFrame);
      } else {
        AfterCommands();
      }
      return true;
    case CommandStep::kByteFrame:
      if (items.front().tag != kByteFrameTag) return false;
      op_.byte_value = items.front().value;
      BeginReply();
      return true;
  }
  return false;
}

void SimulatedKey::AfterCommands() {
  const std::size_t address_pairs = newer_ ? 7 : 4;
  switch (op_.command) {
    case KeyCommand::kCompute:
      if (newer_) {
        ExpectCredential(PairFrameRule{1, 2, 2});  // 16 bytes, host pair only
      } else {
        ExpectComputeFrame();
      }
      return;
    case KeyCommand::kRead:
    case KeyCommand::kWrite:
    case KeyCommand::kWindow:
      ExpectCredential(PairFrameRule{address_pairs, 3, 4});
      return;
    case KeyCommand::kReadHigh:
    case KeyCommand::kWriteHigh:
      ExpectCredential(PairFrameRule{address_pairs + 1, 3, 4});
      return;
    case KeyCommand::kHostRecord:
    case KeyCommand::kHostCompute:
      ExpectCredential(PairFrameRule{1, 1, 1});
      return;
    case KeyCommand::kHostCheck:
      ExpectCredential(PairFrameRule{5, 3, 3});  // a filler-only 4th block may follow
      return;
    case KeyCommand::kSubCode:
      ExpectCredential(PairFrameRule{9, 3, 4});
      return;
    default:  // the queries and operation 8's byte frame, handled before
      BeginReply();
      return;
  }
}

void SimulatedKey::ExpectCredential(PairFrameRule rule) {
  stage_ = Stage::kFrame;
  decoder_ = PairDecoder(chain_key_, rule);
}

bool SimulatedKey::FinishCredential(const PairDecoder& decoder) {
  const std::vector<uint8_t> tags = CredentialTags(op_.command, newer_);
  const std::vector<TaggedPair>& pairs = decoder.pairs();
  if (pairs.size() != tags.size()) return false;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (!TagMatches(tags[i], pairs[i].tag)) return false;
  }
  op_.credential = pairs;
  chain_key_ = decoder.chain_key();

  std::size_t i = 0;
  if (tags.front() == kHostPair) {
    op_.host_id_sent = true;
    op_.host_id = pairs[i++].data;
  }
  std::size_t password_bytes = 0;
  switch (op_.command) {
    case KeyCommand::kCompute:
    case KeyCommand::kHostRecord:
    case KeyCommand::kHostCompute:
      break;
    case KeyCommand::kHostCheck:
    case KeyCommand::kSubCode:
      password_bytes = 4;
      break;
    default:
      password_bytes = newer_ ? 4 : 2;  // older keys get password bytes 0 and 1
      break;
  }
  for (std::size_t k = 0; k < password_bytes; ++k) {
    op_.password |= static_cast<uint32_t>(pairs[i++].data) << (8 * k);
  }
  op_.password_bytes = static_cast<uint8_t>(password_bytes);
  switch (op_.command) {
    case KeyCommand::kRead:
    case KeyCommand::kWrite:
      op_.address = pairs[i].data;
      op_.count = pairs[i + 1].data;
      break;
    case KeyCommand::kWindow:
      op_.address = static_cast<uint16_t>((pairs[i].data << 8) | pairs[i + 1].data);
      break;
    case KeyCommand::kReadHigh:
    case KeyCommand::kWriteHigh:
      op_.address = static_cast<uint16_t>(pairs[i].data | (pairs[i + 1].data << 8));
      op_.count = pairs[i + 2].data;
      break;
    case KeyCommand::kSubCode:
      op_.in_len = pairs[i].data;
      op_.out_len = pairs[i + 1].data;
      op_.sub_code[0] = pairs[i + 2].data;
      op_.sub_code[1] = pairs[i + 3].data;
      break;
    default:
      break;
  }

  const bool host_ok = !op_.host_id_sent || op_.host_id == host_id_;
  const uint32_t password_mask = password_bytes == 4   ? 0xFFFFFFFFu
                                 : password_bytes == 2 ? 0xFFFFu
                                                       : 0u;
  const bool password_ok = (op_.password & password_mask) == (password_ & password_mask);
  op_.credentials_ok = host_ok && password_ok;
  if (op_.addressed && !op_.credentials_ok) ++counters_.credential_refusals;

  switch (op_.command) {
    case KeyCommand::kRead:
    case KeyCommand::kReadHigh:
      if (op_.count == 0) {
        Complete();
      } else {
        BeginReply();
      }
      return true;
    case KeyCommand::kWrite: {
      std::size_t bytes = op_.count;
      // Operation 7 on a newer key announces 0 bytes and sends 4 to cell 200.
      if (newer_ && bytes == 0 && op_.address == kQuadWriteAddress) bytes = 4;
      if (bytes == 0) {
        Complete();
      } else {
        data_remaining_ = bytes;
        ExpectChunk();
      }
      return true;
    }
    case KeyCommand::kWriteHigh:
      if (op_.count == 0) {
        stage_ = Stage::kCountPending;
      } else {
        data_remaining_ = op_.count;
        ExpectChunk();
      }
      return true;
    case KeyCommand::kWindow:
      // The window address tells the operation; below 256 only comes from a
      // host that skipped the mapping and is taken as operation 15.
      op_.window_operation = op_.address < 0x200   ? 15
                             : op_.address < 0x300 ? 16
                             : op_.address < 0x400 ? 17
                                                   : 18;
      if (op_.window_operation >= 17) {
        if (Effective()) {
          uint8_t& cell = memory_[op_.address & kAddressMask];
          cell = op_.window_operation == 17 ? static_cast<uint8_t>(cell + 1) : 0;
        }
        Complete();
        return true;
      }
      data_remaining_ = kWindowBytes;
      ExpectChunk();
      return true;
    case KeyCommand::kCompute:
      ExpectComputeFrame();
      return true;
    case KeyCommand::kHostRecord:
      BeginReply();
      return true;
    case KeyCommand::kHostCompute:
      data_remaining_ = kHostBlockBytes;
      ExpectChunk();
      return true;
    case KeyCommand::kHostCheck:
      stage_ = Stage::kCredentialTail;
      return true;
    case KeyCommand::kSubCode:
      if (IsHostLength(op_.in_len)) {
        data_remaining_ = op_.in_len;
        ExpectChunk();
      } else {
        AfterData();
      }
      return true;
    default:
      return false;
  }
}

void SimulatedKey::ExpectChunk() {
  compute_list_ = false;
  stage_ = Stage::kFrame;
  decoder_ = DataDecoder(chain_key_, std::min(data_remaining_, kMaxFrameItems));
}

void SimulatedKey::ExpectComputeFrame() {
  if (!compute_list_) compute_dummy_waiting_ = false;
  compute_list_ = true;
  stage_ = Stage::kFrame;
  decoder_ = DataDecoder(chain_key_, kMaxFrameItems, EndsComputeList);
}

bool SimulatedKey::FinishData(const DataDecoder& decoder) {
  chain_key_ = decoder.chain_key();
  const std::vector<DataItem>& items = decoder.items();
  op_.data_frames.push_back(items);
  if (!compute_list_) {
    for (const DataItem& item : items) {
      if (item.tag != kSharedDataTag) return false;
      op_.data.push_back(item.value);
    }
    data_remaining_ -= items.size();
    if (data_remaining_ > 0) {
      ExpectChunk();
    } else {
      AfterData();
    }
    return true;
  }

  // Operation 4's list: a dummy (tag 5, value 4v+1) may precede each data
  // byte; data bytes carry tag 6 or 14, the last one a tag whose low three
  // bits are all set.
  for (const DataItem& item : items) {
    if (item.tag == kDummyTag) {
      if ((item.value & 0xC3) != 0x01 || compute_dummy_waiting_) return false;
      compute_dummy_waiting_ = true;
      op_.rotation_sum = static_cast<uint8_t>((op_.rotation_sum + (item.value >> 2)) & 0x0F);
      continue;
    }
    if ((item.tag & 7) != 6 && (item.tag & 7) != 7) return false;
    compute_dummy_waiting_ = false;
    op_.data.push_back(item.value);
    if (op_.data.size() > kMaxComputeBytes) return false;
  }
  if (EndsComputeList(items.back())) {
    compute_list_ = false;
    AfterData();
  } else {
    ExpectComputeFrame();
  }
  return true;
}

void SimulatedKey::AfterData() {
  switch (op_.command) {
    case KeyCommand::kWrite:
    case KeyCommand::kWriteHigh:
      // The write takes effect once all its bytes have arrived.
      if (Effective()) StoreBytes(op_.address, op_.data);
      Complete();
      return;
    case KeyCommand::kHostCheck:
      if (Effective()) {
        std::vector<uint8_t> record(op_.data.begin(), op_.data.end());
        StoreBytes(kHostRecordCell, record);
      }
      BeginReply();
      return;
    case KeyCommand::kSubCode:
      if (IsHostLength(op_.out_len)) {
        BeginReply();
      } else {
        Complete();
      }
      return;
    default:  // 4, 15, 16, 64
      BeginReply();
      return;
  }
}

// ---------------------------------------------------------------------------
// Replies

void SimulatedKey::BeginReply() {
  // Operation 61 reports a refusal in its status byte; every other refused
  // or foreign operation goes unanswered.
  const bool answers = op_.addressed && !faults_.mute &&
                       (op_.credentials_ok || op_.command == KeyCommand::kHostCheck);
  if (!answers) {
    op_.complete = true;
    if (op_.addressed) ++counters_.completed_operations;
    stage_ = Stage::kSilent;
    return;
  }
  ReplyShape shape{};
  std::vector<uint8_t> answer = Answer(&shape);
  if (faults_.tamper) {
    faults_.tamper(op_, &answer);
    if (shape.answer_count != 0) answer.resize(shape.answer_count);
  }
  op_.answer = answer;
  op_.answered = true;
  reply_ = EncodeReply(answer, shape, rotation_, op_.fill_sum,
                       faults_.quiet_replies ? ReplyNoise::kNone : ReplyNoise::kMixed, &noise_);
  reply_sent_ = 0;
  stage_ = Stage::kReply;
  if (reply_.empty()) Complete();
}

std::vector<uint8_t> SimulatedKey::Answer(ReplyShape* shape) const {
  auto cells = [this](uint16_t address, std::size_t count) {
    std::vector<uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = memory_[(address + i) & kAddressMask];
    return bytes;
  };
  auto little_endian = [](uint32_t value) {
    return std::vector<uint8_t>{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                static_cast<uint8_t>(value >> 16),
                                static_cast<uint8_t>(value >> 24)};
  };
  switch (op_.command) {
    case KeyCommand::kPing:
    case KeyCommand::kAcknowledge:
      *shape = ReplyShape{2, 3};
      return {0xAA, 0x55};
    case KeyCommand::kInfo:
      *shape = ReplyShape{3, 7};
      return {model_, static_cast<uint8_t>(bcd_device_), static_cast<uint8_t>(bcd_device_ >> 8)};
    case KeyCommand::kSerialQuery:
      *shape = ReplyShape{4, 7};
      return little_endian(serial_);
    case KeyCommand::kLabel:
      *shape = ReplyShape{8, 7};
      return cells(kLabelCell, 8);
    case KeyCommand::kByteQuery:
      *shape = ReplyShape{1, 1};
      return cells(kByteCell, 1);
    case KeyCommand::kPairQuery:
      *shape = ReplyShape{2, 3};
      return cells(kPairCell, 2);
    case KeyCommand::kRead:
    case KeyCommand::kReadHigh:
      *shape = ReplyShape{0, 3};
      return cells(op_.address, op_.count);
    case KeyCommand::kCompute: {
      *shape = ReplyShape{4, 7};
      // Rotated left here, so that the host's right rotation by the same
      // dummy sum gives back the digest.
      const uint32_t digest = KeyDigest(serial_, model_, op_.data.data(), op_.data.size());
      return little_endian(RotateLeft32(digest, op_.rotation_sum));
    }
    case KeyCommand::kWindow: {
      *shape = ReplyShape{8, 7};
      const std::vector<uint8_t> window = cells(op_.address, kWindowBytes);
      std::vector<uint8_t> out(kWindowBytes);
      std::vector<uint8_t> in(op_.data);
      in.resize(kWindowBytes);
      WindowTransform(op_.window_operation == 16, serial_, window.data(), in.data(), out.data());
      return out;
    }
    case KeyCommand::kHostRecord:
      *shape = ReplyShape{0, 3};
      return cells(kHostRecordCell, kHostBlockBytes);
    case KeyCommand::kHostCheck: {
      *shape = ReplyShape{1, 1};
      const bool host_ok = op_.host_id == host_id_;
      const bool password_ok = op_.password == password_;
      return {static_cast<uint8_t>((password_ok ? 0 : 1) | (host_ok ? 0 : 2))};
    }
    case KeyCommand::kSubCode:
      *shape = ReplyShape{0, 3};
      return SubCodeAnswer(serial_, op_.sub_code[0], op_.sub_code[1], op_.data, op_.out_len);
    case KeyCommand::kHostCompute:
      *shape = ReplyShape{4, 7};
      return little_endian(KeyDigest(serial_, static_cast<uint8_t>(op_.host_id ^ 0xA5),
                                     op_.data.data(), op_.data.size()));
    default:
      *shape = ReplyShape{1, 1};
      return {0};
  }
}

}  // namespace korvelin::sim
