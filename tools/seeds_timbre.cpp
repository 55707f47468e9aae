// Writes fuzz seeds for the timbre database readers, made by their own writers, into
// <folder>/fuzz_timbre/. Each seed starts with the fuzz target's mode byte (bit 0: indexed framing,
// bit 1: load the timbre frame's tracks from the input).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/chunks/chunk.h"
#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "tools/timbre_fuzz_singer.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/timbre_database.h"

namespace {

TKZ5::CSMSFrame* NewFrame(float pitch, double time, bool withFeatures) {
  auto* frame = new TKZ5::CSMSFrame();
  TKZ5::FrameLayout layout;
  layout.mask = TKZ5::FrameBits::kPitch | (withFeatures ? TKZ5::FrameBits::kFeatureBlock : 0);
  frame->Allocate(layout, 1);
  frame->mask |= TKZ5::FrameBits::kPitchInCents;
  frame->pitch = pitch;
  frame->time = time;
  if (withFeatures) {
    frame->featureBlock->subMask = ~0u;
    frame->featureBlock->Word(TKZ5::kTimbreDynamicsWord) = 0.5f;
    frame->featureBlock->Word(TKZ5::kTimbreOpeningWord) = 0.25f;
  }
  return frame;
}

TKZ5::CSMSGenericTrack* NewTrack(const char* name) {
  auto* track = new TKZ5::CSMSGenericTrack;
  for (int r = 0; r < 2; ++r) {
    auto* region = new TKZ5::CSMSRegion();
    region->framePeriod = 0.01;
    for (int i = 0; i < 3; ++i) region->AddFrame(NewFrame(5000.0f + 100.0f * i, 0.01 * i, false));
    region->duration = 0.03;
    track->AddRegion(region, -1);
  }
  track->SetName(name);
  return track;
}

bool WriteSeed(const std::filesystem::path& path, TKZ5::CChunk& chunk, uint8_t mode) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "seeds_timbre: cannot write %s\n", path.c_str());
    return false;
  }
  std::fwrite(&mode, 1, 1, file);
  {
    // The stream starts after the mode byte, so offsets inside the seed are those of the file the
    // fuzz target reads.
    FILE* body = std::tmpfile();
    if (body == nullptr) {
      std::fclose(file);
      return false;
    }
    {
      TKZ5::ChunkStream stream(body, 0);
      stream.indexed = (mode & 1) != 0 ? 1 : 0;
      chunk.Write(stream);
    }
    std::fflush(body);
    std::rewind(body);
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, body)) > 0) std::fwrite(block, 1, got, file);
    std::fclose(body);
  }
  std::fclose(file);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seeds_timbre <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "fuzz_timbre";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "seeds_timbre: cannot create %s\n", folder.c_str());
    return 1;
  }
  bool ok = true;

  // A timbre tree with two models and frames on every axis, in both framings.
  TimbreFuzzSinger singer;
  auto* timbre = new TKZ5::CDBTimbre;
  timbre->SetName("timbre");
  singer.AddChild(timbre);
  timbre->BuildModels();
  for (int32_t p : {0, 2}) {
    TKZ5::CDBTimbreModel* model = timbre->GetModelOfPhoneme(p);
    if (model == nullptr) continue;
    for (int i = 0; i < 3; ++i) {
      model->AddFrame(new TKZ5::CDBTimbreFrame(NewFrame(5000.0f + 500.0f * i, 0.0, i == 1)), "pitch");
    }
    model->AddFrame(new TKZ5::CDBTimbreFrame(NewFrame(5500.0f, 0.0, true)), "dynamics");
    model->AddFrame(new TKZ5::CDBTimbreFrame(NewFrame(5500.0f, 0.0, true)), "opening");
  }
  ok &= WriteSeed(folder / "timbre_indexed", *timbre, 1);
  ok &= WriteSeed(folder / "timbre_streamed", *timbre, 0);
  if (TKZ5::CDBTimbreModel* model = timbre->GetModel(0)) {
    ok &= WriteSeed(folder / "model_indexed", *model, 1);
    ok &= WriteSeed(folder / "model_streamed", *model, 0);
  }

  // A timbre frame with its "EpR" and "RES" tracks, read back through the loaders.
  TKZ5::CDBTimbreFrame frame(NewFrame(5000.0f, 0.25, true));
  frame.firstCoordinate = 1.0f;
  frame.AddChild(NewTrack("EpR"));
  frame.AddChild(NewTrack("RES"));
  ok &= WriteSeed(folder / "timbre_frame_tracks", frame, 2);
  TKZ5::CDBTimbreFrame plain(NewFrame(6000.0f, 0.0, false));
  ok &= WriteSeed(folder / "timbre_frame_indexed", plain, 1);

  return ok ? 0 : 1;
}
