/*
 * Keeps the type tags and the arguments in step, one tag character per stored value, so that write
 * can lay out the address, tags and arguments in OSC order.
 */
#include "engine/host/notice_writer.h"

#include "server/packet_writer.h"

namespace orvane {

NoticeWriter& NoticeWriter::i(int32_t value) {
  mTags += 'i';
  mArgs.emplace_back(value);
  return *this;
}

NoticeWriter& NoticeWriter::f(float value) {
  mTags += 'f';
  mArgs.emplace_back(value);
  return *this;
}

NoticeWriter& NoticeWriter::s(const std::string& value) {
  mTags += 's';
  mArgs.emplace_back(value);
  return *this;
}

size_t NoticeWriter::write(const char* address, char* buffer, size_t capacity) const {
  PacketWriter w(buffer, capacity);
  w.addString(address);
  // The tags begin with a comma: i(1).s("x") gives ",is", and a notice without arguments still
  // sends ",".
  w.addString(mTags.c_str(), mTags.size());
  for (const auto& arg : mArgs) {
    // A variant holds one alternative, so one of these three tests matches.
    if (const auto* v = std::get_if<int32_t>(&arg)) w.addInt32(*v);
    if (const auto* v = std::get_if<float>(&arg)) w.addFloat(*v);
    if (const auto* v = std::get_if<std::string>(&arg)) w.addString(v->c_str(), v->size());
  }
  if (w.overflowed()) return 0;  // past the end of the buffer
  return static_cast<size_t>(w.size());
}

}  // namespace orvane
