#pragma once

/* The multiphone engine's C interface: open a compact KLIV database (a voice folder's "kliv.dat"), load
 * one of its recorded samples into an engine handle, configure the unit it is to render and inspect or
 * edit its f0 curve.
 *
 *   KlivDatabase* db = kvrna_read_compact_kliv_db("/voices/alto/");    // null: no usable kliv.dat
 *   kvrnaHandle* h = kvrna_Create();
 *   KlivLabelPath path = {1, {"soft"}};                                  // one label below the side
 *   if (kvrna_CKLIVloadSample(db, 0, path, "a", h) == 0) {             // side 0: attack
 *     KlivSampleInfo info; kvrna_getSampleInf(&info, h);
 *     kvrna_setconfig(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, n, times, f0, overrides, NULL, NULL, h);
 *   }
 *   kvrna_Destroy(h);
 *   kvrna_free_compact_kliv_db(db);                                      // after every handle using it
 *
 * Every function returns 0 on success and 1 on failure unless it says otherwise, takes its handle as
 * the last argument, accepts null handles and pointers (failing) and never lets an exception out; an
 * allocation failure inside is reported as a failure (1, or null). A thread cancelled inside a call is
 * cancelled only after the call has returned. Several threads may load samples
 * from one database at once (kvrna_CKLIVloadSample, each into a handle of its own, and
 * kvrna_CKLIVreadSegmentation): loading only reads the database and reads its file by position. Freeing
 * the database needs every other call on it finished, and the database must outlive the handles
 * loaded from it; a handle is used by one thread at a time. */

#include <stdint.h>

#include "tkz/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An open compact KLIV database (its file stays open until it is freed). */
typedef struct KlivDatabase KlivDatabase;
/* One engine handle: renders one loaded sample at a time. */
typedef struct kvrnaHandle kvrnaHandle;

/* A label named by its path below a side: `depth` names (1 to 4), name 0 directly below the side, each
 * further name a label inside the previous one. Names hold at most 64 characters and a terminator.
 * 264 bytes, passed by value. */
typedef struct KlivLabelPath {
  int32_t depth;
  char names[4][65];
} KlivLabelPath;

/* What the caller needs to plan a loaded unit (68 bytes). The caller pre-fills it; kvrna_getSampleInf
 * writes the named fields and leaves the padding bytes as they were. */
typedef struct KlivSampleInfo {
  uint8_t attack;           /* 1: loaded from the attack side */
  uint8_t nameSubstituted;  /* found through a phoneme-map alias or the "" / "multiph" fallback */
  uint8_t f0Fallback;       /* found through the "F0" fallback */
  uint8_t vibrato;          /* the label's keywords contain "vibrato" */
  float segmentLength;      /* etime - btime, seconds */
  uint8_t ignoreDurationCtrl;
  uint8_t forceFadeBoundariesAtVowelsegment;
  uint8_t reserved0[2];     /* not written */
  int32_t advanceFadeIn;    /* 0..100 */
  int32_t delayFadeOut;     /* 0..100 */
  int32_t fadeMode;         /* 0 or 1 */
  uint8_t fadeHPF;
  uint8_t reserved1[3];     /* not written */
  float fadeReg;            /* 0..1 */
  uint8_t muteVowelToSilenceArticulation;
  uint8_t reserved2[19];    /* not written */
  float f0Level;
  float timbreLevel;
  float regLevel;
  float excLevel;
} KlivSampleInfo;

/* A new handle with no sample (null when memory is short). */
TKZ_EXPORT kvrnaHandle* kvrna_Create(void);
/* Frees the handle and its sample state; null is ignored. */
TKZ_EXPORT void kvrna_Destroy(kvrnaHandle* handle);

/* Opens directory + "kliv.dat" (a separator is inserted when the directory ends in none) and reads its
 * labels and sample headers; null for an empty directory, a missing file or a truncated or corrupt one. */
TKZ_EXPORT KlivDatabase* kvrna_read_compact_kliv_db(const char* directory);
/* Frees a database and closes its file; null is ignored. Always 0. */
TKZ_EXPORT int kvrna_free_compact_kliv_db(KlivDatabase* database);

/* Loads the sample `name` of the label `path` on side 0 (attack) or 1 (release) into the handle: the
 * exact name, else a phoneme-map alias, else the samples named "", "multiph" and "F0". */
TKZ_EXPORT int kvrna_CKLIVloadSample(KlivDatabase* database, int side, KlivLabelPath path, const char* name,
                                     kvrnaHandle* handle);
/* Fills *info from the loaded sample. */
TKZ_EXPORT int kvrna_getSampleInf(KlivSampleInfo* info, kvrnaHandle* handle);
/* The three segment durations (onset - btime, sustain - onset, etime - sustain, seconds) of a sample,
 * found as by kvrna_CKLIVloadSample, without a handle and without reading its frames. */
TKZ_EXPORT int kvrna_CKLIVreadSegmentation(KlivDatabase* database, int side, KlivLabelPath path,
                                           const char* name, float* durations);

/* Configures the loaded sample for one unit of `duration` seconds: the five levels (clamped to 0..1),
 * n >= 1 curve points at `times` (seconds from the unit's start) with the caller's target f0 and
 * explicit overrides (cents re 440 Hz, -FLT_MAX = unvoiced / no override), and for vibrato samples
 * optional depth and rate curves. */
TKZ_EXPORT int kvrna_setconfig(float speed, float f0Level, float timbreLevel, float regLevel, float excLevel,
                               float duration, int n, const float* times, const float* targetF0,
                               const float* overrides, const float* vibratoDepth, const float* vibratoRate,
                               kvrnaHandle* handle);
/* The unit's f0 curve (arrays owned by the handle, valid until the next kvrna_setconfig). */
TKZ_EXPORT int kvrna_getsynf0(int* count, float** times, float** values, kvrnaHandle* handle);
/* Output times of the unit start, onset, sustain boundary and unit end, relative to the unit's start;
 * slots that the time map cannot fill are 0. */
TKZ_EXPORT int kvrna_getTimeMap(float* out, kvrnaHandle* handle);
/* Replaces the f0 values of the curve kvrna_getsynf0 returned (same count and times). */
TKZ_EXPORT int kvrna_modifysynf0(int count, const float* times, const float* newF0, kvrnaHandle* handle);
/* Measures the unit against the host's partial lists at the join and stores its level corrections.
 * Without partials to measure against (none, or all silent) it returns 1 and the unit renders
 * silence until a later measurement succeeds: its level cannot be matched to the host's. */
TKZ_EXPORT int kvrna_compute_gain_and_f0(int count1, const float* frequencies1, const float* magnitudes1,
                                         int count2, const float* frequencies2, const float* magnitudes2,
                                         float* gainOut, float* f0Out, kvrnaHandle* handle);
/* Pulls the host's n partial magnitudes (dB, every `step` Hz) toward the sample's spectral envelope at
 * its attack (side 0) or release (side 1) boundary, in place. */
TKZ_EXPORT int kvrna_applyTimbreRegression(int n, float step, float* values, float amount, int side,
                                           kvrnaHandle* handle);

/* Advances the configured unit by one block of `hop` samples (the handle's hop, 64..256) and, unless
 * framesOnly is set, writes them to audioOut. partialCount host magnitudes (dB) may be lowered in place
 * while the sample's secondary gain fades in; fraction (optional) is the seam fraction in and out;
 * excOut (optional) receives the block's exc level. At most 30 entries of the frequency curve are
 * taken. mode: 0 or 1 sets the frames-only synthesis switch to it, 2 forces reshaping, other values
 * leave both. partner (optional) is the overlapping neighbour unit, with its time offset and the
 * overlap window relative to the render start. Returns 0 for a block, 1 at the end of the unit (the
 * next call starts the unit again), for a handle that is not configured, a hop outside 64..256, or
 * caller data that cannot be used (null arrays for positive counts, negative counts, non-finite
 * values): then nothing is changed. */
TKZ_EXPORT int kvrna_getAudioChunk(int partialCount, float hostF0, float* hostMagnitudes, float* fraction,
                                   float* excOut, float* reserved0, float* reserved1, float* audioOut,
                                   int curveCount, const float* curveFrequencies, const float* curveValues,
                                   float formantShift, float eprAmount, float brightness, int mode,
                                   float gainOffset, float initialSetting, float reserved2, kvrnaHandle* partner,
                                   double partnerOffset, double windowStart, double windowEnd,
                                   uint8_t partnerCrossfade, uint8_t partnerMixingOff, uint8_t framesOnly,
                                   uint8_t reserved3, uint8_t releaseByTime, double rangeStart, double rangeEnd,
                                   float rangeSetting, double silentUntil, kvrnaHandle* handle);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(KlivLabelPath) == 264, "KlivLabelPath is 264 bytes");
static_assert(sizeof(KlivSampleInfo) == 68, "KlivSampleInfo is 68 bytes");
#endif
