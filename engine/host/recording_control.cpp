#include "engine/host/recording_control.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/host/devices/device_session.h"
#include "engine/host/orvane_engine.h"
#include "engine/runtime/juce_audio_callback.h"
#include "engine/runtime/record_writer.h"
#include "platform/float_to_int.h"
#include "platform/host_log.h"
#include "platform/path_kind.h"
#include "platform/printable_text.h"

namespace orvane {
namespace {

// The answer clients get for a recording whose file did not open.
std::string refusalAnswer(const RecordOpenRefusal& refusal, const std::string& path, const std::string& format,
                          int32_t bitDepth, double rate) {
  const std::string shape = format + "/" + std::to_string(bitDepth);
  switch (refusal.kind) {
    case RecordOpenRefusal::Kind::Header:
      // The disk has no room even for the header (the writer said so in a
      // line): the client hears that, not a format it did not get wrong.
      return refusal.text + ": " + path;
    case RecordOpenRefusal::Kind::Rate: {
      char text[64];
      std::snprintf(text, sizeof text, "%.0fHz", rate);
      return "unsupported sample rate for " + shape + ": " + text;
    }
    case RecordOpenRefusal::Kind::Format: break;
    case RecordOpenRefusal::Kind::Nothing:
      // Neither the format nor the path is at fault (a server without
      // outputs): the reason alone.
      return refusal.text;
    case RecordOpenRefusal::Kind::Unopened:
      // Unless the format itself is the cause, the system's reason for the
      // path.
      return "unsupported format/bitDepth (or unwritable path): " + shape + ": " + refusal.text;
  }
  // The text clients know.
  return "unsupported format/bitDepth (or unwritable path): " + shape;
}

}  // namespace

std::string recordingPathError(const std::string& path) {
  if (path.empty()) return "no recording path given";
  if (path.back() == '/') return "recording path names a folder: " + path;
  int error = 0;
  switch (platform::path_kind(path.c_str(), &error)) {
    case platform::PathKind::kMissing:
    case platform::PathKind::kRegular: return {};
    case platform::PathKind::kDirectory: return "recording path names a folder: " + path;
    case platform::PathKind::kDevice: return "recording path names a device: " + path;
    case platform::PathKind::kPipe: return "recording path names a pipe: " + path;
    case platform::PathKind::kSocket: return "recording path names a socket: " + path;
    case platform::PathKind::kOther: break;
  }
  // A path the system would not even look at is refused with its reason,
  // not taken for a file of another kind.
  if (error == ENAMETOOLONG) return "recording path is too long for the system (a name or the whole path): " + path;
  if (error != 0) return "recording path cannot be looked at: " + std::generic_category().message(error) + ": " + path;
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

namespace {

// How long the shutdown waits for the take's close, then for the thread.
constexpr std::chrono::milliseconds kCloseLimit{1500};
constexpr std::chrono::milliseconds kThreadEndLimit{500};
// How long a start waits for a device change under way: longer than a
// switch takes with its open, retry and rollback each at the device layer's
// bound. And how often it looks.
constexpr std::chrono::seconds kDeviceChangeWait{40};
constexpr std::chrono::milliseconds kDeviceChangePoll{5};
// Opens a start makes when changes keep overtaking it.
constexpr int kOvertakenOpens = 3;

// Waits for what request answers; a request dropped unanswered (the engine
// went meanwhile) says so.
RecordingResult waitForAnswer(const std::function<void(RecordingAnswer)>& request) {
  auto answered = std::make_shared<std::promise<RecordingResult>>();
  std::future<RecordingResult> result = answered->get_future();
  request([answered](const RecordingResult& r) { answered->set_value(r); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    RecordingResult dropped;
    dropped.error = "the engine is shutting down";
    return dropped;
  }
}

// The device changes once none is under way; none when the engine went
// meanwhile or the change outlasts kDeviceChangeWait.
std::optional<DeviceSession::DeviceChanges> awaitDeviceChange(const DeviceSession& devices, RecordingGate& gate) {
  const auto giveUp = std::chrono::steady_clock::now() + kDeviceChangeWait;
  while (true) {
    const DeviceSession::DeviceChanges now = devices.deviceChanges();
    if (!now.underWay()) return now;
    if (!gate.run([] {}) || std::chrono::steady_clock::now() > giveUp) return std::nullopt;
    std::this_thread::sleep_for(kDeviceChangePoll);
  }
}

}  // namespace

void OrvaneEngine::requestRecordingStart(const std::string& path, const std::string& format, int32_t bitDepth,
                                         RecordingAnswer answer) {
  // Without its thread nothing would reach the file: the client hears why,
  // and no folder is made nor file opened.
  if (const std::string refused = mRecordThread.start(); !refused.empty()) {
    RecordingResult result;
    result.path = path;
    result.error = "no thread to write the recording: " + refused;
    platform::hostLog("[recording] not started: %s\n", result.error.c_str());
    answer(result);
    return;
  }
  const std::shared_ptr<RecordingGate> gate = mRecordingGate;
  if (!mRecordThread.post(
          [this, gate, path, format, bitDepth, answer] { openTake(gate, path, format, bitDepth, answer); })) {
    RecordingResult result;
    result.path = path;
    result.error = "the engine is shutting down";
    answer(result);
  }
}

void OrvaneEngine::requestRecordingStop(RecordingAnswer answer) {
  const std::shared_ptr<RecordingGate> gate = mRecordingGate;
  // A take has the thread running; without it there is none to stop.
  if (!mRecordThread.post([this, gate, answer] { closeTake(gate, answer); })) {
    RecordingResult result;
    result.error = "not recording";
    answer(result);
  }
}

RecordingResult OrvaneEngine::startRecording(const std::string& path, const std::string& format, int32_t bitDepth) {
  return waitForAnswer(
      [&](RecordingAnswer answer) { requestRecordingStart(path, format, bitDepth, std::move(answer)); });
}

RecordingResult OrvaneEngine::stopRecording() {
  return waitForAnswer([&](RecordingAnswer answer) { requestRecordingStop(std::move(answer)); });
}

// A take's start in its phases, on the recording's thread. A device change
// may give the World another rate: a take opened at the rate it had before
// would end at the first block of the new one, with nothing recorded. So the
// take opens only while no change is under way, at the rate the last change
// published, and a change that begins before the writer is in the
// callback's reach has the take opened again at the rate that change leaves.
// Every phase that touches the engine runs through the gate (through), and
// the one that ends the start answers in that same hold: once the engine
// went, nothing is answered.
class OrvaneEngine::TakeOpening {
 public:
  TakeOpening(OrvaneEngine& engine, const std::shared_ptr<RecordingGate>& gate, const std::string& path,
              const std::string& format, int32_t bitDepth, const RecordingAnswer& answer)
      : mEngine(engine), mGate(gate), mPath(path), mFormat(format), mBitDepth(bitDepth), mAnswer(answer) {
    mResult.path = path;
  }

  void run() {
    // A take under way is refused before any wait: this thread writes it.
    if (!through([&] { return refuseTakeUnderWay(); })) return;
    for (int attempt = 1;; ++attempt) {
      const std::optional<DeviceSession::DeviceChanges> before = awaitDeviceChange(*mEngine.mDevices, *mGate);
      if (!before) {
        mResult.error = "a device change is still under way: not recording";
        (void)through([&] {
          logNotStarted();
          return Step::End;
        });
        return;
      }
      TakeShape shape;
      if (!through([&] { return readShape(shape); })) return;
      std::unique_ptr<RecordWriter> writer = openFile(shape);
      if (!writer) {
        answer();
        return;
      }
      // Installed, or the engine went while the file was opened (the file is
      // closed here).
      if (!through([&] { return install(writer, *before, shape); })) return;
      // Overtaken: off its thread and closed; the next open writes the file
      // afresh.
      writer->finish();
      writer.reset();
      if (attempt >= kOvertakenOpens) {
        mResult.error = "the device kept changing while the recording opened: not recording";
        logNotStarted();
        answer();
        return;
      }
    }
  }

 private:
  // What a phase comes to: the start goes on, or it ends answered with
  // mResult.
  enum class Step { Next, End };
  // The rate and channels the take opens at.
  struct TakeShape {
    double rate = 0.0;
    int32_t channels = 0;
  };

  // Runs phase through the gate, answering in the same hold when it ends the
  // start. True when the start goes on: the gate was open and the phase did
  // not end it.
  template <typename Phase>
  bool through(Phase phase) {
    Step step = Step::End;
    const bool engineThere = mGate->run([&] {
      step = phase();
      if (step == Step::End) mAnswer(mResult);
    });
    return engineThere && step == Step::Next;
  }

  Step refuseTakeUnderWay() {
    if (mEngine.mCallback->recorder() == nullptr) return Step::Next;
    mResult.error = "already recording";
    return Step::End;
  }

  // The open device (else the live settings) as the last change published
  // it, not the device mutex, which a switch may hold for long.
  Step readShape(TakeShape& shape) {
    if (refuseTakeUnderWay() == Step::End) return Step::End;
    const std::shared_ptr<const DeviceSnapshot> now = mEngine.mDevices->snapshot();
    shape.rate = static_cast<double>(now->live.sampleRate);
    shape.channels = now->live.numOutputs;
    if (!now->open.name.empty()) {
      shape.rate = now->open.sampleRate;
      shape.channels = now->open.activeOutputs;
    }
    shape.channels = std::min(shape.channels, 2);
    return Step::Next;
  }

  // The file work: nothing of the engine is touched here. The writer, else
  // none with mResult refused.
  std::unique_ptr<RecordWriter> openFile(const TakeShape& shape) {
    // Checked before any folder is made or anything opened.
    if (std::string refused = recordingPathError(mPath); !refused.empty()) {
      mResult.error = std::move(refused);
      return nullptr;
    }
    // The parent folder and its missing ancestors, nothing else; what the
    // system said shows when the file is opened.
    const std::filesystem::path parent = std::filesystem::path(mPath).parent_path();
    if (!parent.empty()) {
      std::error_code ignored;
      std::filesystem::create_directories(parent, ignored);
    }
    // Ten seconds of frames; a rate that is not a usable number gives the
    // writer's own minimum (and opens no file).
    const int64_t fifoFrames = std::clamp<int64_t>(int64_t{truncToInt32(shape.rate)} * 10, 0, INT32_MAX);
    // The writer's thread tells what the audio thread dropped; the log holds
    // back all but a line a second.
    OrvaneEngine& engine = mEngine;
    const std::shared_ptr<RecordingGate>& gate = mGate;
    RecordOpening opening = RecordWriter::open(
        mPath.c_str(), mFormat.c_str(), mBitDepth, shape.rate, shape.channels, nullptr,
        static_cast<int32_t>(fifoFrames),
        [&engine, gate](int64_t frames) {
          gate->run([&] {
            engine.mRecordDrops.report(static_cast<uint64_t>(frames));
            engine.mRecordDrops.flush();
          });
        },
        [&gate](RecordOpenStep step) { gate->markFillingBuffer(step == RecordOpenStep::FillBuffer); });
    gate->markFillingBuffer(false);
    if (!opening.writer) mResult.error = refusalAnswer(opening.refusal, mPath, mFormat, mBitDepth, shape.rate);
    return std::move(opening.writer);
  }

  // The writer into the callback's reach, unless a change begun since the
  // rate was read is seen before it goes in, or just after (both sides order
  // their steps fully, so a change not seen then began after the take
  // started, and the take holds what the old rate rendered). Next when
  // overtaken, the writer still held here.
  Step install(std::unique_ptr<RecordWriter>& writer, const DeviceSession::DeviceChanges& before,
               const TakeShape& shape) {
    const auto changedSince = [&] { return mEngine.mDevices->deviceChanges().begun != before.begun; };
    if (changedSince()) return Step::Next;
    // Complete before the audio thread can see it.
    writer->registerWith(&mEngine.mRecordThread);
    mEngine.mCallback->setRecorder(writer.get());
    if (changedSince()) {
      (void)mEngine.mCallback->detachRecorder();
      return Step::Next;
    }
    (void)writer.release();
    mEngine.mRecordingPath = mPath;
    mResult.ok = true;
    platform::hostLog("[recording] started: %s (%s, %dbit, %.0fHz, %dch)\n", platform::ClientText(mPath).c_str(),
                      platform::ClientText(mFormat).c_str(), mBitDepth, shape.rate, shape.channels);
    return Step::End;
  }

  // The start ends here, answered with mResult while the engine is there.
  void answer() {
    (void)through([] { return Step::End; });
  }

  void logNotStarted() const {
    platform::hostLog("[recording] not started: %s: %s\n", mResult.error.c_str(), platform::ClientText(mPath).c_str());
  }

  OrvaneEngine& mEngine;
  const std::shared_ptr<RecordingGate>& mGate;
  const std::string& mPath;
  const std::string& mFormat;
  const int32_t mBitDepth;
  const RecordingAnswer& mAnswer;
  RecordingResult mResult;
};

void OrvaneEngine::openTake(const std::shared_ptr<RecordingGate>& gate, const std::string& path,
                            const std::string& format, int32_t bitDepth, const RecordingAnswer& answer) {
  TakeOpening(*this, gate, path, format, bitDepth, answer).run();
}

void OrvaneEngine::closeTake(const std::shared_ptr<RecordingGate>& gate, const RecordingAnswer& answer) {
  std::unique_ptr<RecordWriter> writer;
  std::string path;
  const bool engineThere = gate->run([&] {
    if (mCallback->recorder() == nullptr) {
      RecordingResult result;
      result.path = mRecordingPath;
      result.error = "not recording";
      if (answer) answer(result);
      return;
    }
    // Silence first, then the writer out of the callback's reach; detaching
    // returns only once no callback is inside the writer, and the muted
    // callbacks after it leave the timeline alone until it is reset here.
    // A headless driver keeps its own timeline: only a device callback is
    // muted and its timeline reset.
    const bool device = audioSourceKind() != AudioSourceKind::Headless;
    if (device) mCallback->mute();
    writer.reset(mCallback->detachRecorder());
    if (device) mCallback->resetTimeline();
    path = mRecordingPath;
  });
  if (!engineThere || !writer) return;
  // Takes the writer off its thread's slices (outside the gate: a slice
  // tells its drops through the gate while its thread holds the slice
  // lock, so the gate is never held while that lock is asked for), writes
  // what is still queued and closes the file; tells the last drops.
  writer->finish();
  gate->run([&] {
    mRecordDrops.flushNow();
    RecordingResult result;
    result.path = path;
    const int64_t dropped = writer->framesDropped();
    char droppedText[96] = "";
    if (dropped > 0)
      std::snprintf(droppedText, sizeof droppedText, "%lld frames dropped: the disk fell behind",
                    static_cast<long long>(dropped));
    // The file holds what reached it, but not the recording that was asked
    // for: the client hears why.
    if (const char* failure = writer->writeError(); failure[0] != '\0') {
      result.error = std::string(failure) + ": " + path;
    } else if (dropped > 0) {
      result.error = std::string(droppedText) + ": " + path;
    } else {
      result.ok = true;
    }
    if (dropped > 0) {
      platform::hostLog("[recording] stopped: %s (%s)\n", platform::ClientText(path).c_str(), droppedText);
    } else {
      platform::hostLog("[recording] stopped: %s\n", platform::ClientText(path).c_str());
    }
    mRecordingPath.clear();
    if (answer) answer(result);
  });
}

void OrvaneEngine::closeRecording() {
  const std::shared_ptr<RecordingGate> gate = mRecordingGate;
  // Behind whatever the gateway handed on before it stopped.
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  bool finished = true;
  if (mRecordThread.post([this, gate, closed] {
        closeTake(gate, {});
        closed->set_value();
      }))
    finished = done.wait_for(kCloseLimit) == std::future_status::ready;
  std::string held;
  gate->close([&] {
    if (finished) return;
    // Its thread may still be inside it: the writer is left as it is, only
    // out of the callback's reach.
    (void)mCallback->detachRecorder();
    held = mRecordingPath.empty() ? std::string("a recording being opened") : mRecordingPath;
  });
  if (!mRecordThread.stopWithin(kThreadEndLimit) || !finished) {
    if (held.empty()) held = "a recording";
    // A start at a very high rate can outlast the bound filling its buffer
    // with no disk call under way: the line names what holds it.
    if (gate->fillingBuffer()) {
      platform::hostLog(
          "[recording] %s still fills its ten-second buffer in memory (no disk holds it): its start is left "
          "unfinished\n",
          platform::ClientText(held).c_str());
    } else {
      platform::hostLog("[recording] the disk still holds %s: its file is left to the system\n",
                        platform::ClientText(held).c_str());
    }
  }
  mRecordingPath.clear();
  mRecordingGate = std::make_shared<RecordingGate>();
}

}  // namespace orvane
