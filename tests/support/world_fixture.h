// WorldTest: the GoogleTest fixture around WorldHarness (test-tools/
// world_harness.h), a World brought up afresh for every test:
//
//   class MyTest : public orvane::test::WorldTest {};
//   TEST_F(MyTest, Something) {
//     ReplyRoute route = Route(7);                 // client 7
//     PerformOSCMessage(world, n, bytes, &route);
//     auto replies = TakeReplies();                // [{client 7, bytes}]
//     auto log = TakeLog();                        // engine log lines since the last call
//     RunBlock();                                  // one whole block
//   }
//
// Override Config() in a derived fixture to bring the World up differently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/reply_route.h"
#include "server/world.h"
#include "test-tools/world_harness.h"

namespace orvane::test {

// The fixture: a harness per test, with world, Route, TakeReplies, TakeLog
// and RunBlock at hand.
class WorldTest : public ::testing::Test {
 protected:
  virtual WorldConfig Config() const { return WorldHarness::SmallConfig(); }

  void SetUp() override {
    mHarness = std::make_unique<WorldHarness>(Config());
    world = mHarness->world();
    ASSERT_NE(world, nullptr) << "World bring-up failed: " << (mHarness->error() ? mHarness->error() : "(no text)");
  }
  void TearDown() override {
    mHarness.reset();
    world = nullptr;
  }

  static ReplyRoute Route(uint32_t client) { return WorldHarness::Route(client); }
  std::vector<CapturedReply> TakeReplies() { return mHarness->TakeReplies(); }
  std::vector<std::string> TakeLog() { return mHarness->TakeLog(); }
  std::vector<OutRecord> TakeOutRecords() { return mHarness->TakeOutRecords(); }
  void RunBlock(uint32_t inputs = 0) { mHarness->RunBlock(inputs); }
  WorldHarness& harness() { return *mHarness; }

  World* world = nullptr;

 private:
  std::unique_ptr<WorldHarness> mHarness;
};

}  // namespace orvane::test
