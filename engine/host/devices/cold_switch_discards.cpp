#include "engine/host/devices/cold_switch_discards.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/engine_scheduler.h"
#include "engine/runtime/osc_egress.h"
#include "engine/runtime/prefix_route_table.h"
#include "engine/runtime/router.h"
#include "osc/src/osc/wire_format.h"
#include "osc/src/osc/wire_predicates.h"
#include "platform/host_log.h"
#include "server/command_library.h"
#include "server/packet_writer.h"
#include "server/perform_osc.h"

namespace orvane {
namespace {

// The commands whose sender waits for an answer: "/done", "/synced" or a
// reply of their own.
constexpr std::string_view kAnsweringCommands[] = {
    "sync",
    "notify",
    "status",
    "version",
    "quit",
    "rtMemoryStatus",
    "superclock_get",
    "d_recv",
    "d_load",
    "d_loadDir",
    "b_alloc",
    "b_allocRead",
    "b_allocReadChannel",
    "b_allocPtr",
    "b_read",
    "b_readChannel",
    "b_write",
    "b_free",
    "b_close",
    "b_zero",
    "b_gen",
    "b_get",
    "b_getn",
    "b_query",
    "c_get",
    "c_getn",
    "s_get",
    "s_getn",
    "n_query",
    "g_queryTree",
};

bool answers(std::string_view name) {
  for (std::string_view command : kAnsweringCommands)
    if (command == name) return true;
  return false;
}

// Length of the zero-terminated string at data[0, length), padded to 4;
// 0 when it has no terminator there.
uint32_t paddedString(const uint8_t* data, uint32_t length) {
  const void* end = std::memchr(data, 0, length);
  if (!end) return 0;
  const auto chars = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - data);
  return (chars + 4) & ~uint32_t{3};
}

}  // namespace

void ColdSwitchDiscards::begin() {
  mPackets.clear();
  mPackets.reserve(64);
  mCounts = Counts{};
  mCollecting = true;
  engine_set_discard_sink(&ColdSwitchDiscards::take, this);
}

void ColdSwitchDiscards::take(void* context, uint32_t sourceId, const uint8_t* payload, uint32_t length, bool timed) {
  auto* self = static_cast<ColdSwitchDiscards*>(context);
  self->mPackets.push_back(Packet{sourceId, timed, std::vector<uint8_t>(payload, payload + length)});
}

void ColdSwitchDiscards::settle() {
  if (!mCollecting) return;
  engine_set_discard_sink(nullptr, nullptr);
  mCollecting = false;
  for (const Packet& p : mPackets) {
    const auto length = static_cast<uint32_t>(p.bytes.size());
    const uint8_t* data = p.bytes.data();
    // A message on its own that the audio thread would have handed to the
    // control queue: the engine's commands need no World.
    if (!p.timed && !osc_codec::begins_with_bundle_name(data, length, osc_codec::kBundleHeaderBytes)) {
      RouteTarget target;
      if (mRoutes.lookup(data, length, &target) && target.handler && target.handler != &route_to_world &&
          target.handler != &handle_sched_flush) {
        const RouteCallCtx call{p.sourceId, NtpTime{}, NtpTime{}};
        (void)target.handler(target.context, &call, data, length);
        ++mCounts.handedOn;
        continue;
      }
    }
    discard(p.sourceId, data, length, 0);
  }
  mPackets.clear();
  if (mCounts.discarded > 0 || mCounts.handedOn > 0)
    platform::hostLog(
        "[orvane] cold switch: %u commands discarded (%u answered \"/fail\"), %u control commands "
        "handed on\n",
        mCounts.discarded, mCounts.answered, mCounts.handedOn);
}

void ColdSwitchDiscards::discard(uint32_t sourceId, const uint8_t* data, uint32_t length, int depth) {
  // The World takes a bundle inside a bundle from 8 bytes on.
  if (!osc_codec::begins_with_bundle_name(data, length, depth == 0 ? osc_codec::kBundleHeaderBytes : 8)) {
    discardMessage(sourceId, data, length);
    return;
  }
  for (uint32_t at = osc_codec::kBundleHeaderBytes; at + 4 <= length;) {
    const uint32_t size = osc_codec::read_be32(data + at);
    if (size > length - at - 4) break;
    // Deeper bundles than the World performs were never going to run.
    if (depth < kMaxBundleDepth) discard(sourceId, data + at + 4, size, depth + 1);
    at += 4 + size;
  }
}

void ColdSwitchDiscards::discardMessage(uint32_t sourceId, const uint8_t* data, uint32_t length) {
  if (length == 0) return;
  ++mCounts.discarded;
  std::string_view name;
  uint32_t addressBytes = 0;
  if (data[0] == 0) {
    // A command by its number.
    if (length < 4) return;
    if (const HX_LibCmd* command = CommandLibrary_FindByNumber(data[3])) name = command->name();
    addressBytes = 4;
  } else {
    addressBytes = paddedString(data, length);
    if (addressBytes == 0) return;
    name = std::string_view(reinterpret_cast<const char*>(data));
  }
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (sourceId == 0 || !answers(name)) return;

  // The first argument, when it is an int: the buffer or the sync id.
  bool haveInt = false;
  int32_t first = 0;
  if (addressBytes < length && data[addressBytes] == ',') {
    const uint32_t tagBytes = paddedString(data + addressBytes, length - addressBytes);
    const uint32_t argAt = addressBytes + tagBytes;
    if (tagBytes >= 4 && data[addressBytes + 1] == 'i' && argAt <= length && length - argAt >= 4) {
      haveInt = true;
      first = static_cast<int32_t>(osc_codec::read_be32(data + argAt));
    }
  }
  char command[64] = "/";
  std::memcpy(command + 1, name.data(), std::min(name.size(), sizeof command - 2));
  char buffer[256];
  PacketWriter w(buffer, sizeof buffer);
  w.addString("/fail");
  w.addString(haveInt ? ",ssi" : ",ss");
  w.addString(command);
  w.addString(kColdSwitchDiscardReason);
  if (haveInt) w.addInt32(first);
  // Cannot overflow with the names above; nothing is sent then.
  if (w.overflowed()) return;
  if (mEgress.reply(sourceId, reinterpret_cast<const uint8_t*>(w.data()), static_cast<uint32_t>(w.size())))
    ++mCounts.answered;
}

}  // namespace orvane
