#include "transport/end_of_stream_sync.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "osc/src/osc/osc_arg.h"
#include "osc/src/osc/osc_encoder.h"

namespace orvane {
namespace {

// "/synced" and one int32: the size of every answer looked for.
constexpr uint32_t kAnswerBytes = 16;

std::vector<uint8_t> withId(const char* address, int32_t id) {
  const std::array<osc_codec::OscArg, 1> args{osc_codec::OscArg::int32(id)};
  return osc_codec::osc_encode_message(address, args);
}

}  // namespace

EndOfStreamSync::EndOfStreamSync()
    : mIds(static_cast<std::mt19937::result_type>(std::chrono::steady_clock::now().time_since_epoch().count())) {}

std::vector<uint8_t> EndOfStreamSync::start(uint32_t clientId) {
  std::lock_guard lock(mMutex);
  const auto id = static_cast<int32_t>(mIds());
  mAnswers[clientId] = withId("/synced", id);
  return withId("/sync", id);
}

bool EndOfStreamSync::isAnswer(uint32_t clientId, const uint8_t* data, uint32_t length) {
  // Every reply passes here: nearly all are told apart by their size alone.
  if (data == nullptr || length != kAnswerBytes) return false;
  std::lock_guard lock(mMutex);
  const auto it = mAnswers.find(clientId);
  if (it == mAnswers.end() || !std::equal(it->second.begin(), it->second.end(), data, data + length)) return false;
  mAnswers.erase(it);
  return true;
}

void EndOfStreamSync::forget(uint32_t clientId) {
  std::lock_guard lock(mMutex);
  mAnswers.erase(clientId);
}

}  // namespace orvane
