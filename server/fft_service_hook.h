// The hook through which the FFT service reaches the server core.
//
// The service lives with the spectral units (ugens/fft/), above the core, so
// the core cannot call it by name: the service hands its four operations and
// its table builder over here from its static initialiser. World_New runs
// the table builder through Fft_InitTablesThunk (a stand-in that does nothing
// until the service is there), and the interface's FFT slots are filled from
// what was handed over.
#pragma once

#include "server/plugin_interface.h"

namespace orvane {

struct FftServiceHook {
  decltype(PluginInterface::fftCreate) create;
  decltype(PluginInterface::fftForward) forward;
  decltype(PluginInterface::fftInverse) inverse;
  decltype(PluginInterface::fftDestroy) destroy;
  void (*initTables)();
};

// Keeps the service's functions and fills the FFT slots of the process-wide
// interface table at once (a later PluginInterface_Fill keeps them).
void FftService_Provide(const FftServiceHook& hook);

// Fills the FFT slots of `table` from the service, when it was provided.
void FftService_FillSlots(PluginInterface* table);

// Runs the service's table builder when it was provided; nothing otherwise.
void Fft_InitTablesThunk();

}  // namespace orvane
