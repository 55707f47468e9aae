/*
 * Builds all twelve tap tables together in one process-owned TapTables and hands out read-only
 * views of them. Three tables are mirrored from stored halves, and the rest are designed from
 * their recipe in kFIRTapDesigns by the method that recipe names. GetFIRTapTable returns the
 * vector's size and data pointer, so the length of a stored table comes from the mirroring and not
 * from the recipe's count.
 */
#include "api/fir_tap_tables.h"

#include <algorithm>
#include <vector>

#include "api/equiripple_design.h"
#include "api/kaiser_design.h"
#include "platform/process_owned.h"

namespace TKZ5 {

namespace {

// Stored tables: taps 0 to the centre (float32 values); the rest is the mirror image.
constexpr float kMain49Half[25] = {
    -0.00115350005f, -0.0023091801f, -0.00324129011f, -0.00343923992f, -0.00246627f,
    -0.000155861999f, 0.00322955009f, 0.00694487011f,  0.00986071955f,  0.0107204998f,
    0.0085122101f,   0.00286557991f, -0.00564166997f, -0.0153780002f,  -0.0238236003f,
    -0.0280111004f,  -0.0251685008f, -0.0134263001f,  0.00758682005f,  0.0364220999f,
    0.0698743016f,   0.103450999f,   0.132168993f,    0.151510999f,    0.158333004f};
constexpr float kPostRevision2At96kHalf[11] = {
    0.00449599279f, 0.00348056969f, -0.0117163425f, -0.013069598f, 0.0211175606f, 0.0351069495f,
    -0.030682398f,  -0.0862146989f, 0.0378587171f,  0.310500622f,  0.458245218f};
constexpr float kPostRevision2At48kHalf[11] = {
    -0.00261995057f, 0.00637365179f, -0.0122891134f, 0.020443501f, -0.0305586532f, 0.0419820473f,
    -0.0537398122f,  0.0646585152f,  -0.0735367984f, 0.079335846f, 0.91990155f};

// An odd-length table from its taps 0 .. centre: the taps after the centre mirror those before it.
void Mirror(const float* half, int32_t halfCount, std::vector<float>& taps) {
  // The half includes the centre tap. Starting the mirror at halfCount - 2 keeps the centre from
  // being repeated: 25 stored values give 25 + 24 = 49 taps, and 11 give 21.
  taps.assign(half, half + halfCount);
  for (int32_t k = halfCount - 2; k >= 0; --k) taps.push_back(half[k]);
}

struct TapTables {
  std::array<std::vector<float>, kFIRTapTableCount> taps;

  TapTables() {
    for (const FIRTapDesign& design : kFIRTapDesigns) {
      // Each table is placed at the index of its id, so the order of the recipes does not decide
      // which slot a table fills.
      std::vector<float>& table = taps[static_cast<int32_t>(design.id)];
      switch (design.id) {
        case FIRTapTableId::kMain49: Mirror(kMain49Half, 25, table); break;
        case FIRTapTableId::kPostRevision2At96k: Mirror(kPostRevision2At96kHalf, 11, table); break;
        case FIRTapTableId::kPostRevision2At48k: Mirror(kPostRevision2At48kHalf, 11, table); break;
        default:
          // The table is sized to the recipe's count before designing, because both design
          // functions write that many floats through table.data().
          table.resize(design.count);
          if (design.method == FIRTapMethod::kEquiripple) {
            DesignEquirippleLowPass(design.count, kPassBandEdgeHz, kBandEdgeHz, design.rate, design.sum,
                                    table.data());
          } else {
            DesignKaiserLowPass(design.count, design.cutoffHz, design.rate, design.attenuation, design.sum,
                                table.data());
          }
      }
    }
  }
};

}  // namespace

FIRTapTable GetFIRTapTable(FIRTapTableId id) {
  static const tkz::platform::ProcessOwned<const TapTables> tables;  // built once, thread-safely
  const int32_t index = static_cast<int32_t>(id);
  // An out-of-range id returns {0, nullptr} without touching the tables.
  if (index < 0 || index >= kFIRTapTableCount) return {};
  const std::vector<float>& taps = tables->taps[index];
  return {static_cast<int32_t>(taps.size()), taps.data()};
}

}  // namespace TKZ5
