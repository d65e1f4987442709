// "b_allocRead" as a client of the real program meets it: the file is read
// by the background loader, yet the client sees what a read in place gives
// (its own "/done" or "/fail", the completion message performed, and a
// "/sync" that answers only once the buffer is there).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/temp_folder.h"
#include "fixtures/test_sound_file.h"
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
  WriteTestSoundFile(empty, 0, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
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

}  // namespace
}  // namespace orvane::test
