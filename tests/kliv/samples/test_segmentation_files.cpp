// The segmentation file (".seg"), its header form, its pointer file and its level keys.

#include "kliv/samples/segmentation_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

namespace kliv_test {
namespace {

// TextFolder makes a fresh directory from the mkdtemp pattern; if mkdtemp fails, path_ stays empty
// and every written name resolves against the working directory.
class TextFolder {
 public:
  TextFolder() {
    char pattern[] = "/tmp/tkz_kliv_seg_XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = std::string(pattern) + "/";
  }
  // Files go first because rmdir only removes an empty directory.
  ~TextFolder() {
    for (const std::string& file : files_) std::remove(file.c_str());
    rmdir(path_.c_str());
  }
  // The path is recorded even when fopen fails, and "wb" keeps the "\r\n" line ending byte for
  // byte for the reader.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string file = path_ + name;
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out != nullptr) {
      std::fwrite(text.data(), 1, text.size(), out);
      std::fclose(out);
    }
    files_.push_back(file);
    return file;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// The expectations show that values are clamped or normalised (1.7 becomes 1, 250 becomes 100, 1
// becomes 3 for preserveTKZEnergy), that lines led by # or % do not set their key, and that a
// repeated relativeRate still ends at 1.
TEST(SegmentationFiles, KeysOfASegFile) {
  TextFolder folder;
  folder.Write("a.seg",
               "fadeReg 1.7\r\n"
               "delayFadeOut 250\n"
               "advanceFadeIn 0\n"
               "preserveTKZEnergy 1\n"
               "#relativeRate 1\n"
               "%hfc 5\n"
               "relativeRate 2\n"
               "HFCorrMode 4\n"
               "f0Mode x\n"                       // unreadable: unchanged
               "stabilitySegmentation 0.3\n"      // one value: nothing
               "shrunkF0Correction -0.5\n"
               "gaindB -3.5\n"
               "muteVowelToSilenceArticulation 1\n"
               "LFHFDecomposition 0\n"
               "maxTS 2.25\n"
               "Fadereg 0.5\n");                  // keys are case-sensitive
  // Non-default starting values let the test tell the outcomes apart: an unreadable f0Mode leaves
  // 7, and a negative shrunkF0Correction lands as 0.
  KLIVSampleState state;
  state.f0Mode = 7;
  state.preserveTKZEnergy = 0;
  state.shrunkF0Correction = 0.5f;
  // The name is given without its extension; the second argument supplies ".seg".
  ASSERT_EQ(ReadSegmentationConfig((folder.Path() + "a").c_str(), ".seg", &state), 0);
  EXPECT_EQ(state.fadeReg, 1.0f);
  EXPECT_EQ(state.delayFadeOut, 100);
  EXPECT_EQ(state.advanceFadeIn, 0);
  EXPECT_EQ(state.preserveTKZEnergy, 3);
  EXPECT_EQ(state.relativeRate, 1);
  EXPECT_EQ(state.hfc, 0);
  EXPECT_EQ(state.HFCorrMode, 4);
  EXPECT_EQ(state.f0Mode, 7);
  EXPECT_EQ(state.onset, 0.0f);
  EXPECT_EQ(state.shrunkF0Correction, 0.0f);
  EXPECT_EQ(state.configGain, -3.5f);
  EXPECT_EQ(state.muteVowelToSilenceArticulation, 1);
  EXPECT_EQ(state.LFHFDecomposition, 0);
  EXPECT_EQ(state.maxTS, 2.25f);

  // A non-numeric hfc gives 0 rather than keeping 9, two numbers for stabilitySegmentation set
  // onset and sustain while the trailing word is ignored, and a bare preserveTKZEnergy still ends
  // at 3.
  folder.Write("b.seg", "hfc notanumber\nstabilitySegmentation 0.25 0.5 trailing\npreserveTKZEnergy\n");
  state.hfc = 9;
  state.preserveTKZEnergy = 1;
  ASSERT_EQ(ReadSegmentationConfig((folder.Path() + "b").c_str(), ".seg", &state), 0);
  EXPECT_EQ(state.hfc, 0);
  EXPECT_EQ(state.onset, 0.25f);
  EXPECT_EQ(state.sustain, 0.5f);
  EXPECT_EQ(state.preserveTKZEnergy, 3);
  // A missing file returns 1.
  EXPECT_EQ(ReadSegmentationConfig((folder.Path() + "missing").c_str(), ".seg", &state), 1);
}

TEST(SegmentationFiles, HeaderFormCommitsOnlyAValidHeader) {
  TextFolder folder;
  // The header line is read as btime, etime and f0, followed by ordinary key lines.
  folder.Write("h.txt", "0.1 0.9 -1200\nfadeHPF 1\n");
  KLIVSampleState state;
  ASSERT_EQ(ReadSegmentationConfig((folder.Path() + "h").c_str(), ".txt", &state), 0);
  EXPECT_EQ(state.btime, 0.1f);
  EXPECT_EQ(state.etime, 0.9f);
  EXPECT_EQ(state.f0, -1200.0f);
  EXPECT_EQ(state.fadeHPF, 1);

  // The invalid headers are reversed bounds, zero-length, negative times, an f0 of 20000, too few
  // numbers and an empty file. For each of them neither btime nor the later fadeHPF key may
  // change.
  const char* invalid[] = {"0.9 0.1 0\nfadeHPF 0\n", "0.0 0.0 0\n", "-1 -0.5 0\n", "0 1 20000\n", "0 1\n", ""};
  for (const char* text : invalid) {
    folder.Write("bad.txt", text);
    KLIVSampleState fresh;
    fresh.btime = 5.0f;
    fresh.fadeHPF = 1;
    EXPECT_EQ(ReadSegmentationConfig((folder.Path() + "bad").c_str(), ".txt", &fresh), 1) << text;
    EXPECT_EQ(fresh.btime, 5.0f) << text;
    EXPECT_EQ(fresh.fadeHPF, 1) << text;
  }
}

TEST(SegmentationFiles, PointerFileNamesASegFileBesideIt) {
  TextFolder folder;
  folder.Write("take1.seg", "fadeMode 3\nKLIV.f0.top 80\nKLIV.f0.TOP 12\nignoreDurationCtrl 1\n");
  // The pointer file's first word names the .seg file in the folder, and the rest of the line is
  // ignored.
  const std::string pointer = folder.Write("unit.ptr", "take1 extra\n");
  KLIVSampleState state;
  KlivLevelFileRecord record;
  LoadSegmentationFile(folder.Path().c_str(), pointer.c_str(), &state, &record);
  EXPECT_EQ(state.fadeMode, 1);
  EXPECT_EQ(state.ignoreDurationCtrl, 1);
  EXPECT_EQ(record.values.f0.top, 80);
  EXPECT_EQ(record.values.ignoreDurationCtrl, 0);  // not a level key of this file

  // A word that is a path of its own reaches nothing.
  for (const char* word : {"../take1", "/tmp/take1", "sub/take1", "..", "a\\b"}) {
    folder.Write("evil.ptr", std::string(word) + "\n");
    KLIVSampleState untouched;
    LoadSegmentationFile(folder.Path().c_str(), (folder.Path() + "evil.ptr").c_str(), &untouched, nullptr);
    EXPECT_EQ(untouched.fadeMode, 0) << word;
  }
  KlivLevelFileRecord none;
  // For a missing file ReadKLIVKeyFile returns -1, unlike the 1 from ReadSegmentationConfig.
  EXPECT_EQ(ReadKLIVKeyFile((folder.Path() + "nothing").c_str(), ".seg", &none), -1);
}

}  // namespace
}  // namespace kliv_test
