// Reads arbitrary bytes as an analysis frame chunk ("FRM2" or the older "FRM "), then does what users
// of a read frame do: reads again into the same storage, copies it, interpolates it with itself and with
// an empty frame, evaluates its envelope phase and excitation, labels it, and writes it back.
// Option byte: bit 0 reads with the "SMS " format id (no slope depths), bit 1 frees with keep-storage
// between the two reads. The rest is the chunk.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/memory_file.h"
#include "npw/sms/frame.h"
#include "npw/sms/vq_labels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  const fuzz_memory::InputFile file(data + 1, size - 1);
  if (file.get() == nullptr) return 0;
  {
    NPW::ChunkStream stream(file.get(), 0);
    stream.formatId = (options & 1) ? NPW::MakeTag("SMS ") : NPW::MakeTag("SMS2");
    NPW::CSMSFrame frame;
    frame.Read(stream);
    if (options & 2) frame.Free(NPW::FullComponentMask, 1);
    stream.Seek(0);
    stream.ClearFailure();
    frame.Read(stream);

    NPW::CSMSFrame copy;
    frame.CopyTo(copy, NPW::FullComponentMask, 1);
    NPW::CSMSFrame blank;
    NPW::CSMSFrame out;
    for (float factor : {0.0f, 0.3f, 0.5f, 1.0f}) {
      frame.Interpolate(copy, &out, NPW::FullComponentMask, factor, 3, 44100, 0.75f);
      frame.Interpolate(blank, &out, NPW::FullComponentMask, factor, 3, 44100, 2.0f);
      blank.Interpolate(frame, &out, NPW::FullComponentMask, factor, 0, 44100, 1.0f);
    }
    for (double x : {-1.0, 0.0, 0.5, 3.7, 1e9}) frame.GetEnvelopePhase(x);
    frame.ExcitationSlopeTerm(0, 1000.0f);
    frame.ExcitationSlopeTerm(1, 1000.0f);
    frame.UpdateResonanceGains(1);
    NPW::CodebookSet books;
    books.tables[2].dimension = 3;
    books.tables[2].divisors = {1.0, 2.0, 3.0};
    books.tables[2].classCount = 1;
    books.tables[2].classValues = {0.5, 0.5, 0.5};
    copy.AssignVQLabels(&books, 0);

    static std::vector<uint8_t> sink(1 << 20);
    const fuzz_memory::OutputFile output(sink);
    if (output.get() != nullptr) {
      NPW::ChunkStream writer(output.get(), 0);
      copy.Write(writer);
      out.Write(writer);
    }
  }
  return 0;
}
