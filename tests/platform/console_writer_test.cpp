// The console writer on a real pipe: posting never waits for a console that
// does not read, what does not fit is dropped and counted, and the count is
// written where the gap is once the console reads again.
#include "platform/console_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "fixtures/thread_starts_refused.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // Everything written so far.
  std::string drain() const {
    std::string text;
    char buffer[4096];
    const int flags = ::fcntl(read, F_GETFL);
    ::fcntl(read, F_SETFL, flags | O_NONBLOCK);
    for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::fcntl(read, F_SETFL, flags);
    return text;
  }
};

std::string lineNumber(int i) { return "line " + std::to_string(i) + "\n"; }

const std::regex kNotice(R"(\[orvane\] ([0-9]+) log lines dropped\n)");

// The counts of every drop notice in the text, added up: a gap the writer
// saw end while posts went on has a notice of its own.
uint64_t droppedInNotices(const std::string& text) {
  uint64_t sum = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kNotice); it != std::sregex_iterator(); ++it)
    sum += std::stoull((*it)[1]);
  return sum;
}

// Reads the pipe until the text ends with `tail` and every drop is counted.
std::string readUntil(const Pipe& pipe, const ConsoleWriter& writer, const std::regex& tail) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    text += pipe.drain();
    if (std::regex_search(text, tail) && droppedInNotices(text) == writer.droppedTotal()) break;
    std::this_thread::sleep_for(1ms);
  }
  return text;
}

TEST(ConsoleWriter, WritesWhatIsPostedInOrder) {
  Pipe pipe;
  ConsoleWriter writer(pipe.write);
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    writer.post(lineNumber(i));
    expected += lineNumber(i);
  }
  writer.post("");  // nothing
  ASSERT_TRUE(writer.flush(10s));
  EXPECT_EQ(pipe.drain(), expected);
  EXPECT_EQ(writer.droppedTotal(), 0u);
}

// The system makes no thread for the writer: what is posted waits in the
// queue, and the first post once threads can be had writes it all, in order;
// a flush meanwhile writes what waits itself (the program's end still says
// why), or gives up after its patience when the console takes nothing.
TEST(ConsoleWriter, WithoutAThreadPostsWaitForThePostThatCanStartOne) {
  Pipe pipe;
  std::unique_ptr<ConsoleWriter> writer;
  test::runWithThreadStartsRefused([&] {
    writer = std::make_unique<ConsoleWriter>(pipe.write);
    writer->post(lineNumber(1));
    writer->post(lineNumber(2));
  });
  EXPECT_EQ(pipe.drain(), "");
  writer->post(lineNumber(3));
  EXPECT_TRUE(writer->flush(10s));
  EXPECT_EQ(pipe.drain(), lineNumber(1) + lineNumber(2) + lineNumber(3));
}

TEST(ConsoleWriter, WithoutAThreadAFlushWritesWhatWaitsItselfWhileTheConsoleTakesIt) {
  Pipe pipe;
  std::unique_ptr<ConsoleWriter> writer;
  test::runWithThreadStartsRefused([&] {
    writer = std::make_unique<ConsoleWriter>(pipe.write);
    writer->post(lineNumber(1));
    writer->post(lineNumber(2));
    EXPECT_TRUE(writer->flush(10s));
    EXPECT_EQ(pipe.drain(), lineNumber(1) + lineNumber(2));

    // A console that takes nothing: the flush gives up after its patience.
    const int flags = ::fcntl(pipe.write, F_GETFL);
    ::fcntl(pipe.write, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (::write(pipe.write, filler.data(), filler.size()) > 0) {}
    while (::write(pipe.write, filler.data(), 1) > 0) {}
    ::fcntl(pipe.write, F_SETFL, flags);
    writer->post(lineNumber(3));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer->flush(200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  });
}

TEST(ConsoleWriter, AConsoleThatDoesNotReadCostsDroppedLinesNotWaits) {
  Pipe pipe;
  ConsoleWriter writer(pipe.write);
  const std::string filler(1000, 'x');
  // Far more than the pipe and the queue hold together.
  const int posts = static_cast<int>(ConsoleWriter::kMaxQueuedPosts) * 4;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < posts; ++i) writer.post(filler + "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "a post waited for the console";
  EXPECT_GT(writer.droppedTotal(), 0u);
  EXPECT_FALSE(writer.flush(200ms)) << "nothing can be written while the console does not read";
  // The writer is held by the full pipe now. Had it taken a batch late, the
  // last posts above went in and no count would be due: post until one is
  // dropped, so the line below follows a gap.
  const uint64_t droppedBefore = writer.droppedTotal();
  for (size_t i = 0; i <= ConsoleWriter::kMaxQueuedPosts && writer.droppedTotal() == droppedBefore; ++i)
    writer.post(filler + "\n");
  ASSERT_GT(writer.droppedTotal(), droppedBefore);

  // The console reads again: the next line follows the count of the gap.
  writer.post("after the gap\n");
  const std::string text = readUntil(pipe, writer, std::regex(R"(after the gap\n$)"));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(log lines dropped\nafter the gap\n$)")))
      << text.substr(text.size() > 200 ? text.size() - 200 : 0);
  EXPECT_EQ(droppedInNotices(text), writer.droppedTotal());
}

TEST(ConsoleWriter, ACountWithNothingAfterItIsWrittenOnItsOwn) {
  Pipe pipe;
  ConsoleWriter writer(pipe.write);
  const std::string filler(1000, 'y');
  for (size_t i = 0; i < ConsoleWriter::kMaxQueuedPosts * 4; ++i) writer.post(filler + "\n");
  ASSERT_GT(writer.droppedTotal(), 0u);
  const std::string text = readUntil(pipe, writer, std::regex(R"(log lines dropped\n$)"));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(log lines dropped\n$)"))) << "the count is the last thing written";
  EXPECT_EQ(droppedInNotices(text), writer.droppedTotal());
}

}  // namespace
}  // namespace orvane::platform
