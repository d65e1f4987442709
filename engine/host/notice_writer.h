// One OSC notice of the engine host, built into a fixed buffer of the
// caller's: arguments are gathered first (the type tags follow from them),
// then written at once, so that a notice too large for its buffer is known
// before anything is sent.
//
//   NoticeWriter n;
//   n.i(1).s(device).f(48000.f);
//   char buffer[1024];
//   if (size_t size = n.write("/orvane/devices/reopen.done", buffer, sizeof buffer)) send(buffer, size);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace orvane {

class NoticeWriter {
 public:
  NoticeWriter& i(int32_t value);
  NoticeWriter& f(float value);
  NoticeWriter& s(const std::string& value);

  // The message's size in buffer, or 0 when it does not fit in capacity.
  [[nodiscard]] size_t write(const char* address, char* buffer, size_t capacity) const;

 private:
  std::string mTags = ",";
  std::vector<std::variant<int32_t, float, std::string>> mArgs;
};

}  // namespace orvane
