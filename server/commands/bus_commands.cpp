/*
 * Writes control buses from a message's arguments and answers with their values. The setting
 * commands go through WriteBus, so value and stamp change together; the reading ones collect
 * values in a ReplyBuilder and send it once at the end. A bus out of range ends the message with
 * an error, except in Cmd_c_fill, which cuts the range to the buses that exist. Groups written
 * before such an error stay written.
 */
#include "server/commands/bus_commands.h"

#include <cstdint>

#include "server/command_library.h"
#include "server/commands/command_args.h"
#include "server/perform_osc.h"
#include "server/world.h"

namespace orvane {
namespace {

bool BusIndexValid(const World* world, int64_t index) {
  return index >= 0 && index < static_cast<int64_t>(world->mNumControlBuses);
}

void WriteBus(World* world, int64_t index, float value) {
  world->mControlBuses[index] = value;
  world->mControlBusStamps[index] = world->mBlockCount;
}

// The range index .. index + count - 1 of "c_setn" and "c_getn": 0, or 8 when
// it starts below 0, ends past the last bus or is empty.
int32_t CheckRange(const World* world, int32_t index, int32_t count, int64_t* last) {
  if (index < 0) return kErr_IndexOutOfRange;
  *last = int64_t{index} + count - 1;
  // The second test catches counts below 1: index 5 with count 0 gives last 4, a real bus but
  // below the start. The 64-bit sum keeps a large index and count from wrapping.
  if (!BusIndexValid(world, *last) || *last < index) return kErr_IndexOutOfRange;
  return kErr_None;
}

}  // namespace

int32_t Cmd_c_set(World* world, int32_t size, const char* bytes, const ReplyRoute*) {
  OscArgReader args(bytes, size);
  // An index and its value take 8 bytes, so a lone index at the end is left unread.
  while (args.remain() >= 8) {
    const int32_t index = args.nextInt(0);
    const float value = args.nextFloat(0.f);
    if (!BusIndexValid(world, index)) return kErr_IndexOutOfRange;
    WriteBus(world, index, value);
  }
  return kErr_None;
}

int32_t Cmd_c_setn(World* world, int32_t size, const char* bytes, const ReplyRoute*) {
  OscArgReader args(bytes, size);
  while (!args.atEnd()) {
    const int32_t index = args.nextInt(0);
    const int32_t count = args.nextInt(0);
    // An empty group at a bus that exists writes nothing and the next group
    // follows it, as with the buffer's groups.
    if (count == 0 && BusIndexValid(world, index)) continue;
    int64_t last = 0;
    const int32_t code = CheckRange(world, index, count, &last);
    if (code != kErr_None) return code;
    args.forEachGroupValue(count,
                           [&](int64_t offset) { WriteBus(world, int64_t{index} + offset, args.nextFloat(0.f)); });
  }
  return kErr_None;
}

int32_t Cmd_c_fill(World* world, int32_t size, const char* bytes, const ReplyRoute*) {
  OscArgReader args(bytes, size);
  while (args.remain() > 11) {
    const int32_t index = args.nextInt(0);
    const int32_t count = args.nextInt(0);
    const float value = args.nextFloat(0.f);
    int64_t last = int64_t{index} + count - 1;
    // With 128 buses, index -2 and count 5 fill buses 0 to 2, and index 126 and count 4 fill 126
    // and 127. A range wholly outside is passed over and the next group still runs.
    if (last < 0 || index >= static_cast<int64_t>(world->mNumControlBuses)) continue;
    const int64_t first = index < 0 ? 0 : index;
    if (last >= static_cast<int64_t>(world->mNumControlBuses)) last = world->mNumControlBuses - 1;
    for (int64_t i = first; i <= last; ++i) WriteBus(world, i, value);
  }
  return kErr_None;
}

int32_t Cmd_c_get(World* world, int32_t size, const char* bytes, const ReplyRoute* route) {
  OscArgReader args(bytes, size);
  ReplyBuilder reply(world, "/c_set");
  if (!reply.ok()) return kErr_OutOfRealTimeMemory;
  while (args.remain() >= 4 && !reply.full()) {
    const int32_t index = args.nextInt(0);
    // Leaving here drops the values gathered so far: the builder's destructor returns its block
    // and no partial reply goes out.
    if (!BusIndexValid(world, index)) return kErr_IndexOutOfRange;
    reply.addInt(index);
    reply.addFloat(world->mControlBuses[index]);
  }
  return reply.send(route);
}

int32_t Cmd_c_getn(World* world, int32_t size, const char* bytes, const ReplyRoute* route) {
  OscArgReader args(bytes, size);
  ReplyBuilder reply(world, "/c_setn");
  if (!reply.ok()) return kErr_OutOfRealTimeMemory;
  while (!args.atEnd() && !reply.full()) {
    const int32_t index = args.nextInt(0);
    const int32_t count = args.nextInt(0);
    int64_t last = 0;
    // Unlike in Cmd_c_setn, a count of 0 is refused here even at a bus that exists.
    const int32_t code = CheckRange(world, index, count, &last);
    if (code != kErr_None) return code;
    reply.addInt(index);
    reply.addInt(count);
    for (int64_t i = index; i <= last && !reply.full(); ++i) reply.addFloat(world->mControlBuses[i]);
  }
  return reply.send(route);
}

}  // namespace orvane
