#pragma once

// Where the voice-effect processor finds its template files and how it reads them. Templates are data
// the project makes (tools/make_effect_templates) and the processor reads: a template folder and a
// second folder, both settings (by default the library's folder + "templates/" and "templates/second/").
// A name is joined to its folder with "/" and must stay inside it: absolute names and names with a ".."
// component are refused.
//
//   EffectTemplateFolders folders = EffectTemplateFolders::Defaults();
//   std::string path = TemplatePath(folders.folder, "choir/E4Amx94L.sms");   // "" when refused
//   NPW::CEnvelope envelope;
//   bool loaded = ReadTemplateEnvelope(path, envelope);   // false: missing, truncated or not an "ENV "
//
// Guarantees: a reader changes its target only when the whole file was read as the expected kind; a
// missing folder or file, a truncated file or one of another kind leaves the target as it was.

#include <string>
#include <string_view>

namespace NPW {
class CEnvelope;
class CSMSFrame;
class CSMSCollection;
}  // namespace NPW

struct EffectTemplateFolders {
  std::string folder;        // the template folder
  std::string secondFolder;  // the second template folder
  static EffectTemplateFolders Defaults();
};

// The template names the processor reads (the voice and hoarseness names are ours).
namespace effect_templates {
inline constexpr const char* kGrowl = "growl.sms";
inline constexpr const char* kVoice = "voice.sms";  // in the second folder
inline constexpr const char* kChoirA = "choir/E4Amx94L.sms";
inline constexpr const char* kChoirEnvelopeA = "choir/E4Amx94.env";
inline constexpr const char* kChoirB = "B4Omx94_left_FR172.sms";
inline constexpr const char* kChoirEnvelopeB = "B4Omx94_left.env";  // in the second folder
inline constexpr const char* kPhaseAlignment = "PhaseAlignment.sms";
inline constexpr const char* kBreathinessEnvelope = "BreathinessEnv.env";
inline constexpr const char* kBreathy = "breathyFR172.sms";
inline constexpr const char* kWhisperFrame = "whisper_new_44_frame.sms";
inline constexpr const char* kHoarseness = "hoarseness.sms";
}  // namespace effect_templates

// folder + "/" + name, or "" for an empty folder, an empty or absolute name, or a ".." component.
std::string TemplatePath(std::string_view folder, std::string_view name);

// Whole-file readers; false (target untouched) for "", a missing file or content that is not one whole
// chunk of the expected kind.
bool ReadTemplateCollection(const std::string& path, NPW::CSMSCollection& target);
bool ReadTemplateFrame(const std::string& path, NPW::CSMSFrame& target);
bool ReadTemplateEnvelope(const std::string& path, NPW::CEnvelope& target);
