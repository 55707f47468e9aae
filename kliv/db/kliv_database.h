#pragma once

// The compact KLIV database of a voice ("kliv.dat"): one chunk file holding the voice's multiphone
// samples under two sides (placements "attack" and "release") and a tree of labels.
//
//   root "KLIV" ── "attack"/"release" placement "DPLA" ── label "DLAB" (labels nest, at most 4 deep)
//        label ── "config" DCFG, "keywords" DKEY, "phmap" DPHM, sub-labels, samples "DSAM"
//        sample ── "config" DCFG (loaded at open), "kvrna" GTRK and "baseline" DBLN (left in the file)
//
//   NPW::CDBKLIV db;
//   if (db.Open("/voices/alto/kliv.dat") != 0) return;              // 1 no file, 2 truncated or corrupt
//   NPW::CDBKLIVLabel* label = db.FindLabel(0, path);                // side 0: attack
//   NPW::CChunk* track = NPW::LoadChildByName(sample, "kvrna");      // a fresh copy: the caller deletes it
//
// Opening reads the labels, the sample headers and every configuration; each sample's frame track and
// baseline stay placeholders ("EMPT") until LoadChildByName reads a fresh copy of one, so the file stays
// open as long as the root lives. FindLabel and LoadChildByName (and the exports built on them, such as
// kvrna_CKLIVloadSample) may run at once on one tree from several threads: they only read the tree, and
// a load reads the file by position through a stream of its own, without moving the root's stream.
// Writing the tree and freeing it need exclusive use. Keep it so that nothing reads through the root's
// stream (stdio) after Open: such a read may measure the file again (HasBytes writes the stream's known
// size) while a load's ReadByPosition copies that size.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "kliv/db/kliv_leaf_chunks.h"
#include "npw/base/chunk.h"
#include "tkz/kvrna.h"

namespace NPW {

class CDBKLIVPlacement;
class CDBKLIVLabel;
class CDBKLIVSample;

// The deepest label path: a label level is at most 3.
inline constexpr int kKlivMaxDepth = 4;
// A label name holds at most 64 characters (a path slot has room for a terminator).
inline constexpr size_t kKlivNameCapacity = 65;

class CDBKLIV : public CChunkArray {
 public:
  CDBKLIV();
  ~CDBKLIV() override;

  // Reads a database file into the root: 0; 1 when the file cannot be opened; 2 when it is truncated
  // or corrupt (the root is then left empty, with no file).
  int Open(const char* path);
  // Closes the file and frees the stream: 0 when both were open, else 1 (the tree stays).
  int Close();
  // Closes the file, frees the stream and deletes every child.
  void Clear();
  // Adds an empty "attack" and "release" placement where the root has none. Always 0.
  int EnsurePlacements();
  // Writes the tree to "<root name>.dat" (placeholders copied from the open file): 0, or 1 when the
  // file cannot be created or written.
  int SaveFile();

  CDBKLIVPlacement* GetAttackPlacement() const { return attack_; }
  CDBKLIVPlacement* GetReleasePlacement() const { return release_; }
  // Side 0: the attack placement; any other side below 2: the release placement; 2 or more: null.
  CDBKLIVPlacement* GetPlacement(int side) const;
  // The label a path names below a side, or null (side >= 2, depth outside 1..4, a missing name).
  CDBKLIVLabel* FindLabel(int side, const KlivLabelPath& path) const;
  ChunkStream* GetStream() const { return stream_.get(); }

  int ReadBody(ChunkStream& stream) override;
  int WriteBody(ChunkStream& stream) override;
  int PostRead(ChunkStream& stream) override;

  uint32_t headerWord = 0;

 private:
  void CloseFile();

  FILE* file_ = nullptr;
  std::unique_ptr<ChunkStream> stream_;
  CDBKLIVPlacement* attack_ = nullptr;
  CDBKLIVPlacement* release_ = nullptr;
};

class CDBKLIVPlacement : public CChunkArray {
 public:
  CDBKLIVPlacement();

  CDBKLIVLabel* const* GetLabels() const { return labels_.data(); }
  int GetLabelCount() const { return static_cast<int>(labels_.size()); }

  int ReadBody(ChunkStream& stream) override;
  int WriteBody(ChunkStream& stream) override;
  int PostRead(ChunkStream& stream) override;

  uint32_t headerWord = 0;

 private:
  std::vector<CDBKLIVLabel*> labels_;
};

class CDBKLIVLabel : public CChunkArray {
 public:
  static constexpr uint32_t kLevelStored = 1;

  CDBKLIVLabel();

  CDBKLIVLabel* const* GetSubLabels() const { return subLabels_.data(); }
  int GetSubLabelCount() const { return static_cast<int>(subLabels_.size()); }
  CDBKLIVSample* const* GetSamples() const { return samples_.data(); }
  int GetSampleCount() const { return static_cast<int>(samples_.size()); }
  uint32_t GetLevel() const { return level; }
  CDBKLIVConfig* GetConfig() const { return config_; }
  CDBKLIVKeywords* GetKeywords() const { return keywords_; }
  CDBKLIVPhmap* GetPhmap() const { return phmap_; }

  int ReadBody(ChunkStream& stream) override;
  int WriteBody(ChunkStream& stream) override;
  int PostRead(ChunkStream& stream) override;

  uint32_t flags = kLevelStored;
  uint32_t level = 0;  // depth below the placement: 0 for a direct child

 private:
  std::vector<CDBKLIVLabel*> subLabels_;
  std::vector<CDBKLIVSample*> samples_;
  CDBKLIVKeywords* keywords_ = nullptr;
  CDBKLIVPhmap* phmap_ = nullptr;
  CDBKLIVConfig* config_ = nullptr;
};

class CDBKLIVSample : public CChunkArray {
 public:
  CDBKLIVSample();

  CDBKLIVConfig* GetConfig() const { return config_; }

  // Writes the sample; a loaded "kvrna" track writes its regions' frames with it.
  int Write(ChunkStream& stream) override;
  int ReadBody(ChunkStream& stream) override;
  int WriteBody(ChunkStream& stream) override;
  int PostRead(ChunkStream& stream) override;

  uint32_t headerWord = 0;

 private:
  CDBKLIVConfig* config_ = nullptr;
};

// The name in a path slot. A slot holds at most 64 characters and a terminator; one without a
// terminator reads as 65 characters, which no stored label name can equal.
std::string_view SlotName(const char (&slot)[kKlivNameCapacity]);
// The first child of the array with exactly that name (any class), or null.
CChunk* FindChildByName(const CChunkArray* array, const char* name);
// Reads a fresh copy of a child of a KLIV tree that is still a placeholder; the caller owns it. Null
// when there is no such child, it is already loaded, the tree has no open file, its tag has no class or
// its bytes are corrupt. The tree's stream position is the same afterwards.
CChunk* LoadChildByName(CChunkArray* array, const char* name);
// The tree's root above a chunk, or null.
CDBKLIV* FindKlivRoot(CChunk* chunk);

}  // namespace NPW
