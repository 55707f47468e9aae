// The built-in voice-effect presets: 17 named texts of "key : value" lines that set 24 effect
// parameters of the main engine's parameter set to constants and rebuild its lead-voice timbre mapping
// and its spectral-shape filter. Texts are read token by token in a fixed order; a key that does not
// match leaves its value at the previous key's, so every setter still runs.

#include <cmath>
#include <cstring>
#include <istream>
#include <sstream>
#include <string>

#include "effects/voice_effect_processor.h"
#include "synth/voice_parameter_set.h"

namespace {

struct Preset {
  const char* name;
  const char* text;
};

// Each key and each "x" or "y" on a line of its own, padded to a common width, then ":" and the value.
constexpr Preset kPresets[] = {
    {"Alien", R"(JXWLeadVoice                    : 1
JXWLeadVoice_MorphInstrument    : 2
JXWChordMode                    : 3
JXWChord                        : 4
JXWVibratoRemove                : 5
JXWVibratoAdd                   : 6
JXWLeadVoice_Note               : 7
JXWKey                          : 8
JXWRobotizer                    : 0.000000
JXWAlien                        : 1.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.040000
JXWVibratoFreq                  : 0.367347
JXWVibratoTremolo               : 0.816327
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.800000
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 0.905724
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 14
x                               : 0.000000
y                               : 0.000000
x                               : 0.015625
y                               : 0.014286
x                               : 0.034483
y                               : 0.028571
x                               : 0.050607
y                               : 0.038462
x                               : 0.066416
y                               : 0.046853
x                               : 0.084873
y                               : 0.055245
x                               : 0.095625
y                               : 0.059560
x                               : 0.125514
y                               : 0.074282
x                               : 0.146923
y                               : 0.083956
x                               : 0.189349
y                               : 0.112527
x                               : 0.199565
y                               : 0.120879
x                               : 0.648579
y                               : 0.478095
x                               : 0.717439
y                               : 0.619048
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 2
x                               : 0.000000
y                               : 1.000000
x                               : 1.000000
y                               : 0.000000
)"},
    {"Bypass", R"(JXWLeadVoice                    : 0
JXWLeadVoice_MorphInstrument    : 0
JXWChordMode                    : 0
JXWChord                        : 0
JXWVibratoRemove                : 0
JXWVibratoAdd                   : 0
JXWLeadVoice_Note               : 0
JXWKey                          : 0
JXWRobotizer                    : 0.000000
JXWAlien                        : 0.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.000000
JXWVibratoFreq                  : 0.000000
JXWVibratoTremolo               : 0.000000
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.800000
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 1.000000
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 2
x                               : 0.000000
y                               : 0.000000
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 2
x                               : 0.000000
y                               : 1.000000
x                               : 1.000000
y                               : 0.000000
)"},
    {"Comic", R"(JXWLeadVoice                    : 0
JXWLeadVoice_MorphInstrument    : 0
JXWChordMode                    : 0
JXWChord                        : 0
JXWVibratoRemove                : 0
JXWVibratoAdd                   : 0
JXWLeadVoice_Note               : 0
JXWKey                          : 0
JXWRobotizer                    : 0.000000
JXWAlien                        : 0.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.000000
JXWVibratoFreq                  : 0.000000
JXWVibratoTremolo               : 0.000000
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.800000
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 1.296075
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 16
x                               : 0.000000
y                               : 0.000000
x                               : 0.008741
y                               : 0.007937
x                               : 0.019455
y                               : 0.015873
x                               : 0.032895
y                               : 0.023810
x                               : 0.042735
y                               : 0.028571
x                               : 0.057506
y                               : 0.033846
x                               : 0.059025
y                               : 0.034066
x                               : 0.080879
y                               : 0.042186
x                               : 0.081572
y                               : 0.042418
x                               : 0.142751
y                               : 0.084835
x                               : 0.172926
y                               : 0.125495
x                               : 0.185458
y                               : 0.154725
x                               : 0.405714
y                               : 0.405714
x                               : 0.672381
y                               : 0.672381
x                               : 0.939048
y                               : 0.939048
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 2
x                               : 0.000000
y                               : 1.000000
x                               : 1.000000
y                               : 0.000000
)"},
    {"Female2Male1", R"(JXWLeadVoice                    : 0
JXWLeadVoice_MorphInstrument    : 0
JXWChordMode                    : 0
JXWChord                        : 0
JXWVibratoRemove                : 0
JXWVibratoAdd                   : 0
JXWLeadVoice_Note               : 0
JXWKey                          : 0
JXWRobotizer                    : 0.000000
JXWAlien                        : 0.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.000000
JXWVibratoFreq                  : 0.000000
JXWVibratoTremolo               : 0.000000
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.632653
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 0.575976
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 9
x                               : 0.000000
y                               : 0.000000
x                               : 0.154563
y                               : 0.202688
x                               : 0.173140
y                               : 0.202540
x                               : 0.190731
y                               : 0.189035
x                               : 0.191863
y                               : 0.189670
x                               : 0.360502
y                               : 0.347899
x                               : 0.612121
y                               : 0.577143
x                               : 0.899396
y                               : 0.885476
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 2
x                               : 0.000000
y                               : 0.000000
x                               : 1.000000
y                               : 0.000000
)"},
    {"Female2Male2", R"(JXWLeadVoice                    : 0
JXWLeadVoice_MorphInstrument    : 0
JXWChordMode                    : 0
JXWChord                        : 0
JXWVibratoRemove                : 0
JXWVibratoAdd                   : 0
JXWLeadVoice_Note               : 0
JXWKey                          : 0
JXWRobotizer                    : 0.000000
JXWAlien                        : 0.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.000000
JXWVibratoFreq                  : 0.000000
JXWVibratoTremolo               : 0.000000
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.632653
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 0.615282
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 13
x                               : 0.000000
y                               : 0.000000
x                               : 0.062159
y                               : 0.086722
x                               : 0.087167
y                               : 0.133310
x                               : 0.113596
y                               : 0.163760
x                               : 0.141571
y                               : 0.195341
x                               : 0.165158
y                               : 0.221487
x                               : 0.190200
y                               : 0.252315
x                               : 0.348872
y                               : 0.395238
x                               : 0.399559
y                               : 0.441655
x                               : 0.599913
y                               : 0.624143
x                               : 0.782733
y                               : 0.793816
x                               : 0.950223
y                               : 0.950870
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 2
x                               : 0.000000
y                               : 0.000000
x                               : 1.000000
y                               : 0.000000
)"},
    {"Female2Male3", R"(JXWLeadVoice                    : 0
JXWLeadVoice_MorphInstrument    : 0
JXWChordMode                    : 0
JXWChord                        : 0
JXWVibratoRemove                : 0
JXWVibratoAdd                   : 0
JXWLeadVoice_Note               : 0
JXWKey                          : 0
JXWRobotizer                    : 0.000000
JXWAlien                        : 0.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.000000
JXWVibratoFreq                  : 0.000000
JXWVibratoTremolo               : 0.000000
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.632653
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 0.708776
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 9
x                               : 0.000000
y                               : 0.000000
x                               : 0.152404
y                               : 0.201769
x                               : 0.174250
y                               : 0.217987
x                               : 0.195055
y                               : 0.227253
x                               : 0.319995
y                               : 0.311926
x                               : 0.393214
y                               : 0.375238
x                               : 0.671277
y                               : 0.637905
x                               : 0.791165
y                               : 0.750476
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 2
x                               : 0.000000
y                               : 0.000000
x                               : 1.000000
y                               : 0.000000
)"},
    {"Human2Child1", R"(JXWLeadVoice                    : 0
JXWLeadVoice_MorphInstrument    : 0
JXWChordMode                    : 0
JXWChord                        : 0
JXWVibratoRemove                : 0
JXWVibratoAdd                   : 0
JXWLeadVoice_Note               : 0
JXWKey                          : 0
JXWRobotizer                    : 0.000000
JXWAlien                        : 0.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.000000
JXWVibratoFreq                  : 0.000000
JXWVibratoTremolo               : 0.000000
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.800000
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 1.625271
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 12
x                               : 0.000000
y                               : 0.000000
x                               : 0.029308
y                               : 0.027174
x                               : 0.053142
y                               : 0.045401
x                               : 0.062533
y                               : 0.048871
x                               : 0.073856
y                               : 0.052341
x                               : 0.087771
y                               : 0.055811
x                               : 0.091880
y                               : 0.056703
x                               : 0.136446
y                               : 0.088755
x                               : 0.176666
y                               : 0.120806
x                               : 0.351926
y                               : 0.252381
x                               : 0.715013
y                               : 0.535238
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 2
x                               : 0.000000
y                               : 1.000000
x                               : 1.000000
y                               : 0.000000
)"},
    {"Human2Child2", R"(JXWLeadVoice                    : 0
JXWLeadVoice_MorphInstrument    : 0
JXWChordMode                    : 0
JXWChord                        : 0
JXWVibratoRemove                : 0
JXWVibratoAdd                   : 0
JXWLeadVoice_Note               : 0
JXWKey                          : 0
JXWRobotizer                    : 0.000000
JXWAlien                        : 0.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.000000
JXWVibratoFreq                  : 0.000000
JXWVibratoTremolo               : 0.000000
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.800000
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 1.521445
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 12
x                               : 0.000000
y                               : 0.000000
x                               : 0.044153
y                               : 0.041573
x                               : 0.060188
y                               : 0.053155
x                               : 0.073360
y                               : 0.060501
x                               : 0.088540
y                               : 0.067848
x                               : 0.106227
y                               : 0.075194
x                               : 0.107880
y                               : 0.075824
x                               : 0.150893
y                               : 0.115180
x                               : 0.187592
y                               : 0.154536
x                               : 0.422703
y                               : 0.373776
x                               : 0.741924
y                               : 0.700908
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 2
x                               : 0.000000
y                               : 1.000000
x                               : 1.000000
y                               : 0.000000
)"},
    {"Human2Child3", R"(JXWLeadVoice                    : 0
JXWLeadVoice_MorphInstrument    : 0
JXWChordMode                    : 0
JXWChord                        : 0
JXWVibratoRemove                : 0
JXWVibratoAdd                   : 0
JXWLeadVoice_Note               : 0
JXWKey                          : 0
JXWRobotizer                    : 0.000000
JXWAlien                        : 0.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.000000
JXWVibratoFreq                  : 0.000000
JXWVibratoTremolo               : 0.000000
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.800000
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 1.625271
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 13
x                               : 0.000000
y                               : 0.000000
x                               : 0.023171
y                               : 0.021348
x                               : 0.050154
y                               : 0.042264
x                               : 0.057805
y                               : 0.044166
x                               : 0.067213
y                               : 0.046067
x                               : 0.079060
y                               : 0.047969
x                               : 0.080220
y                               : 0.048132
x                               : 0.120980
y                               : 0.073713
x                               : 0.160514
y                               : 0.099295
x                               : 0.178193
y                               : 0.110989
x                               : 0.439651
y                               : 0.304874
x                               : 0.819549
y                               : 0.622857
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 2
x                               : 0.000000
y                               : 1.000000
x                               : 1.000000
y                               : 0.000000
)"},
    {"Human2Old1", R"(JXWLeadVoice                    : 0
JXWLeadVoice_MorphInstrument    : 0
JXWChordMode                    : 0
JXWChord                        : 0
JXWVibratoRemove                : 0
JXWVibratoAdd                   : 0
JXWLeadVoice_Note               : 0
JXWKey                          : 0
JXWRobotizer                    : 0.000000
JXWAlien                        : 0.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.366727
JXWVibratoFreq                  : 0.632653
JXWVibratoTremolo               : 4.149660
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.800000
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 1.2500000
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 15
x                               : 0.000000
y                               : 0.000000
x                               : 0.055903
y                               : 0.054427
x                               : 0.074318
y                               : 0.070392
x                               : 0.093789
y                               : 0.086357
x                               : 0.094362
y                               : 0.086813
x                               : 0.120046
y                               : 0.110887
x                               : 0.133903
y                               : 0.123956
x                               : 0.155987
y                               : 0.140772
x                               : 0.179239
y                               : 0.157588
x                               : 0.190283
y                               : 0.165275
x                               : 0.409060
y                               : 0.363910
x                               : 0.435897
y                               : 0.388571
x                               : 0.687243
y                               : 0.636190
x                               : 0.839357
y                               : 0.796191
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 2
x                               : 0.000000
y                               : 1.000000
x                               : 1.000000
y                               : 0.000000
)"},
    {"Human2Old2", R"(JXWLeadVoice                    : 0
JXWLeadVoice_MorphInstrument    : 0
JXWChordMode                    : 0
JXWChord                        : 0
JXWVibratoRemove                : 0
JXWVibratoAdd                   : 0
JXWLeadVoice_Note               : 0
JXWKey                          : 0
JXWRobotizer                    : 0.000000
JXWAlien                        : 0.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.366727
JXWVibratoFreq                  : 0.632653
JXWVibratoTremolo               : 4.149660
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.800000
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 1.500000
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 15
x                               : 0.000000
y                               : 0.000000
x                               : 0.055903
y                               : 0.054427
x                               : 0.074318
y                               : 0.070392
x                               : 0.093789
y                               : 0.086357
x                               : 0.094362
y                               : 0.086813
x                               : 0.120046
y                               : 0.110887
x                               : 0.133903
y                               : 0.123956
x                               : 0.155987
y                               : 0.140772
x                               : 0.179239
y                               : 0.157588
x                               : 0.190283
y                               : 0.165275
x                               : 0.409060
y                               : 0.363910
x                               : 0.435897
y                               : 0.388571
x                               : 0.687243
y                               : 0.636190
x                               : 0.839357
y                               : 0.796191
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 2
x                               : 0.000000
y                               : 1.000000
x                               : 1.000000
y                               : 0.000000
)"},
    {"Human2Old3", R"(JXWLeadVoice                    : 0
JXWLeadVoice_MorphInstrument    : 0
JXWChordMode                    : 0
JXWChord                        : 0
JXWVibratoRemove                : 0
JXWVibratoAdd                   : 0
JXWLeadVoice_Note               : 0
JXWKey                          : 0
JXWRobotizer                    : 0.000000
JXWAlien                        : 0.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.366727
JXWVibratoFreq                  : 0.632653
JXWVibratoTremolo               : 4.149660
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.800000
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 1.146534
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 13
x                               : 0.000000
y                               : 0.000000
x                               : 0.053674
y                               : 0.051715
x                               : 0.070083
y                               : 0.064969
x                               : 0.087837
y                               : 0.078222
x                               : 0.107108
y                               : 0.091476
x                               : 0.111746
y                               : 0.094505
x                               : 0.142367
y                               : 0.123565
x                               : 0.171458
y                               : 0.152625
x                               : 0.173077
y                               : 0.154286
x                               : 0.213814
y                               : 0.196850
x                               : 0.518741
y                               : 0.492747
x                               : 0.805462
y                               : 0.788645
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 2
x                               : 0.000000
y                               : 1.000000
x                               : 1.000000
y                               : 0.000000
)"},
    {"Male2Female1", R"(JXWLeadVoice                    : 0
JXWLeadVoice_MorphInstrument    : 0
JXWChordMode                    : 0
JXWChord                        : 0
JXWVibratoRemove                : 0
JXWVibratoAdd                   : 0
JXWLeadVoice_Note               : 0
JXWKey                          : 0
JXWRobotizer                    : 0.000000
JXWAlien                        : 0.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.000000
JXWVibratoFreq                  : 0.000000
JXWVibratoTremolo               : 0.000000
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.800000
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 2.000000
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 15
x                               : 0.000000
y                               : 0.000000
x                               : 0.055903
y                               : 0.054427
x                               : 0.074318
y                               : 0.070392
x                               : 0.093789
y                               : 0.086357
x                               : 0.094362
y                               : 0.086813
x                               : 0.120046
y                               : 0.110887
x                               : 0.133903
y                               : 0.123956
x                               : 0.155987
y                               : 0.140772
x                               : 0.179239
y                               : 0.157588
x                               : 0.190283
y                               : 0.165275
x                               : 0.409060
y                               : 0.363910
x                               : 0.435897
y                               : 0.388571
x                               : 0.687243
y                               : 0.636190
x                               : 0.839357
y                               : 0.796191
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 2
x                               : 0.000000
y                               : 1.000000
x                               : 1.000000
y                               : 0.000000
)"},
    {"Male2Female2", R"(JXWLeadVoice                    : 0
JXWLeadVoice_MorphInstrument    : 0
JXWChordMode                    : 0
JXWChord                        : 0
JXWVibratoRemove                : 0
JXWVibratoAdd                   : 0
JXWLeadVoice_Note               : 0
JXWKey                          : 0
JXWRobotizer                    : 0.000000
JXWAlien                        : 0.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.000000
JXWVibratoFreq                  : 0.000000
JXWVibratoTremolo               : 0.000000
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.800000
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 1.550413
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 12
x                               : 0.000000
y                               : 0.000000
x                               : 0.045936
y                               : 0.043333
x                               : 0.057449
y                               : 0.051868
x                               : 0.073136
y                               : 0.062707
x                               : 0.088488
y                               : 0.072308
x                               : 0.115385
y                               : 0.093462
x                               : 0.131751
y                               : 0.106154
x                               : 0.165599
y                               : 0.140128
x                               : 0.196356
y                               : 0.174103
x                               : 0.482281
y                               : 0.447143
x                               : 0.779528
y                               : 0.754286
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 2
x                               : 0.000000
y                               : 1.000000
x                               : 1.000000
y                               : 0.000000
)"},
    {"Male2Female3", R"(JXWLeadVoice                    : 0
JXWLeadVoice_MorphInstrument    : 0
JXWChordMode                    : 0
JXWChord                        : 0
JXWVibratoRemove                : 0
JXWVibratoAdd                   : 0
JXWLeadVoice_Note               : 0
JXWKey                          : 0
JXWRobotizer                    : 0.000000
JXWAlien                        : 0.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.000000
JXWVibratoFreq                  : 0.000000
JXWVibratoTremolo               : 0.000000
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.800000
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 1.752633
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 13
x                               : 0.000000
y                               : 0.000000
x                               : 0.054623
y                               : 0.052863
x                               : 0.071898
y                               : 0.067265
x                               : 0.090406
y                               : 0.081667
x                               : 0.110283
y                               : 0.096068
x                               : 0.131686
y                               : 0.110470
x                               : 0.134879
y                               : 0.112527
x                               : 0.161277
y                               : 0.132978
x                               : 0.188308
y                               : 0.153428
x                               : 0.384811
y                               : 0.309780
x                               : 0.712584
y                               : 0.566690
x                               : 0.942029
y                               : 0.742857
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 2
x                               : 0.000000
y                               : 1.000000
x                               : 1.000000
y                               : 0.000000
)"},
    {"Ogre", R"(JXWLeadVoice                    : 0
JXWLeadVoice_MorphInstrument    : 0
JXWChordMode                    : 0
JXWChord                        : 0
JXWVibratoRemove                : 0
JXWVibratoAdd                   : 0
JXWLeadVoice_Note               : 0
JXWKey                          : 0
JXWRobotizer                    : 0.000000
JXWAlien                        : 0.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.000000
JXWVibratoFreq                  : 0.000000
JXWVibratoTremolo               : 0.000000
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.800000
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 0.500000
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 13
x                               : 0.000000
y                               : 0.000000
x                               : 0.055703
y                               : 0.061099
x                               : 0.066212
y                               : 0.123060
x                               : 0.088106
y                               : 0.115897
x                               : 0.100179
y                               : 0.098462
x                               : 0.119689
y                               : 0.114515
x                               : 0.126043
y                               : 0.119560
x                               : 0.151456
y                               : 0.144990
x                               : 0.176409
y                               : 0.170419
x                               : 0.210571
y                               : 0.205261
x                               : 0.488719
y                               : 0.480666
x                               : 0.761968
y                               : 0.756071
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 9
x                               : 0.000000
y                               : 0.000000
x                               : 0.000900
y                               : 0.000000
x                               : 0.002500
y                               : 0.000000
x                               : 0.007750
y                               : 0.000000
x                               : 0.032290
y                               : 0.000000
x                               : 0.605714
y                               : 6.285714
x                               : 0.765714
y                               : 8.571428
x                               : 0.897143
y                               : 7.657143
x                               : 1.000000
y                               : -0.571429
)"},
    {"Robot", R"(JXWLeadVoice                    : 0
JXWLeadVoice_MorphInstrument    : 0
JXWChordMode                    : 0
JXWChord                        : 0
JXWVibratoRemove                : 0
JXWVibratoAdd                   : 0
JXWLeadVoice_Note               : 0
JXWKey                          : 0
JXWRobotizer                    : 1.000000
JXWAlien                        : 0.000000
JXWSynthUnvoiced                : 1.000000
JXWPitchQuantize                : 0.000000
JXWWhisper                      : 0.000000
JXWVibratoDepth                 : 0.040000
JXWVibratoFreq                  : 0.490000
JXWVibratoTremolo               : 1.600000
JXWHoarseness                   : 0.000000
JXWBreathiness                  : 0.000000
JXWMorph                        : 0.000000
JXWNasality                     : 0.000000
JXWLeadVoice_Gain               : 0.800000
JXWLeadVoice_Panning            : 0.500000
JXWLeadVoice_PitchTransposition : 0.958450
JXWLeadVoice_Delay              : 0.000000
JXWTimbreMapping_EnvSize        : 14
x                               : 0.000000
y                               : 0.000000
x                               : 0.062028
y                               : 0.081495
x                               : 0.086614
y                               : 0.124528
x                               : 0.112289
y                               : 0.159187
x                               : 0.113039
y                               : 0.160019
x                               : 0.132639
y                               : 0.143791
x                               : 0.150080
y                               : 0.144505
x                               : 0.155236
y                               : 0.147253
x                               : 0.195578
y                               : 0.239989
x                               : 0.389978
y                               : 0.431138
x                               : 0.595139
y                               : 0.618850
x                               : 0.783655
y                               : 0.794152
x                               : 0.957473
y                               : 0.957895
x                               : 1.000000
y                               : 1.000000
JXWDbSineShapeFilter_EnvSize    : 5
x                               : 0.000000
y                               : -0.571429
x                               : 0.074286
y                               : -0.571429
x                               : 0.114286
y                               : 9.028571
x                               : 0.594286
y                               : 8.571428
x                               : 1.000000
y                               : -0.571429
)"},
    {nullptr, nullptr},
};

struct Key {
  const char* name;
  int id;  // of the main engine's parameter set
};

constexpr Key kIntKeys[] = {
    {"JXWLeadVoice", 183},      {"JXWLeadVoice_MorphInstrument", 190}, {"JXWChordMode", 169},
    {"JXWChord", 168},          {"JXWVibratoRemove", 146},             {"JXWVibratoAdd", 147},
    {"JXWLeadVoice_Note", 191}, {"JXWKey", 167},
};

constexpr Key kFloatKeys[] = {
    {"JXWRobotizer", 156},      {"JXWAlien", 181},        {"JXWSynthUnvoiced", 166},
    {"JXWPitchQuantize", 164},  {"JXWWhisper", 155},      {"JXWVibratoDepth", 148},
    {"JXWVibratoFreq", 149},    {"JXWVibratoTremolo", 150}, {"JXWHoarseness", 153},
    {"JXWBreathiness", 157},    {"JXWMorph", 165},        {"JXWNasality", 163},
    {"JXWLeadVoice_Gain", 185}, {"JXWLeadVoice_Panning", 188}, {"JXWLeadVoice_PitchTransposition", 184},
    {"JXWLeadVoice_Delay", 186},
};

constexpr int kTimbreMapping = 187;
constexpr int kSineShapeFilter = 103;

template <class T>
int ReadPresetValue(std::istream& stream, const char* key, T& out) {
  std::string token;
  if (!(stream >> token) || token != key) return 0;
  if (!(stream >> token) || token != ":") return 0;
  T value{};
  if (stream >> value) out = value;
  return 0;
}

// A point written where the set's time handling puts it (the set's own setter would also limit the
// value by the parameter's range, which the point curves keep as their own limits).
void WritePoint(TKZ5::VoiceParameterSet& set, TKZ5::CEnvelope& curve, double x, float y) {
  double at = x;
  if (curve.GetStorage() != tkz::kEnvelopeSamples) {
    if (set.timeMode == TKZ5::VoiceParameterSet::kAtStart) {
      at = 0.0;
    } else if (set.timeMode == TKZ5::VoiceParameterSet::kPerDuration && set.duration > 0.0) {
      at = x / set.duration;
    }
  }
  curve.SetValue(at, y);
}

// Clears a curve to the two points (0, start) and (1, end), then reads a count and, above two, that
// many "x" / "y" pairs, each written as (x, map(y)).
template <class Map>
void ReadCurve(std::istream& stream, TKZ5::VoiceParameterSet& set, int id, const char* sizeKey, float start,
               float end, Map map) {
  TKZ5::CEnvelope& curve = set.Curve(id);
  curve.Clear(1);
  curve.Reset();
  curve.SetValue(0.0, start);
  curve.SetValue(1.0, end);
  int count = 0;
  ReadPresetInt(stream, sizeKey, count);
  if (count <= 2) return;
  float x = 0.0f, y = 0.0f;
  for (int i = 0; i < count; ++i) {
    ReadPresetFloat(stream, "x", x);
    ReadPresetFloat(stream, "y", y);
    WritePoint(set, curve, x, map(y));
  }
}

}  // namespace

int ReadPresetInt(std::istream& stream, const char* key, int& out) { return ReadPresetValue(stream, key, out); }

int ReadPresetFloat(std::istream& stream, const char* key, float& out) { return ReadPresetValue(stream, key, out); }

int ApplyVoiceEffectPreset(TKZ5::VoiceParameterSet& set, const char* name) {
  const char* text = nullptr;
  for (const Preset* p = kPresets; name != nullptr && p->name != nullptr; ++p) {
    if (std::strcmp(p->name, name) == 0) text = p->text;
  }
  if (text == nullptr) return 3;
  std::istringstream stream(text);
  int iv = 0;
  for (const Key& key : kIntKeys) {
    ReadPresetInt(stream, key.name, iv);
    set.SetParameter(key.id, static_cast<float>(iv), tkz::kEnvelopeWholeCurve);
  }
  float fv = 0.0f;
  for (const Key& key : kFloatKeys) {
    ReadPresetFloat(stream, key.name, fv);
    set.SetParameter(key.id, fv, tkz::kEnvelopeWholeCurve);
  }
  ReadCurve(stream, set, kTimbreMapping, "JXWTimbreMapping_EnvSize", 0.0f, 1.0f, [](float y) { return y; });
  ReadCurve(stream, set, kSineShapeFilter, "JXWDbSineShapeFilter_EnvSize", 1.0f, 1.0f,
            [](float y) { return static_cast<float>(std::pow(10.0, y / 20.0)); });
  return 0;
}
