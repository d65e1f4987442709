/*
 * Refreshes a unit's cached pointer to a buffer record and decides whether a player can read that
 * buffer in this block. The cache fields belong to the calling unit, so nothing is held here
 * between calls. A block does its lookup first, then hands the returned number to Player_Check,
 * which either fills the view the player reads from or silences the block.
 */
#include "ugens/delay/buffer_access.h"

#include <cstring>

#include "server/plugin_interface.h"
#include "ugens/common/buffer_lookup.h"
#include "ugens/common/unit_interface.h"

namespace orvane::delay {

namespace {

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Prints a player's warning unless the unit is done, the World is quiet, or
// this number has been warned about already.
template <typename... Args>
void Player_Warn(Unit* unit, float f, float* failedNumber, const char* fmt, Args... args) {
  if (unit->mWorld->mVerbosityLevel < 0 || unit->mDone || SameBits(f, *failedNumber)) return;
  UnitInterface_Get()->printLog(fmt, args...);
  *failedNumber = f;
}

}  // namespace

float Unit_LookupBuffer(Unit* unit, float* cached, SoundBuffer** buffer) {
  const float f = BufferNumber(unit);
  if (!(f == *cached)) {
    *buffer = Unit_FindBuffer(unit, f);
    *cached = f;
  }
  return f;
}

float Unit_LookupWorldBuffer(Unit* unit, float* cached, SoundBuffer** buffer) {
  const float f = unit->mInBuf[0][0];
  // NaN equals nothing, not even a cached NaN, so such a number is looked up again in each block.
  if (!(f == *cached)) {
    World* world = unit->mWorld;
    // As unsigned, a negative number becomes huge: -1 turns into 4294967295, fails n < mNumBuffers
    // and so gives buffer 0.
    const auto n = static_cast<uint32_t>(truncToInt32(f));
    if (!world->mBuffers || world->mNumBuffers == 0)
      *buffer = nullptr;
    else
      *buffer = world->mBuffers + (n < world->mNumBuffers ? n : 0u);
    *cached = f;
  }
  return f;
}

bool Player_Check(Unit* unit, const SoundBuffer* buffer, float f, float* failedNumber, BufferView* view, int32_t n) {
  if (!Buffer_View(buffer, view)) {
    Player_Warn(unit, f, failedNumber, "Buffer UGen: no buffer data\n");
    UnitInterface_Get()->zeroUnitOutputs(unit, n);
    return false;
  }
  if (static_cast<uint32_t>(view->channels) != unit->mNumOutputs)
    Player_Warn(unit, f, failedNumber, "Buffer UGen channel mismatch: expected %i, yet buffer has %i channels\n",
                static_cast<int>(unit->mNumOutputs), static_cast<int>(view->channels));
  return true;
}

}  // namespace orvane::delay
