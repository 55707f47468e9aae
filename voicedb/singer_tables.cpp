#include "voicedb/singer_tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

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
  singers = new (std::nothrow) CDBSinger*[static_cast<size_t>(n)]();
  infos = new (std::nothrow) SingerInfo*[static_cast<size_t>(n)]();
  if (singers == nullptr || infos == nullptr) {
    delete[] singers;
    delete[] infos;
    singers = nullptr;
    infos = nullptr;
    return;
  }
  count = n;
}

CDBSingerArray::~CDBSingerArray() {
  for (int i = 0; i < count; ++i) {
    if (infos != nullptr && infos[i] != nullptr && infos[i]->shared == 0 && singers != nullptr) {
      DeleteSinger(singers[i]);
      singers[i] = nullptr;
    }
  }
  for (int i = 0; i < count && infos != nullptr; ++i) delete infos[i];
  delete[] singers;
  delete[] infos;
  singers = nullptr;
  infos = nullptr;
  count = 0;
  filled_.clear();
}

void CDBSingerArray::DeleteSinger(CDBSinger* singer) { delete singer; }

int CDBSingerArray::AppendSlot() {
  if (growable == 0) return 1;
  const size_t n = static_cast<size_t>(count) + 1;
  CDBSinger** moreSingers = new (std::nothrow) CDBSinger*[n]();
  SingerInfo** moreInfos = new (std::nothrow) SingerInfo*[n]();
  if (moreSingers == nullptr || moreInfos == nullptr) {
    delete[] moreSingers;
    delete[] moreInfos;
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    moreSingers[i] = singers[i];
    moreInfos[i] = infos[i];
  }
  delete[] singers;
  delete[] infos;
  singers = moreSingers;
  infos = moreInfos;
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
  for (int i = 0; i < count; ++i) {
    if (infos[i] != nullptr && infos[i]->shared == 0) ++kept;
  }
  if (kept == 0) return;
  int next = 0;
  for (int i = 0; i < count; ++i) {
    if (infos[i] != nullptr && infos[i]->shared == 0) {
      singers[next] = singers[i];
      infos[next] = infos[i];
      ++next;
    } else {
      // A shared slot's singer belongs to the slot it borrows from; an empty slot owns nothing.
      delete infos[i];
    }
  }
  for (int i = next; i < count; ++i) {
    singers[i] = nullptr;
    infos[i] = nullptr;
  }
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
