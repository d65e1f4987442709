#include "server/command_outcome.h"

namespace orvane {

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
  if (text) w.addString(text);
  if (value) w.addInt32(*value);
}

}  // namespace orvane
