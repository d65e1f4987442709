// The running server over UDP: the build's own "orvane" program, started
// headless (48 kHz, block 128) on a loopback port, driven by one client.
//
//   BM_SyncRoundTrip/W   "/sync" round trips per second with W of them in
//                        flight at once. The server takes commands once per
//                        block, so one at a time is bound by the block rate
//                        (375 per second); a window shows the throughput.
//   BM_NSetAbsorbed/B    "n_set" datagrams per second absorbed without loss:
//                        B of them to one running synth, then a "/sync";
//                        the time until its answer is the time to take all
//                        of them in and perform them. kernel_drops counts
//                        datagrams the server's socket dropped (read from
//                        /proc/net/udp); the last value set is read back
//                        with "s_get", and the run fails when anything is
//                        lost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "test-tools/synthdef_writer.h"

namespace {

using namespace orvane::test;
using orvane::osc_codec::OscArg;

RunningServer& server() {
  static RunningServer s({"-z", "128"});
  return s;
}

// Datagrams the kernel dropped on the server's UDP socket on `port`.
uint64_t kernelDrops(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the header
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, field;
    fields >> slot >> local;
    if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
    uint64_t drops = 0;
    while (fields >> field) drops = std::strtoull(field.c_str(), nullptr, 10);  // the last column
    return drops;
  }
  return 0;
}

void BM_SyncRoundTrip(benchmark::State& state) {
  if (!server().up()) {
    state.SkipWithError("the server did not come up");
    return;
  }
  OscClient client(server().port());
  const int window = static_cast<int>(state.range(0));
  int32_t sent = 0, answered = 0;
  for (auto _ : state) {
    for (int i = 0; i < window; ++i) client.send(message("/sync", {OscArg::int32(sent++)}));
    while (answered < sent) {
      const auto synced = client.waitFor("/synced");
      if (!synced) {
        state.SkipWithError("a reply went missing");
        return;
      }
      answered = synced->args.at(0).asInt32() + 1;
    }
  }
  state.SetItemsProcessed(state.iterations() * window);
}
BENCHMARK(BM_SyncRoundTrip)->Arg(1)->Arg(32)->UseRealTime();

void BM_NSetAbsorbed(benchmark::State& state) {
  if (!server().up()) {
    state.SkipWithError("the server did not come up");
    return;
  }
  OscClient client(server().port());
  orvane::test::SynthDefBuilder def("held");
  def.addControl("freq", 440.f);
  def.controlUnit();
  const int osc = def.addUnit("SinOsc", orvane::test::Rate::Audio, {def.control(0), def.constant(0.f)}, 1);
  def.addUnit("Out", orvane::test::Rate::Audio, {def.constant(0.f), orvane::test::SynthDefBuilder::output(osc)}, 0);
  client.send(message("/d_recv", {OscArg::blob(def.bytes(2))}));
  client.send(message("/s_new", {OscArg::string("held"), OscArg::int32(1000), OscArg::int32(0), OscArg::int32(0)}));
  int32_t syncs = 0;
  if (!client.sync(syncs++)) {
    state.SkipWithError("the synth did not start");
    return;
  }

  const int batch = static_cast<int>(state.range(0));
  const uint64_t dropsBefore = kernelDrops(server().port());
  float value = 0.f;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      value += 1.f;
      client.send(message("/n_set", {OscArg::int32(1000), OscArg::string("freq"), OscArg::float32(value)}));
    }
    if (!client.sync(syncs++)) {
      state.SkipWithError("the sync after the batch went missing");
      return;
    }
  }
  const uint64_t drops = kernelDrops(server().port()) - dropsBefore;
  state.counters["kernel_drops"] = static_cast<double>(drops);
  client.send(message("/s_get", {OscArg::int32(1000), OscArg::string("freq")}));
  const auto last = client.waitFor("/n_set");
  if (!last || last->args.size() != 3 || last->args[2].asFloat32() != value) {
    state.SkipWithError("the last value set was lost");
  } else if (drops != 0) {
    state.SkipWithError("the server's socket dropped datagrams");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_NSetAbsorbed)->Arg(32)->Arg(128)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
