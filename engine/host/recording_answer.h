// What a start or stop of a recording comes to, and how it is told: the
// engine's recording calls and the commands that answer clients both speak
// it, so it sits below either.
#pragma once

#include <functional>
#include <string>

namespace orvane {

struct RecordingResult {
  bool ok = false;
  std::string path;   // the path asked for, or the one that was being recorded
  std::string error;  // empty on success
};

// Told what a start or stop came to, once, on the recording's thread (or
// on the caller's, for a refusal that needs no file).
using RecordingAnswer = std::function<void(const RecordingResult&)>;

}  // namespace orvane
