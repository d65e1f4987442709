// Two-channel panners and crossfaders: "Pan2" and "LinPan2" (one signal onto
// two channels, equal-power or linear), "Balance2" (a stereo pair's
// balance), "XFade2" and "LinXFade2" (crossfades of two signals), "Rotate2"
// (a rotation of a stereo field). Registered by PanUnits_Load.
#pragma once

#include "server/graph.h"

namespace orvane::pan {

// Pan2, LinPan2, Balance2, XFade2: the raw position and level of the last
// change and the two gains made from them (left and right, or A and B).
struct StereoPanState : Unit {
  float mPos;
  float mLevel;
  float mGain0;
  float mGain1;
};

// LinXFade2: the clamped pan and the gain of input B.
struct LinXFadeState : Unit {
  float mPan;
  float mGainB;
};

// Rotate2: the position and the sine and cosine of its angle.
struct RotateState : Unit {
  float mPos;
  float mSin;
  float mCos;
};

void Pan2_Ctor(Unit* unit);
void LinPan2_Ctor(Unit* unit);
void Balance2_Ctor(Unit* unit);
void XFade2_Ctor(Unit* unit);
void LinXFade2_Ctor(Unit* unit);
void Rotate2_Ctor(Unit* unit);

}  // namespace orvane::pan
