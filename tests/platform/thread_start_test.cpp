// platform::startThread: a started thread runs its body under its name with
// a crash stack of its own; a start the system refuses is a result with the
// reason, the body not run and destroyed with what it holds, the thread
// object untouched.
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "fixtures/thread_starts_refused.h"
#include "platform/thread_start.h"

namespace orvane::platform {
namespace {

struct SeenOnThread {
  std::string name;
  bool crashStack = false;
};

SeenOnThread seenOnThisThread() {
  SeenOnThread seen;
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) seen.name = name;
  stack_t stack{};
  seen.crashStack = ::sigaltstack(nullptr, &stack) == 0 && (stack.ss_flags & SS_DISABLE) == 0;
  return seen;
}

TEST(ThreadStart, AStartedThreadRunsItsBodyUnderItsNameWithACrashStack) {
  struct Row {
    const char* name;
    const char* kept;
  };
  for (const Row& row : {Row{"ov-test", "ov-test"}, Row{"a-name-of-twenty-one", "a-name-of-twent"}}) {
    SCOPED_TRACE(row.name);
    std::thread thread;
    SeenOnThread seen;
    const ThreadStart started = startThread(thread, row.name, [&seen] { seen = seenOnThisThread(); });
    ASSERT_TRUE(started);
    EXPECT_EQ(started.error(), 0);
    EXPECT_EQ(started.reason(), "");
    ASSERT_TRUE(thread.joinable());
    thread.join();
    EXPECT_EQ(seen.name, row.kept);
    EXPECT_TRUE(seen.crashStack);
  }
}

TEST(ThreadStart, ARefusedStartReturnsTheReasonRunsNothingAndFreesTheBody) {
  std::thread thread;
  bool ran = false;
  auto held = std::make_shared<int>(1);
  ThreadStart started;
  test::runWithThreadStartsRefused(
      [&] { started = startThread(thread, "ov-refused", [&ran, held = std::move(held)] { ran = true; }); });
  EXPECT_FALSE(started);
  EXPECT_EQ(started.error(), EAGAIN);
  EXPECT_EQ(started.reason(), "Resource temporarily unavailable");
  EXPECT_FALSE(thread.joinable());
  EXPECT_FALSE(ran);
  EXPECT_EQ(held, nullptr) << "the body was moved in";

  // What the body held went with it, on the caller's thread.
  auto watched = std::make_shared<int>(2);
  const std::weak_ptr<int> weak = watched;
  test::runWithThreadStartsRefused(
      [&] { (void)startThread(thread, "ov-refused", [watched = std::move(watched)] { (void)*watched; }); });
  EXPECT_TRUE(weak.expired());
}

// What the thread's state is made of cannot be allocated: the body's copy
// into it throws std::bad_alloc inside the start, as the state's own
// allocation would.
TEST(ThreadStart, AStateThatCannotBeAllocatedIsARefusalForWantOfMemory) {
  struct NoRoomToCopy {
    bool* ran;
    NoRoomToCopy(bool* r) : ran(r) {}
    NoRoomToCopy(const NoRoomToCopy&) { throw std::bad_alloc(); }
    void operator()() const { *ran = true; }
  };
  bool ran = false;
  const NoRoomToCopy body(&ran);
  std::thread thread;
  const ThreadStart started = startThread(thread, "ov-no-memory", body);
  EXPECT_FALSE(started);
  EXPECT_EQ(started.error(), ENOMEM);
  EXPECT_EQ(started.reason(), "Cannot allocate memory");
  EXPECT_FALSE(thread.joinable());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace orvane::platform
