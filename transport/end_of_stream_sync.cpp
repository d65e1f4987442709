#include "transport/end_of_stream_sync.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <span>

#include "osc/src/osc/osc_arg.h"
#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/osc_encoder.h"

namespace orvane {
namespace {

// "/synced" and one int32: the size of every "/synced" looked for.
constexpr uint32_t kSyncedBytes = 16;
// The address every "/fail" begins with, padded.
constexpr std::array<uint8_t, 8> kFailAddress{'/', 'f', 'a', 'i', 'l', 0, 0, 0};

std::vector<uint8_t> withId(const char* address, int32_t id) {
  const std::array<osc_codec::OscArg, 1> args{osc_codec::OscArg::int32(id)};
  return osc_codec::osc_encode_message(address, args);
}

// Whether a "/fail" is that of a "/sync" that names id last, as a discarded
// command's answer does.
bool failsSync(const uint8_t* data, uint32_t length, int32_t id) {
  const auto fail = osc_codec::osc_decode_message(std::span<const uint8_t>(data, length));
  if (!fail || fail->args.size() < 2) return false;
  const osc_codec::OscArg& command = fail->args.front();
  const osc_codec::OscArg& last = fail->args.back();
  return command.kind() == osc_codec::OscKind::String && command.asText() == "/sync" &&
         last.kind() == osc_codec::OscKind::Int32 && last.asInt32() == id;
}

}  // namespace

EndOfStreamSync::EndOfStreamSync()
    : mIds(static_cast<std::mt19937::result_type>(std::chrono::steady_clock::now().time_since_epoch().count())) {}

void EndOfStreamSync::end(uint32_t clientId) {
  std::lock_guard lock(mMutex);
  mSyncs[clientId] = Sync{};
}

bool EndOfStreamSync::owed(uint32_t clientId) {
  std::lock_guard lock(mMutex);
  const auto it = mSyncs.find(clientId);
  return it != mSyncs.end() && !it->second.taken;
}

std::vector<uint8_t> EndOfStreamSync::take(uint32_t clientId) {
  std::lock_guard lock(mMutex);
  const auto id = static_cast<int32_t>(mIds());
  mSyncs[clientId] = Sync{.taken = true, .id = id, .synced = withId("/synced", id)};
  return withId("/sync", id);
}

bool EndOfStreamSync::isAnswer(uint32_t clientId, const uint8_t* data, uint32_t length) {
  // Every reply passes here: nearly all are told apart by their size and
  // first bytes alone.
  if (data == nullptr) return false;
  const bool synced = length == kSyncedBytes;
  if (!synced && (length < kFailAddress.size() || !std::equal(kFailAddress.begin(), kFailAddress.end(), data)))
    return false;
  std::lock_guard lock(mMutex);
  const auto it = mSyncs.find(clientId);
  if (it == mSyncs.end() || !it->second.taken) return false;
  const Sync& sync = it->second;
  const bool answers = synced ? std::equal(sync.synced.begin(), sync.synced.end(), data, data + length)
                              : failsSync(data, length, sync.id);
  if (answers) mSyncs.erase(it);
  return answers;
}

void EndOfStreamSync::forget(uint32_t clientId) {
  std::lock_guard lock(mMutex);
  mSyncs.erase(clientId);
}

}  // namespace orvane
