// First-order ambisonic units: "PanB2" and "BiPanB2" (one signal or a stereo
// pair encoded into horizontal W, X, Y), "PanB" (one signal into W, X, Y, Z)
// and "DecodeB2" (W, X, Y decoded onto N loudspeakers evenly spaced on a
// circle, N the number of outputs). Registered by PanUnits_Load.
#pragma once

#include "server/graph.h"

namespace orvane::pan {

// PanB2 and BiPanB2 (mElevation unused), PanB: the raw angles and gain of the
// last change and the gains of W, X, Y and Z.
struct AmbiPanState : Unit {
  float mAzimuth;
  float mElevation;
  float mGain;
  float mGains[4];
};

// DecodeB2: the rotation from one loudspeaker to the next and the W, X and Y
// gains of loudspeaker 0.
struct DecodeB2State : Unit {
  float mCosStep;
  float mSinStep;
  float mW;
  float mX;
  float mY;
};

void PanB_Ctor(Unit* unit);
void PanB2_Ctor(Unit* unit);
void BiPanB2_Ctor(Unit* unit);
void DecodeB2_Ctor(Unit* unit);

}  // namespace orvane::pan
