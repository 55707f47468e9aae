#include "voicedb/singer_tables.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/aligned.h"
#include "voicedb/singer_database.h"

namespace TKZ5 {

namespace {

bool BankInRange(int bank) { return bank >= -1 && bank <= CDBSingerArray::kMaxBank; }
bool ProgramInRange(int program) { return program >= -1 && program <= CDBSingerArray::kMaxProgram; }
// Ids a note can ask for; -1 marks a slot not yet bound and is never looked up.
bool IdsAddressable(int bank, int program) {
  return bank >= 0 && bank <= CDBSingerArray::kMaxBank && program >= 0 && program <= CDBSingerArray::kMaxProgram;
}

}  // namespace

VoiceRequest EmptyVoiceRequest() {
  VoiceRequest request;
  std::memset(&request, 0, sizeof request);
  return request;
}

namespace {

bool IsZeroRequest(const VoiceRequest& request) {
  static const VoiceRequest zero = EmptyVoiceRequest();
  return std::memcmp(&request, &zero, sizeof request) == 0;
}

}  // namespace

void VoiceRequestTable::Reset(size_t count) {
  stored_.clear();
  count_ = count;
}

void VoiceRequestTable::Set(size_t index, const VoiceRequest& request) {
  if (index >= count_) return;
  // Lists are read in index order, so this is nearly always a push at the end.
  auto at = stored_.end();
  if (!stored_.empty() && static_cast<size_t>(stored_.back().index) >= index) {
    at = std::lower_bound(stored_.begin(), stored_.end(), index,
                          [](const Entry& entry, size_t i) { return static_cast<size_t>(entry.index) < i; });
  }
  const bool present = at != stored_.end() && static_cast<size_t>(at->index) == index;
  if (IsZeroRequest(request)) {
    if (present) stored_.erase(at);
    return;
  }
  if (present) {
    at->request = request;
  } else {
    stored_.insert(at, Entry{static_cast<int32_t>(index), request});
  }
}

const VoiceRequest& VoiceRequestTable::operator[](size_t index) const {
  static const VoiceRequest zero = EmptyVoiceRequest();
  const auto at = std::lower_bound(stored_.begin(), stored_.end(), index,
                                   [](const Entry& entry, size_t i) { return static_cast<size_t>(entry.index) < i; });
  return at != stored_.end() && static_cast<size_t>(at->index) == index ? at->request : zero;
}

size_t VoiceRequestTable::FirstZeroIndex() const {
  // The stored indexes ascend from 0 without a gap up to the first index that holds nothing.
  size_t next = 0;
  for (const Entry& entry : stored_) {
    if (static_cast<size_t>(entry.index) != next) break;
    ++next;
  }
  return std::min(next, count_);
}

// Unbound ids, and a request that is all zero (the ids are not copied into it).
SingerInfo::SingerInfo() : program(-1), bank(-1), shared(0), request(EmptyVoiceRequest()) {}

SingerInfo::SingerInfo(int bankId, int programId) : SingerInfo(bankId, programId, 0) {}

SingerInfo::SingerInfo(int bankId, int programId, uint8_t isShared)
    : SingerInfo(bankId, programId, isShared, EmptyVoiceRequest()) {}

SingerInfo::SingerInfo(int bankId, int programId, uint8_t isShared, const VoiceRequest& voice)
    : program(programId), bank(bankId), shared(isShared), request(voice) {
  request.bank = bankId;
  request.program = programId;
}

CDBSingerArray::CDBSingerArray(bool canGrow, int n) : growable(canGrow ? 1 : 0) {
  if (n <= 0) return;
  if (!Reserve(n)) return;
  count = n;
}

bool CDBSingerArray::Reserve(int n) {
  if (n <= capacity_) return true;
  // Zeroed pages from the system: a table of many slots of which few are filled (a catalogue that
  // claims many voices but hands out few) costs neither the time to clear them nor their memory.
  auto* moreSingers = static_cast<CDBSinger**>(tkz::platform::AlignedZeroPages(static_cast<size_t>(n), sizeof(CDBSinger*)));
  auto* moreInfos = static_cast<SingerInfo**>(tkz::platform::AlignedZeroPages(static_cast<size_t>(n), sizeof(SingerInfo*)));
  if (moreSingers == nullptr || moreInfos == nullptr) {
    tkz::platform::AlignedFree(moreSingers);
    tkz::platform::AlignedFree(moreInfos);
    return false;
  }
  if (count > 0) {
    std::memcpy(moreSingers, singers, static_cast<size_t>(count) * sizeof(CDBSinger*));
    std::memcpy(moreInfos, infos, static_cast<size_t>(count) * sizeof(SingerInfo*));
  }
  tkz::platform::AlignedFree(singers);
  tkz::platform::AlignedFree(infos);
  singers = moreSingers;
  infos = moreInfos;
  capacity_ = n;
  return true;
}

CDBSingerArray::~CDBSingerArray() {
  // Only filled slots own anything: a singer is owned through its slot's unshared info.
  if (infos != nullptr && singers != nullptr) {
    for (const int i : filled_) {
      if (infos[i]->shared == 0) {
        DeleteSinger(singers[i]);
        singers[i] = nullptr;
      }
    }
  }
  if (infos != nullptr) {
    for (const int i : filled_) delete infos[i];
  }
  tkz::platform::AlignedFree(singers);
  tkz::platform::AlignedFree(infos);
  singers = nullptr;
  infos = nullptr;
  count = 0;
  capacity_ = 0;
  filled_.clear();
}

void CDBSingerArray::DeleteSinger(CDBSinger* singer) { delete singer; }

int CDBSingerArray::AppendSlot() {
  if (growable == 0) return 1;
  if (count == INT32_MAX) return 1;
  // Room grows by half again, so that binding voice after voice does not copy the table each time.
  if (count == capacity_) {
    const int64_t wanted = std::max<int64_t>(int64_t{count} + 1, int64_t{count} + count / 2);
    if (!Reserve(static_cast<int>(std::min<int64_t>(wanted, INT32_MAX)))) return 1;
  }
  singers[count] = nullptr;
  infos[count] = nullptr;
  ++count;
  return 0;
}

int CDBSingerArray::SetSinger(int index, CDBSinger* singer) {
  if (singers == nullptr || !ValidIndex(index)) return 1;
  singers[index] = singer;
  return 0;
}

int CDBSingerArray::SetInfo(int index, int bank, int program, uint8_t shared, const VoiceRequest* request) {
  if (infos == nullptr || !ValidIndex(index) || !BankInRange(bank) || !ProgramInRange(program)) return 1;
  SingerInfo* info = request != nullptr ? new (std::nothrow) SingerInfo(bank, program, shared, *request)
                                        : new (std::nothrow) SingerInfo(bank, program, shared);
  if (info == nullptr) return 1;
  if (infos[index] == nullptr) MarkFilled(index);
  delete infos[index];
  infos[index] = info;
  return 0;
}

void CDBSingerArray::MarkFilled(int index) {
  // Catalogues fill their slots in order and binds append, so this is nearly always a push at the end.
  const auto at = std::lower_bound(filled_.begin(), filled_.end(), index);
  if (at == filled_.end() || *at != index) filled_.insert(at, index);
}

int CDBSingerArray::GetIds(int index, int* bank, int* program) const {
  if (!ValidIndex(index)) return kBadIndex;
  if (infos == nullptr || infos[index] == nullptr) return kNoInfo;
  const SingerInfo& info = *infos[index];
  if (bank != nullptr) *bank = info.bank;
  if (program != nullptr) *program = info.program;
  return BankInRange(info.bank) && ProgramInRange(info.program) ? 0 : kIdsOutOfRange;
}

int CDBSingerArray::GetInfo(int index, int* bank, int* program, VoiceRequest* request) const {
  const int status = GetIds(index, bank, program);
  if (status != 0 && status != kIdsOutOfRange) return status;
  if (request != nullptr) *request = infos[index]->request;
  return status;
}

int CDBSingerArray::FirstSlotWithIds(int bank, int program) const {
  if (infos == nullptr) return -1;
  for (const int i : filled_) {
    if (infos[i]->bank == bank && infos[i]->program == program) return i;
  }
  return -1;
}

CDBSinger* CDBSingerArray::FindSinger(int bank, int program) const {
  if (!IdsAddressable(bank, program) || singers == nullptr) return nullptr;
  const int slot = FirstSlotWithIds(bank, program);
  return slot >= 0 ? singers[slot] : nullptr;
}

int CDBSingerArray::IsShared(int index) const {
  if (infos == nullptr || !ValidIndex(index) || infos[index] == nullptr) return 0;
  return infos[index]->shared;
}

int CDBSingerArray::IsSharedById(int bank, int program) const {
  if (!IdsAddressable(bank, program)) return 0;
  const int slot = FirstSlotWithIds(bank, program);
  return slot >= 0 ? infos[slot]->shared : 0;
}

bool CDBSingerArray::HasVoice(int bank, int program) const { return FirstSlotWithIds(bank, program) >= 0; }

void CDBSingerArray::CompactShared() {
  if (infos == nullptr || singers == nullptr) return;
  int kept = 0;
  for (const int i : filled_) {
    if (infos[i]->shared == 0) ++kept;
  }
  if (kept == 0) return;
  // Only filled slots hold anything; the others are already empty and stay so.
  int next = 0;
  for (const int i : filled_) {
    CDBSinger* singer = singers[i];
    SingerInfo* info = infos[i];
    singers[i] = nullptr;
    infos[i] = nullptr;
    if (info->shared == 0) {
      singers[next] = singer;
      infos[next] = info;
      ++next;
    } else {
      // A shared slot's singer belongs to the slot it borrows from.
      delete info;
    }
  }
  // A slot that held a singer but no info owned nothing: it is dropped with the rest, and AppendSlot
  // clears what such a slot leaves beyond the count.
  count = kept;
  filled_.resize(static_cast<size_t>(kept));
  for (int i = 0; i < kept; ++i) filled_[static_cast<size_t>(i)] = i;
}

void CAVoiceParameter::SetDefaultsAll() {
  value = 0;
  p0 = 0;
  p6 = 0;
  SetDefaults();
}

void CAVoiceParameter::Clear() {
  value = 0;
  p0 = p1 = p2 = p3 = p4 = p5 = p6 = p7 = 0;
}

void CAVoiceParameter::SetDefaults() {
  p1 = 0;
  p2 = 64;
  p3 = 0;
  p4 = 64;
  p5 = 64;
  p7 = 0;
}

void CAVoiceParameter::CopyTo(CAVoiceParameter* other) const {
  if (other == nullptr) return;
  other->value = value;
  other->p0 = p0;
  other->p1 = p1;
  other->p2 = p2;
  other->p3 = p3;
  other->p4 = p4;
  other->p5 = p5;
  other->p6 = p6;
}

namespace {

// 0..127 onto 0..1 in steps of 1/128, so that 64 lands exactly on one half.
double UnitValue(int8_t setting) { return std::round(setting / 127.0 * 127.5) / 128.0; }

}  // namespace

float CAVoiceParameter::ToUnit(int8_t setting) { return static_cast<float>(UnitValue(setting)); }

float CAVoiceParameter::GetP7() const { return static_cast<float>(UnitValue(p7) * 24.0); }

}  // namespace TKZ5
