// Writes fuzz seeds for the voice-quality sample readers, made by our own writers, into
// <folder>/fuzz_vqm/: a "VQM.vdb" with growl, tense and breathiness kinds (mode byte 0), and a singer's
// data stream with its two-part growl-unit header (mode byte 3; layout in fuzz/fuzz_vqm.cpp).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/chunks/chunk.h"
#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "sms/generic_track.h"
#include "sms/region.h"
#include "tools/seed_files.h"
#include "voicedb/unit_families.h"

namespace {

TKZ5::CSMSFrame* NewFrame(double time, float pitch, int32_t samples) {
  auto* frame = new TKZ5::CSMSFrame();
  TKZ5::FrameLayout layout;
  layout.mask = TKZ5::FrameBits::kPitch | (samples > 0 ? TKZ5::FrameBits::kResidual : 0);
  layout.residualSamples = samples;
  frame->Allocate(layout, 1);
  frame->mask |= TKZ5::FrameBits::kPitchInCents;
  frame->pitch = pitch;
  frame->time = time;
  for (int32_t i = 0; i < samples; ++i) frame->residual[i] = static_cast<int16_t>(300 * (i % 50) - 7000);
  return frame;
}

// A track of one region with its frames stored inline; with `samples`, frame 0 carries audio.
TKZ5::CSMSGenericTrack* NewTrack(const char* name, int frames, int32_t samples) {
  auto* track = new TKZ5::CSMSGenericTrack();
  auto* region = new TKZ5::CSMSRegion();
  region->framePeriod = 256.0 / 44100;
  for (int i = 0; i < frames; ++i) region->AddFrame(NewFrame(i * region->framePeriod, 5000.0f + 10.0f * i, i == 0 ? samples : 0));
  region->duration = frames * region->framePeriod;
  track->AddRegion(region, -1);
  track->SetName(name);
  return track;
}

TKZ5::CDBVVQMSample* NewSample(float parameter, int32_t frameCount) {
  auto* sample = new TKZ5::CDBVVQMSample();
  std::memcpy(&sample->valueA, &parameter, 4);
  sample->value32 = frameCount;
  sample->AddChild(NewTrack("WAV", 1, 160));
  sample->AddChild(NewTrack("SMS", frameCount, 0));
  return sample;
}

TKZ5::CDBVVQMPhU* NewKind(const char* name, int32_t kindValue, int samples) {
  auto* kind = new TKZ5::CDBVVQMPhU();
  kind->separate = 0;  // samples inline, so the file stands alone
  kind->phuId = kindValue;
  for (int s = 0; s < samples; ++s) kind->AddChild(NewSample(0.25f * (s + 1), 3 + s));
  kind->SetName(name);
  return kind;
}

std::vector<uint8_t> VdbBytes() {
  TKZ5::CDBVVQM root;
  root.SetName("VQM");
  root.separate = 0;
  root.AddChild(NewKind("GROWL", 1, 1));
  root.AddChild(NewKind("TENSE", 2, 2));
  root.AddChild(NewKind("BRWSP", 3, 1));
  return tkz_seeds::BytesWrittenBy([&](FILE* file) {
    TKZ5::ChunkStream stream(file, 0);
    root.Write(stream);
  });
}

// Header for two parts, then 64 samples and four frames written by the frame writer.
std::vector<uint8_t> DataStreamBytes() {
  std::vector<int64_t> frameOffsets;
  std::vector<uint8_t> body = tkz_seeds::BytesWrittenBy([&](FILE* file) {
    TKZ5::ChunkStream stream(file, 0);
    for (int i = 0; i < 64; ++i) stream.Write16(static_cast<int16_t>(400 * i - 12000));
    for (int f = 0; f < 4; ++f) {
      frameOffsets.push_back(stream.GetPosition());
      std::unique_ptr<TKZ5::CSMSFrame> frame(NewFrame(f * 0.01, 4000.0f + f, 0));
      frame->Write(stream);
    }
  });
  std::vector<uint8_t> bytes;
  auto put = [&](const void* value, size_t n) {
    const auto* p = static_cast<const uint8_t*>(value);
    bytes.insert(bytes.end(), p, p + n);
  };
  const int64_t samplePosition = 0;
  const int32_t sampleCount = 64;
  const int32_t frames = static_cast<int32_t>(frameOffsets.size());
  for (int part = 0; part < 2; ++part) {
    put(&samplePosition, 8);
    put(&sampleCount, 4);
    put(&frames, 4);
    put(frameOffsets.data(), frameOffsets.size() * 8);
  }
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (const int status = tkz_seeds::SeedFolderFromArguments(argc, argv, "fuzz_vqm", &folder); status != 0) {
    return status;
  }
  bool ok = tkz_seeds::WriteSeedFile(folder, "vdb", {0}, VdbBytes());
  // Mode byte: bit 0 the data-stream path, bits 1 and 2 the number of parts less one.
  constexpr uint8_t kTwoPartDataStream = 1 | (2 - 1) << 1;
  ok = tkz_seeds::WriteSeedFile(folder, "data_stream", {kTwoPartDataStream}, DataStreamBytes()) && ok;
  return ok ? 0 : 1;
}
