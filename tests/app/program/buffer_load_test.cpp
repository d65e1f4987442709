// "b_allocRead" as a client of the real program meets it: the file is read
// by the background loader, yet the client sees what a read in place gives
// (its own "/done" or "/fail", the completion message performed, and a
// "/sync" that answers only once the buffer is there).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "support/test_sound_file.h"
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

}  // namespace
}  // namespace orvane::test
