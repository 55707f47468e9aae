// Reads arbitrary bytes as a frame chunk ("FRM2" or the old "FRM "), then exercises what the renderer
// does with a frame it has read: reads again into the same storage, evaluates the EpR model, copies and
// writes it. The first byte picks the read settings, the collection format, the near-only evaluation
// and the framing (streamed or indexed).

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/chunks/chunk.h"
#include "fuzz/memory_file.h"
#include "sms/frame.h"
#include "synth/units/frame_read_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  const fuzz_memory::InputFile file(data + 1, size - 1);
  if (file.get() == nullptr) return 0;
  {
    TKZ5::ChunkStream stream(file.get(), 0);
    stream.formatId = (options & 4) ? TKZ5::MakeTag("SMS ") : TKZ5::MakeTag("SMS2");
    stream.indexed = (options & 16) ? 1 : 0;
    TKZ5::CSMSFrame frame;
    frame.readSettings = TKZ5::FrameReadSettingsFor(options & 3);
    frame.Read(stream);
    stream.Seek(0);
    stream.ClearFailure();
    frame.Read(stream);

    float amplitude = 0;
    float phase = 0;
    for (float f : {0.0f, 100.0f, 1000.0f, 5000.0f, 16000.0f}) {
      frame.GetSpectralValue(f, 22050.0f, &amplitude, &phase, 0, nullptr, options & 8, 2);
    }
    TKZ5::CSMSFrame copy;
    frame.CopyTo(copy, TKZ5::FrameBits::kAll, 1);
    copy.SortResonances();

    static std::vector<uint8_t> out(1 << 20);
    const fuzz_memory::OutputFile sink(out);
    if (sink.get() != nullptr) {
      TKZ5::ChunkStream writer(sink.get(), 0);
      copy.Write(writer);
    }
  }
  return 0;
}
