// The command library's registration, error texts and reply builders, and
// the reply route's comparisons.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/command_library.h"
#include "server/reply_route.h"
#include "test_osc_bytes.h"

namespace orvane {
namespace {

using test::Osc;

std::vector<std::pair<uint64_t, std::string>> gSent;

void Capture(const ReplyRoute* route, const char* msg, int32_t length) {
  gSent.emplace_back(route->mReplyData, std::string(msg, static_cast<size_t>(length)));
}

TEST(CommandLibrary, ErrorTexts) {
  const char* const texts[] = {"none",
                               "failed",
                               "Node 1000 not found",
                               "target Node 1000 not found",
                               "Group 1000 not found",
                               "SynthDef not found",
                               "no such command",
                               "wrong argument type",
                               "index out of range",
                               "access denied",
                               "no reply port",
                               "invalid control index",
                               "already logged in",
                               "not logged in",
                               "too many users",
                               "too many nodes",
                               "duplicate node ID",
                               "negative node IDs are reserved",
                               "can't replace group 0",
                               "out of real time memory",
                               "unsupported header format",
                               "unsupported sample format",
                               "buf gen routine not found"};
  gLastReadNodeId = 1000;
  char buf[kErrorTextBytes];
  for (int32_t code = 0; code <= 22; ++code) {
    HX_ErrorString(code, buf);
    EXPECT_STREQ(buf, texts[code]) << code;
  }
  for (int32_t code : {23, -1, INT32_MIN}) {
    HX_ErrorString(code, buf);
    EXPECT_STREQ(buf, "unknown error");
  }
  gLastReadNodeId = -2147483647 - 1;
  HX_ErrorString(3, buf);
  EXPECT_STREQ(buf, "target Node -2147483648 not found");
}

TEST(CommandLibrary, StrCopyPaddedEndsOnAWord) {
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(Str_CopyPadded(buf, "abc"), buf + 4);
  EXPECT_EQ(std::string(buf, 5), std::string("abc\0x", 5));
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(Str_CopyPadded(buf, "abcd"), buf + 8);
  EXPECT_EQ(std::string(buf, 9), std::string("abcd\0\0\0\0x", 9));
  EXPECT_EQ(Str_CopyPadded(buf, ""), buf + 4);
}

TEST(CommandLibrary, RepliesAreExactOscMessages) {
  gSent.clear();
  const ReplyRoute route = ReplyRoute_ForClient(Capture, 4);
  const char blob[5] = {9, 8, 7, 6, 5};
  Reply_SendDone(&route, "/b_alloc");
  Reply_SendDoneInt(&route, "/b_alloc", 3);
  Reply_SendDoneArgs(&route, "/x", "ii", 1, 2);
  Reply_SendDoneArgs(&route, "/x", "ihfdsbT", -1, int64_t{1} << 40, 0.5, 0.25, "str", 5, blob);
  Reply_SendFail(&route, "/n_free", "Node 5 not found");
  Reply_SendFailInt(&route, "/b_read", "failed", 12);

  const std::vector<std::string> expected = {
      Osc([](auto& p) { p << osc::BeginMessage("/done") << "/b_alloc" << osc::EndMessage; }),
      Osc([](auto& p) { p << osc::BeginMessage("/done") << "/b_alloc" << 3 << osc::EndMessage; }),
      Osc([](auto& p) { p << osc::BeginMessage("/done") << "/x" << 1 << 2 << osc::EndMessage; }),
      Osc([&](auto& p) {
        p << osc::BeginMessage("/done") << "/x" << -1 << osc::int64(int64_t{1} << 40) << 0.5f << 0.25 << "str"
          << osc::Blob(blob, 5) << true << osc::EndMessage;
      }),
      Osc([](auto& p) {
        p << osc::BeginMessage("/fail") << "/n_free"
          << "Node 5 not found" << osc::EndMessage;
      }),
      Osc([](auto& p) {
        p << osc::BeginMessage("/fail") << "/b_read"
          << "failed" << 12 << osc::EndMessage;
      }),
  };
  ASSERT_EQ(gSent.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(gSent[i].first, 4u);
    EXPECT_EQ(gSent[i].second, expected[i]) << i;
  }

  // Too large for 8,192 bytes: "buffer overflow", and nothing is sent.
  gSent.clear();
  const std::string text(8200, 'a');
  try {
    Reply_SendFail(&route, "/x", text.c_str());
    ADD_FAILURE() << "no overflow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "buffer overflow");
  }
  // The largest text that fits goes out whole.
  const std::string fits(kReplyBufferBytes - 8 - 4 - 4 - 4, 'b');
  Reply_SendFail(&route, "/x", fits.c_str());
  ASSERT_EQ(gSent.size(), 1u);
  EXPECT_EQ(gSent[0].second.size(), static_cast<size_t>(kReplyBufferBytes));

  // A route without a reply function sends nothing.
  gSent.clear();
  const ReplyRoute silent{};
  Reply_SendDone(&silent, "/x");
  EXPECT_TRUE(gSent.empty());
}

int32_t FirstHandler(World*, int32_t, const char*, const ReplyRoute*) { return 101; }
int32_t SecondHandler(World*, int32_t, const char*, const ReplyRoute*) { return 102; }

HX_LibCmd* FindName(const std::string& name) {
  std::string padded = name;
  padded.resize((name.size() + 4) & ~size_t{3}, '\0');
  return CommandLibrary_FindByName(padded.data(), static_cast<int32_t>(padded.size()));
}

TEST(CommandLibrary, RegistrationUnderBothNamesAndTheNumber) {
  CommandLibrary_Init();
  ASSERT_TRUE(CommandLibrary_Exists());
  HX_LibCmd* const saved = gCommandsByNumber[67];
  Command_Register("test_lib_cmd", 67, FirstHandler);
  Command_Register("test_lib_cmd", -1, SecondHandler);  // the name keeps its first command

  HX_LibCmd* slash = FindName("/test_lib_cmd");
  HX_LibCmd* bare = FindName("test_lib_cmd");
  ASSERT_NE(slash, nullptr);
  ASSERT_NE(bare, nullptr);
  EXPECT_NE(slash, bare);
  EXPECT_STREQ(slash->name(), "/test_lib_cmd");
  EXPECT_STREQ(bare->name(), "test_lib_cmd");
  EXPECT_EQ(slash->mFunc, &FirstHandler);
  EXPECT_EQ(bare->mFunc, &FirstHandler);
  EXPECT_EQ(CommandLibrary_FindByNumber(67), slash);
  EXPECT_EQ(CommandLibrary_FindByNumber(68), nullptr);
  EXPECT_EQ(CommandLibrary_FindByNumber(-1), nullptr);
  EXPECT_EQ(FindName("/test_lib_cm"), nullptr);
  gCommandsByNumber[67] = saved;

  // A name that does not fit 31 characters is not entered; nor is "?".
  Command_Register("a_name_of_exactly_thirty_two_ch", -1, FirstHandler);  // 31 + "/" = 32: only the bare name
  EXPECT_EQ(FindName("/a_name_of_exactly_thirty_two_ch"), nullptr);
  EXPECT_NE(FindName("a_name_of_exactly_thirty_two_ch"), nullptr);
  EXPECT_EQ(FindName("?"), nullptr);
  // Addresses the lookup refuses without reading past them.
  EXPECT_EQ(CommandLibrary_FindByName("/test_lib_cmd", 13), nullptr);  // not a whole word
  EXPECT_EQ(CommandLibrary_FindByName("/tes", 4), nullptr);            // no terminating word
}

TEST(ReplyRoute, EqualsAndOrder) {
  ReplyRoute a = ReplyRoute_ForClient(Capture, 3);
  ReplyRoute b = ReplyRoute_ForClient(nullptr, 3);
  EXPECT_TRUE(ReplyRoute_Equals(a, b));  // the reply function is not compared
  EXPECT_FALSE(ReplyRoute_Compare(a, b));
  EXPECT_FALSE(ReplyRoute_Compare(b, a));

  b.mReplyData = 4;
  EXPECT_FALSE(ReplyRoute_Equals(a, b));
  EXPECT_TRUE(ReplyRoute_Compare(a, b));
  b.mReplyData = uint64_t{1} << 63;  // unsigned order
  EXPECT_TRUE(ReplyRoute_Compare(a, b));

  // Address bytes first, as unsigned bytes; then the further words, then the kind.
  ReplyRoute c = a, d = a;
  c.mAddress[0] = 0x01;
  d.mAddress[0] = 0x80;
  d.mReplyData = 0;
  EXPECT_TRUE(ReplyRoute_Compare(c, d));
  EXPECT_FALSE(ReplyRoute_Compare(d, c));
  ReplyRoute e = a, f = a;
  e.mExtra0 = -1;
  f.mKind = -5;
  EXPECT_TRUE(ReplyRoute_Compare(e, f));  // first further word decides before the kind
  f.mExtra0 = -1;
  EXPECT_TRUE(ReplyRoute_Compare(f, e));  // then the kind, signed
  e.mExtra1 = 1;
  EXPECT_TRUE(ReplyRoute_Compare(f, e));  // second further word before the kind
  EXPECT_FALSE(ReplyRoute_Compare(e, f));
}

}  // namespace
}  // namespace orvane
