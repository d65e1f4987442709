/*
 * Keeps the FFT service's functions in one process-wide record and copies them into an interface
 * table, so the core needs no link to the service.
 */
#include "server/fft_service_hook.h"

namespace orvane {

namespace {

FftServiceHook gHook{};

}  // namespace

void FftService_Provide(const FftServiceHook& hook) {
  gHook = hook;
  FftService_FillSlots(PluginInterface_Get());
}

void FftService_FillSlots(PluginInterface* table) {
  // create stands for the whole set: while it is null, the table's slots stay untouched.
  if (!gHook.create) return;
  table->fftCreate = gHook.create;
  table->fftForward = gHook.forward;
  table->fftInverse = gHook.inverse;
  table->fftDestroy = gHook.destroy;
}

void Fft_InitTablesThunk() {
  if (gHook.initTables) gHook.initTables();
}

}  // namespace orvane
