#pragma once

// The small tables through which voices are addressed by the ids arriving with every note (bank
// 0..127, program 0..16383): the catalogued voice record `VoiceRequest`, the singer table that pairs
// each loaded singer with its ids, and the eight 7-bit voice settings of a synthesis instance.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace TKZ5 {

class CDBSinger;

// One catalogued voice with its default settings. Hosts hand these over as arrays of whole records,
// so the layout is fixed at 124 bytes; every field falls on its natural boundary, so there is no
// padding and the record keeps 4-byte alignment wherever it is embedded.
struct VoiceRequest {
  static constexpr int kNameUnits = 16;

  int32_t bank;        //   0: 0..127, -1 none
  int32_t program;     //   4: 0..16383, -1 none
  int32_t bre;         //   8: 7-bit default settings
  int32_t bri;         //  12
  int32_t cle;         //  16
  int32_t gen;         //  20
  int32_t ope;         //  24
  char16_t name[kNameUnits];  // 28: UTF-16, zero-filled; a 16-unit name has no terminator of its own
  int32_t nameEnd;     //  60: always 0, so that even a 16-unit name ends
  int32_t secondBre;   //  64: the second set of settings, for a second voice
  int32_t secondBri;   //  68
  int32_t secondCle;   //  72
  int32_t secondGen;   //  76
  int32_t reserved1;   //  80: 0
  int32_t secondExtra; //  84: one further 7-bit setting of the second set
  char16_t secondName[kNameUnits];  // 88: the second voice's name
  int32_t reserved2;   // 120: 0
};
static_assert(sizeof(VoiceRequest) == 124 && alignof(VoiceRequest) == 4);
static_assert(offsetof(VoiceRequest, name) == 28);
static_assert(offsetof(VoiceRequest, secondBre) == 64);
static_assert(offsetof(VoiceRequest, secondName) == 88);

// An all-zero request.
VoiceRequest EmptyVoiceRequest();

// The host's voice list: one request per catalogue index 0..size()-1. Only the requests that hold
// something are stored, with their indexes; every other index reads as the all-zero request, so a
// catalogue that claims many voices but hands out few costs only the voices it hands out.
//
//   VoiceRequestTable table;
//   table.Reset(count);                   // count indexes, each the zero request
//   table.Set(5, request);                // indexes in any order; a zero request stores nothing
//   const VoiceRequest& r = table[5];
class VoiceRequestTable {
 public:
  struct Entry {
    int32_t index;
    VoiceRequest request;
  };

  // Forgets every request and makes the table count indexes long (0 for none).
  void Reset(size_t count);
  // Makes index read as request; an index at or past size() is ignored. Throws std::bad_alloc.
  void Set(size_t index, const VoiceRequest& request);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The request at index (the zero request where none is stored or past the end).
  const VoiceRequest& operator[](size_t index) const;
  // The stored requests, by ascending index.
  const std::vector<Entry>& Stored() const { return stored_; }
  // The first index that reads as the zero request, or size() when every index holds a request.
  size_t FirstZeroIndex() const;

 private:
  size_t count_ = 0;
  std::vector<Entry> stored_;
};

// The per-slot record of the singer table; its request carries the slot's own ids.
struct SingerInfo {
  SingerInfo();
  SingerInfo(int bank, int program);
  SingerInfo(int bank, int program, uint8_t shared);
  SingerInfo(int bank, int program, uint8_t shared, const VoiceRequest& request);

  int32_t program;
  int32_t bank;
  uint8_t shared;  // 1: the slot borrows another slot's singer and must not delete it
  VoiceRequest request;
};

class CDBSingerArray {
 public:
  static constexpr int kMaxBank = 127;
  static constexpr int kMaxProgram = 16383;
  // Statuses of GetIds / GetInfo.
  static constexpr int kBadIndex = 1;
  static constexpr int kNoInfo = 2;
  static constexpr int kIdsOutOfRange = 3;

  // Slots are filled through SetInfo only: the table keeps the list of filled slots that its lookups by
  // ids walk, so that a catalogue claiming many voices it never hands out costs nothing per lookup.
  // n empty slots; n <= 0 gives no arrays at all (and so no slot can be appended or filled).
  CDBSingerArray(bool growable, int n);
  // Deletes the singer of every slot that owns it, then every info.
  virtual ~CDBSingerArray();
  CDBSingerArray(const CDBSingerArray&) = delete;
  CDBSingerArray& operator=(const CDBSingerArray&) = delete;

  // One empty slot at the end: 0, or 1 when not growable.
  int AppendSlot();
  // Stores the pointer (the previous singer is not deleted): 0, or 1 for a bad index.
  int SetSinger(int index, CDBSinger* singer);
  // Replaces the slot's info by a new one: 0, or 1 for a bad index or ids out of range (-1 allowed).
  int SetInfo(int index, int bank, int program, uint8_t shared, const VoiceRequest* request);
  // 0, 1 bad index (nothing written), 2 empty slot, 3 ids stored but out of range.
  int GetIds(int index, int* bank, int* program) const;
  int GetInfo(int index, int* bank, int* program, VoiceRequest* request) const;
  // The singer of the first filled slot with both ids; null for ids out of range (-1 included).
  CDBSinger* FindSinger(int bank, int program) const;
  int IsShared(int index) const;
  int IsSharedById(int bank, int program) const;
  bool HasVoice(int bank, int program) const;
  // Keeps exactly the filled, unshared slots in their order, when there is one; else changes nothing.
  void CompactShared();

  int GetCount() const { return count; }
  // The indices of the slots that hold an info, ascending (a slot appended later comes last).
  const std::vector<int>& FilledSlots() const { return filled_; }
  CDBSinger* SingerAt(int index) const { return ValidIndex(index) ? singers[index] : nullptr; }
  const SingerInfo* InfoAt(int index) const { return ValidIndex(index) ? infos[index] : nullptr; }

  int32_t count = 0;
  uint8_t growable = 1;
  CDBSinger** singers = nullptr;
  SingerInfo** infos = nullptr;

 private:
  bool ValidIndex(int index) const { return index >= 0 && index < count; }
  // Makes room for n slots (the room beyond the count is zero); false when memory is exhausted.
  bool Reserve(int n);
  // The first filled slot with both ids, or -1.
  int FirstSlotWithIds(int bank, int program) const;
  // Notes that a slot now holds an info.
  void MarkFilled(int index);
  // Deletes a singer this table owns.
  static void DeleteSinger(CDBSinger* singer);

  // The indices of the slots that hold an info, ascending.
  std::vector<int> filled_;
  // Slots the arrays have room for.
  int capacity_ = 0;
};

// The eight 7-bit voice settings of a synthesis instance.
class CAVoiceParameter {
 public:
  CAVoiceParameter() { SetDefaultsAll(); }
  virtual ~CAVoiceParameter() = default;

  void Clear();
  // p1..p5 and p7 back to their defaults; p0 and p6 keep their values.
  void SetDefaults();
  // Copies the leading integer and p0..p6 (not p7).
  void CopyTo(CAVoiceParameter* other) const;

  // A 7-bit setting as a unit value: 0 -> 0, 64 -> 0.5, 127 -> 1.
  static float ToUnit(int8_t value);
  float GetP0() const { return ToUnit(p0); }
  float GetP1() const { return ToUnit(p1); }
  float GetP2() const { return ToUnit(p2); }
  float GetP3() const { return ToUnit(p3); }
  float GetP5() const { return ToUnit(p5); }
  // The unit value of p7 scaled by 24.
  float GetP7() const;

  int32_t value = 0;
  int8_t p0 = 0;
  int8_t p1 = 0;
  int8_t p2 = 64;
  int8_t p3 = 0;
  int8_t p4 = 64;
  int8_t p5 = 64;
  int8_t p6 = 0;
  int8_t p7 = 0;

 private:
  void SetDefaultsAll();
};

}  // namespace TKZ5
