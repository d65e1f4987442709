#include "server/command_outcome.h"

#include "osc/src/osc/utf8.h"

namespace orvane {

namespace {

// The text as the answer carries it: a reason is a sentence, not a line, so
// no line end it was written with goes out; and a text that echoes a
// client's path or name of any length is cut (never inside a character) to
// what the message can still hold beside the int after it, so that the
// command is answered rather than left without its answer.
std::string_view answered_text(const PacketWriter& w, std::string_view text, bool withValue) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const size_t after = withValue ? 4 : 0;
  if (w.remaining() < after + 4) return text;  // no room even for an empty text: the writer says so
  const size_t most = ((w.remaining() - after) & ~size_t{3}) - 1;
  return text.substr(0, osc_codec::utf8_cut(text, most));
}

}  // namespace

void write_command_outcome(PacketWriter& w, CommandOutcome outcome, std::string_view command, const char* text,
                           std::optional<int32_t> value) {
  w.addString(outcome == CommandOutcome::Done ? "/done" : "/fail");
  char tags[5] = ",s";
  char* tag = tags + 2;
  if (text) *tag++ = 's';
  if (value) *tag++ = 'i';
  *tag = '\0';
  w.addString(tags);
  w.addString(command.data(), command.size());
  if (text) {
    const std::string_view said = answered_text(w, text, value.has_value());
    w.addString(said.data(), said.size());
  }
  if (value) w.addInt32(*value);
}

}  // namespace orvane
