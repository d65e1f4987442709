// Recording control: what a start or stop of a recording answers, and the
// check of a recording path that a client sent.
//
// The path comes from a client. Writing the file it names is the point of
// the command, but a path that names a folder, a device, a pipe or a socket
// is refused before anything is opened or created: opening a device can act
// on it (a tape rewinds), and a pipe can block the thread that opens it.
#pragma once

#include <string>

namespace orvane {

struct RecordingResult {
  bool ok = false;
  std::string path;   // the path asked for, or the one that was being recorded
  std::string error;  // empty on success
};

// Why path cannot be recorded to, or empty when it may be: empty path, a
// path ending in "/" (a folder by its form), or an existing path that is not
// a regular file ("recording path names a folder: <path>", "... a device:
// ...", "... a pipe: ...", "... a socket: ...", "recording path is not a
// regular file: <path>"). A missing file is fine: the recording creates it.
[[nodiscard]] std::string recordingPathError(const std::string& path);

// Where a recording goes when the client names no file:
// "<home>/Orvane/Recordings/orvane-YYYYMMDD-HHMMSS-mmm.<ext>" in local time,
// the extension "flac" for the format "flac" and "wav" otherwise. The home
// folder is $HOME, else the user's entry in the password database.
[[nodiscard]] std::string defaultRecordingPath(const std::string& format);

}  // namespace orvane
