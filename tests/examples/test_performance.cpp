// What tkz-sing sends the engine: the catalogue it hands over, and the events and calls of a
// performance in each mode, read back as NRPN parameters.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host_catalogue.h"
#include "performance.h"
#include "score_text.h"
#include "sung_score.h"
#include "support/byte_builder.h"

namespace tkz_sing {
namespace {

// One data entry as the engine's decoder sees it: the selected letter and field, which controller
// carried it (6 or 38) and the value.
struct Entry {
  int64_t frame;
  char letter;
  int field;
  int controller;
  int value;
};

std::vector<Entry> Entries(const Performance& performance) {
  std::vector<Entry> entries;
  int letter = -1;
  int field = -1;
  for (int64_t frame = 0; frame < performance.TotalFrames(); ++frame) {
    const TKZ5::MidiEventList list = performance.EventsAt(frame);
    for (int32_t i = 0; i < list.count; ++i) {
      const TKZ5::MidiEvent& e = list.events[i];
      EXPECT_EQ(e.status, 0xB0);
      EXPECT_LT(e.value, 128);
      if (e.controller == 99) {
        letter = e.value;
        field = -1;
      } else if (e.controller == 98) {
        field = e.value;
      } else if (e.controller == 6 || e.controller == 38) {
        entries.push_back(Entry{frame, static_cast<char>(letter), field, e.controller, e.value});
      }
    }
  }
  return entries;
}

// The notes the entries commit: pitch, velocity, the 14-bit length word, the lyric characters, and the
// frame of the commit.
struct SentNote {
  int64_t frame = -1;
  int pitch = -1;
  int velocity = -1;
  int lengthWord = -1;
  std::string lyric;
  int boundaries = 0;  // phoneme flags sent (one per phoneme)
};

std::vector<SentNote> SentNotes(const std::vector<Entry>& entries) {
  std::vector<SentNote> notes;
  SentNote note;
  int msb = 0;
  for (const Entry& e : entries) {
    if (e.letter != 'P') continue;
    if (e.controller == 6) msb = e.value;
    if (e.field == 2 && e.controller == 6) note.pitch = e.value;
    if (e.field == 3 && e.controller == 6) note.velocity = e.value;
    if (e.field == 4 && e.controller == 38) note.lengthWord = msb << 7 | e.value;
    if (e.field >= 19 && e.field <= 78 && e.controller == 6) note.lyric += static_cast<char>(e.value);
    if (e.field >= 19 && e.field <= 78 && e.controller == 38) ++note.boundaries;
    if (e.field == 127 && e.controller == 6 && e.value == 127) {
      note.frame = e.frame;
      notes.push_back(note);
      note = SentNote{};
    }
  }
  return notes;
}

// A performance needs no engine until Begin.
std::vector<ScoreNote> Notes(const char* text) { return ParseScoreText(text).notes; }

// The frame whose events carry what happens at the score's time `ms`, in both modes.
int64_t EventFrame(int ms) { return Performance::EventFrame(ms); }

TEST(SequencedPerformance, SendsEachNoteWithTheShortestDelayAndKeepsOnlyTheScoreTime) {
  const std::vector<ScoreNote> notes = Notes("A3 300 600 k a\nC4 900 500 n i\nD4 2000 16383 s a u\n");
  const Performance performance(nullptr, notes, {SingMode::kSequenced, 44100});
  const std::vector<Entry> entries = Entries(performance);
  ASSERT_FALSE(entries.empty());
  // First of all, at frame 0: voice bank and program, then the delay word 0 (17,920 ms) on "P" 1.
  ASSERT_GE(entries.size(), 5u);
  EXPECT_EQ(entries[0].frame, 0);
  EXPECT_EQ(entries[0].letter, 0x60);
  EXPECT_EQ(entries[1].letter, 'S');
  EXPECT_EQ(entries[2].letter, 'P');
  EXPECT_EQ(entries[2].field, 1);
  EXPECT_EQ(entries[3].controller, 38);
  EXPECT_EQ(entries[2].value << 7 | entries[3].value, 0);

  const std::vector<SentNote> sent = SentNotes(entries);
  ASSERT_EQ(sent.size(), notes.size());
  // The kept frames begin where a message sent at frame 0 sounds; the score's time 0 is the lead later.
  EXPECT_EQ(performance.FirstKeptFrame(), kSequencedLeadFrames);
  for (size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(sent[i].pitch, notes[i].pitch);
    EXPECT_EQ(sent[i].velocity, kVelocity);
    EXPECT_EQ(sent[i].lengthWord, notes[i].lengthMs);
    // The note sounds at its score time on the kept axis, which is the delay after its message.
    const int64_t soundsAt = performance.FirstKeptFrame() + kScoreLeadFrames + MsToFrames(notes[i].startMs);
    EXPECT_EQ(sent[i].frame, EventFrame(notes[i].startMs));
    EXPECT_GE(soundsAt - sent[i].frame, kSequencedLeadFrames);
    EXPECT_EQ(soundsAt - sent[i].frame, kSequencedLeadFrames);
  }
  EXPECT_EQ(sent[2].lyric, "sau");
  EXPECT_EQ(sent[2].boundaries, 3);
  EXPECT_EQ(performance.TotalFrames(), kSequencedLeadFrames + kScoreLeadFrames + MsToFrames(2000 + 16383) + kTailFrames);
}

TEST(RealtimePerformance, SendsSyllablesFirstThenNoteOnsAndOffsKeepingLegatoKeysDown) {
  // The second note follows the first without a rest (legato); a rest comes before the third.
  const std::vector<ScoreNote> notes = Notes("A3 300 600 k a\nC4 900 500 n i\nD4 2000 400 s a u\n");
  const Performance performance(nullptr, notes, {SingMode::kRealtime, 48000});
  ASSERT_EQ(performance.Syllables().size(), 3u);
  const TKZ5::PhonemeEntry& third = performance.Syllables()[2];
  EXPECT_EQ(third.count, 3);
  EXPECT_STREQ(third.phonemes[0], "s");
  EXPECT_STREQ(third.phonemes[2], "u");
  EXPECT_EQ(third.phonemes[3][0], '\0');

  const std::vector<SentNote> sent = SentNotes(Entries(performance));
  struct Expected {
    int64_t frame;
    int pitch;
    int velocity;
  };
  const auto at = [](int ms) { return EventFrame(ms); };
  const Expected expected[] = {
      {at(300), 57, kVelocity}, {at(900), 60, kVelocity}, {at(1400), 60, 0}, {at(2000), 62, kVelocity}, {at(2400), 62, 0},
  };
  ASSERT_EQ(sent.size(), std::size(expected));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].frame, expected[i].frame) << i;
    EXPECT_EQ(sent[i].pitch, expected[i].pitch) << i;
    EXPECT_EQ(sent[i].velocity, expected[i].velocity) << i;
    // A message is complete only with a phoneme; the engine takes the syllable from the sequence.
    EXPECT_EQ(sent[i].lyric, "a") << i;
  }
  EXPECT_EQ(performance.FirstKeptFrame(), 0);
}

TEST(RealtimePerformance, RefusesMoreNotesThanTheEnginesPhonemeSequenceHolds) {
  std::vector<ScoreNote> notes(kMaxRealtimeNotes + 1);
  for (size_t i = 0; i < notes.size(); ++i) {
    notes[i].pitch = 60;
    notes[i].startMs = static_cast<int>(100 * i);
    notes[i].lengthMs = 80;
    notes[i].phonemes = {"a"};
  }
  // Refused before the engine is touched.
  Performance performance(nullptr, notes, {SingMode::kRealtime, 44100});
  std::string failure;
  EXPECT_EQ(performance.Begin(&failure), -1);
  EXPECT_NE(failure.find("at most 640 notes"), std::string::npos) << failure;
}

// The data entries of one letter and field (controller 6 values; a 14-bit word for fields sent as one).
std::vector<Entry> EntriesOf(const std::vector<Entry>& entries, char letter, int field) {
  std::vector<Entry> found;
  for (const Entry& e : entries) {
    if (e.letter == letter && e.field == field) found.push_back(e);
  }
  return found;
}

int WordOf(const std::vector<Entry>& entries) {
  return entries.size() == 2 && entries[0].controller == 6 && entries[1].controller == 38
             ? entries[0].value << 7 | entries[1].value
             : -1;
}

// A growl note sets the growl amount (letter "U", sub-letter '7') at its start and 0 at its end, in both
// modes at the frames of the score's times (the sequenced mode's delay applies to both alike); a
// multiphone note's message carries the attack (fields 96..99) and the release (112..115) of the labels
// the catalogue found. The events stay in the order of their frames where a growl ends after the next
// note has started.
TEST(Performance, GrowlsOverItsNoteAndSendsTheMultiphonePartsWithItsMessage) {
  std::vector<ScoreNote> notes = Notes("A3 300 600 k a\nC4 700 500 n i\nD4 1200 400 s a\n");
  notes[0].multiphone = true;
  notes[1].growl = 100;
  const MultiphoneSamples samples{kMultiphoneDatabaseId, 5, 7};
  for (const SingMode mode : {SingMode::kSequenced, SingMode::kRealtime}) {
    SCOPED_TRACE(mode == SingMode::kSequenced ? "sequenced" : "realtime");
    const Performance performance(nullptr, notes, {mode, 44100}, samples);
    const std::vector<Entry> entries = Entries(performance);
    for (size_t i = 1; i < entries.size(); ++i) ASSERT_LE(entries[i - 1].frame, entries[i].frame) << i;

    const std::vector<Entry> sub = EntriesOf(entries, 'U', 2);
    const std::vector<Entry> amount = EntriesOf(entries, 'U', 3);
    ASSERT_EQ(sub.size(), 2u);
    ASSERT_EQ(amount.size(), 2u);
    EXPECT_EQ(sub[0].value, '7');
    EXPECT_EQ(sub[1].value, '7');
    EXPECT_EQ(amount[0].frame, EventFrame(700));
    EXPECT_EQ(amount[0].value, 100);
    EXPECT_EQ(amount[1].frame, EventFrame(1200));
    EXPECT_EQ(amount[1].value, 0);

    const struct {
      int field;
      int word;
    } words[] = {{96, kMultiphoneDatabaseId}, {97, 5}, {112, kMultiphoneDatabaseId}, {113, 7}};
    for (const auto& [field, word] : words) {
      const std::vector<Entry> sent = EntriesOf(entries, 'P', field);
      EXPECT_EQ(WordOf(sent), word) << field;
      if (!sent.empty()) {
        EXPECT_EQ(sent[0].frame, EventFrame(300)) << field;
      }
    }
    for (const int field : {98, 99, 114, 115}) {
      const std::vector<Entry> sent = EntriesOf(entries, 'P', field);
      ASSERT_EQ(sent.size(), 1u) << field;
      EXPECT_EQ(sent[0].value, field == 98 || field == 114 ? kMultiphoneAmountPercent : kMultiphoneLevelPercent);
    }
    // Each part is sent once (the words above are single entries): with the note's message, or its
    // note-on, and with no other message (three notes; in the real-time mode also the last note-off).
    EXPECT_EQ(SentNotes(entries).size(), mode == SingMode::kSequenced ? 3u : 4u);

    // Without a multiphone database the same note is sent plain.
    const Performance without(nullptr, notes, {mode, 44100});
    EXPECT_TRUE(EntriesOf(Entries(without), 'P', 96).empty());
  }
}

// A breathy note sets the breathiness (letter "U", sub-letter '1') to its amount at its start and to 0 at
// its end; a tense note sets the tension of the spectrum and of the gain (sub-letters '8' and '2') from
// neutral, 64, up by half its amount at its start and back to 64 at its end. Both modes alike, at the
// frames of the score's times; where one note ends as the next starts, the end comes first.
TEST(Performance, BreathesAndTensesOverTheirNotes) {
  std::vector<ScoreNote> notes = Notes("A3 300 600 k a\nC4 900 500 n i\nD4 1500 400 s a\n");
  notes[0].breath = 100;
  notes[1].tense = 127;
  notes[2].tense = 1;
  notes[2].breath = 127;
  struct Point {
    char curve;
    int value;
    int64_t frame;
    bool operator==(const Point&) const = default;
  };
  const std::vector<Point> expected = {{'1', 100, EventFrame(300)}, {'1', 0, EventFrame(900)},
                                       {'8', 127, EventFrame(900)}, {'2', 127, EventFrame(900)},
                                       {'8', 64, EventFrame(1400)}, {'2', 64, EventFrame(1400)},
                                       {'1', 127, EventFrame(1500)}, {'8', 64, EventFrame(1500)},
                                       {'2', 64, EventFrame(1500)}, {'1', 0, EventFrame(1900)},
                                       {'8', 64, EventFrame(1900)}, {'2', 64, EventFrame(1900)}};
  for (const SingMode mode : {SingMode::kSequenced, SingMode::kRealtime}) {
    SCOPED_TRACE(mode == SingMode::kSequenced ? "sequenced" : "realtime");
    const Performance performance(nullptr, notes, {mode, 44100});
    const std::vector<Entry> sub = EntriesOf(Entries(performance), 'U', 2);
    const std::vector<Entry> amount = EntriesOf(Entries(performance), 'U', 3);
    ASSERT_EQ(sub.size(), amount.size());
    std::vector<Point> points;
    for (size_t i = 0; i < sub.size(); ++i) {
      EXPECT_EQ(sub[i].frame, amount[i].frame) << i;
      points.push_back(Point{static_cast<char>(sub[i].value), amount[i].value, amount[i].frame});
    }
    EXPECT_EQ(points, expected);
  }
}

// A flat note (the score's "=" after its pitch) sets the pitch-contour control (curve 17: letter "U",
// sub-letter '5') to 0 before its message, a natural note after a flat one sets it back to 1 (127), and
// an all-natural score sends none, leaving the engine's default. The engine reads the control at the
// note's start, which a recorded attack moves up to kOnsetShiftFrames earlier, so the point comes that
// much ahead, but after the note before has started. The real-time mode sends none: the engine would
// not read it there.
TEST(Performance, SetsThePitchContourControlWhereNotesTurnFlatOrNatural) {
  const std::vector<ScoreNote> notes = Notes("60= 0 400 a\n62= 400 400 a\n64 800 400 a\n65= 5000 400 a\n67 5100 400 a\n");
  ASSERT_EQ(notes.size(), 5u);
  const Performance performance(nullptr, notes, {SingMode::kSequenced, 44100});
  const std::vector<Entry> entries = Entries(performance);
  std::vector<Entry> contour;
  std::vector<size_t> contourAt;  // places in the entries: the points and the notes' commits
  std::vector<size_t> commitAt;
  int sub = -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.letter == 'U' && e.field == 2) sub = e.value;
    if (e.letter == 'U' && e.field == 3 && sub == '5') {
      contour.push_back(e);
      contourAt.push_back(i);
    }
    if (e.letter == 'P' && e.field == 127) commitAt.push_back(i);
  }
  const struct {
    int64_t frame;
    int value;
  } expected[] = {{EventFrame(0) - kOnsetShiftFrames, 0},
                  {std::max(EventFrame(400) + 1, EventFrame(800) - kOnsetShiftFrames), 127},
                  {EventFrame(5000) - kOnsetShiftFrames, 0},
                  {EventFrame(5000) + 1, 127}};
  ASSERT_EQ(contour.size(), std::size(expected));
  for (size_t i = 0; i < contour.size(); ++i) {
    EXPECT_EQ(contour[i].frame, expected[i].frame) << i;
    EXPECT_EQ(contour[i].value, expected[i].value) << i;
  }
  // Each point comes before the commit of its note (notes 0, 2, 3 and 4) and after the one before.
  ASSERT_EQ(commitAt.size(), notes.size());
  const size_t noteOf[] = {0, 2, 3, 4};
  for (size_t i = 0; i < contour.size(); ++i) {
    EXPECT_LT(contourAt[i], commitAt[noteOf[i]]) << i;
    if (noteOf[i] > 0) {
      EXPECT_GT(contourAt[i], commitAt[noteOf[i] - 1]) << i;
    }
  }

  EXPECT_TRUE(EntriesOf(Entries(Performance(nullptr, Notes("60 0 400 a\n62 400 400 a\n"), {SingMode::kSequenced, 44100})), 'U', 2)
                  .empty());
  EXPECT_TRUE(EntriesOf(Entries(Performance(nullptr, notes, {SingMode::kRealtime, 44100})), 'U', 2).empty());
}

// A note of kVibratoMinNoteMs or more carries the vibrato style's label as its second reference (fields
// 112 and 113) and, kVibratoOnsetMs into it, the recorded depth and rate (letters "e" and "d", field 2);
// a shorter note, a multiphone note (its second reference is its release), the real-time mode, the style
// "off" and a catalogue without the style's label send none.
TEST(Performance, GivesLongNotesTheirVibratoStyleAndItsDepthAndRate) {
  std::vector<ScoreNote> notes = Notes("60 0 999 a\n62 1000 1000 a\n64 3000 4000 a\n65 8000 2000 k a\n");
  notes[3].multiphone = true;
  VibratoStyleLabels styles;
  styles.databaseId = kVibratoStyleDatabaseId;
  styles.labels[0] = 3;   // "Normal"
  styles.labels[2] = 11;  // "Fast"
  const MultiphoneSamples multiphone{kMultiphoneDatabaseId, 5, 7};
  const auto vibratoOf = [&](SingMode mode, VibratoStyle style, VibratoStyleLabels labels) {
    return Entries(Performance(nullptr, notes, {mode, 44100, style}, multiphone, labels));
  };
  for (const VibratoStyle style : {VibratoStyle::kNormal, VibratoStyle::kFast}) {
    SCOPED_TRACE(VibratoStyleWord(style));
    const std::vector<Entry> entries = vibratoOf(SingMode::kSequenced, style, styles);
    const std::vector<SentNote> sent = SentNotes(entries);
    ASSERT_EQ(sent.size(), 4u);
    // The style's words go with the messages of notes 1 and 2; note 3's second reference is its release.
    const std::vector<Entry> database = EntriesOf(entries, 'P', 112);
    const std::vector<Entry> label = EntriesOf(entries, 'P', 113);
    ASSERT_EQ(database.size(), 6u);
    ASSERT_EQ(label.size(), 6u);
    for (size_t n = 0; n < 2; ++n) {
      EXPECT_EQ(WordOf({database[2 * n], database[2 * n + 1]}), kVibratoStyleDatabaseId);
      EXPECT_EQ(WordOf({label[2 * n], label[2 * n + 1]}), styles.Label(style));
      EXPECT_EQ(database[2 * n].frame, sent[n + 1].frame);
    }
    EXPECT_EQ(WordOf({database[4], database[5]}), kMultiphoneDatabaseId);
    EXPECT_EQ(WordOf({label[4], label[5]}), 7);
    const std::vector<Entry> depth = EntriesOf(entries, 'e', 2);
    const std::vector<Entry> rate = EntriesOf(entries, 'd', 2);
    ASSERT_EQ(depth.size(), 2u);
    ASSERT_EQ(rate.size(), 2u);
    const int starts[] = {1000, 3000};
    for (size_t n = 0; n < 2; ++n) {
      EXPECT_EQ(depth[n].frame, EventFrame(starts[n] + kVibratoOnsetMs));
      EXPECT_EQ(rate[n].frame, depth[n].frame);
      EXPECT_EQ(depth[n].value, kVibratoDepthValue);
      EXPECT_EQ(rate[n].value, kVibratoRateValue);
    }
  }
  const auto sendsNone = [](const std::vector<Entry>& entries) {
    return EntriesOf(entries, 'e', 2).empty() && EntriesOf(entries, 'd', 2).empty() &&
           EntriesOf(entries, 'P', 112).size() == 2;  // the multiphone note's release only
  };
  EXPECT_TRUE(sendsNone(vibratoOf(SingMode::kRealtime, VibratoStyle::kNormal, styles)));
  EXPECT_TRUE(sendsNone(vibratoOf(SingMode::kSequenced, VibratoStyle::kOff, styles)));
  EXPECT_TRUE(sendsNone(vibratoOf(SingMode::kSequenced, VibratoStyle::kExtreme, styles)));
  EXPECT_TRUE(sendsNone(vibratoOf(SingMode::kSequenced, VibratoStyle::kNormal, VibratoStyleLabels{})));
}

// Tells a catalogue's database one label, as the engine's initialisation does: its side, its index and
// the names of its path (the names past its depth empty).
void TellLabel(TKZ5::CatalogueKlivDatabase* database, bool attackSide, int32_t index, std::vector<const char*> path) {
  const uint8_t attack = attackSide ? 1 : 0;
  const uint8_t flag = 0;
  const char* name = path.back();  // the label's text: here its own name
  path.resize(4, "");
  database->AddLabel(&attack, &index, name, &flag, &flag, path.data());
}

// The manager's initialisation tells the catalogue the vibrato-style database's labels "Vib"/<style>:
// the session's catalogue knows all four; labels of another name, depth or side are passed over.
TEST(HostCatalogue, OffersTheVibratoStyleDatabaseAndLearnsItsLabels) {
  const VibratoStyleLabels styles = tkz::test::SingingSession::Get().VibratoStyles();
  EXPECT_EQ(styles.databaseId, kVibratoStyleDatabaseId);
  for (int i = 1; i <= kVibratoStyleCount; ++i) {
    EXPECT_GE(styles.Label(static_cast<VibratoStyle>(i)), 0) << i;
  }
  EXPECT_EQ(styles.Label(VibratoStyle::kOff), -1);

  HostCatalogue catalogue(TKZ_TEST_VOICES_DIR);
  const int64_t second = 1;
  TKZ5::CatalogueKlivDatabase* database = catalogue.GetKlivDatabase(&second);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(database->GetId(), kVibratoStyleDatabaseId);
  EXPECT_EQ(std::u16string(database->GetName()), std::u16string(kVibratoStyleComponentId));
  EXPECT_EQ(catalogue.VibratoStyles().Label(VibratoStyle::kNormal), -1);
  EXPECT_NE(catalogue.VibratoStyleMissing(VibratoStyle::kNormal).find("no label \"Vib/Normal\""), std::string::npos);
  TellLabel(database, true, 8, {"Vib", "Normal"});
  TellLabel(database, false, 8, {"Vib", "Fast", "x"});
  TellLabel(database, false, 8, {"soft", "Normal"});
  TellLabel(database, false, 6, {"Vib", "Normal"});
  EXPECT_EQ(catalogue.VibratoStyles().Label(VibratoStyle::kNormal), 6);
  EXPECT_EQ(catalogue.VibratoStyles().Label(VibratoStyle::kFast), -1);
  EXPECT_EQ(catalogue.Multiphone().releaseLabel, -1);
  EXPECT_EQ(catalogue.VibratoStyleMissing(VibratoStyle::kNormal), "");
  EXPECT_EQ(catalogue.VibratoStyleMissing(VibratoStyle::kOff), "");

  const tkz::test::TempFolder empty;
  ASSERT_FALSE(empty.path().empty());
  HostCatalogue bare(empty.path());
  EXPECT_EQ(bare.VibratoStyles().databaseId, -1);
  EXPECT_EQ(bare.VibratoStyleMissing(VibratoStyle::kSlight),
            (std::filesystem::path(empty.path()) / "vibstyle" / "kliv.dat").string() + " is missing");
}

// The catalogue offers the voices folder's multiphone database, and the manager's initialisation tells it
// the labels: the session's catalogue then knows the attack and release of "soft". Without "kliv.dat" no
// database is offered.
TEST(HostCatalogue, OffersTheMultiphoneDatabaseAndLearnsItsLabels) {
  const MultiphoneSamples samples = tkz::test::SingingSession::Get().Multiphone();
  EXPECT_EQ(samples.databaseId, kMultiphoneDatabaseId);
  EXPECT_GE(samples.attackLabel, 0);
  EXPECT_GE(samples.releaseLabel, 0);

  HostCatalogue catalogue(TKZ_TEST_VOICES_DIR);
  // The multiphone database first, then the vibrato-style database.
  EXPECT_EQ(catalogue.GetKlivDatabaseCount(), 2);
  const int64_t first = 0;
  TKZ5::CatalogueKlivDatabase* database = catalogue.GetKlivDatabase(&first);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(database->GetId(), kMultiphoneDatabaseId);
  EXPECT_EQ(std::u16string(database->GetFolder()).size(), catalogue.MultiphoneFolder().size());
  // Labels reach it only from the engine; before that the catalogue has none to offer.
  EXPECT_FALSE(catalogue.Multiphone().Available());
  const int32_t softIndex = 4;
  const int32_t deepIndex = 9;
  TellLabel(database, true, deepIndex, {"plain", "deep"});
  TellLabel(database, true, deepIndex, {"soft", "vib"});
  TellLabel(database, true, softIndex, {"soft"});
  EXPECT_EQ(catalogue.Multiphone().attackLabel, softIndex);
  EXPECT_EQ(catalogue.Multiphone().releaseLabel, -1);
  EXPECT_TRUE(catalogue.Multiphone().Available());
  TellLabel(database, false, deepIndex, {"soft"});
  EXPECT_EQ(catalogue.Multiphone().releaseLabel, deepIndex);
  EXPECT_EQ(catalogue.MultiphoneMissing(), "");
  // A label index beyond the note message's 14-bit word would be sent cut to another label.
  for (const int32_t unreachable : {kMaxLabelIndex + 1, 0xFFFF, -1}) {
    TellLabel(database, false, unreachable, {"soft"});
    EXPECT_EQ(catalogue.Multiphone().releaseLabel, deepIndex) << unreachable;
  }
  TellLabel(database, false, kMaxLabelIndex, {"soft"});
  EXPECT_EQ(catalogue.Multiphone().releaseLabel, kMaxLabelIndex);

  // A database the engine lists no "soft" label of is named as such.
  HostCatalogue unlisted(TKZ_TEST_VOICES_DIR);
  EXPECT_NE(unlisted.MultiphoneMissing().find("no label \"soft\""), std::string::npos)
      << unlisted.MultiphoneMissing();

  const tkz::test::TempFolder empty;
  ASSERT_FALSE(empty.path().empty());
  HostCatalogue bare(empty.path());
  EXPECT_EQ(bare.GetKlivDatabaseCount(), 0);
  EXPECT_EQ(bare.GetKlivDatabase(&first), nullptr);
  EXPECT_FALSE(bare.Multiphone().Available());
  EXPECT_EQ(bare.MultiphoneMissing(), (std::filesystem::path(empty.path()) / "kliv" / "kliv.dat").string() + " is missing");
}

TEST(Performance, FramesWithoutEventsCarryAnEmptyList) {
  const Performance performance(nullptr, Notes("60 1000 100 a\n"), {SingMode::kSequenced, 44100});
  const TKZ5::MidiEventList none = performance.EventsAt(5);
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.events, nullptr);
  EXPECT_GT(performance.EventsAt(EventFrame(1000)).count, 0);
  EXPECT_EQ(performance.EventsAt(-1).count, 0);
  EXPECT_EQ(performance.EventsAt(performance.TotalFrames() + 10).count, 0);
}

TEST(HostCatalogue, OffersTheTestVoiceAndTheCommonDatabaseWithItsStyles) {
  HostCatalogue catalogue(TKZ_TEST_VOICES_DIR);
  std::string missing;
  EXPECT_TRUE(catalogue.FilesPresent(&missing)) << missing;
  EXPECT_EQ(catalogue.GetVoiceCount(0), 1);
  const int32_t bank = 0;
  const int32_t program = 0;
  const int32_t otherProgram = 1;
  TKZ5::CatalogueVoice* voice = catalogue.FindVoice(&bank, &program, 0);
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(catalogue.FindVoice(&bank, &otherProgram, 0), nullptr);
  EXPECT_EQ(std::u16string(voice->GetPath()).size(), catalogue.VoicePath().size());
  ASSERT_NE(voice->GetParameters(voice->GetParameterKey()), nullptr);
  EXPECT_EQ(voice->GetParameters(voice->GetParameterKey())->GetCount(), 5u);
  const int64_t first = 0;
  TKZ5::CatalogueCommonDatabase* common = catalogue.GetCommonDatabase(&first);
  ASSERT_NE(common, nullptr);
  ASSERT_EQ(common->GetStyleCount(), 4);
  std::vector<int32_t> styles;
  for (int64_t i = 0; i < 4; ++i) styles.push_back(common->GetStyle(&i)->GetId());
  EXPECT_EQ(styles, (std::vector<int32_t>{1, 5, 9, 13}));

  HostCatalogue nowhere("/nonexistent-tkz-voices");
  EXPECT_FALSE(nowhere.FilesPresent(&missing));
  EXPECT_NE(missing.find("testvoice.ddi"), std::string::npos);
}

TEST(HostSession, InitialisesTheEngineWithTheTestVoicesAndStartsBothModes) {
  TKZ5::IManager* manager = tkz::test::SingingSession::Get().Manager();
  ASSERT_NE(manager, nullptr);
  for (const SingMode mode : {SingMode::kSequenced, SingMode::kRealtime}) {
    TKZ5::IEngine* engine = manager->CreateEngine();
    ASSERT_NE(engine, nullptr);
    Performance performance(engine, Notes("60 0 100 k a\n"), {mode, 96000});
    std::string failure;
    EXPECT_EQ(performance.Begin(&failure), 0) << failure;
    EXPECT_EQ(engine->GetState(), 4);
    int16_t block[kMaxFrameSamples];
    EXPECT_GE(performance.RenderNext(block, nullptr), 0);
    EXPECT_EQ(engine->Release(), 0);
  }
}

// A host's real-time factor counts the output it wrote: the 17.9 s of muted pre-roll before a sequenced
// score's first note take time to render but are no part of it; the lead before the score's time 0 is.
TEST(HostSession, KeptSecondsCountTheScoresTimeOnly) {
  TKZ5::IManager* manager = tkz::test::SingingSession::Get().Manager();
  ASSERT_NE(manager, nullptr);
  TKZ5::IEngine* engine = manager->CreateEngine();
  ASSERT_NE(engine, nullptr);
  Performance performance(engine, Notes("60 0 100 a\n"), {SingMode::kSequenced, 44100});
  std::string failure;
  ASSERT_EQ(performance.Begin(&failure), 0) << failure;
  int16_t block[kMaxFrameSamples];
  while (performance.Frame() < performance.FirstKeptFrame()) ASSERT_GE(performance.RenderNext(block, nullptr), 0);
  EXPECT_EQ(performance.KeptSeconds(), 0.0);
  while (!performance.Done()) ASSERT_GE(performance.RenderNext(block, nullptr), 0);
  // The lead, the note and the tail after it: about 1.2 s.
  EXPECT_NEAR(performance.KeptSeconds(), (kScoreLeadFrames + kTailFrames) * 256.0 / 44100.0 + 0.1, 0.01);
  EXPECT_EQ(engine->Release(), 0);
}

}  // namespace
}  // namespace tkz_sing
