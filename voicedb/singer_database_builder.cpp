/*
 * Turns the queued phonemes, groups, unit parts and timbre frames into a singer database on disk.
 * Write runs three steps in order: Check validates the whole queue and touches no file, BuildTree
 * turns the queue into a CDBSinger tree with real tracks and samples under every part, and
 * WriteFiles writes that tree twice, first streamed into the data file and then in index framing.
 * BuildTree relies on Check having passed, for example when it indexes chain[0] or looks up
 * phonemes. BuildTree empties parts_ and timbreFrames_ and fills written_, which WriteFiles then
 * uses to confirm that every part found its frames in the data file.
 */
#include "voicedb/singer_database_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <utility>

#include "base/curves/envelope.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"
#include "voicedb/timbre_database.h"
#include "voicedb/unit_families.h"
#include "voicedb/unit_sound_chunk.h"
#include "voicedb/voice.h"

namespace TKZ5 {

namespace {

// 256 / 44100 ≈ 0.005805 s per frame; used both as the track hop and as the spacing of frame times
// within a region.
constexpr double kHopSeconds = static_cast<double>(kBuilderHopSamples) / kBuilderSampleRate;
// Longest chunk name (a category or unit named by the caller).
constexpr size_t kMaxName = 260;

// The numeric value of each family is the first field of QueuedPart::UnitKey, so parts of
// different families never share a unit.
enum class Family { kStationary, kArticulation, kVibrato, kVQM };

// Every array of the tree with its separate flag, so that a streamed write can store every child
// inline (the data file holds the whole tree) and the flags can be put back for the index.
void CollectArrays(CChunkArray& array, std::vector<std::pair<CChunkArray*, int32_t>>& out) {
  // Pre-order: the array is recorded before its descendants, together with its current flag, so
  // WriteFiles can zero every flag and later restore each one exactly.
  out.emplace_back(&array, array.separate);
  for (int i = 0; i < array.GetChildCount(); ++i) {
    // Only array children are descended into; leaf chunks such as tracks and sound chunks carry no
    // separate flag.
    if (auto* child = dynamic_cast<CChunkArray*>(array.GetChild(i))) CollectArrays(*child, out);
  }
}

}  // namespace

// Builds one region per run, with frame times restarting at 0 in each region. A run of 10 frames
// gives a region lasting 10 hops, about 0.058 s. The frames are released into the regions and the
// runs vector is cleared, so the caller's input is empty afterwards.
CSMSGenericTrack* NewHopTrack(std::vector<UnitPartInput::FrameRun>& runs) {
  auto* track = new CSMSGenericTrack();
  track->hop = kHopSeconds;
  track->analysisRate = static_cast<float>(kBuilderSampleRate);
  for (UnitPartInput::FrameRun& run : runs) {
    auto* region = new CSMSRegion();
    region->framePeriod = kHopSeconds;
    for (size_t j = 0; j < run.size(); ++j) {
      run[j]->time = static_cast<double>(j) * kHopSeconds;
      region->AddFrame(run[j].release());
    }
    region->duration = static_cast<double>(run.size()) * kHopSeconds;
    track->AddRegion(region, -1);
  }
  runs.clear();
  return track;
}

namespace {

// A sampled curve of the times (seconds), in the order given.
void FillTimeMarks(CEnvelope& curve, const std::vector<double>& times) {
  curve.Setup(tkz::kEnvelopeSamples, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -100000.0f, 100000.0f, 0.0f,
              static_cast<int32_t>(times.size()), 0, 0);
  for (size_t i = 0; i < times.size(); ++i) curve.SetValueAt(static_cast<int32_t>(i), static_cast<float>(times[i]));
}

}  // namespace

struct SingerDatabaseBuilder::QueuedPart {
  Family family;
  std::string category;             // style, first phoneme, vibrato type or VQM kind
  std::vector<std::string> chain;   // stationary: the phoneme; articulation: the phonemes in order
  int32_t phuId = -1;               // vibrato and VQM units
  UnitPartInput part;
  std::vector<VibratoSectionInput> sections;

  // The unit the part belongs to: parts with the same key share one phonetic unit.
  std::string UnitKey() const {
    // Examples: a stationary "normal" part of "a" gives "0|normal|-1|a"; an articulation {"a","i"}
    // gives "1|a|-1|a|i", because its category is chain[0]. A vibrato part of type "t" with id 5
    // gives "2|t|5".
    std::string key = std::to_string(static_cast<int>(family)) + "|" + category + "|" + std::to_string(phuId);
    for (const std::string& name : chain) key += "|" + name;
    return key;
  }
  // Articulation with 2 phonemes: 2·1 + 2 = 4 regions; with 3 phonemes: 2·2 + 2 = 6. Vibrato and
  // VQM parts accept any count of 3 or more, because the expected count is the given count itself.
  size_t ExpectedRegions() const {
    switch (family) {
      case Family::kStationary: return 3;
      // Two regions per phoneme pair: the planners take pair n's halves from records 2n and 2n + 1.
      case Family::kArticulation: return 2 * (chain.size() - 1) + 2;
      default: return part.regions.size() >= 3 ? part.regions.size() : 3;
    }
  }
};

struct SingerDatabaseBuilder::QueuedTimbreFrame {
  std::string phoneme;
  std::unique_ptr<CSMSFrame> frame;
  float first;
  float second;
  std::string axis;
};

SingerDatabaseBuilder::SingerDatabaseBuilder(std::string folder, std::string singerName, uint8_t language)
    : folder_(std::move(folder)), singerName_(std::move(singerName)), language_(language) {}

SingerDatabaseBuilder::~SingerDatabaseBuilder() = default;

void SingerDatabaseBuilder::AddPhoneme(const std::string& name, bool unvoiced) {
  phonemes_.push_back({name, unvoiced});
}

void SingerDatabaseBuilder::AddGroup(const std::string& name, const std::vector<std::string>& members) {
  groups_.emplace_back(name, members);
}

void SingerDatabaseBuilder::AddStationaryPart(const std::string& style, const std::string& phoneme,
                                              UnitPartInput part) {
  parts_.push_back({Family::kStationary, style, {phoneme}, -1, std::move(part), {}});
}

void SingerDatabaseBuilder::AddArticulationPart(const std::vector<std::string>& chain, UnitPartInput part) {
  // An empty chain queues an empty category, which CheckPart refuses as "category name length"
  // before it tests the chain size.
  parts_.push_back({Family::kArticulation, chain.empty() ? std::string() : chain[0], chain, -1, std::move(part), {}});
}

void SingerDatabaseBuilder::AddVibratoPart(const std::string& type, int32_t phuId, UnitPartInput part,
                                           std::vector<VibratoSectionInput> sections) {
  parts_.push_back({Family::kVibrato, type, {}, phuId, std::move(part), std::move(sections)});
}

void SingerDatabaseBuilder::AddVQMPart(const std::string& kind, int32_t phuId, UnitPartInput part) {
  parts_.push_back({Family::kVQM, kind, {}, phuId, std::move(part), {}});
}

void SingerDatabaseBuilder::AddTimbreFrame(const std::string& phoneme, std::unique_ptr<CSMSFrame> frame,
                                           float firstCoordinate, float secondCoordinate, const std::string& axis) {
  timbreFrames_.push_back({phoneme, std::move(frame), firstCoordinate, secondCoordinate, axis});
}

// Plain concatenation of folder, "/", singer name and extension.
std::string SingerDatabaseBuilder::IndexPath() const { return folder_ + "/" + singerName_ + ".ddi"; }
std::string SingerDatabaseBuilder::DataPath() const { return folder_ + "/" + singerName_ + ".ddb"; }

// Stores the reason and passes the status through, so callers can write `return Fail(...)`.
int SingerDatabaseBuilder::Fail(int status, std::string reason) {
  error_ = std::move(reason);
  return status;
}

// Stops at the first problem and leaves its reason in error_. Phonemes are tested before groups,
// parts and timbre frames, so the later checks can look names up in a list already known to be
// valid.
bool SingerDatabaseBuilder::Check() {
  auto refuse = [this](std::string reason) {
    error_ = std::move(reason);
    return false;
  };
  if (singerName_.empty() || singerName_.size() > CDBSinger::kMaxSingerName) return refuse("singer name length");
  if (phonemes_.empty()) return refuse("no phonemes");
  if (phonemes_.size() > static_cast<size_t>(kMaxPhonemes)) return refuse("more than 255 phonemes");
  auto known = [this](const std::string& name) {
    return std::any_of(phonemes_.begin(), phonemes_.end(), [&](const Phoneme& p) { return p.name == name; });
  };
  for (size_t i = 0; i < phonemes_.size(); ++i) {
    const std::string& name = phonemes_[i].name;
    // Names are limited by the dictionary record's fixed name length. The duplicate test compares
    // each name only with earlier entries, so the first repeated name is the one reported.
    if (name.empty() || name.size() > PhonemeRecord::kNameLength) return refuse("phoneme name length: " + name);
    for (size_t j = 0; j < i; ++j) {
      if (phonemes_[j].name == name) return refuse("phoneme named twice: " + name);
    }
  }
  for (const auto& group : groups_) {
    // Only the group name's length and each member's presence in the dictionary are checked. A
    // group may have no members.
    if (group.first.empty() || group.first.size() > kMaxName) return refuse("group name length");
    for (const std::string& member : group.second) {
      if (!known(member)) return refuse("group " + group.first + " names an unknown phoneme " + member);
    }
  }
  for (const QueuedPart& queued : parts_) {
    if (!CheckPart(queued)) return false;
  }
  for (const QueuedTimbreFrame& timbre : timbreFrames_) {
    const auto found = std::find_if(phonemes_.begin(), phonemes_.end(),
                                    [&](const Phoneme& p) { return p.name == timbre.phoneme; });
    // Because duplicate names were refused above, find_if reaches the only phoneme of that name.
    // An unknown phoneme and an unvoiced one get the same reason.
    if (found == phonemes_.end() || found->unvoiced) return refuse("timbre frame of a phoneme that is not voiced");
    if (timbre.frame == nullptr) return refuse("timbre frame missing");
    // The axis is compared by string content against each entry of kTimbreAxisNames.
    if (std::none_of(std::begin(kTimbreAxisNames), std::end(kTimbreAxisNames),
                     [&](const char* axis) { return timbre.axis == axis; })) {
      return refuse("timbre axis " + timbre.axis);
    }
  }
  return true;
}

bool SingerDatabaseBuilder::CheckPart(const QueuedPart& queued) {
  auto refuse = [this, &queued](const std::string& reason) {
    error_ = "unit " + queued.UnitKey() + ": " + reason;
    return false;
  };
  // Position of the phoneme in the dictionary order, or -1 when it is unknown.
  auto index = [this](const std::string& name) {
    for (size_t i = 0; i < phonemes_.size(); ++i) {
      if (phonemes_[i].name == name) return static_cast<int>(i);
    }
    return -1;
  };
  if (queued.category.empty() || queued.category.size() > kMaxName) return refuse("category name length");
  // Tested before ExpectedRegions is used, so its chain.size() - 1 is at least 1 for
  // articulations.
  if (queued.family == Family::kArticulation && queued.chain.size() < 2) return refuse("fewer than two phonemes");
  for (const std::string& name : queued.chain) {
    if (index(name) < 0) return refuse("unknown phoneme " + name);
  }
  // Stationary and articulation parts keep -1 here; BuildTree replaces it with the phoneme's
  // index.
  if ((queued.family == Family::kVibrato || queued.family == Family::kVQM) && queued.phuId < 0) {
    return refuse("negative unit id");
  }
  const UnitPartInput& part = queued.part;
  // NaN or infinite values are refused, which also keeps the key-pitch comparison in BuildTree's
  // sort well ordered.
  if (!std::isfinite(part.keyPitch) || !std::isfinite(part.dynamics)) return refuse("key pitch or dynamics");
  const size_t regions = part.regions.size();
  // A stationary part with 4 regions is refused; a vibrato part with 5 regions passes.
  if (regions < 3 || regions != queued.ExpectedRegions()) return refuse("region count does not fit the unit");
  size_t frames = 0;
  // Voice-quality samples are read whole from their sample position, never around a frame: their lead
  // regions may be empty, so that the position is the first sample and the count ends the recording.
  const size_t minimumLead = queued.family == Family::kVQM ? 0 : static_cast<size_t>(kMinimumLeadFrames);
  for (size_t r = 0; r < regions; ++r) {
    const size_t n = part.regions[r].size();
    const bool lead = r == 0 || r == regions - 1;
    // The first and last regions need minimumLead frames (8, or 0 for VQM); each inner region
    // needs at least one. Regions of 8, 20 and 8 frames give 36 frames, so 36·256 = 9,216 samples
    // are required.
    if (lead ? n < minimumLead : n < 1) return refuse("frames do not cover the regions");
    for (const auto& frame : part.regions[r]) {
      if (frame == nullptr) return refuse("missing frame");
    }
    frames += n;
  }
  // Only the residual region count and the non-null frames are checked; the number of frames per
  // residual region is not compared with the EpR regions.
  if (!part.residualRegions.empty()) {
    if (part.residualRegions.size() != regions) return refuse("residual regions do not match");
    for (const auto& run : part.residualRegions) {
      for (const auto& frame : run) {
        if (frame == nullptr) return refuse("missing residual frame");
      }
    }
  }
  // Counts the frames of every region, lead-in and lead-out included, matching the one-time-axis
  // rule.
  if (part.samples.size() != frames * kBuilderHopSamples) return refuse("samples do not cover the frames");
  for (const VibratoSectionInput& section : queued.sections) {
    if (section.type > 2) return refuse("section type");
    // Only inner regions qualify, so a part with 3 regions accepts region 1 alone. The test
    // against 1 runs first, so the cast to size_t never sees a negative value.
    if (section.region < 1 || static_cast<size_t>(section.region) > regions - 2) return refuse("section region");
    if (section.marks.size() < 3) return refuse("fewer than three time marks");
  }
  return true;
}

// The new dictionary is handed to the CDBSinger constructor, which takes ownership, so every early
// return frees it together with the singer.
std::unique_ptr<CDBSinger> SingerDatabaseBuilder::BuildTree() {
  auto* dictionary = new CPhoneticDictionary();
  for (const Phoneme& phoneme : phonemes_) {
    auto record = std::make_unique<PhonemeRecord>();
    record->SetName(phoneme.name.c_str());
    record->unvoiced = phoneme.unvoiced ? 1 : 0;
    dictionary->phonemes.push_back(std::move(record));
  }
  dictionary->groups = std::make_unique<CPhoneticUnitGroup>(dictionary);
  // AddMember addresses a group by its position, which here equals g because groups are added in
  // queue order.
  for (size_t g = 0; g < groups_.size(); ++g) {
    dictionary->groups->AddGroup(groups_[g].first.c_str());
    for (const std::string& member : groups_[g].second) dictionary->groups->AddMember(static_cast<int>(g), member.c_str());
  }
  dictionary->flags = CPhoneticDictionary::kHasGroups;

  auto singer = std::make_unique<CDBSinger>(dictionary, folder_.c_str(), singerName_.c_str(),
                                            static_cast<float>(kBuilderSampleRate), language_);
  // The singer is unnamed when the folder or name does not fit a chunk name. Write then returns
  // kBadInput and nothing is written.
  if (!singer->IsNamed()) {
    error_ = "folder and singer name do not fit a database path";
    return nullptr;
  }
  // Stored in the settings that the root writes as F/S/singer.inf.
  singer->GetSettings().SetValue("Name", singerName_.c_str());
  singer->BuildChildren();
  auto* voice = dynamic_cast<CDBVoice*>(singer->FindChild("voice"));
  auto* timbre = dynamic_cast<CDBTimbre*>(singer->FindChild("timbre"));
  if (voice == nullptr || timbre == nullptr) {
    error_ = "database children";
    return nullptr;
  }

  // Timbre frames, in the order given.
  for (QueuedTimbreFrame& queued : timbreFrames_) {
    // A voiced phoneme without a timbre model has its frame skipped; the queued frame is then
    // freed when the queue is cleared.
    CDBTimbreModel* model = timbre->GetModelOfPhoneme(dictionary->FindPhoneme(queued.phoneme.c_str()));
    if (model == nullptr) continue;
    auto* frame = new CDBTimbreFrame(queued.frame.release());
    frame->firstCoordinate = queued.first;
    frame->secondCoordinate = queued.second;
    model->AddFrame(frame, queued.axis.c_str());
  }
  timbreFrames_.clear();
  // The timbre child is removed only after the frames have been attached to it.
  if (!withTimbre_) singer->RemoveChild(singer->IndexOfChild(timbre));

  // Parts grouped by unit (units in the order they were first named), each unit in ascending key.
  std::map<std::string, size_t> firstSeen;
  // emplace does not overwrite an existing key, so each unit keeps the index of its first part.
  for (size_t i = 0; i < parts_.size(); ++i) firstSeen.emplace(parts_[i].UnitKey(), i);
  std::vector<size_t> order(parts_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Parts added as A at 6000 cents, B at 5000, then A at 5500 are ordered A 5500, A 6000, B 5000,
  // so A's parts become "0" and "1". Every key is already in firstSeen, so operator[] inserts
  // nothing here.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const size_t ua = firstSeen[parts_[a].UnitKey()];
    const size_t ub = firstSeen[parts_[b].UnitKey()];
    if (ua != ub) return ua < ub;
    return parts_[a].part.keyPitch < parts_[b].part.keyPitch;
  });

  auto phonemeIndex = [dictionary](const std::string& name) { return dictionary->FindPhoneme(name.c_str()); };
  auto unitName = [dictionary](int32_t id) {
    // Ids 0 to 254 take the phoneme's name when the dictionary returns one; any other id becomes
    // its decimal text, so id 300 is named "300".
    const char* name = id >= 0 && id < 255 ? dictionary->GetPhoneme(static_cast<uint8_t>(id)) : nullptr;
    return name != nullptr ? std::string(name) : std::to_string(id);
  };
  // The array child of that name, created as the given class when missing.
  auto ensure = [](CChunkArray& parent, const std::string& name, auto make) -> CChunkArray* {
    if (auto* existing = dynamic_cast<CChunkArray*>(parent.FindChild(name.c_str()))) return existing;
    CChunkArray* created = make();
    created->SetName(name.c_str());
    parent.AddChild(created);
    return created;
  };

  std::map<std::string, CDBDataPhU*> units;
  for (size_t i : order) {
    QueuedPart& queued = parts_[i];
    // The first access inserts a null pointer, which marks a unit that has not been created yet;
    // later parts of the same key reuse it.
    CDBDataPhU*& unit = units[queued.UnitKey()];
    if (unit == nullptr) {
      switch (queued.family) {
        case Family::kStationary: {
          CChunkArray* category = ensure(*voice->stationary, queued.category,
                                         [] { return CDBVoice::CreateCategory(CDBVoice::kStationary); });
          unit = CDBVoice::CreatePhU(CDBVoice::kStationary);
          unit->phuId = phonemeIndex(queued.chain[0]);
          unit->SetName(queued.chain[0].c_str());
          category->AddChild(unit);
          break;
        }
        case Family::kArticulation: {
          // The category of the first phoneme must already exist under "articulation"; it is not
          // created here, and when it is missing the whole build fails even though Check passed.
          auto* container = dynamic_cast<CChunkArray*>(voice->articulation->FindChild(queued.chain[0].c_str()));
          if (container == nullptr) {
            error_ = "articulation category " + queued.chain[0];
            return nullptr;
          }
          // A longer unit lives under "^" + each middle phoneme.
          for (size_t m = 1; m + 1 < queued.chain.size(); ++m) {
            container = ensure(*container, "^" + queued.chain[m], [] { return new CChunkArray(); });
          }
          unit = CDBVoice::CreatePhU(CDBVoice::kArticulation);
          // An articulation unit takes its id and name from the chain's last phoneme.
          unit->phuId = phonemeIndex(queued.chain.back());
          unit->SetName(queued.chain.back().c_str());
          container->AddChild(unit);
          break;
        }
        case Family::kVibrato: {
          CChunkArray* category = ensure(*voice->vibrato, queued.category,
                                         [] { return CDBVoice::CreateCategory(CDBVoice::kVibrato); });
          unit = CDBVoice::CreatePhU(CDBVoice::kVibrato);
          unit->phuId = queued.phuId;
          unit->SetName(unitName(queued.phuId).c_str());
          category->AddChild(unit);
          break;
        }
        case Family::kVQM: {
          // The "vqm" array is created under "voice" by the first VQM part.
          CChunkArray* vqm = ensure(*voice, "vqm", [] { return new CChunkArray(); });
          CChunkArray* category = ensure(*vqm, queued.category, [] { return new CDBVVQM(); });
          unit = new CDBVVQMPhU();
          unit->phuId = queued.phuId;
          unit->SetName(unitName(queued.phuId).c_str());
          category->AddChild(unit);
          break;
        }
      }
    }

    CDBDataPhUPart* part = nullptr;
    switch (queued.family) {
      case Family::kStationary: part = CDBVoice::CreatePart(CDBVoice::kStationary); break;
      case Family::kArticulation: part = CDBVoice::CreatePart(CDBVoice::kArticulation); break;
      case Family::kVibrato: part = CDBVoice::CreatePart(CDBVoice::kVibrato); break;
      case Family::kVQM: part = new CDBVVQMPhUPart(); break;
    }
    UnitPartInput& input = queued.part;
    part->keyPitch = input.keyPitch;
    part->preference = input.keyPitch;
    part->dynamics = input.dynamics;
    part->priority = input.priority;
    part->mark = 1;
    // The part is named by the unit's child count before it is added, so parts are numbered 0, 1,
    // ... in sorted order.
    part->SetName(std::to_string(unit->GetChildCount()).c_str());
    unit->AddChild(part);

    int32_t unitFrames = 0;
    // Only inner regions count, excluding lead-in and lead-out: regions of 8, 20 and 8 frames give
    // 20. This must run before NewHopTrack, which empties input.regions.
    for (size_t r = 1; r + 1 < input.regions.size(); ++r) unitFrames += static_cast<int32_t>(input.regions[r].size());
    // The tree owns the part, so this pointer stays valid while the singer lives, which covers the
    // whole of WriteFiles.
    written_.push_back({part, unitFrames});
    CSMSGenericTrack* epr = NewHopTrack(input.regions);
    ComputePhUPartRegions(part, epr);
    if (auto* vibratoPart = dynamic_cast<CDBVVibratoPhUPart*>(part)) {
      for (const VibratoSectionInput& sectionInput : queued.sections) {
        auto* section = new CDBVVibratoSection();
        section->type = sectionInput.type;
        section->regionIndex = sectionInput.region;
        // Marks are shifted to track time: a region starting at 0.1 s with marks {0, 0.1, 0.2}
        // gives {0.1, 0.2, 0.3}.
        section->startTime = epr->StartTime(sectionInput.region);
        section->position = input.keyPitch;
        std::vector<double> marks;
        for (double mark : sectionInput.marks) marks.push_back(section->startTime + mark);
        FillTimeMarks(*section->envelope, marks);
        vibratoPart->AddSection(section);
      }
    }
    // Named and attached only after ComputePhUPartRegions and the sections have used the track.
    epr->SetName(CDBDataPhUPart::kEpRName);
    part->AddChild(epr);
    if (!input.residualRegions.empty()) {
      CSMSGenericTrack* res = NewHopTrack(input.residualRegions);
      res->SetName(CDBDataPhUPart::kRESName);
      part->AddChild(res);
    }
    auto* sound = new CDBSoundChunk();
    // Moving the samples leaves input.samples empty.
    sound->samples = std::move(input.samples);
    sound->SetName(CDBDataPhUPart::kSoundName);
    part->AddChild(sound);
  }
  // Both queues are consumed, so a later Write has no parts or timbre frames to build.
  parts_.clear();
  return singer;
}

int SingerDatabaseBuilder::WriteFiles(CDBSinger& singer) {
  const std::string dataPath = singer.FilePath(".ddb");
  const std::string indexPath = singer.FilePath(".ddi");
  if (dataPath.empty() || indexPath.empty()) return Fail(kBadInput, "database path too long");
  std::error_code ignored;
  // The singer's side files go to F/S/.
  std::filesystem::create_directories(std::filesystem::path(folder_) / singerName_, ignored);
  const std::string dataTemporary = dataPath + ".tmp";
  const std::string indexTemporary = indexPath + ".tmp";
  // Removes both temporary files, whether or not they exist yet, and reports kWriteFailed.
  auto discard = [&](const std::string& reason) {
    std::remove(dataTemporary.c_str());
    std::remove(indexTemporary.c_str());
    return Fail(kWriteFailed, reason);
  };

  // The data file, through a read-write stream: each part reads its own frame positions back from it.
  FILE* data = std::fopen(dataTemporary.c_str(), "wb+");
  if (data == nullptr) return Fail(kWriteFailed, "cannot create " + dataTemporary);
  std::vector<std::pair<CChunkArray*, int32_t>> arrays;
  CollectArrays(singer, arrays);
  int result;
  {
    // The stream lives only inside this block, so it is gone before the file is closed.
    ChunkStream stream(data, 0);
    stream.databaseVersion = singer.GetVersion();
    // With every flag at 0, all children are stored inline. The flags are restored at once so the
    // index write sees the real ones.
    for (auto& entry : arrays) entry.first->separate = 0;
    result = singer.Write(stream);
    for (auto& entry : arrays) entry.first->separate = entry.second;
  }
  // ferror catches stream errors that the write's own result does not report.
  const bool dataOk = result == 0 && std::ferror(data) == 0;
  if (std::fclose(data) != 0 || !dataOk) return discard("cannot write " + dataTemporary);
  // Every part found its frames and samples in the file just written (or the index would be useless).
  for (const WrittenPart& written : written_) {
    // frameCount must equal the inner-frame count recorded in BuildTree, and the sample start must
    // have been found.
    if (written.part->frameCount != written.unitFrames || written.part->sampleDataStart < 0) {
      return discard(std::string("part ") + written.part->GetName() + " did not read its positions back");
    }
  }

  FILE* index = std::fopen(indexTemporary.c_str(), "wb");
  if (index == nullptr) return discard("cannot create " + indexTemporary);
  {
    ChunkStream stream(index, 0);
    // indexed = 1 selects index framing, where each header carries the chunk's position in the
    // data file.
    stream.indexed = 1;
    stream.databaseVersion = singer.GetVersion();
    result = singer.Write(stream);
  }
  const bool indexOk = result == 0 && std::ferror(index) == 0;
  if (std::fclose(index) != 0 || !indexOk) return discard("cannot write " + indexTemporary);

  // The data file is renamed first. If the index rename then fails, the new data file is removed
  // so it is not left without its index.
  if (std::rename(dataTemporary.c_str(), dataPath.c_str()) != 0) return discard("cannot rename " + dataTemporary);
  if (std::rename(indexTemporary.c_str(), indexPath.c_str()) != 0) {
    std::remove(dataPath.c_str());
    return discard("cannot rename " + indexTemporary);
  }
  return kOk;
}

int SingerDatabaseBuilder::Write() {
  // Each call starts with no reason and no recorded parts, so results of an earlier call never mix
  // into this one.
  error_.clear();
  written_.clear();
  if (!Check()) return kBadInput;
  std::unique_ptr<CDBSinger> singer = BuildTree();
  if (singer == nullptr) return kBadInput;
  return WriteFiles(*singer);
}

}  // namespace TKZ5
