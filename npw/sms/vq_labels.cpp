/*
 * Gives a frame one label per codebook: for each of the five tables it picks the codeword with the
 * smallest sum of squared differences, each divided by that dimension's divisor, reading the
 * features from feature-block words chosen by LabelFeatureWord. Earlier labels are freed first and
 * replaced, and the parts in freeMask are freed last.
 */
#include "npw/sms/vq_labels.h"

#include "npw/sms/frame.h"

namespace NPW {

using tkz::sms::LabelFeatureWord;

int CSMSFrame::AssignVQLabels(const CodebookSet* codebooks, uint64_t freeMask) {
  if (codebooks == nullptr) return 0;
  Free(FrameBits::VQLabels, 0);
  mask |= FrameBits::VQLabels;
  vqLabelCount = CodebookSet::kTables;
  vqLabels.Replace(CodebookSet::kTables);
  const FeatureBlockRecord* block = Has(FrameBits::FeatureBlock) ? featureBlock.get() : nullptr;
  for (int j = 0; j < CodebookSet::kTables; ++j) {
    const CodebookSet::Table& table = codebooks->tables[j];
    int32_t label = -1;
    // Without its feature block a frame has no vector to label: -1 for every codebook.
    if (block != nullptr && table.IsWhole()) {
      double best = 3e38;
      for (int32_t k = 0; k < table.classCount; ++k) {
        const double* codeword = table.Class(k);
        double distance = 0.0;
        for (int32_t l = 0; l < table.dimension; ++l) {
          const int w = LabelFeatureWord(j, l);
          // A word index outside [1, kWords) counts as a zero feature rather than being read.
          const double x = w >= 1 && w < FeatureBlockRecord::kWords ? block->Word(w) : 0.0;
          const double d = x - codeword[l];
          distance += d * d / table.divisors[static_cast<size_t>(l)];
        }
        if (distance < best) {
          best = distance;
          label = k;
        }
      }
    }
    vqLabels[j] = label;
  }
  Free(freeMask, 0);
  return 0;
}

}  // namespace NPW
