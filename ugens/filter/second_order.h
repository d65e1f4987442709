// The state of the family's second-order sections driven by a coefficient
// recipe (second_order_driver.h): the parameter values the coefficients were
// made from, the memories and the coefficients.
#pragma once

#include "server/graph.h"

namespace orvane::filter {

template <int Params, int Coefs, int Mems>
struct SosState : Unit {
  float mParam[Params];
  double mMem[Mems];
  double mCoef[Coefs];
};

}  // namespace orvane::filter
