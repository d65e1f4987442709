// The delay family's registration table.
#include "ugens/delay/delay_units.h"

#include <iterator>

#include "server/plugin_interface.h"
#include "server/unit_registry.h"
#include "ugens/delay/buffer_players.h"
#include "ugens/delay/buffer_recorders.h"
#include "ugens/delay/delay_lines.h"
#include "ugens/delay/delay_shared.h"
#include "ugens/delay/delay_taps.h"
#include "ugens/delay/granular_units.h"
#include "ugens/delay/info_units.h"
#include "ugens/delay/local_buffers.h"
#include "ugens/delay/pitch_tracker.h"
#include "ugens/delay/pluck.h"
#include "ugens/delay/scope_units.h"
#include "ugens/static_tables.h"

namespace orvane {

namespace {

using namespace delay;

struct Entry {
  const char* name;
  size_t size;
  UnitCtorFunc ctor;
  UnitDtorFunc dtor;
  int32_t flags;      // kUnitFlag_NoInputOutputAlias: outputs never take an input's buffer
  int32_t minInputs;  // inputs the unit reads
  int32_t minOutputs;
};

constexpr int32_t kNoAlias = kUnitFlag_NoInputOutputAlias;

// Registration order.
const Entry kUnits[] = {
    {"ControlRate", sizeof(InfoState), ControlRate_Ctor, nullptr, 0, 0, 1},
    {"SampleRate", sizeof(InfoState), SampleRate_Ctor, nullptr, 0, 0, 1},
    {"SampleDur", sizeof(InfoState), SampleDur_Ctor, nullptr, 0, 0, 1},
    {"ControlDur", sizeof(InfoState), ControlDur_Ctor, nullptr, 0, 0, 1},
    {"SubsampleOffset", sizeof(InfoState), SubsampleOffset_Ctor, nullptr, 0, 0, 1},
    {"RadiansPerSample", sizeof(InfoState), RadiansPerSample_Ctor, nullptr, 0, 0, 1},
    {"BlockSize", sizeof(InfoState), BlockSize_Ctor, nullptr, 0, 0, 1},
    {"NumInputBuses", sizeof(InfoState), NumInputBuses_Ctor, nullptr, 0, 0, 1},
    {"NumOutputBuses", sizeof(InfoState), NumOutputBuses_Ctor, nullptr, 0, 0, 1},
    {"NumAudioBuses", sizeof(InfoState), NumAudioBuses_Ctor, nullptr, 0, 0, 1},
    {"NumControlBuses", sizeof(InfoState), NumControlBuses_Ctor, nullptr, 0, 0, 1},
    {"NumBuffers", sizeof(InfoState), NumBuffers_Ctor, nullptr, 0, 0, 1},
    {"NumRunningSynths", sizeof(InfoState), NumRunningSynths_Ctor, nullptr, 0, 0, 1},
    {"NodeID", sizeof(InfoState), NodeID_Ctor, nullptr, 0, 0, 1},
    {"BufSampleRate", sizeof(BufInfoState), BufSampleRate_Ctor, nullptr, 0, 1, 1},
    {"BufRateScale", sizeof(BufInfoState), BufRateScale_Ctor, nullptr, 0, 1, 1},
    {"BufSamples", sizeof(BufInfoState), BufSamples_Ctor, nullptr, 0, 1, 1},
    {"BufFrames", sizeof(BufInfoState), BufFrames_Ctor, nullptr, 0, 1, 1},
    {"BufChannels", sizeof(BufInfoState), BufChannels_Ctor, nullptr, 0, 1, 1},
    {"BufDur", sizeof(BufInfoState), BufDur_Ctor, nullptr, 0, 1, 1},
    {"PlayBuf", sizeof(PlayBufState), PlayBuf_Ctor, nullptr, kNoAlias, 6, 1},
    {"RecordBuf", sizeof(RecordBufState), RecordBuf_Ctor, RecordBuf_Dtor, 0, 8, 0},
    {"BufRd", sizeof(BufRdState), BufRd_Ctor, nullptr, 0, 4, 1},
    {"BufWr", sizeof(BufRdState), BufWr_Ctor, nullptr, 0, 3, 0},
    {"Pitch", sizeof(PitchState), Pitch_Ctor, Pitch_Dtor, 0, 11, 2},
    {"BufDelayN", sizeof(BufDelayState), BufDelayN_Ctor, nullptr, 0, 3, 1},
    {"BufDelayL", sizeof(BufDelayState), BufDelayL_Ctor, nullptr, 0, 3, 1},
    {"BufDelayC", sizeof(BufDelayState), BufDelayC_Ctor, nullptr, 0, 3, 1},
    {"BufCombN", sizeof(BufFeedbackDelayState), BufCombN_Ctor, nullptr, 0, 4, 1},
    {"BufCombL", sizeof(BufFeedbackDelayState), BufCombL_Ctor, nullptr, 0, 4, 1},
    {"BufCombC", sizeof(BufFeedbackDelayState), BufCombC_Ctor, nullptr, 0, 4, 1},
    {"BufAllpassN", sizeof(BufFeedbackDelayState), BufAllpassN_Ctor, nullptr, 0, 4, 1},
    {"BufAllpassL", sizeof(BufFeedbackDelayState), BufAllpassL_Ctor, nullptr, 0, 4, 1},
    {"BufAllpassC", sizeof(BufFeedbackDelayState), BufAllpassC_Ctor, nullptr, 0, 4, 1},
    {"DelayN", sizeof(DelayLineState), DelayN_Ctor, DelayLine_Dtor, 0, 3, 1},
    {"DelayL", sizeof(DelayLineState), DelayL_Ctor, DelayLine_Dtor, 0, 3, 1},
    {"DelayC", sizeof(DelayLineState), DelayC_Ctor, DelayLine_Dtor, 0, 3, 1},
    {"CombN", sizeof(FeedbackDelayState), CombN_Ctor, DelayLine_Dtor, 0, 4, 1},
    {"CombL", sizeof(FeedbackDelayState), CombL_Ctor, DelayLine_Dtor, 0, 4, 1},
    {"CombC", sizeof(FeedbackDelayState), CombC_Ctor, DelayLine_Dtor, 0, 4, 1},
    {"AllpassN", sizeof(FeedbackDelayState), AllpassN_Ctor, DelayLine_Dtor, 0, 4, 1},
    {"AllpassL", sizeof(FeedbackDelayState), AllpassL_Ctor, DelayLine_Dtor, 0, 4, 1},
    {"AllpassC", sizeof(FeedbackDelayState), AllpassC_Ctor, DelayLine_Dtor, 0, 4, 1},
    {"PitchShift", sizeof(PitchShiftState), PitchShift_Ctor, DelayLine_Dtor, 0, 5, 1},
    {"GrainTap", sizeof(GrainTapState), GrainTap_Ctor, nullptr, 0, 6, 1},
    {"TGrains", sizeof(TGrainsState), TGrains_Ctor, nullptr, kNoAlias, 8, 1},
    {"ScopeOut", sizeof(ScopeOutState), ScopeOut_Ctor, RecordBuf_Dtor, 0, 1, 0},
    {"ScopeOut2", sizeof(ScopeOut2State), ScopeOut2_Ctor, ScopeOut2_Dtor, 0, 3, 0},
    {"AudioOut2", sizeof(AudioOut2State), AudioOut2_Ctor, AudioOut2_Dtor, 0, 1, 0},
    {"Pluck", sizeof(PluckState), Pluck_Ctor, DelayLine_Dtor, 0, 6, 1},
    {"DelTapWr", sizeof(DelTapState), DelTapWr_Ctor, nullptr, 0, 2, 1},
    {"DelTapRd", sizeof(DelTapState), DelTapRd_Ctor, nullptr, 0, 4, 1},
    {"LocalBuf", sizeof(LocalBufState), LocalBuf_Ctor, LocalBuf_Dtor, 0, 2, 1},
    {"MaxLocalBufs", sizeof(Unit), MaxLocalBufs_Ctor, nullptr, 0, 1, 0},
    {"SetBuf", sizeof(Unit), SetBuf_Ctor, nullptr, 0, 3, 0},
    {"ClearBuf", sizeof(Unit), ClearBuf_Ctor, nullptr, 0, 1, 0},
};
static_assert(std::size(kUnits) == 56);

}  // namespace

void DelayUnits_Load(PluginInterface* table) {
  delay::ft = table;
  StaticTables_Init();
  for (const Entry& e : kUnits) {
    table->registerUnit(e.name, e.size, e.ctor, e.dtor, e.flags);
    if (table->setUnitMinIO) table->setUnitMinIO(e.name, e.minInputs, e.minOutputs);
  }
}

}  // namespace orvane
