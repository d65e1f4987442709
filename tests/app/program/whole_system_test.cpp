// The whole system as a user meets it: the real program started headless,
// driven over UDP by a real OSC client. An instrument definition goes in from
// memory ("d_recv") and from disk ("d_load"), a phrase of 16 timed bundles
// plays while the server records, and the recording read back with
// libsndfile matches an offline render of the same definition and bundle
// times made in this process with the render harness. A second client
// watching with "/notify" sees exactly the node events of the phrase, and
// stopping the recording leaves the headless clock on time.
#include <signal.h>
#include <sndfile.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/temp_folder.h"
#include "fixtures/test_values.h"
#include "test-tools/osc_client.h"
#include "test-tools/render_harness.h"
#include "test-tools/server_process.h"
#include "test-tools/synthdef_writer.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kBlock = 64;
constexpr int kNotes = 16;
// One note every 96 blocks (0.128 s); a note lasts 0.004 + 0.08 s, so notes
// on time never overlap and the recording is silent between them.
constexpr int32_t kSpacingBlocks = 96;
constexpr int32_t kSpacingFrames = kSpacingBlocks * kBlock;
// Blocks a note needs until its envelope has ended and the synth is freed.
constexpr int32_t kNoteBlocks = 66;
constexpr int32_t kFirstNodeId = 1000;

const char* const kDefName = "phrase_voice";

// "Saw" through "RLPF" whose cutoff a control-rate "SinOsc" moves, shaped by
// "EnvGen" (done action 2) and panned by "Pan2" into "Out".
SynthDefBuilder Instrument() {
  SynthDefBuilder d(kDefName);
  const int freq = d.addControl("freq", 220.f);
  const int pan = d.addControl("pan", 0.f);
  const int amp = d.addControl("amp", 0.3f);
  d.controlUnit();
  const int lfo = d.addUnit("SinOsc", Rate::Control, {d.constant(7.f), d.constant(0.f)}, 1);
  const int cutoff = d.addUnit("MulAdd", Rate::Control, {d.output(lfo), d.constant(900.f), d.constant(1500.f)}, 1);
  const int saw = d.addUnit("Saw", Rate::Audio, {d.control(freq)}, 1);
  const int filtered = d.addUnit("RLPF", Rate::Audio, {d.output(saw), d.output(cutoff), d.constant(0.3f)}, 1);
  // gate, level scale, level bias, time scale, done action; then the
  // envelope: start level, stages, release node, loop node, and per stage
  // level, time, shape (1: linear), curve.
  const int env = d.addUnit(
      "EnvGen", Rate::Control,
      {d.constant(1.f), d.constant(1.f), d.constant(0.f), d.constant(1.f), d.constant(2.f), d.constant(0.f),
       d.constant(2.f), d.constant(-99.f), d.constant(-99.f), d.constant(1.f), d.constant(0.004f), d.constant(1.f),
       d.constant(0.f), d.constant(0.f), d.constant(0.08f), d.constant(1.f), d.constant(0.f)},
      1);
  const int shaped = d.addUnit("MulAdd", Rate::Audio, {d.output(filtered), d.output(env), d.constant(0.f)}, 1);
  const int panned = d.addUnit("Pan2", Rate::Audio, {d.output(shaped), d.control(pan), d.control(amp)}, 2);
  d.addUnit("Out", Rate::Audio, {d.constant(0.f), d.output(panned, 0), d.output(panned, 1)}, 0);
  return d;
}

struct Note {
  float freq;
  float pan;
};
Note NoteOf(int i) {
  static const float kSteps[] = {0.f, 3.f, 7.f, 10.f, 12.f, 10.f, 7.f, 5.f};
  return {110.f * std::pow(2.f, (kSteps[i % 8] + (i >= 8 ? 5.f : 0.f)) / 12.f), -0.75f + 0.1f * static_cast<float>(i)};
}
std::vector<ControlSetting> ControlsOf(int i) {
  const Note n = NoteOf(i);
  return {{"freq", n.freq}, {"pan", n.pan}};
}

// Interleaved stereo frames of a sound file; empty when it does not open.
std::vector<float> ReadStereo(const std::string& path, SF_INFO& info) {
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr || info.channels != 2) {
    if (file) sf_close(file);
    return {};
  }
  std::vector<float> frames(static_cast<size_t>(info.frames) * 2);
  const sf_count_t read = sf_readf_float(file, frames.data(), info.frames);
  sf_close(file);
  frames.resize(static_cast<size_t>(std::max<sf_count_t>(read, 0)) * 2);
  return frames;
}

// First frame at or after `from` where either channel is not silent; -1 for none.
int64_t FirstSound(const std::vector<float>& stereo, int64_t from) {
  for (int64_t f = std::max<int64_t>(from, 0); f < static_cast<int64_t>(stereo.size() / 2); ++f)
    if (stereo[2 * f] != 0.f || stereo[2 * f + 1] != 0.f) return f;
  return -1;
}

// The first notes of the phrase rendered offline, as many as startBlocks
// holds: note i starts at block startBlocks[i]; frames interleaved, `blocks`
// blocks long.
std::vector<float> RenderOffline(const std::vector<int64_t>& startBlocks, int64_t blocks) {
  RenderHarness h(kBlock, kRate);
  EXPECT_TRUE(h.AddDef(Instrument()));
  std::vector<float> out;
  out.reserve(static_cast<size_t>(blocks * kBlock * 2));
  for (int64_t b = 0; b < blocks; ++b) {
    for (size_t i = 0; i < startBlocks.size(); ++i) {
      if (startBlocks[i] == b) {
        EXPECT_EQ(h.NewSynth(kDefName, kFirstNodeId + static_cast<int32_t>(i), ControlsOf(static_cast<int>(i))), 0);
      }
    }
    h.RenderBlock();
    const std::vector<float> left = h.AudioBus(0), right = h.AudioBus(1);
    for (int32_t s = 0; s < kBlock; ++s) {
      out.push_back(left[static_cast<size_t>(s)]);
      out.push_back(right[static_cast<size_t>(s)]);
    }
  }
  return out;
}

// Where note i first sounds within its own block-aligned rendering.
int64_t OnsetWithinNote(int i) {
  RenderHarness h(kBlock, kRate);
  EXPECT_TRUE(h.AddDef(Instrument()));
  EXPECT_EQ(h.NewSynth(kDefName, kFirstNodeId, ControlsOf(i)), 0);
  const std::vector<std::vector<float>> buses = h.RenderBuses({0, 1}, kNoteBlocks);
  EXPECT_EQ(h.Synth(kFirstNodeId), nullptr) << "the envelope's done action frees the note within its blocks";
  std::vector<float> stereo;
  for (size_t s = 0; s < buses[0].size(); ++s) {
    stereo.push_back(buses[0][s]);
    stereo.push_back(buses[1][s]);
  }
  return FirstSound(stereo, 0);
}

TEST(WholeSystemTest, APhrasePlayedOverUdpIsRecordedAsTheOfflineRenderAndEveryNoteEnds) {
  TempFolder folder("piece");
  ASSERT_FALSE(folder.path().empty());
  const std::vector<uint8_t> defBytes = Instrument().bytes(2);
  const std::string defPath = folder.file("phrase_voice.hxsyndef");
  {
    std::ofstream file(defPath, std::ios::binary);
    file.write(reinterpret_cast<const char*>(defBytes.data()), static_cast<std::streamsize>(defBytes.size()));
  }
  const std::string recording = folder.file("phrase.wav");

  RunningServer server({"-z", std::to_string(kBlock), "-S", "48000"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient player(server.port());
  OscClient watcher(server.port());
  ASSERT_TRUE(player.ok() && watcher.ok());

  // The same definition from memory, then from disk (replacing it with the
  // same bytes): both are accepted.
  player.send(message("/d_recv", {OscArg::blob(defBytes)}));
  auto done = player.waitFor("/done");
  ASSERT_TRUE(done && !done->args.empty()) << server.process().stderrText();
  EXPECT_EQ(done->args[0].asText(), "/d_recv");
  player.send(message("/d_load", {OscArg::string(defPath)}));
  done = player.waitFor("/done");
  ASSERT_TRUE(done && !done->args.empty()) << server.process().stderrText();
  EXPECT_EQ(done->args[0].asText(), "/d_load");

  watcher.send(message("/notify", {OscArg::int32(1)}));
  done = watcher.waitFor("/done");
  ASSERT_TRUE(done && !done->args.empty());
  EXPECT_EQ(done->args[0].asText(), "/notify");

  player.send(message("/orvane/record/start", {OscArg::string(recording), OscArg::string("wav"), OscArg::int32(32)}));
  auto started = player.waitFor("/orvane/record/start.reply");
  ASSERT_TRUE(started && started->args.size() == 2);
  ASSERT_EQ(started->args[0].asInt32(), 1) << started->args[1].asText();

  // The phrase: 16 bundles at exact NTP times, 0.128 s apart, the first one
  // well ahead so none is late.
  const uint64_t first = ntpIn(600ms);
  const uint64_t spacing =
      static_cast<uint64_t>(std::llround(static_cast<double>(kSpacingFrames) / kRate * 4294967296.0));
  for (int i = 0; i < kNotes; ++i) {
    const Note n = NoteOf(i);
    ASSERT_TRUE(player.send(bundle(
        first + static_cast<uint64_t>(i) * spacing,
        {message("/s_new",
                 {OscArg::string(kDefName), OscArg::int32(kFirstNodeId + i), OscArg::int32(1), OscArg::int32(0),
                  OscArg::string("freq"), OscArg::float32(n.freq), OscArg::string("pan"), OscArg::float32(n.pan)})})));
  }

  // Every synth ends on its own (done action 2); generous bound against a hang.
  const bool allEnded = watcher.waitUntil(
      [](const std::vector<DecodedOscMessage>& all) {
        return std::count_if(all.begin(), all.end(),
                             [](const DecodedOscMessage& m) { return m.address == "/n_end"; }) >= kNotes;
      },
      30s);
  ASSERT_TRUE(allEnded) << server.process().stderrText();
  ASSERT_TRUE(player.sync(1));

  player.send(message("/orvane/record/stop"));
  auto stopped = player.waitFor("/orvane/record/stop.reply");
  ASSERT_TRUE(stopped && !stopped->args.empty());
  EXPECT_EQ(stopped->args[0].asInt32(), 1);
  // The node events of the phrase, checked once the log tells whether the
  // server drifted.
  std::vector<std::pair<std::string, int32_t>> events;
  for (const DecodedOscMessage& m : watcher.received())
    if (m.address.rfind("/n_", 0) == 0) events.emplace_back(m.address, m.args.empty() ? -1 : m.args[0].asInt32());

  // Stopping the recording leaves the headless server's clock alone: a note
  // sent 1.5 s ahead after it is not reported late. (Had the stop reset the
  // clock to the recording's start, the note would come more than a second
  // late, as long as the server had run; half a second of lateness is left
  // to a loaded machine.)
  const size_t logBefore = server.process().stderrText().size();
  player.send(bundle(ntpIn(1500ms), {message("/s_new", {OscArg::string(kDefName), OscArg::int32(kFirstNodeId + kNotes),
                                                        OscArg::int32(1), OscArg::int32(0)})}));
  const bool afterwardEnded = watcher.waitUntil(
      [](const std::vector<DecodedOscMessage>& all) {
        return std::any_of(all.begin(), all.end(), [](const DecodedOscMessage& m) {
          return m.address == "/n_end" && !m.args.empty() && m.args[0].asInt32() == kFirstNodeId + kNotes;
        });
      },
      30s);
  EXPECT_TRUE(afterwardEnded);
  const std::string after = server.process().stderrText().substr(logBefore);
  for (size_t at = after.find("LATE: "); at != std::string::npos; at = after.find("LATE: ", at + 1))
    EXPECT_LT(std::atof(after.c_str() + at + 6), 500.0) << after;

  // The watcher saw exactly the node events of the phrase: each note starts
  // once, in the phrase's order, and ends once after it started. A server
  // held up so long that it reported drift gives up the blocks it missed and
  // catches its clock up with the wall clock, so the notes after the hold-up
  // come fewer blocks apart and one may start before the one before it
  // ended; without drift they follow one another note by note.
  const bool drifted = server.process().stderrText().find("DRIFT:") != std::string::npos;
  std::vector<std::pair<std::string, int32_t>> expected;
  for (int i = 0; i < kNotes; ++i) {
    expected.emplace_back("/n_go", kFirstNodeId + i);
    expected.emplace_back("/n_end", kFirstNodeId + i);
  }
  if (!drifted) {
    EXPECT_EQ(events, expected);
  } else {
    std::vector<int32_t> goes, endsSeen;
    bool endBeforeGo = false;
    for (const auto& [address, id] : events) {
      if (address == "/n_go") goes.push_back(id);
      if (address == "/n_end") {
        endBeforeGo |= std::find(goes.begin(), goes.end(), id) == goes.end();
        endsSeen.push_back(id);
      }
    }
    std::vector<int32_t> phrase;
    for (int i = 0; i < kNotes; ++i) phrase.push_back(kFirstNodeId + i);
    EXPECT_EQ(goes, phrase) << "every note starts once, in order";
    std::sort(endsSeen.begin(), endsSeen.end());
    EXPECT_EQ(endsSeen, phrase) << "every note ends once";
    EXPECT_FALSE(endBeforeGo) << "a note ends only after it started";
    EXPECT_EQ(events.size(), expected.size()) << "nothing but the phrase's node events";
  }

  SF_INFO info{};
  const std::vector<float> recorded = ReadStereo(recording, info);
  ASSERT_FALSE(recorded.empty()) << "a headless recording holds the sound the server rendered";
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT) << "under 4 GiB: RIFF, not RF64";
  const int64_t frames = static_cast<int64_t>(recorded.size() / 2);

  // Where each note starts in the recording: where it first sounds less
  // where it first sounds in a rendering of its own. It first sounds where
  // the recording first leaves the offline render of the notes before it
  // (for the first note, silence), so notes that came closer together are
  // told apart as well. The recorder takes whole blocks, so every start lies
  // on the block grid of the first; a note starts in the block its time tag
  // falls in, so it lies its bundle's distance after the first, give or take
  // the clock's slack: the server's block clock follows the wall clock
  // slowly and keeps within 5 ms of it or logs "DRIFT:" (a driver held up on
  // a loaded machine drops blocks), so two notes may move apart by twice
  // that and one block for the edge. Where the server reported drift, only
  // the grid is checked.
  constexpr int64_t kSlack = 2 * 240 + kBlock;  // 2 x 5 ms at 48 kHz, one block
  std::vector<int64_t> startBlocks;             // blocks after the first note's start
  int64_t origin = 0;
  for (int i = 0; i < kNotes; ++i) {
    int64_t onset = -1;
    if (i == 0) {
      onset = FirstSound(recorded, 0);
    } else {
      const std::vector<float> before = RenderOffline(startBlocks, (frames - origin) / kBlock);
      for (size_t k = 0; k < before.size() && onset < 0; ++k)
        if (recorded[static_cast<size_t>(origin) * 2 + k] != before[k]) onset = origin + static_cast<int64_t>(k / 2);
    }
    ASSERT_GE(onset, 0) << "note " << i << " is missing from the recording";
    const int64_t start = onset - OnsetWithinNote(i);
    if (i == 0) origin = start;
    ASSERT_GE(origin, 0);
    const int64_t offset = start - origin;
    ASSERT_EQ(offset % kBlock, 0) << "note " << i;
    if (!drifted) {
      EXPECT_LE(std::llabs(offset - int64_t{i} * kSpacingFrames), kSlack) << "note " << i;
    }
    startBlocks.push_back(offset / kBlock);
  }

  // The offline render of the same definition with the notes in the same
  // blocks, compared sample for sample: the same unit code runs in the same
  // block cycle at the same rate and block size, and the recording is 32-bit
  // float, so nothing but exact equality is expected. Before the first note
  // the recording is silent.
  for (int64_t f = 0; f < origin; ++f)
    ASSERT_TRUE(recorded[2 * f] == 0.f && recorded[2 * f + 1] == 0.f) << "frame " << f;
  const int64_t blocks = (frames - origin) / kBlock;
  ASSERT_GE(blocks, startBlocks.back() + kNoteBlocks) << "the recording holds the whole phrase";
  const std::vector<float> offline = RenderOffline(startBlocks, blocks);
  int64_t mismatches = 0, firstMismatch = -1;
  for (size_t k = 0; k < offline.size(); ++k) {
    if (recorded[static_cast<size_t>(origin) * 2 + k] != offline[k]) {
      if (firstMismatch < 0) firstMismatch = static_cast<int64_t>(k / 2);
      ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0) << "first differing frame " << firstMismatch << " after the first note's block";

  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(20s), 0) << server.process().stderrText();
}

}  // namespace
}  // namespace orvane::test
