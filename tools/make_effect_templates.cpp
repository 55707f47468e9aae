// Writes the voice-effect processor's template files into OUTDIR (and OUTDIR/second, the choir ones
// under OUTDIR/choir); see effect_template_writer.h.
//
//   make_effect_templates build/effect_templates

#include <cstdio>

#include "effect_template_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_effect_templates OUTDIR\n");
    return 2;
  }
  if (!effect_template_writer::WriteEffectTemplates(argv[1])) {
    std::fprintf(stderr, "make_effect_templates: could not write every template into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
