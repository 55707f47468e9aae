#pragma once

// The scripts the engine-interface fuzz targets read and their seed writer writes: a host catalogue
// description (voices, common databases, multiphone folders, with every way a host can answer badly)
// and a sequence of engine calls. One field list per record serves both directions: `Fields` takes a
// reading archive in the fuzz targets and a writing archive in tools/seeds_engine.cpp.
//
//   tkz_fuzz::ByteReader in(data, size);
//   tkz_fuzz::CatalogueSpec spec;
//   tkz_fuzz::Fields(in, spec);            // missing bytes read as 0; lists are bounded
//   tkz::test::FakeCatalogue catalogue;
//   tkz_fuzz::BuildCatalogue(spec, catalogue);

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_catalogue.h"

namespace tkz_fuzz {

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <class T>
  void Value(T& value) {
    value = T{};
    uint8_t bytes[sizeof(T)] = {};
    for (size_t i = 0; i < sizeof(T) && position_ < size_; ++i) bytes[i] = data_[position_++];
    std::memcpy(&value, bytes, sizeof(T));
  }
  void Text(std::string& text, size_t limit) {
    uint16_t length = 0;
    Value(length);
    length = static_cast<uint16_t>(length % (limit + 1));
    text.clear();
    for (size_t i = 0; i < length && position_ < size_; ++i) text.push_back(static_cast<char>(data_[position_++]));
  }
  template <class T, class Each>
  void List(std::vector<T>& items, size_t limit, Each each) {
    uint8_t count = 0;
    Value(count);
    items.assign(count % (limit + 1), T{});
    for (T& item : items) each(item);
  }
  bool Done() const { return position_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

class ByteWriter {
 public:
  template <class T>
  void Value(T& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
  }
  void Text(std::string& text, size_t limit) {
    uint16_t length = static_cast<uint16_t>(std::min(text.size(), limit));
    Value(length);
    out.insert(out.end(), text.begin(), text.begin() + length);
  }
  template <class T, class Each>
  void List(std::vector<T>& items, size_t limit, Each each) {
    uint8_t count = static_cast<uint8_t>(std::min(items.size(), limit));
    Value(count);
    for (size_t i = 0; i < count; ++i) each(items[i]);
  }
  std::vector<uint8_t> out;
};

// How a path or folder is made: 0 a missing database, 1 a text over 260 characters, 2 empty, 3 the
// fuzzed text as it is, 4 null.
enum PathKind : uint8_t { kMissing = 0, kTooLong = 1, kEmpty = 2, kAsGiven = 3, kNull = 4 };

struct VoiceSpec {
  uint8_t flags = 0;  // 1 null object, 2 null name, 4 no parameter list
  int32_t bank = 0;
  int32_t program = 0;
  uint8_t pathKind = kMissing;
  std::string name;
  std::string path;
  std::vector<std::pair<uint8_t, int32_t>> parameters;  // name index, value
};

struct CommonSpec {
  uint8_t isNull = 0;
  uint8_t pathKind = kMissing;
  std::vector<int32_t> styles;  // ids; 1000 gives a null item
};

struct KlivSpec {
  uint8_t folderKind = kMissing;
  std::string name;
  int32_t id = 0;
  uint8_t alias = 0;
};

struct CatalogueSpec {
  int32_t voiceCountOverride = -1;   // -1: the real count
  int32_t commonCountOverride = -1;
  int32_t secondKind = 0;
  std::vector<VoiceSpec> voices;
  std::vector<CommonSpec> commons;
  std::vector<KlivSpec> klivs;
  std::vector<std::pair<int32_t, int32_t>> lookups;  // (bank, program) asked after initialisation
};

template <class Archive>
void Fields(Archive& a, CatalogueSpec& spec) {
  a.Value(spec.voiceCountOverride);
  a.Value(spec.commonCountOverride);
  a.Value(spec.secondKind);
  a.List(spec.voices, 8, [&](VoiceSpec& v) {
    a.Value(v.flags);
    a.Value(v.bank);
    a.Value(v.program);
    a.Value(v.pathKind);
    a.Text(v.name, 40);
    a.Text(v.path, 300);
    a.List(v.parameters, 6, [&](std::pair<uint8_t, int32_t>& p) {
      a.Value(p.first);
      a.Value(p.second);
    });
  });
  a.List(spec.commons, 3, [&](CommonSpec& c) {
    a.Value(c.isNull);
    a.Value(c.pathKind);
    a.List(c.styles, 20, [&](int32_t& id) { a.Value(id); });
  });
  a.List(spec.klivs, 3, [&](KlivSpec& k) {
    a.Value(k.folderKind);
    a.Text(k.name, 40);
    a.Value(k.id);
    a.Value(k.alias);
  });
  a.List(spec.lookups, 8, [&](std::pair<int32_t, int32_t>& l) {
    a.Value(l.first);
    a.Value(l.second);
  });
}

inline std::string MakePath(uint8_t kind, const std::string& given, const std::string& fallback) {
  switch (kind % 5) {
    case kTooLong: return "/" + std::string(300, 'p') + "/x.ddi";
    case kEmpty: return "";
    case kAsGiven: return given;
    default: return fallback;
  }
}

inline void BuildCatalogue(const CatalogueSpec& spec, tkz::test::FakeCatalogue& catalogue) {
  static const char16_t* const kNames[] = {u"bre", u"bri", u"cle", u"gen", u"ope", u"BRE", u"gens"};
  if (spec.voiceCountOverride >= 0) catalogue.voiceCountOverride = spec.voiceCountOverride;
  if (spec.commonCountOverride >= 0) catalogue.commonCountOverride = spec.commonCountOverride;
  catalogue.secondKindCount = spec.secondKind;
  for (const VoiceSpec& v : spec.voices) {
    if ((v.flags & 1) != 0) {
      catalogue.voices.emplace_back(nullptr);
      continue;
    }
    auto& voice = catalogue.AddVoice(TKZ5::AnsiToWide(v.name),
                                     MakePath(v.pathKind, v.path, "/nonexistent-tkz-fuzz/" + v.name + ".ddi"), v.bank,
                                     v.program);
    voice.nullName = (v.flags & 2) != 0;
    voice.nullPath = v.pathKind % 5 == kNull;
    voice.hasParameters = (v.flags & 4) == 0;
    for (const auto& [index, value] : v.parameters) {
      voice.parameters.parameters.push_back(std::make_unique<tkz::test::FakeParameter>(kNames[index % 7], value));
    }
  }
  for (const CommonSpec& c : spec.commons) {
    if (c.isNull != 0) {
      catalogue.commonDatabases.emplace_back(nullptr);
      continue;
    }
    auto& common = catalogue.AddCommonDatabase(MakePath(c.pathKind, "", "/nonexistent-tkz-fuzz/common.ddi"));
    for (int32_t id : c.styles) {
      if (id == 1000) {
        common.styles.emplace_back(nullptr);
      } else {
        common.styles.push_back(std::make_unique<tkz::test::FakeStyle>(id));
      }
    }
  }
  for (const KlivSpec& k : spec.klivs) {
    auto& kliv = catalogue.AddKlivDatabase(TKZ5::AnsiToWide(k.name),
                                           MakePath(k.folderKind, k.name, "/nonexistent-tkz-fuzz/kliv"), k.id);
    kliv.wantsAlias = k.alias != 0;
  }
}

// One engine call of the call-sequence fuzzer.
struct EngineCall {
  uint8_t code = 0;    // the operation, modulo the operation count
  uint8_t engine = 0;  // which of the engines created so far (modulo their count)
  int32_t first = 0;
  int32_t second = 0;
};

struct CallScript {
  std::vector<EngineCall> calls;
};

template <class Archive>
void Fields(Archive& a, CallScript& script) {
  a.List(script.calls, 64, [&](EngineCall& call) {
    a.Value(call.code);
    a.Value(call.engine);
    a.Value(call.first);
    a.Value(call.second);
  });
}

// The operations of the call-sequence fuzzer, in code order.
enum EngineOperation : uint8_t {
  kCreate, kRelease, kConfigure, kStart, kStop, kReset, kRender, kStep, kTuning, kResetSegments, kAddSegment,
  kStartPosition, kPlayParameters, kController, kPhonemes, kMove, kLatency, kIdle, kNamedValue, kLive,
  kSlotState, kOperationCount
};

}  // namespace tkz_fuzz
