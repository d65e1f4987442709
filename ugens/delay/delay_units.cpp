// The delay family's registration table.
#include "ugens/delay/delay_units.h"

#include <iterator>

#include "server/plugin_interface.h"
#include "server/unit_registry.h"
#include "ugens/common/static_tables.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/delay/buffer_players.h"
#include "ugens/delay/buffer_recorders.h"
#include "ugens/delay/delay_lines.h"
#include "ugens/delay/delay_shared.h"
#include "ugens/delay/delay_taps.h"
#include "ugens/delay/info_units.h"
#include "ugens/delay/local_buffers.h"
#include "ugens/delay/pitch_shift.h"
#include "ugens/delay/pitch_tracker.h"
#include "ugens/delay/pluck.h"
#include "ugens/delay/scope_units.h"

namespace orvane {

namespace {

using namespace delay;

// The flag is the last field of a row, so PlayBuf, the one row that sets it, has to write nullptr
// for the destructor in between. A row gives the unit name, the constructor's name, the state
// size, the constructor, {inputs, outputs}, then optionally the destructor and flags: Pitch with
// {11, 2} reads eleven inputs and writes two outputs. The size must be that of the struct the
// constructor casts its Unit to, because the constructor writes all its fields there.
constexpr int32_t kNoAlias = kUnitFlag_NoInputOutputAlias;

// Registration order.
constexpr UnitRow kUnits[] = {
    {"ControlRate", "ControlRate_Ctor", sizeof(InfoState), ControlRate_Ctor, {0, 1}},
    {"SampleRate", "SampleRate_Ctor", sizeof(InfoState), SampleRate_Ctor, {0, 1}},
    {"SampleDur", "SampleDur_Ctor", sizeof(InfoState), SampleDur_Ctor, {0, 1}},
    {"ControlDur", "ControlDur_Ctor", sizeof(InfoState), ControlDur_Ctor, {0, 1}},
    {"SubsampleOffset", "SubsampleOffset_Ctor", sizeof(InfoState), SubsampleOffset_Ctor, {0, 1}},
    {"RadiansPerSample", "RadiansPerSample_Ctor", sizeof(InfoState), RadiansPerSample_Ctor, {0, 1}},
    {"BlockSize", "BlockSize_Ctor", sizeof(InfoState), BlockSize_Ctor, {0, 1}},
    {"NumInputBuses", "NumInputBuses_Ctor", sizeof(InfoState), NumInputBuses_Ctor, {0, 1}},
    {"NumOutputBuses", "NumOutputBuses_Ctor", sizeof(InfoState), NumOutputBuses_Ctor, {0, 1}},
    {"NumAudioBuses", "NumAudioBuses_Ctor", sizeof(InfoState), NumAudioBuses_Ctor, {0, 1}},
    {"NumControlBuses", "NumControlBuses_Ctor", sizeof(InfoState), NumControlBuses_Ctor, {0, 1}},
    {"NumBuffers", "NumBuffers_Ctor", sizeof(InfoState), NumBuffers_Ctor, {0, 1}},
    {"NumRunningSynths", "NumRunningSynths_Ctor", sizeof(InfoState), NumRunningSynths_Ctor, {0, 1}},
    {"NodeID", "NodeID_Ctor", sizeof(InfoState), NodeID_Ctor, {0, 1}},
    {"BufSampleRate", "BufSampleRate_Ctor", sizeof(BufInfoState), BufSampleRate_Ctor, {1, 1}},
    {"BufRateScale", "BufRateScale_Ctor", sizeof(BufInfoState), BufRateScale_Ctor, {1, 1}},
    {"BufSamples", "BufSamples_Ctor", sizeof(BufInfoState), BufSamples_Ctor, {1, 1}},
    {"BufFrames", "BufFrames_Ctor", sizeof(BufInfoState), BufFrames_Ctor, {1, 1}},
    {"BufChannels", "BufChannels_Ctor", sizeof(BufInfoState), BufChannels_Ctor, {1, 1}},
    {"BufDur", "BufDur_Ctor", sizeof(BufInfoState), BufDur_Ctor, {1, 1}},
    {"PlayBuf", "PlayBuf_Ctor", sizeof(PlayBufState), PlayBuf_Ctor, {6, 1}, nullptr, kNoAlias},
    {"RecordBuf", "RecordBuf_Ctor", sizeof(RecordBufState), RecordBuf_Ctor, {8, 0}, RecordBuf_Dtor},
    {"BufRd", "BufRd_Ctor", sizeof(BufRdState), BufRd_Ctor, {4, 1}},
    {"BufWr", "BufWr_Ctor", sizeof(BufRdState), BufWr_Ctor, {3, 0}},
    {"Pitch", "Pitch_Ctor", sizeof(PitchState), Pitch_Ctor, {11, 2}, Pitch_Dtor},
    {"BufDelayN", "BufDelayN_Ctor", sizeof(BufDelayState), BufDelayN_Ctor, {3, 1}},
    {"BufDelayL", "BufDelayL_Ctor", sizeof(BufDelayState), BufDelayL_Ctor, {3, 1}},
    {"BufDelayC", "BufDelayC_Ctor", sizeof(BufDelayState), BufDelayC_Ctor, {3, 1}},
    {"BufCombN", "BufCombN_Ctor", sizeof(BufFeedbackDelayState), BufCombN_Ctor, {4, 1}},
    {"BufCombL", "BufCombL_Ctor", sizeof(BufFeedbackDelayState), BufCombL_Ctor, {4, 1}},
    {"BufCombC", "BufCombC_Ctor", sizeof(BufFeedbackDelayState), BufCombC_Ctor, {4, 1}},
    {"BufAllpassN", "BufAllpassN_Ctor", sizeof(BufFeedbackDelayState), BufAllpassN_Ctor, {4, 1}},
    {"BufAllpassL", "BufAllpassL_Ctor", sizeof(BufFeedbackDelayState), BufAllpassL_Ctor, {4, 1}},
    {"BufAllpassC", "BufAllpassC_Ctor", sizeof(BufFeedbackDelayState), BufAllpassC_Ctor, {4, 1}},
    {"DelayN", "DelayN_Ctor", sizeof(DelayLineState), DelayN_Ctor, {3, 1}, DelayLine_Dtor},
    {"DelayL", "DelayL_Ctor", sizeof(DelayLineState), DelayL_Ctor, {3, 1}, DelayLine_Dtor},
    {"DelayC", "DelayC_Ctor", sizeof(DelayLineState), DelayC_Ctor, {3, 1}, DelayLine_Dtor},
    {"CombN", "CombN_Ctor", sizeof(FeedbackDelayState), CombN_Ctor, {4, 1}, DelayLine_Dtor},
    {"CombL", "CombL_Ctor", sizeof(FeedbackDelayState), CombL_Ctor, {4, 1}, DelayLine_Dtor},
    {"CombC", "CombC_Ctor", sizeof(FeedbackDelayState), CombC_Ctor, {4, 1}, DelayLine_Dtor},
    {"AllpassN", "AllpassN_Ctor", sizeof(FeedbackDelayState), AllpassN_Ctor, {4, 1}, DelayLine_Dtor},
    {"AllpassL", "AllpassL_Ctor", sizeof(FeedbackDelayState), AllpassL_Ctor, {4, 1}, DelayLine_Dtor},
    {"AllpassC", "AllpassC_Ctor", sizeof(FeedbackDelayState), AllpassC_Ctor, {4, 1}, DelayLine_Dtor},
    {"PitchShift", "PitchShift_Ctor", sizeof(PitchShiftState), PitchShift_Ctor, {5, 1}, DelayLine_Dtor},
    {"ScopeOut", "ScopeOut_Ctor", sizeof(ScopeOutState), ScopeOut_Ctor, {1, 0}, RecordBuf_Dtor},
    {"ScopeOut2", "ScopeOut2_Ctor", sizeof(ScopeOut2State), ScopeOut2_Ctor, {3, 0}, ScopeOut2_Dtor},
    {"AudioOut2", "AudioOut2_Ctor", sizeof(AudioOut2State), AudioOut2_Ctor, {1, 0}, AudioOut2_Dtor},
    {"Pluck", "Pluck_Ctor", sizeof(PluckState), Pluck_Ctor, {6, 1}, DelayLine_Dtor},
    {"DelTapWr", "DelTapWr_Ctor", sizeof(DelTapState), DelTapWr_Ctor, {2, 1}},
    {"DelTapRd", "DelTapRd_Ctor", sizeof(DelTapState), DelTapRd_Ctor, {4, 1}},
    {"LocalBuf", "LocalBuf_Ctor", sizeof(LocalBufState), LocalBuf_Ctor, {2, 1}, LocalBuf_Dtor},
    {"MaxLocalBufs", "MaxLocalBufs_Ctor", sizeof(Unit), MaxLocalBufs_Ctor, {1, 0}},
    {"SetBuf", "SetBuf_Ctor", sizeof(Unit), SetBuf_Ctor, {3, 0}},
    {"ClearBuf", "ClearBuf_Ctor", sizeof(Unit), ClearBuf_Ctor, {1, 0}},
};
// Adding or dropping a row stops the build until this number is changed too. The sum is 14 server
// and synth units, 6 buffer properties, 5 from PlayBuf to Pitch, 18 delay, comb and allpass units
// (9 on buffers, 9 in their own memory) and 11 from PitchShift to ClearBuf. A swapped or mistyped
// row still passes, so the order needs checking by eye. So does the destructor: PitchShift can
// name DelayLine_Dtor only because its memory pointer sits at the same offset as in
// DelayLineState, while MaxLocalBufs names none because its records belong to the synth.
static_assert(std::size(kUnits) == 54);

}  // namespace

// Registration comes last: once a row is registered its constructor can be called, and by then the
// interface and the shared tables must be in place.
void DelayUnits_Load(PluginInterface* table) {
  // Constructors and destructors of this family fetch the interface again through
  // UnitInterface_Get, for example for rtAlloc, rtFree and printLog, so it has to be set before
  // any of them can run.
  UnitInterface_Set(table);
  // This takes no argument and hands nothing back: the tables are shared state, filled here once
  // for the units rather than by each constructor.
  StaticTables_Init();
  // The table is passed as a template argument, so it must stay a constexpr array with static
  // storage; a table built at run time would not compile here.
  UnitTable_Register<kUnits>(table);
}

}  // namespace orvane
