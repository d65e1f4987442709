// "RecordBuf" (one body for the levelled and the plain copy), "BufWr",
// "SetBuf" and "ClearBuf".
#include "ugens/delay/buffer_recorders.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/buffer_lookup.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_inputs.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/wrap_clip.h"
#include "ugens/delay/buffer_access.h"
#include "ugens/delay/buffer_players.h"

namespace orvane::delay {

namespace {

// RecordBuf inputs.
constexpr uint32_t kRecordOffsetInput = 1;
constexpr uint32_t kRecordRecordLevelInput = 2;
constexpr uint32_t kRecordPreLevelInput = 3;
constexpr uint32_t kRecordRunInput = 4;
constexpr uint32_t kRecordLoopInput = 5;
constexpr uint32_t kRecordTriggerInput = 6;
constexpr uint32_t kRecordDoneActionInput = 7;
constexpr uint32_t kRecordFirstRecorded = 8;

// BufWr inputs.
constexpr uint32_t kBufWrPhaseInput = 1;
constexpr uint32_t kBufWrLoopInput = 2;
constexpr uint32_t kFirstWritten = 3;

// SetBuf inputs.
constexpr uint32_t kSetOffsetInput = 1;
constexpr uint32_t kSetCountInput = 2;
constexpr uint32_t kFirstValue = 3;

void ChannelMismatch(Unit* unit, int32_t expected, int32_t channels, const char* fmt) {
  if (unit->mWorld->mVerbosityLevel >= 0 && !unit->mDone) UnitInterface_Get()->printLog(fmt, expected, channels);
}

// Writes frame k of the block at sample index w: mixed with what the buffer
// held (Levels), or copied.
template <bool Levels>
struct FrameWriter {
  float* data;
  const Signal* inputs;
  int32_t channels;
  // Levels for the next frame and their change per frame. They move only when a frame is written,
  // so passed-over frames leave the ramp where it was.
  float rec, pre, recStep, preStep;

  void operator()(int64_t w, int32_t k) {
    float* d = data + w;
    for (int32_t c = 0; c < channels; ++c) {
      const float x = inputs[c][k];
      d[c] = Levels ? pre * d[c] + rec * x : x;
    }
    if constexpr (Levels) {
      rec += recStep;
      pre += preStep;
    }
  }
};

// RecordBuf_next (Levels) and RecordBuf_next_10.
template <bool Levels>
void RecordBuf_next(Unit* u, int32_t n) {
  auto* s = static_cast<RecordBufState*>(u);
  Unit_LookupBuffer(u, &s->bufferNumber, &s->buffer);
  BufferView b;
  if (!Buffer_View(s->buffer, &b)) {
    Unit_BlockFailed(u, n);
    return;
  }
  const auto channels = static_cast<int32_t>(u->mNumInputs - kRecordFirstRecorded);
  // The counts must agree exactly: the position steps by the unit's channel count through data
  // interleaved by the buffer's own, and a difference would spread channels across frames.
  if (channels != b.channels) {
    ChannelMismatch(u, channels, b.channels,
                    "buffer-writing UGen channel mismatch: numInputs %i, yet buffer has %i channels\n");
    Unit_BlockFailed(u, n);
    return;
  }
  // Allocated by the first block that gets this far and kept until RecordBuf_Dtor. The size
  // depends on the unit's inputs, not on the buffer, so selecting another buffer needs no new
  // table.
  if (!s->inputs) {
    s->inputs =
        static_cast<Signal*>(UnitInterface_Get()->rtAlloc(u->mWorld, sizeof(Signal) * static_cast<size_t>(channels)));
    if (!s->inputs) {
      Unit_AllocFailed(u, Levels ? "RecordBuf_next" : "RecordBuf_next_10");
      return;
    }
  }
  for (int32_t c = 0; c < channels; ++c) s->inputs[c] = InputSignal(u, kRecordFirstRecorded + static_cast<uint32_t>(c));

  const float recIn = u->mInBuf[kRecordRecordLevelInput][0];
  const float preIn = u->mInBuf[kRecordPreLevelInput][0];
  const auto slope = static_cast<float>(u->mRate->mSlopeFactor);
  // Each level ramps from where the last block left it. With a slope factor of 1/64, going from 0
  // to 1 adds 0.015625 per frame, and the first frame still uses the old level because the step
  // follows the write.
  FrameWriter<Levels> write{b.data,
                            s->inputs,
                            channels,
                            s->recordLevel,
                            s->preLevel,
                            (recIn - s->recordLevel) * slope,
                            (preIn - s->preLevel) * slope};

  // Only the sign counts: above 0 records forwards, below 0 backwards, and 0 writes nothing and
  // leaves the levels alone. A run of 0.5 is not half speed.
  const float run = u->mInBuf[kRecordRunInput][0];
  const int32_t loop = truncToInt32(u->mInBuf[kRecordLoopInput][0]);
  const float trigger = u->mInBuf[kRecordTriggerInput][0];
  // Stays a multiple of the channel count: it starts as offset times channels, moves by whole
  // frames and wraps to 0 or limit - channels. So w < limit means that the whole frame ends by
  // limit.
  int64_t w = s->writePosition;
  if (trigger > 0.f && s->previousTrigger <= 0.f) {
    u->mDone = 0;
    w = int64_t{truncToInt32(u->mInBuf[kRecordOffsetInput][0])} * channels;
  }

  // Whole frames only: a record whose samples run past its frames keeps the
  // rest untouched.
  const int64_t limit = int64_t{b.frames} * channels;
  if (!loop) {
    // Frames that would lie outside the buffer (a negative offset forwards,
    // a position past the end backwards) are passed over, not written.
    if (run > 0.f) {
      // In stereo with limit 200 and w = 190, 5 frames are written and w stops at 200, which sets
      // the done flag below. From w = -20 the first 10 input frames are dropped and input frame 10
      // lands at index 0, since k advances together with w.
      const int64_t count = w < limit ? std::min<int64_t>(n, (limit - w) / channels) : 0;
      for (int32_t k = 0; k < count; ++k, w += channels)
        if (w >= 0) write(w, k);
    } else if (run < 0.f) {
      const int64_t count = w > 0 ? std::min<int64_t>(n, w / channels) : 0;
      for (int32_t k = 0; k < count; ++k, w -= channels)
        if (w + channels <= limit) write(w, k);
    }
    // Tested in every block that does not loop, even with run at 0, so the done action runs again
    // for as long as the position stays at or past the end.
    if (w >= limit) {
      u->mDone = 1;
      UnitInterface_Get()->applyDoneAction(truncToInt32(u->mInBuf[kRecordDoneActionInput][0]), u);
    }
  } else {
    // The loops below write first and wrap afterwards, so the position has to be inside before
    // they start. A negative offset or a buffer that has shrunk can leave it outside.
    if (w < 0)
      w = limit - channels;
    else if (w >= limit)
      w = 0;
    if (run > 0.f) {
      for (int32_t k = 0; k < n; ++k) {
        write(w, k);
        w += channels;
        if (w >= limit) w = 0;
      }
    } else if (run < 0.f) {
      for (int32_t k = 0; k < n; ++k) {
        write(w, k);
        w -= channels;
        if (w < 0) w = limit - channels;
      }
    }
  }

  s->previousTrigger = trigger;
  s->writePosition = w;
  if constexpr (Levels) {
    // A level that ran to a value that is not a number starts again from the
    // input's, instead of staying lost.
    s->recordLevel = std::isfinite(write.rec) ? write.rec : recIn;
    s->preLevel = std::isfinite(write.pre) ? write.pre : preIn;
  }
}

void BufWr_next(Unit* u, int32_t n) {
  auto* s = static_cast<BufRdState*>(u);
  Unit_LookupBuffer(u, &s->bufferNumber, &s->buffer);
  BufferView b;
  if (!Buffer_View(s->buffer, &b)) {
    Unit_BlockFailed(u, n);
    return;
  }
  const auto channels = static_cast<int32_t>(u->mNumInputs - kFirstWritten);
  // Fewer signals than channels are accepted, unlike in RecordBuf: one signal written to a stereo
  // buffer at frame 5 sets sample 10 and keeps sample 11.
  if (channels > b.channels) {
    ChannelMismatch(u, channels, b.channels, "Buffer UGen channel mismatch: expected %i, yet buffer has %i channels\n");
    Unit_BlockFailed(u, n);
    return;
  }
  const int32_t loop = truncToInt32(u->mInBuf[kBufWrLoopInput][0]);
  const double hi = loop ? static_cast<double>(b.frames) : static_cast<double>(b.frames - 1);
  const Signal phase = InputSignal(u, kBufWrPhaseInput);
  for (int32_t k = 0; k < n; ++k) {
    const double p = phase[k];
    // A phase that is not a finite number names no frame: the sample is not
    // written.
    if (!std::isfinite(p)) continue;
    // The position is truncated: 3.7 writes frame 3. A result still outside is skipped, where
    // Buffer_Fold would pick frame 0, because a write there would overwrite a sample the phase
    // never named.
    const int64_t frame = truncToInt64(Math_WrapOrDone(u, p, hi, loop));
    if (frame < 0 || frame >= b.frames) continue;
    float* d = b.data + frame * b.channels;
    for (int32_t c = 0; c < channels; ++c) d[c] = InputSignal(u, kFirstWritten + static_cast<uint32_t>(c))[k];
  }
}

}  // namespace

void RecordBuf_Ctor(Unit* u) {
  auto* s = static_cast<RecordBufState*>(u);
  s->inputs = nullptr;
  s->bufferNumber = kNoBufferNumber;
  s->buffer = nullptr;
  s->previousTrigger = 0.f;
  const int64_t channels = int64_t{u->mNumInputs} - kRecordFirstRecorded;
  s->writePosition = int64_t{truncToInt32(u->mInBuf[kRecordOffsetInput][0])} * channels;
  s->recordLevel = u->mInBuf[kRecordRecordLevelInput][0];
  s->preLevel = u->mInBuf[kRecordPreLevelInput][0];
  // The choice is made once, so both levels must be scalar inputs as well as 1 and 0; a control
  // input could move later. The plain copy also replaces a held inf or NaN, which multiplying by a
  // pre level of 0 would turn into NaN.
  const bool plainCopy = IsScalarInput(u, kRecordRecordLevelInput) && IsScalarInput(u, kRecordPreLevelInput) &&
                         s->recordLevel == 1.f && s->preLevel == 0.f;
  u->mCalcFunc = plainCopy ? RecordBuf_next<false> : RecordBuf_next<true>;
  UnitInterface_Get()->zeroUnitOutputs(u, 1);
}

void RecordBuf_Dtor(Unit* u) { UnitInterface_Get()->rtFree(u->mWorld, static_cast<RecordBufState*>(u)->inputs); }

void BufWr_Ctor(Unit* u) {
  auto* s = static_cast<BufRdState*>(u);
  s->bufferNumber = kNoBufferNumber;
  s->failedNumber = kNoBufferNumber;
  s->buffer = nullptr;
  u->mCalcFunc = BufWr_next;
  UnitInterface_Get()->zeroUnitOutputs(u, 1);
}

void SetBuf_Ctor(Unit* u) {
  UnitInterface_Get()->zeroUnitOutputs(u, 1);
  BufferView b;
  if (!Buffer_View(Unit_FindBuffer(u, BufferNumber(u)), &b)) {
    if (u->mWorld->mVerbosityLevel >= -1) UnitInterface_Get()->printLog("SetBuf: no valid buffer\n");
    return;
  }
  // Values past the unit's inputs are not there to set; samples before 0 or
  // past the end are not the buffer's.
  const int64_t offset = truncToInt32(u->mInBuf[kSetOffsetInput][0]);
  const int64_t given = int64_t{u->mNumInputs} - kFirstValue;
  const int64_t count = std::min<int64_t>(truncToInt32(u->mInBuf[kSetCountInput][0]), given);
  // With offset -2 and 5 values, end is 3 and j runs from 0 to 2, taking values 2, 3 and 4: the
  // first two are dropped, not shifted. A count of 0 or less gives an end no higher than the
  // offset, so nothing is written.
  const int64_t end = std::min<int64_t>(b.samples, offset + count);
  for (int64_t j = std::max<int64_t>(offset, 0); j < end; ++j)
    b.data[j] = u->mInBuf[kFirstValue + static_cast<uint32_t>(j - offset)][0];
}

void ClearBuf_Ctor(Unit* u) {
  UnitInterface_Get()->zeroUnitOutputs(u, 1);
  BufferView b;
  if (!Buffer_View(Unit_FindBuffer(u, BufferNumber(u)), &b)) {
    if (u->mWorld->mVerbosityLevel >= -1) UnitInterface_Get()->printLog("ClearBuf: no valid buffer\n");
    return;
  }
  // Clears whole frames only, so samples past frames x channels keep their values. Each factor is
  // widened before the product, which is therefore not formed in 32-bit int.
  std::memset(b.data, 0, sizeof(float) * static_cast<size_t>(b.frames) * static_cast<size_t>(b.channels));
}

}  // namespace orvane::delay
