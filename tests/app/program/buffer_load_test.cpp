// "b_allocRead" as a client of the real program meets it: the file is read
// by the background loader, yet the client sees what a read in place gives
// (its own "/done" or "/fail", the completion message performed, and a
// "/sync" that answers only once the buffer is there).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/temp_folder.h"
#include "fixtures/test_sound_file.h"
#include "fixtures/unknown_length_flac.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// What the client heard, in arrival order: each address with its first
// arguments (two, or all of a tree) as text.
std::vector<std::string> Summaries(const std::vector<DecodedOscMessage>& heard) {
  std::vector<std::string> out;
  for (const DecodedOscMessage& m : heard) {
    std::string line = m.address;
    const size_t shown = m.address == "/g_queryTree.reply" ? m.args.size() : 2;
    for (size_t i = 0; i < m.args.size() && i < shown; ++i) {
      const OscArg& a = m.args[i];
      line += " " + (a.asText().empty() ? std::to_string(a.asInt32()) : a.asText());
    }
    out.push_back(line);
  }
  return out;
}

TEST(BackgroundLoad, ABufferLoadedInTheBackgroundLooksLikeOneReadInPlace) {
  TempFolder folder("bload");
  const std::string wav = folder.file("tone.wav");
  constexpr int32_t kFrames = 44100;
  WriteTestSoundFile(wav, kFrames, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100);
  RunningServer server({"-z", "128"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());

  // Sent together: the sync answers only after both loads.
  const Bytes completion = message("/g_new", {OscArg::int32(1000), OscArg::int32(0), OscArg::int32(0)});
  client.send(message("/b_allocRead", {OscArg::int32(3), OscArg::string(wav), OscArg::int32(0), OscArg::int32(0),
                                       OscArg::blob(completion)}));
  client.send(message("/b_allocRead", {OscArg::int32(4), OscArg::string(folder.file("missing.wav"))}));
  client.send(message("/sync", {OscArg::int32(7)}));
  ASSERT_TRUE(client.waitFor("/synced", kReplyLimit)) << server.process().stderrText();
  // So what comes after it sees the file's frames and the completion's group.
  client.send(message("/b_query", {OscArg::int32(3)}));
  client.send(message("/g_queryTree", {OscArg::int32(0)}));
  client.send(message("/sync", {OscArg::int32(8)}));
  ASSERT_TRUE(client.waitFor("/synced", kReplyLimit)) << server.process().stderrText();

  const std::vector<DecodedOscMessage> heard = client.received();
  const std::vector<std::string> expected = {
      "/done /b_allocRead 3",
      "/fail /b_allocRead File '" + folder.file("missing.wav") + "' could not be opened: No such file or directory",
      "/synced 7",
      "/b_info 3 " + std::to_string(kFrames),
      "/g_queryTree.reply 0 0 1 1000 0",
      "/synced 8",
  };
  EXPECT_EQ(Summaries(heard), expected) << server.process().stderrText();
  for (const DecodedOscMessage& m : heard) {
    if (m.address == "/fail") {
      EXPECT_EQ(m.args.back().asInt32(), 4);
    } else if (m.address == "/b_info") {
      EXPECT_EQ(m.args.at(2).asInt32(), 2) << "channels";
    }
  }
}

// A buffer number past "-b" less 1 (or below 0) is refused before the loader
// reads the file: the client hears "index out of range" with the number, and
// the buffers that exist are untouched.
TEST(BackgroundLoad, ABufferNumberOutsideTheBuffersIsRefusedBeforeTheFileIsRead) {
  TempFolder folder("bload");
  const std::string wav = folder.file("tone.wav");
  WriteTestSoundFile(wav, 441, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100);
  RunningServer server({"-z", "128", "-b", "4"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());

  client.send(message("/b_allocRead", {OscArg::int32(4), OscArg::string(wav)}));
  client.send(message("/b_allocRead", {OscArg::int32(-3), OscArg::string(wav)}));
  client.send(message("/b_allocRead", {OscArg::int64(int64_t{1} << 33), OscArg::string(wav)}));
  client.send(message("/b_query", {OscArg::int32(0)}));
  ASSERT_TRUE(client.sync(7, kReplyLimit)) << server.process().stderrText();

  std::vector<std::string> refused;
  for (const DecodedOscMessage& m : client.received()) {
    if (m.address == "/fail") {
      ASSERT_EQ(m.args.size(), 3u);
      refused.push_back(m.args[0].asText() + " " + m.args[1].asText() + " " + std::to_string(m.args[2].asInt32()));
    } else if (m.address == "/b_info") {
      EXPECT_EQ(m.args.at(1).asInt32(), 0) << "buffer 0 holds no frames";
    }
  }
  const std::vector<std::string> expected = {
      "/b_allocRead index out of range 4",
      "/b_allocRead index out of range -3",
      "/b_allocRead index out of range -2147483648",
  };
  EXPECT_EQ(refused, expected) << server.process().stderrText();
}

// The "/done" and "/fail" of "/b_allocRead" a client heard, as summaries.
std::vector<std::string> LoadAnswers(const std::vector<DecodedOscMessage>& heard) {
  std::vector<DecodedOscMessage> answers;
  for (const DecodedOscMessage& m : heard) {
    if ((m.address == "/done" || m.address == "/fail") && !m.args.empty() && m.args[0].asText() == "/b_allocRead") {
      answers.push_back(m);
    }
  }
  return Summaries(answers);
}

TEST(BackgroundLoad, ANotifySubscriberThatLoadsHearsItsAnswerOnceAndTheOthersTheBroadcast) {
  TempFolder folder("bload");
  const std::string wav = folder.file("tone.wav");
  WriteTestSoundFile(wav, 4410, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100);
  const std::string missing = folder.file("missing.wav");
  RunningServer server({"-z", "128"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient sender(server.port());
  OscClient other(server.port());
  ASSERT_TRUE(sender.ok() && other.ok());
  for (OscClient* client : {&sender, &other}) {
    client->send(message("/orvane/notify"));
    ASSERT_TRUE(client->waitFor("/orvane/notify.reply", kReplyLimit)) << server.process().stderrText();
  }

  sender.send(message("/b_allocRead", {OscArg::int32(3), OscArg::string(wav)}));
  sender.send(message("/b_allocRead", {OscArg::int32(4), OscArg::string(missing)}));
  ASSERT_TRUE(sender.sync(7, kReplyLimit)) << server.process().stderrText();
  // The broadcast leaves before "/synced"; one more round trip lets a
  // second copy to the sender arrive if one were sent.
  ASSERT_TRUE(sender.sync(8, kReplyLimit));
  ASSERT_TRUE(other.waitUntil(
      [](const std::vector<DecodedOscMessage>& heard) { return LoadAnswers(heard).size() >= 2; }, kReplyLimit));
  ASSERT_TRUE(other.sync(9, kReplyLimit));

  // The sender: its own answers, the failure with its reason.
  EXPECT_EQ(LoadAnswers(sender.received()),
            (std::vector<std::string>{"/done /b_allocRead 3", "/fail /b_allocRead File '" + missing +
                                                                  "' could not be opened: No such file or directory"}))
      << server.process().stderrText();
  // The other subscriber: the broadcast, buffer number only.
  EXPECT_EQ(LoadAnswers(other.received()), (std::vector<std::string>{"/done /b_allocRead 3", "/fail /b_allocRead 4"}));
}

// Every command that reads a sound file ends with exactly one "/done" or
// "/fail" (with its reason) to its client, whichever way it goes: through
// the background loader ("b_allocRead") or read in place (the others).
TEST(BackgroundLoad, EveryFileReadingCommandAnswersOnceWhateverItFinds) {
  TempFolder folder("bread");
  const std::string empty = folder.file("empty.wav");
  const std::string ten = folder.file("ten.wav");
  const std::string text = folder.file("notes.wav");
  const std::string missing = folder.file("missing.wav");
  const std::string emptyFlac = folder.file("empty.flac");
  const std::string shortFlac = folder.file("short.flac");
  WriteTestSoundFile(empty, 0, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
  WriteEmptyFlacStream(emptyFlac);
  WriteConstantFlacStream(shortFlac, 2, 16, 1000);
  WriteTestSoundFile(ten, 10, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
  std::ofstream(text) << "not a sound file, only some words that look like nothing libsndfile knows\n";
  RunningServer server({"-z", "128"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  // The reads into a buffer read into buffer 1; the allocating reads make buffer 2.
  client.send(message("/b_alloc", {OscArg::int32(1), OscArg::int32(100), OscArg::int32(1)}));
  ASSERT_TRUE(client.sync(1, kReplyLimit)) << server.process().stderrText();

  struct File {
    const char* what;
    const std::string& path;
    int32_t start;
    // The answer of the allocating reads (there is no buffer of 0 frames) and
    // of the reads into a buffer (which find nothing to copy and are done).
    std::string allocating, reading;
  };
  const std::string opened = "' could not be opened: ";
  const File files[] = {
      {"a WAV of 0 frames", empty, 0, "/fail Nothing to read from '" + empty + "' at frame 0.", "/done"},
      {"a start past the end of 10 frames", ten, 20, "/fail Nothing to read from '" + ten + "' at frame 10.", "/done"},
      {"a FLAC of 0 frames whose header leaves its length unknown", emptyFlac, 0,
       "/fail Nothing to read from '" + emptyFlac + "' at frame 0.", "/done"},
      // The frame named: the file's end where it was counted, else the start.
      {"a start past the end of a FLAC of 32 frames whose header leaves its length unknown", shortFlac, 40,
       "/fail Nothing to read from '" + shortFlac + "' at frame ", "/done"},
      {"a missing file", missing, 0, "/fail File '" + missing + opened, "/fail File '" + missing + opened},
      {"not a sound file", text, 0, "/fail File '" + text + opened, "/fail File '" + text + opened},
  };
  struct Command {
    const char* address;
    bool allocating;
    // The arguments after the path; the channel commands name channel 0.
    std::vector<OscArg> (*args)(int32_t start);
  };
  const Command commands[] = {
      {"/b_allocRead", true,
       [](int32_t start) {
         return std::vector<OscArg>{OscArg::int32(start), OscArg::int32(0)};
       }},
      {"/b_allocReadChannel", true,
       [](int32_t start) {
         return std::vector<OscArg>{OscArg::int32(start), OscArg::int32(0), OscArg::int32(0)};
       }},
      {"/b_read", false,
       [](int32_t start) {
         return std::vector<OscArg>{OscArg::int32(start), OscArg::int32(-1), OscArg::int32(0), OscArg::int32(0)};
       }},
      {"/b_readChannel", false,
       [](int32_t start) {
         return std::vector<OscArg>{OscArg::int32(start), OscArg::int32(-1), OscArg::int32(0), OscArg::int32(0),
                                    OscArg::int32(0)};
       }},
  };
  int32_t syncId = 100;
  for (const Command& command : commands) {
    for (const File& file : files) {
      SCOPED_TRACE(std::string(command.address) + " of " + file.what);
      const int32_t buffer = command.allocating ? 2 : 1;
      std::vector<OscArg> args{OscArg::int32(buffer), OscArg::string(file.path)};
      for (const OscArg& a : command.args(file.start)) args.push_back(a);
      const size_t before = client.received().size();
      client.send(message(command.address, args));
      // "/sync" answers once the command has: its answer comes before it.
      ASSERT_TRUE(client.sync(++syncId, kReplyLimit)) << server.process().stderrText();
      std::vector<std::string> answers;
      const std::vector<DecodedOscMessage> heard = client.received();
      for (size_t i = before; i < heard.size(); ++i) {
        const DecodedOscMessage& m = heard[i];
        if (m.address == "/synced") continue;
        ASSERT_GE(m.args.size(), 2u) << m.address;
        EXPECT_EQ(m.args[0].asText(), command.address);
        EXPECT_EQ(m.args.back().asInt32(), buffer);
        answers.push_back(m.args.size() == 3 ? m.address + " " + m.args[1].asText() : m.address);
      }
      const std::string& expected = command.allocating ? file.allocating : file.reading;
      ASSERT_EQ(answers.size(), 1u) << server.process().stderrText();
      EXPECT_EQ(answers[0].substr(0, expected.size()), expected) << answers[0];
    }
  }
}

// A FLAC file whose header leaves its length unknown is read to its end by
// every reading command: the background loader ("b_allocRead"), the reads
// in place ("b_allocReadChannel", "b_read"), from its start and from a
// frame within it. Each buffer holds the file's frames, sample for sample.
TEST(BackgroundLoad, AFlacWhoseLengthIsUnknownIsReadToItsEnd) {
  TempFolder folder("bflac");
  const std::string flac = folder.file("stream.flac");
  constexpr int32_t kFrames = 1000;
  WriteTestSoundFile(flac, kFrames, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000);
  ClearFlacFrameCount(flac);
  RunningServer server({"-z", "128"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  client.send(message("/b_alloc", {OscArg::int32(1), OscArg::int32(100), OscArg::int32(2)}));
  ASSERT_TRUE(client.sync(1, kReplyLimit)) << server.process().stderrText();

  struct Read {
    const char* what;
    Bytes request;
    int32_t buffer;
    // The buffer's shape afterwards, and which file frame and channel its
    // first frame and channel hold.
    int32_t frames, channels, firstFrame, firstChannel;
  };
  const auto path = OscArg::string(flac);
  const Read reads[] = {
      {"the loader, the whole file", message("/b_allocRead", {OscArg::int32(2), path}), 2, kFrames, 2, 0, 0},
      {"the loader, from frame 400", message("/b_allocRead", {OscArg::int32(3), path, OscArg::int32(400)}), 3,
       kFrames - 400, 2, 400, 0},
      {"in place, channel 1",
       message("/b_allocReadChannel", {OscArg::int32(4), path, OscArg::int32(0), OscArg::int32(0), OscArg::int32(1)}),
       4, kFrames, 1, 0, 1},
      {"into a buffer of 100 frames, the last 10 of the file",
       message("/b_read", {OscArg::int32(1), path, OscArg::int32(990), OscArg::int32(-1), OscArg::int32(0)}), 1, 100, 2,
       990, 0},
  };
  int32_t syncId = 10;
  for (const Read& read : reads) {
    SCOPED_TRACE(read.what);
    const size_t before = client.received().size();
    client.send(read.request);
    ASSERT_TRUE(client.sync(++syncId, kReplyLimit)) << server.process().stderrText();
    client.send(message("/b_query", {OscArg::int32(read.buffer)}));
    ASSERT_TRUE(client.sync(++syncId, kReplyLimit)) << server.process().stderrText();
    std::vector<DecodedOscMessage> heard;
    const std::vector<DecodedOscMessage> all = client.received();
    for (size_t i = before; i < all.size(); ++i)
      if (all[i].address != "/synced") heard.push_back(all[i]);
    ASSERT_EQ(heard.size(), 2u) << server.process().stderrText();
    EXPECT_EQ(heard[0].address, "/done") << (heard[0].args.size() > 1 ? heard[0].args[1].asText() : "");
    ASSERT_EQ(heard[1].address, "/b_info");
    ASSERT_GE(heard[1].args.size(), 3u);
    EXPECT_EQ(heard[1].args[1].asInt32(), read.frames);
    EXPECT_EQ(heard[1].args[2].asInt32(), read.channels);

    // The first two samples and the last file frame the buffer holds: sample
    // i is the file's frame firstFrame + i / channels, its channel
    // firstChannel + i % channels.
    const int32_t fileFrames = std::min(kFrames - read.firstFrame, read.frames);
    const int32_t lastStart = (fileFrames - 1) * read.channels;
    client.send(message("/b_getn", {OscArg::int32(read.buffer), OscArg::int32(0), OscArg::int32(2),
                                    OscArg::int32(lastStart), OscArg::int32(read.channels)}));
    const auto values = client.waitFor("/b_setn", kReplyLimit);
    ASSERT_TRUE(values) << server.process().stderrText();
    // The buffer, then per range its start, its count and its samples.
    ASSERT_EQ(values->args.size(), 1u + 2u + 2u + 2u + static_cast<size_t>(read.channels));
    auto expected = [&](int32_t sample) {
      return TestFileValue(read.firstFrame + sample / read.channels, read.firstChannel + sample % read.channels);
    };
    EXPECT_EQ(values->args[3].asFloat32(), expected(0));
    EXPECT_EQ(values->args[4].asFloat32(), expected(1));
    for (int32_t c = 0; c < read.channels; ++c)
      EXPECT_EQ(values->args[7 + static_cast<size_t>(c)].asFloat32(), expected(lastStart + c)) << c;
  }
}

// A message as text: its address and its first `count` arguments (numbers as
// %g, strings as they are; a blob as "blob").
std::string Described(const DecodedOscMessage& m, size_t count) {
  std::string line = m.address;
  for (size_t i = 0; i < m.args.size() && i < count; ++i) {
    const OscArg& a = m.args[i];
    char number[32];
    switch (a.kind()) {
      case osc_codec::OscKind::Int32: std::snprintf(number, sizeof number, "%d", a.asInt32()); break;
      case osc_codec::OscKind::Float32:
        std::snprintf(number, sizeof number, "%g", static_cast<double>(a.asFloat32()));
        break;
      case osc_codec::OscKind::Blob: std::snprintf(number, sizeof number, "blob"); break;
      default: std::snprintf(number, sizeof number, "%s", a.asText().c_str()); break;
    }
    line += std::string(" ") + number;
  }
  return line;
}

std::string Number(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
  return text;
}

// Commands sent right behind a "b_allocRead" of a large file, on the same
// buffer, are performed after the file is in, in the order sent, whatever
// they do: the client hears "/done /b_allocRead" first and then their
// answers, and the buffer ends as if the file had been read in place.
// Commands that touch the buffers a load's completion message touches wait
// for it too, and so do the commands of a bundle timed for now and of a
// command that reads from the loading buffer.
TEST(BackgroundLoad, CommandsOnABufferSentBehindItsLoadArePerformedAfterItInOrder) {
  TempFolder folder("border");
  const std::string big = folder.file("big.wav");
  const std::string small = folder.file("small.wav");
  const std::string written = folder.file("written.wav");
  constexpr int32_t kBigFrames = 6'000'000;
  WriteTestSoundFile(big, kBigFrames, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
  WriteTestSoundFile(small, 10, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
  RunningServer server({"-z", "128"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());

  // Buffer 1: ten frames of 0.25, a source and a witness apart from the loads.
  constexpr int32_t kOther = 1;
  auto fillOther = [&] {
    client.send(message("/b_alloc", {OscArg::int32(kOther), OscArg::int32(10), OscArg::int32(1)}));
    client.send(
        message("/b_fill", {OscArg::int32(kOther), OscArg::int32(0), OscArg::int32(10), OscArg::float32(.25f)}));
  };
  auto load = [&](int32_t n) { return message("/b_allocRead", {OscArg::int32(n), OscArg::string(big)}); };
  auto loadWith = [&](int32_t n, const Bytes& completion) {
    return message("/b_allocRead", {OscArg::int32(n), OscArg::string(big), OscArg::int32(0), OscArg::int32(0),
                                    OscArg::blob(completion)});
  };
  auto get = [](int32_t n, int32_t frame) { return message("/b_get", {OscArg::int32(n), OscArg::int32(frame)}); };
  auto query = [](int32_t n) { return message("/b_query", {OscArg::int32(n)}); };
  auto done = [](const char* command, int32_t n) { return std::string("/done ") + command + " " + std::to_string(n); };
  auto value = [](int32_t n, int32_t frame, float v) {
    return "/b_set " + std::to_string(n) + " " + std::to_string(frame) + " " + Number(v);
  };
  auto info = [](int32_t n, int32_t frames, int32_t channels) {
    return "/b_info " + std::to_string(n) + " " + std::to_string(frames) + " " + std::to_string(channels);
  };
  const std::string loaded = info(2, kBigFrames, 1);
  const float fileAt6 = TestFileValue(6, 0);

  struct Row {
    const char* what;
    // Sent back to back; the loads read buffer 2.
    std::vector<Bytes> sent;
    // Every answer before "/synced", as Described with three arguments.
    std::vector<std::string> answers;
    // Sent afterwards, and their answers: the buffers as they ended.
    std::vector<Bytes> probes;
    std::vector<std::string> probed;
  };
  const Row rows[] = {
      {"free",
       {load(2), message("/b_free", {OscArg::int32(2)})},
       {done("/b_allocRead", 2), done("/b_free", 2)},
       {query(2)},
       {info(2, 0, 0)}},
      {"alloc",
       {load(2), message("/b_alloc", {OscArg::int32(2), OscArg::int32(100), OscArg::int32(1)})},
       {done("/b_allocRead", 2), done("/b_alloc", 2)},
       {query(2), get(2, 6)},
       {info(2, 100, 1), value(2, 6, 0.f)}},
      {"set and get",
       {load(2), message("/b_set", {OscArg::int32(2), OscArg::int32(5), OscArg::float32(.5f)}), get(2, 5)},
       {done("/b_allocRead", 2), value(2, 5, .5f)},
       {query(2), get(2, 6)},
       {loaded, value(2, 6, fileAt6)}},
      {"query", {load(2), query(2)}, {done("/b_allocRead", 2), loaded}, {}, {}},
      {"zero",
       {load(2), message("/b_zero", {OscArg::int32(2)})},
       {done("/b_allocRead", 2), done("/b_zero", 2)},
       {query(2), get(2, 6)},
       {loaded, value(2, 6, 0.f)}},
      {"gen copying into the loading buffer",
       {load(2), message("/b_gen", {OscArg::int32(2), OscArg::string("copy"), OscArg::int32(0), OscArg::int32(kOther),
                                    OscArg::int32(0), OscArg::int32(-1)})},
       {done("/b_allocRead", 2), done("/b_gen", 2)},
       {get(2, 6), get(2, 20)},
       {value(2, 6, .25f), value(2, 20, TestFileValue(20, 0))}},
      {"gen copying from the loading buffer",
       {load(2), message("/b_gen", {OscArg::int32(kOther), OscArg::string("copy"), OscArg::int32(0), OscArg::int32(2),
                                    OscArg::int32(0), OscArg::int32(-1)})},
       {done("/b_allocRead", 2), done("/b_gen", kOther)},
       {get(kOther, 6)},
       {value(kOther, 6, fileAt6)}},
      {"write",
       {load(2), message("/b_write", {OscArg::int32(2), OscArg::string(written), OscArg::string("wav"),
                                      OscArg::string("int16"), OscArg::int32(10), OscArg::int32(0)})},
       {done("/b_allocRead", 2), done("/b_write", 2)},
       {},
       {}},
      {"a second read",
       {load(2), message("/b_allocRead", {OscArg::int32(2), OscArg::string(small)})},
       {done("/b_allocRead", 2), done("/b_allocRead", 2)},
       {query(2)},
       {info(2, 10, 2)}},
      {"a bundle timed for now",
       {load(2), bundle(2, {get(2, 6), query(2)})},
       {done("/b_allocRead", 2), value(2, 6, fileAt6), loaded},
       {},
       {}},
      {"a bundle that loads and goes on with the buffer",
       {bundle(1, {load(2), message("/b_free", {OscArg::int32(2)})})},
       {done("/b_allocRead", 2), done("/b_free", 2)},
       {query(2)},
       {info(2, 0, 0)}},
      {"a completion message and a command on the buffer it fills",
       {loadWith(
            2, message("/b_fill", {OscArg::int32(kOther), OscArg::int32(0), OscArg::int32(10), OscArg::float32(.5f)})),
        get(kOther, 6)},
       {done("/b_allocRead", 2), value(kOther, 6, .5f)},
       {},
       {}},
  };

  int32_t syncId = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from an empty buffer 2 and a buffer 1 of 0.25.
    client.send(message("/b_free", {OscArg::int32(2)}));
    fillOther();
    ASSERT_TRUE(client.sync(++syncId, kReplyLimit)) << server.process().stderrText();
    size_t before = client.received().size();
    for (const Bytes& packet : row.sent) client.send(packet);
    // A bundle timed for now is performed after a "/sync" taken in the same
    // block: the second one comes after it.
    ASSERT_TRUE(client.sync(++syncId, kReplyLimit)) << server.process().stderrText();
    ASSERT_TRUE(client.sync(++syncId, kReplyLimit)) << server.process().stderrText();
    std::vector<DecodedOscMessage> heard = client.received();
    std::vector<std::string> answers;
    for (size_t i = before; i < heard.size(); ++i)
      if (heard[i].address != "/synced") answers.push_back(Described(heard[i], 3));
    EXPECT_EQ(answers, row.answers) << server.process().stderrText();

    before = heard.size();
    for (const Bytes& packet : row.probes) client.send(packet);
    ASSERT_TRUE(client.sync(++syncId, kReplyLimit)) << server.process().stderrText();
    heard = client.received();
    std::vector<std::string> probed;
    for (size_t i = before; i + 1 < heard.size(); ++i) probed.push_back(Described(heard[i], 3));
    EXPECT_EQ(probed, row.probed);
  }

  // What "b_write" wrote: the first ten frames of the file.
  SF_INFO shape{};
  SNDFILE* file = sf_open(written.c_str(), SFM_READ, &shape);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<float> frames(10);
  EXPECT_EQ(sf_readf_float(file, frames.data(), 10), 10);
  sf_close(file);
  EXPECT_EQ(shape.frames, 10);
  for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(frames[static_cast<size_t>(i)], TestFileValue(i, 0)) << "frame " << i;
}

// A stream of unknown length that decodes to far more than a buffer holds:
// 300,000 blocks of 65,535 samples, under 5 MB, every sample 1000 / 32768.
// Counting it to its end takes the better part of a minute.
constexpr int64_t kLongStreamBlocks = 300000;
constexpr uint16_t kLongStreamBlockSize = 65535;
constexpr int16_t kLongStreamValue = 1000;
// Long enough for the loader to count a buffer's worth of it on a loaded
// machine: a bound against hanging, not a speed goal.
constexpr std::chrono::seconds kCountLimit{60};

// That stream, the program, a client that reads it and another that asks
// for "/status" meanwhile.
class UnknownLengthStream : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteConstantFlacStream(mFlac, kLongStreamBlocks, kLongStreamBlockSize, kLongStreamValue);
    ASSERT_TRUE(mServer.up()) << mServer.process().stderrText();
    ASSERT_TRUE(mClient.ok() && mOther.ok());
  }

  // Whether the other client's "/status" is answered within the reply limit.
  bool otherAnswered() {
    mOther.send(message("/status"));
    return mOther.waitFor("/status.reply", kReplyLimit).has_value();
  }

  TempFolder mFolder{"blong"};
  const std::string mFlac = mFolder.file("long.flac");
  RunningServer mServer{{"-z", "128"}};
  OscClient mClient{mServer.port()};
  OscClient mOther{mServer.port()};
};

// Each read of such a stream takes what it needs and no more, and none holds
// up another client: a read of a known number of frames reads those (in
// place or in the loader), and a read of the whole stream stops once it
// knows the stream is longer than it will take. Another client's "/status"
// is answered while each runs.
TEST_F(UnknownLengthStream, EachReadTakesWhatItNeedsWhileOtherClientsAreAnswered) {
  mClient.send(message("/b_alloc", {OscArg::int32(1), OscArg::int32(1000), OscArg::int32(1)}));
  ASSERT_TRUE(mClient.sync(1, kReplyLimit)) << mServer.process().stderrText();

  struct Read {
    const char* what;
    Bytes request;
    int32_t buffer;
    // The start of the one answer; a "/done" leaves the buffer with 1000
    // frames of the stream's value.
    std::string answer;
  };
  const auto path = OscArg::string(mFlac);
  auto int32 = [](int32_t v) { return OscArg::int32(v); };
  const Read reads[] = {
      {"the first frames into a buffer of 1000", message("/b_read", {int32(1), path, int32(0), int32(-1), int32(0)}), 1,
       "/done"},
      {"channel 0 into a buffer of 1000",
       message("/b_readChannel", {int32(1), path, int32(0), int32(-1), int32(0), int32(0), int32(0)}), 1, "/done"},
      {"1000 frames through the loader", message("/b_allocRead", {int32(2), path, int32(0), int32(1000)}), 2, "/done"},
      {"1000 frames of channel 0 in place",
       message("/b_allocReadChannel", {int32(3), path, int32(0), int32(1000), int32(0)}), 3, "/done"},
      {"the whole stream through the loader", message("/b_allocRead", {int32(4), path}), 4,
       "/fail File '" + mFlac + "' is too large for a buffer: more than 536870911 frames, 1 channels."},
      {"the whole stream in place", message("/b_allocReadChannel", {int32(5), path, int32(0), int32(0), int32(0)}), 5,
       "/fail File '" + mFlac + "' does not say how many frames it holds, and holds more than 262144"},
  };
  int32_t syncId = 10;
  for (const Read& read : reads) {
    SCOPED_TRACE(read.what);
    // The reads into buffer 1 start from silence, so each shows what it read.
    if (read.buffer == 1) {
      mClient.send(message("/b_zero", {int32(1)}));
      ASSERT_TRUE(mClient.sync(++syncId, kReplyLimit)) << mServer.process().stderrText();
    }
    const size_t before = mClient.received().size();
    mClient.send(read.request);
    ASSERT_TRUE(otherAnswered()) << "another client waits for the read";
    ASSERT_TRUE(mClient.sync(++syncId, kCountLimit)) << mServer.process().stderrText();
    std::vector<std::string> answers;
    const std::vector<DecodedOscMessage> heard = mClient.received();
    for (size_t i = before; i < heard.size(); ++i) {
      if (heard[i].address == "/synced") continue;
      answers.push_back(heard[i].address + (heard[i].args.size() == 3 ? " " + heard[i].args[1].asText() : ""));
    }
    ASSERT_EQ(answers.size(), 1u) << mServer.process().stderrText();
    EXPECT_EQ(answers[0].substr(0, read.answer.size()), read.answer) << answers[0];
    if (read.answer != "/done") continue;

    mClient.send(message("/b_query", {int32(read.buffer)}));
    const auto info = mClient.waitFor("/b_info", kReplyLimit);
    ASSERT_TRUE(info && info->args.size() >= 3u);
    EXPECT_EQ(info->args[1].asInt32(), 1000) << "frames";
    EXPECT_EQ(info->args[2].asInt32(), 1) << "channels";
    mClient.send(message("/b_getn", {int32(read.buffer), int32(0), int32(1), int32(999), int32(1)}));
    const auto values = mClient.waitFor("/b_setn", kReplyLimit);
    ASSERT_TRUE(values && values->args.size() == 7u);
    EXPECT_EQ(values->args[3].asFloat32(), kLongStreamValue / 32768.f);
    EXPECT_EQ(values->args[6].asFloat32(), kLongStreamValue / 32768.f);
  }
}

// A load of the whole stream from its last possible start frame counts
// billions of frames in the loader: SIGTERM ends the program within seconds
// all the same.
TEST_F(UnknownLengthStream, SigtermEndsTheProgramWhileTheLoaderCounts) {
  mClient.send(message("/b_allocRead", {OscArg::int32(1), OscArg::string(mFlac), OscArg::int32(INT32_MAX)}));
  ASSERT_TRUE(otherAnswered()) << mServer.process().stderrText();
  // Counting past frame 2^31 takes seconds on any machine: the load is
  // still unanswered.
  ASSERT_TRUE(mClient.received().empty()) << mClient.received().front().address;

  mServer.process().sendSignal(SIGTERM);
  EXPECT_EQ(mServer.process().waitForExit(std::chrono::seconds(5)), 0) << mServer.process().stderrText();
}

}  // namespace
}  // namespace orvane::test
