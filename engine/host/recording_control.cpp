#include "engine/host/recording_control.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

#include "engine/host/devices/device_session.h"
#include "engine/host/orvane_engine.h"
#include "engine/runtime/juce_audio_callback.h"
#include "engine/runtime/record_writer.h"
#include "platform/float_to_int.h"
#include "platform/host_log.h"
#include "platform/path_kind.h"
#include "platform/printable_text.h"

namespace orvane {

std::string recordingPathError(const std::string& path) {
  if (path.empty()) return "no recording path given";
  if (path.back() == '/') return "recording path names a folder: " + path;
  switch (platform::path_kind(path.c_str())) {
    case platform::PathKind::kMissing:
    case platform::PathKind::kRegular: return {};
    case platform::PathKind::kDirectory: return "recording path names a folder: " + path;
    case platform::PathKind::kDevice: return "recording path names a device: " + path;
    case platform::PathKind::kPipe: return "recording path names a pipe: " + path;
    case platform::PathKind::kSocket: return "recording path names a socket: " + path;
    case platform::PathKind::kOther: break;
  }
  return "recording path is not a regular file: " + path;
}

std::string defaultRecordingPath(const std::string& format) {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
    home = env;
  } else {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  // Appended rather than assigned: GCC 12 takes assigning a literal here for
  // an overlapping copy (-Wrestrict) in an optimised build.
  if (home.empty()) home.push_back('.');

  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char name[64];
  std::snprintf(name, sizeof name, "orvane-%04d%02d%02d-%02d%02d%02d-%03d.%s", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis),
                format == "flac" ? "flac" : "wav");
  return (std::filesystem::path(home) / "Orvane" / "Recordings" / name).string();
}

RecordingResult OrvaneEngine::startRecording(const std::string& path, const std::string& format, int32_t bitDepth) {
  std::lock_guard<std::mutex> lock(mRecordingMutex);
  RecordingResult result;
  result.path = path;
  if (mCallback->recorder() != nullptr) {
    result.error = "already recording";
    return result;
  }
  // Checked before any folder is made or anything opened.
  if (std::string refused = recordingPathError(path); !refused.empty()) {
    result.error = std::move(refused);
    return result;
  }

  // Without its writer thread nothing would reach the file: the client hears
  // why, and no folder is made nor file opened.
  if (const std::string refused = mRecordThread.start(); !refused.empty()) {
    result.error = "no thread to write the recording: " + refused;
    platform::hostLog("[recording] not started: %s\n", result.error.c_str());
    return result;
  }

  // The gateway asks: the open device (else the live settings) as the last
  // change published it, not the device mutex, which a switch may hold while
  // it waits for the gateway.
  const std::shared_ptr<const DeviceSnapshot> now = mDevices->snapshot();
  double rate = static_cast<double>(now->live.sampleRate);
  int32_t channels = now->live.numOutputs;
  if (!now->open.name.empty()) {
    rate = now->open.sampleRate;
    channels = now->open.activeOutputs;
  }
  channels = std::min(channels, 2);

  // The parent folder and its missing ancestors, nothing else; whether that
  // worked shows when the file is opened.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
  }

  // Ten seconds of frames; a rate that is not a usable number gives the
  // writer's own minimum (and opens no file).
  const int64_t fifoFrames = std::clamp<int64_t>(int64_t{truncToInt32(rate)} * 10, 0, INT32_MAX);
  // The writer's thread tells what the audio thread dropped; the log holds
  // back all but a line a second.
  auto writer = std::make_unique<RecordWriter>(path.c_str(), format.c_str(), bitDepth, rate, channels, &mRecordThread,
                                               static_cast<int32_t>(fifoFrames), [this](int64_t frames) {
                                                 mRecordDrops.report(static_cast<uint64_t>(frames));
                                                 mRecordDrops.flush();
                                               });
  if (writer->headerRefused()) {
    // The disk has no room even for the header (the writer said so in a
    // line): the client hears that, not a format it did not get wrong.
    result.error = std::string(writer->openError()) + ": " + path;
    return result;
  }
  if (writer->rateRefused()) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0fHz", rate);
    result.error = "unsupported sample rate for " + format + "/" + std::to_string(bitDepth) + ": " + text;
    return result;
  }
  if (!writer->isOpen()) {
    result.error = "unsupported format/bitDepth (or unwritable path): " + format + "/" + std::to_string(bitDepth);
    return result;
  }
  // Complete before the audio thread can see it.
  mCallback->setRecorder(writer.release());
  mRecordingPath = path;
  result.ok = true;
  platform::hostLog("[recording] started: %s (%s, %dbit, %.0fHz, %dch)\n", platform::ClientText(path).c_str(),
                    platform::ClientText(format).c_str(), bitDepth, rate, channels);
  return result;
}

RecordingResult OrvaneEngine::stopRecording() {
  std::lock_guard<std::mutex> lock(mRecordingMutex);
  RecordingResult result;
  result.path = mRecordingPath;
  if (mCallback->recorder() == nullptr) {
    result.error = "not recording";
    return result;
  }
  // Silence first, then the writer out of the callback's reach; detaching
  // returns only once no callback is inside the writer, and the muted
  // callbacks after it leave the timeline alone until it is reset here.
  // A headless driver keeps its own timeline: only a device callback is
  // muted and its timeline reset.
  const bool device = audioSourceKind() != AudioSourceKind::Headless;
  if (device) mCallback->mute();
  std::unique_ptr<RecordWriter> writer(mCallback->detachRecorder());
  if (device) mCallback->resetTimeline();
  // Writes what is still queued and closes the file; tells the last drops.
  writer->finish();
  mRecordDrops.flushNow();
  const int64_t dropped = writer->framesDropped();
  char droppedText[96] = "";
  if (dropped > 0)
    std::snprintf(droppedText, sizeof droppedText, "%lld frames dropped: the disk fell behind",
                  static_cast<long long>(dropped));
  // The file holds what reached it, but not the recording that was asked
  // for: the client hears why.
  if (const char* failure = writer->writeError(); failure[0] != '\0') {
    result.error = std::string(failure) + ": " + mRecordingPath;
  } else if (dropped > 0) {
    result.error = std::string(droppedText) + ": " + mRecordingPath;
  } else {
    result.ok = true;
  }
  writer.reset();
  if (dropped > 0) {
    platform::hostLog("[recording] stopped: %s (%s)\n", platform::ClientText(mRecordingPath).c_str(), droppedText);
  } else {
    platform::hostLog("[recording] stopped: %s\n", platform::ClientText(mRecordingPath).c_str());
  }
  mRecordingPath.clear();
  return result;
}

}  // namespace orvane
