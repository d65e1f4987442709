// Recording control: where a recording goes when the client names no file,
// and the check of a recording path that a client sent. The engine's
// recording calls (OrvaneEngine's, in recording_control.cpp) run as below.
//
// A disk may hold a file call for seconds or for ever (a stalled USB stick, a
// frozen file system, a hung network mount), so no thread that answers
// clients makes one: a start or stop is handed to the recording's own
// thread ("Orvane-RecordIO"), which checks the path, makes its folders,
// fills the ten-second buffer, opens or closes the file and then answers.
// A slow disk delays only the answer to the client who asked. Once the
// engine goes, a call that still waits on the disk touches nothing of it
// again: everything of the engine that thread reaches is behind a
// RecordingGate (recording_gate.h), which the shutdown closes.
//
// The path comes from a client. Writing the file it names is the point of
// the command, but a path that names a folder, a device, a pipe or a socket
// is refused before anything is opened or created: opening a device can act
// on it (a tape rewinds), and a pipe can block the thread that opens it.
#pragma once

#include <string>

namespace orvane {

// Why path cannot be recorded to, or empty when it may be: empty path, a
// path ending in "/" (a folder by its form), or an existing path that is not
// a regular file ("recording path names a folder: <path>", "... a device:
// ...", "... a pipe: ...", "... a socket: ...", "recording path is not a
// regular file: <path>"), or a path the system cannot look at, with its
// reason ("recording path is too long for the system (a name or the whole
// path): <path>", "recording path cannot be looked at: <reason>: <path>").
// A missing file is fine: the recording creates it.
[[nodiscard]] std::string recordingPathError(const std::string& path);

// Where a recording goes when the client names no file:
// "<home>/Orvane/Recordings/orvane-YYYYMMDD-HHMMSS-mmm.<ext>" in local time,
// the extension "flac" for the format "flac" and "wav" otherwise. The home
// folder is $HOME, else the user's entry in the password database.
[[nodiscard]] std::string defaultRecordingPath(const std::string& format);

}  // namespace orvane
