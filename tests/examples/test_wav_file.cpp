// tkz-sing's WAV writer: the bytes of the file against the format written out byte by byte, the name
// that only ever holds a whole file, and every failed write reported.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/byte_builder.h"
#include "wav_file.h"

namespace tkz_sing {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The folder's entries (names only), to see that nothing is left beside the file.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class WavWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temporary_.path().empty()); }
  tkz::test::TempFolder temporary_;
  const fs::path folder_ = temporary_.path();
};

// 16-bit mono PCM: "RIFF", 36 + data bytes, "WAVE", "fmt " of 16 bytes (format 1, one channel, the rate,
// twice the rate in bytes per second, 2 bytes per frame, 16 bits), "data", data bytes, the samples
// little-endian.
std::vector<uint8_t> ExpectedFile(const std::vector<int16_t>& samples, uint32_t rate) {
  std::vector<uint8_t> bytes;
  const auto text = [&bytes](const char* four) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(four[i]));
  };
  const auto number = [&bytes](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  const auto data = static_cast<uint32_t>(2 * samples.size());
  text("RIFF");
  number(36 + data, 4);
  text("WAVE");
  text("fmt ");
  number(16, 4);
  number(1, 2);
  number(1, 2);
  number(rate, 4);
  number(2 * rate, 4);
  number(2, 2);
  number(16, 2);
  text("data");
  number(data, 4);
  for (const int16_t s : samples) number(static_cast<uint16_t>(s), 2);
  return bytes;
}

// Blocks of all sizes the engine delivers (none, one frame, a converter's odd counts), past the writer's
// own buffer of 64 KB, make the file the format says; the name shows nothing until the file is whole,
// and nothing else is left in the folder.
TEST_F(WavWriterTest, WritesTheSamplesAsTheFormatSaysAndShowsTheNameOnlyWhenWhole) {
  const fs::path out = folder_ / "out.wav";
  std::vector<int16_t> samples;
  for (int i = 0; i < 50000; ++i) samples.push_back(static_cast<int16_t>((i * 7919) % 65536 - 32768));
  for (const uint32_t rate : {44100u, 48000u, 96000u}) {
    WavWriter wav;
    ASSERT_TRUE(wav.Open(out.string(), static_cast<int>(rate))) << wav.Error();
    size_t at = 0;
    const size_t blocks[] = {0, 256, 1, 279, 557, 1024, 0, 3};
    for (size_t b = 0; at < samples.size(); ++b) {
      const size_t count = std::min(blocks[b % std::size(blocks)], samples.size() - at);
      ASSERT_TRUE(wav.Append(samples.data() + at, count)) << wav.Error();
      at += count;
    }
    if (rate == 44100u) {
      EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(wav.SampleCount(), samples.size());
    ASSERT_TRUE(wav.Finish()) << wav.Error();
    EXPECT_EQ(ReadBytes(out), ExpectedFile(samples, rate)) << rate;
    EXPECT_EQ(Entries(folder_), std::vector<std::string>{"out.wav"});
  }
  // An empty render is a valid file of no samples.
  WavWriter empty;
  ASSERT_TRUE(empty.Open(out.string(), 44100));
  ASSERT_TRUE(empty.Finish()) << empty.Error();
  EXPECT_EQ(ReadBytes(out), ExpectedFile({}, 44100));
}

// A file already under the name stays as it was until the new one is whole; a writer given up before
// then (a failed render) leaves it and removes its own temporary.
TEST_F(WavWriterTest, AnUnfinishedWriterLeavesAnExistingFileAndNoTemporary) {
  const fs::path out = folder_ / "out.wav";
  WriteText(out, "an older song");
  const std::vector<int16_t> samples(100000, 1234);
  {
    WavWriter wav;
    ASSERT_TRUE(wav.Open(out.string(), 44100));
    ASSERT_TRUE(wav.Append(samples.data(), samples.size()));
    EXPECT_EQ(Entries(folder_).size(), 2u);
  }
  EXPECT_EQ(ReadBytes(out), std::vector<uint8_t>({'a', 'n', ' ', 'o', 'l', 'd', 'e', 'r', ' ', 's', 'o', 'n', 'g'}));
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{"out.wav"});
}

// Every failure is one line naming the file and the reason, and leaves nothing under the name.
TEST_F(WavWriterTest, ReportsEveryFailedWriteWithOneLine) {
  const std::vector<int16_t> samples(40000, -5);
  // No such folder.
  {
    WavWriter wav;
    const std::string path = (folder_ / "missing" / "out.wav").string();
    EXPECT_FALSE(wav.Open(path, 44100));
    EXPECT_EQ(wav.Error(), "cannot write " + path + ": No such file or directory");
    EXPECT_FALSE(wav.Append(samples.data(), 1));
    EXPECT_FALSE(wav.Finish());
  }
  // A folder under the name.
  {
    WavWriter wav;
    fs::create_directory(folder_ / "taken");
    const std::string path = (folder_ / "taken").string();
    EXPECT_FALSE(wav.Open(path, 44100) && wav.Finish());
    EXPECT_EQ(wav.Error(), "cannot write " + path + ": Is a directory");
  }
  // A full device: the first write that reaches it fails, whether in an append or in the finish.
  for (const size_t count : {size_t{10}, samples.size()}) {
    WavWriter wav;
    ASSERT_TRUE(wav.Open("/dev/full", 44100)) << wav.Error();
    const bool appended = wav.Append(samples.data(), count);
    EXPECT_EQ(appended, count == 10);
    EXPECT_FALSE(appended && wav.Finish());
    EXPECT_EQ(wav.Error(), "cannot write /dev/full: No space left on device");
    EXPECT_FALSE(wav.Append(samples.data(), 1));
  }
  // More than a WAV header can count (refused before a sample is read).
  {
    WavWriter wav;
    ASSERT_TRUE(wav.Open((folder_ / "huge.wav").string(), 44100));
    EXPECT_FALSE(wav.Append(samples.data(), size_t{0x7FFFFFFF}));
    EXPECT_EQ(wav.Error(), "cannot write " + (folder_ / "huge.wav").string() + ": more audio than a WAV file can hold (4 GB)");
  }
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{"taken"});
}

// The writer's system calls as the system makes them, but logged, cut short and made to fail on demand:
// every write takes at most 1000 bytes (the writer must go on with the rest), and the call of `failing`
// number `nth` (from 1) fails with `error` (a write with error 0 takes nothing). Function pointers
// carry no state, so the log is the test program's one.
enum class Call { kOpen, kWrite, kPwrite, kSyncFile, kSyncFolder, kClose, kRename };

struct CallLog {
  std::vector<Call> calls;
  Call failing = Call::kOpen;
  int nth = 0;  // 0: no call fails
  int error = 0;
};

CallLog& Log() {
  static CallLog log;
  return log;
}

// Logs the call; true when it is the one to fail (errno then holds the error).
bool Fails(Call call) {
  CallLog& log = Log();
  log.calls.push_back(call);
  if (log.nth == 0 || call != log.failing || std::count(log.calls.begin(), log.calls.end(), call) != log.nth) {
    return false;
  }
  errno = log.error;
  return true;
}

WavFileCalls LoggedCalls(Call failing = Call::kOpen, int nth = 0, int error = 0) {
  Log() = CallLog{{}, failing, nth, error};
  WavFileCalls calls{};
  calls.open = [](const char* path, int flags, mode_t mode) { return Fails(Call::kOpen) ? -1 : ::open(path, flags, mode); };
  calls.write = [](int fd, const void* bytes, size_t size) -> ssize_t {
    if (Fails(Call::kWrite)) return errno == 0 ? 0 : -1;
    return ::write(fd, bytes, std::min<size_t>(size, 1000));
  };
  calls.pwrite = [](int fd, const void* bytes, size_t size, off_t offset) -> ssize_t {
    return Fails(Call::kPwrite) ? -1 : ::pwrite(fd, bytes, size, offset);
  };
  calls.fsync = [](int fd) {
    struct stat file {};
    const bool folder = fstat(fd, &file) == 0 && S_ISDIR(file.st_mode);
    return Fails(folder ? Call::kSyncFolder : Call::kSyncFile) ? -1 : ::fsync(fd);
  };
  // The descriptor is gone whatever close says.
  calls.close = [](int fd) {
    const int closed = ::close(fd);
    return Fails(Call::kClose) ? -1 : closed;
  };
  calls.rename = [](const char* from, const char* to) { return Fails(Call::kRename) ? -1 : ::rename(from, to); };
  return calls;
}

// Writes cut into pieces still make the whole file; its data reach the disk before its name does, and
// its folder is synced after the rename, so the name outlasts a crash too.
TEST_F(WavWriterTest, WritesTheWholeFileThroughWritesCutShortAndSyncsItAndItsFolder) {
  const fs::path out = folder_ / "out.wav";
  std::vector<int16_t> samples(70000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 31);
  WavWriter wav(LoggedCalls());
  ASSERT_TRUE(wav.Open(out.string(), 44100) && wav.Append(samples.data(), samples.size()) && wav.Finish()) << wav.Error();
  EXPECT_EQ(ReadBytes(out), ExpectedFile(samples, 44100));
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{"out.wav"});
  const std::vector<Call>& calls = Log().calls;
  EXPECT_GT(std::count(calls.begin(), calls.end(), Call::kWrite), 140);  // 140,044 bytes, 1000 at a time
  const auto sync = std::find(calls.begin(), calls.end(), Call::kSyncFile);
  const auto rename = std::find(calls.begin(), calls.end(), Call::kRename);
  ASSERT_NE(rename, calls.end());
  EXPECT_LT(sync, rename);
  EXPECT_LT(std::find(calls.begin(), calls.end(), Call::kClose), rename);
  EXPECT_GT(std::find(calls.begin(), calls.end(), Call::kSyncFolder), rename) << "the folder synced after the rename";
  EXPECT_NE(std::find(calls.begin(), calls.end(), Call::kSyncFolder), calls.end()) << "the folder synced";
}

// A folder that cannot be synced (or opened to be synced) after the rename fails the finish with one
// line: the new name may not outlast a crash. The file under the name is the whole new one.
TEST_F(WavWriterTest, AFolderThatCannotBeSyncedIsReported) {
  const fs::path out = folder_ / "out.wav";
  const std::vector<int16_t> samples(3000, -77);
  const struct {
    Call call;
    int nth;
  } cases[] = {{Call::kSyncFolder, 1}, {Call::kOpen, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    WriteText(out, "older");
    WavWriter wav(LoggedCalls(c.call, c.nth, EIO));
    EXPECT_FALSE(wav.Open(out.string(), 44100) && wav.Append(samples.data(), samples.size()) && wav.Finish());
    EXPECT_EQ(wav.Error(), "cannot write " + out.string() + ": its folder cannot be synced: Input/output error");
    EXPECT_EQ(ReadBytes(out), ExpectedFile(samples, 44100));
    EXPECT_EQ(Entries(folder_), std::vector<std::string>{"out.wav"});
  }
}

// Whichever call fails, the writer says which file and why in one line, the name keeps the file that
// was there, and nothing is left beside it.
TEST_F(WavWriterTest, EveryFailedCallIsReportedAndLeavesTheOlderFile) {
  const struct Case {
    Call call;
    int nth;
    int error;
    const char* reason;
  } cases[] = {
      {Call::kOpen, 1, EACCES, "Permission denied"},   {Call::kWrite, 1, EIO, "Input/output error"},
      {Call::kWrite, 70, ENOSPC, "No space left on device"}, {Call::kWrite, 3, 0, "No space left on device"},
      {Call::kPwrite, 1, EIO, "Input/output error"},   {Call::kPwrite, 2, EFBIG, "File too large"},
      {Call::kSyncFile, 1, EIO, "Input/output error"}, {Call::kClose, 1, EDQUOT, "Disk quota exceeded"},
      {Call::kRename, 1, EXDEV, "Invalid cross-device link"},
  };
  const fs::path out = folder_ / "out.wav";
  const std::vector<int16_t> samples(60000, 321);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    SCOPED_TRACE(c.nth);
    WriteText(out, "older");
    {
      WavWriter wav(LoggedCalls(c.call, c.nth, c.error));
      EXPECT_FALSE(wav.Open(out.string(), 48000) && wav.Append(samples.data(), samples.size()) && wav.Finish());
      EXPECT_EQ(wav.Error(), "cannot write " + out.string() + ": " + c.reason);
      EXPECT_FALSE(wav.Finish());
      const std::vector<Call>& calls = Log().calls;
      EXPECT_EQ(std::count(calls.begin(), calls.end(), c.call), c.nth) << "the failing call was made";
    }
    EXPECT_EQ(ReadBytes(out), std::vector<uint8_t>({'o', 'l', 'd', 'e', 'r'}));
    EXPECT_EQ(Entries(folder_), std::vector<std::string>{"out.wav"});
  }
}

// Writes 400 KB under a file size limit of 100 KB (the limit a process cannot lift again, so only a
// child process does this); exits 0 when the writer says it wrote them, 3 when it says why not.
[[noreturn]] void WriteUnderASizeLimit(const fs::path& out) {
  std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails instead of ending the process
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 100000;
  setrlimit(RLIMIT_FSIZE, &limit);
  const std::vector<int16_t> samples(200000, 77);
  WavWriter wav;
  const bool written = wav.Open(out.string(), 44100) && wav.Append(samples.data(), samples.size()) && wav.Finish();
  std::fprintf(stderr, "%s\n", wav.Error().c_str());
  std::exit(written ? 0 : 3);
}

// A write cut short by the file size limit (the disk filling up as the song is written): the writer
// says so and the name keeps the older file.
TEST_F(WavWriterTest, AWriteCutShortLeavesTheOlderFileUnderTheName) {
  const fs::path out = folder_ / "out.wav";
  WriteText(out, "older");
  EXPECT_EXIT(WriteUnderASizeLimit(out), ::testing::ExitedWithCode(3), "cannot write .*out.wav: File too large");
  EXPECT_EQ(ReadBytes(out), std::vector<uint8_t>({'o', 'l', 'd', 'e', 'r'}));
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{"out.wav"});
}

// A link is followed: the file it names gets the song, and the link stays a link. A device is written in
// place (nothing to rename there).
TEST_F(WavWriterTest, FollowsALinkAndWritesADeviceInPlace) {
  fs::create_directory(folder_ / "songs");
  WriteText(folder_ / "songs" / "take.wav", "old");
  fs::create_symlink("songs/take.wav", folder_ / "latest.wav");
  const std::vector<int16_t> samples(1000, 9);
  WavWriter wav;
  ASSERT_TRUE(wav.Open((folder_ / "latest.wav").string(), 48000));
  ASSERT_TRUE(wav.Append(samples.data(), samples.size()));
  ASSERT_TRUE(wav.Finish()) << wav.Error();
  EXPECT_TRUE(fs::is_symlink(folder_ / "latest.wav"));
  EXPECT_EQ(ReadBytes(folder_ / "songs" / "take.wav"), ExpectedFile(samples, 48000));
  EXPECT_EQ(Entries(folder_ / "songs"), std::vector<std::string>{"take.wav"});

  WavWriter null;
  ASSERT_TRUE(null.Open("/dev/null", 44100)) << null.Error();
  ASSERT_TRUE(null.Append(samples.data(), samples.size()));
  EXPECT_TRUE(null.Finish()) << null.Error();
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

}  // namespace
}  // namespace tkz_sing
