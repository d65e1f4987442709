// The program on "--uds-dgram" answers every client that reads, however many
// answers a packet brings: the kernel takes only a few datagrams into a Unix
// datagram socket's queue at a time (net.unix.max_dgram_qlen, whatever the
// receive buffer), so a burst of answers waits in the server for its client
// to take them. A client that stops reading loses only its own answers, and
// the server says so in a line. A client on an abstract address is answered
// there; one with no address at all is served, and the server says once that
// it cannot answer it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_folder.h"
#include "platform/unix_datagram_socket.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// The frames each "/b_getn" asks for; an answer is about 4 KiB.
constexpr int32_t kFramesAsked = 1000;
constexpr int32_t kBufferFrames = 8000;

// The program on "--uds-dgram <folder>/orvane.dg", waited for until its
// banner names the socket.
class DatagramServer {
 public:
  explicit DatagramServer(const TempFolder& folder) : mPath(folder.file("orvane.dg")), mUdpPort(pickUdpPort()) {
    mProcess = std::make_unique<ServerProcess>(
        std::vector<std::string>{"-u", std::to_string(mUdpPort), "--headless", "-z", "128", "--uds-dgram", mPath});
    mUp = mProcess->waitForStderr("  UDS dgram socket " + mPath, kStartLimit);
  }
  ~DatagramServer() {
    if (!mProcess->running()) return;
    mProcess->sendSignal(SIGTERM);
    if (!mProcess->waitForExit(10s)) removeSharedSegment(mUdpPort);
  }
  [[nodiscard]] bool up() const { return mUp; }
  [[nodiscard]] const std::string& path() const { return mPath; }
  ServerProcess& process() { return *mProcess; }

 private:
  std::string mPath;
  uint16_t mUdpPort;
  std::unique_ptr<ServerProcess> mProcess;
  bool mUp = false;
};

// A client on a socket file of its own. A reading client takes every
// datagram as it comes on a thread of its own and keeps the messages in
// arrival order; a quiet one takes nothing until asked to.
class DatagramClient {
 public:
  enum class Reading { Now, Never };

  DatagramClient(const TempFolder& folder, const std::string& name, std::string serverPath, Reading reading)
      : mServerPath(std::move(serverPath)), mSocket(platform::UnixDatagramSocket::bind(folder.file(name))) {
    if (mSocket && reading == Reading::Now) mReader = std::thread([this] { read(); });
  }
  ~DatagramClient() {
    mStop.store(true);
    if (mReader.joinable()) mReader.join();
  }
  DatagramClient(const DatagramClient&) = delete;
  DatagramClient& operator=(const DatagramClient&) = delete;

  [[nodiscard]] bool ok() const { return mSocket != nullptr; }
  [[nodiscard]] const std::string& path() const { return mSocket->path(); }

  // A quiet client: takes what its socket holds now, until it holds nothing.
  void takeWhatIsQueued() {
    std::vector<uint8_t> buffer(65536);
    while (true) {
      const auto r = mSocket->receiveFrom(buffer, 0ms);
      if (r.status == platform::UnixDatagramSocket::ReceiveStatus::TimedOut) return;
      if (r.status != platform::UnixDatagramSocket::ReceiveStatus::Datagram) continue;
      keep(std::span<const uint8_t>(buffer.data(), r.size));
    }
  }

  // The packet to the server; while the server's own queue is full, tried
  // again until the reply limit.
  bool send(const Bytes& packet) const {
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    while (!mSocket->sendTo(mServerPath, packet)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(200us);
    }
    return true;
  }

  // Waits until a message with the address (and the first argument, when
  // one is given) has come; everything heard until then.
  std::optional<std::vector<DecodedOscMessage>> waitFor(const std::string& address,
                                                        std::optional<int32_t> first = std::nullopt) {
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mMutex);
        for (const DecodedOscMessage& m : mHeard) {
          if (m.address == address && (!first || (!m.args.empty() && m.args[0].asInt32() == *first))) return mHeard;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  // Forgets what was heard.
  void clear() {
    std::lock_guard lock(mMutex);
    mHeard.clear();
  }
  [[nodiscard]] std::vector<DecodedOscMessage> heard() const {
    std::lock_guard lock(mMutex);
    return mHeard;
  }

 private:
  void read() {
    std::vector<uint8_t> buffer(65536);
    while (!mStop.load()) {
      const auto r = mSocket->receiveFrom(buffer, 20ms);
      if (r.status == platform::UnixDatagramSocket::ReceiveStatus::Datagram)
        keep(std::span<const uint8_t>(buffer.data(), r.size));
    }
  }
  void keep(std::span<const uint8_t> datagram) {
    auto decoded = osc_codec::osc_decode_message(datagram);
    if (!decoded) return;
    std::lock_guard lock(mMutex);
    mHeard.push_back(std::move(*decoded));
  }

  const std::string mServerPath;
  const std::unique_ptr<platform::UnixDatagramSocket> mSocket;
  std::atomic<bool> mStop{false};
  mutable std::mutex mMutex;
  std::vector<DecodedOscMessage> mHeard;
  std::thread mReader;
};

// A client on a socket of its own making: bound to an abstract address (its
// bytes from the leading NUL on, further NULs included), bound by the system
// to an abstract address of its choosing on its first send (credentials
// passed, no bind), with no address at all, or bound to a file and
// connect()ed to the server's socket (it then takes datagrams from that
// socket only, and the system does not limit its queue), or bound to a file
// and not connected. Reads only when asked.
class OwnSocketClient {
 public:
  enum class Binding { Abstract, Autobound, None, FileConnected, File };

  OwnSocketClient(Binding binding, const std::string& name, std::string serverPath)
      : mServerPath(std::move(serverPath)), mFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (mFd < 0) return;
    if (binding == Binding::FileConnected || binding == Binding::File) {
      sockaddr_un own{}, server{};
      own.sun_family = server.sun_family = AF_UNIX;
      if (name.size() >= sizeof own.sun_path || mServerPath.size() >= sizeof server.sun_path) {
        closeSocket();
        return;
      }
      std::memcpy(own.sun_path, name.data(), name.size());
      std::memcpy(server.sun_path, mServerPath.data(), mServerPath.size());
      mFile = name;
      if (::bind(mFd, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0 ||
          (binding == Binding::FileConnected &&
           ::connect(mFd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0))
        closeSocket();
    } else if (binding == Binding::Abstract) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (name.empty() || name[0] != '\0' || name.size() > sizeof address.sun_path ||
          (std::memcpy(address.sun_path, name.data(), name.size()),
           ::bind(mFd, reinterpret_cast<const sockaddr*>(&address),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) != 0))
        closeSocket();
    } else if (binding == Binding::Autobound) {
      const int on = 1;
      if (::setsockopt(mFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) closeSocket();
    }
  }
  ~OwnSocketClient() {
    closeSocket();
    if (!mFile.empty()) ::unlink(mFile.c_str());
  }
  OwnSocketClient(const OwnSocketClient&) = delete;
  OwnSocketClient& operator=(const OwnSocketClient&) = delete;

  [[nodiscard]] bool ok() const { return mFd >= 0; }

  // The address the socket is bound to as the system gives it: the bytes
  // after the family, empty when it has none.
  [[nodiscard]] std::string address() const {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
    const size_t offset = offsetof(sockaddr_un, sun_path);
    return length > offset ? std::string(address.sun_path, length - offset) : std::string();
  }

  // The packet to the server; while the server's queue is full, tried again
  // until the reply limit.
  bool send(const Bytes& packet) const {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (mServerPath.size() >= sizeof to.sun_path) return false;
    std::memcpy(to.sun_path, mServerPath.data(), mServerPath.size());
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    while (::sendto(mFd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&to), sizeof to) != static_cast<ssize_t>(packet.size())) {
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(200us);
    }
    return true;
  }

  // Reads until a message with the address (and the first argument, when
  // one is given) has come, pausing after each datagram read; nothing after
  // the reply limit.
  std::optional<DecodedOscMessage> waitFor(const std::string& address, std::optional<int32_t> first = std::nullopt,
                                           std::chrono::microseconds pause = 0us) {
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    std::vector<uint8_t> buffer(65536);
    while (true) {
      for (const DecodedOscMessage& m : mHeard) {
        if (m.address == address && (!first || (!m.args.empty() && m.args[0].asInt32() == *first))) return m;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{mFd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(mFd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      if (auto decoded = osc_codec::osc_decode_message(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n))))
        mHeard.push_back(std::move(*decoded));
      if (pause > 0us) std::this_thread::sleep_for(pause);
    }
  }
  [[nodiscard]] const std::vector<DecodedOscMessage>& heard() const { return mHeard; }
  // Forgets what was heard.
  void clear() { mHeard.clear(); }
  // Whether the socket holds a datagram, waiting at most the reply limit;
  // nothing is read.
  [[nodiscard]] bool holdsSomething() const {
    pollfd p{mFd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kReplyLimit).count())) > 0;
  }

 private:
  void closeSocket() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
  }

  const std::string mServerPath;
  int mFd;
  std::string mFile;  // the socket file of a connected client
  std::vector<DecodedOscMessage> mHeard;
};

Bytes getn(int32_t k) {
  return message("/b_getn", {OscArg::int32(0), OscArg::int32((k % (kBufferFrames / kFramesAsked)) * kFramesAsked),
                             OscArg::int32(kFramesAsked)});
}

// n "/b_getn" then "/sync <id>": one bundle, or each its own datagram.
std::vector<Bytes> answerBurst(int32_t n, int32_t syncId, bool asBundle) {
  std::vector<Bytes> packets;
  for (int32_t k = 0; k < n; ++k) packets.push_back(getn(k));
  packets.push_back(message("/sync", {OscArg::int32(syncId)}));
  if (!asBundle) return packets;
  return {bundle(1, packets)};
}

// What a client heard of one burst, as text: "/b_setn <start> <count>" per
// answer, then "/synced <id>"; what else came is left out.
std::vector<std::string> answersOf(const std::vector<DecodedOscMessage>& heard) {
  std::vector<std::string> lines;
  for (const DecodedOscMessage& m : heard) {
    if (m.address == "/b_setn" && m.args.size() == 3u + kFramesAsked)
      lines.push_back("/b_setn " + std::to_string(m.args[1].asInt32()) + " " + std::to_string(m.args[2].asInt32()));
    else if (m.address == "/synced" && !m.args.empty())
      lines.push_back("/synced " + std::to_string(m.args[0].asInt32()));
  }
  return lines;
}

std::vector<std::string> expectedAnswers(int32_t n, int32_t syncId) {
  std::vector<std::string> lines;
  for (int32_t k = 0; k < n; ++k)
    lines.push_back("/b_setn " + std::to_string((k % (kBufferFrames / kFramesAsked)) * kFramesAsked) + " " +
                    std::to_string(kFramesAsked));
  lines.push_back("/synced " + std::to_string(syncId));
  return lines;
}

// The sum of the counts in the program's "messages to clients dropped" lines.
uint64_t droppedMessagesSaid(const std::string& err) {
  static const std::regex line(R"(\[orvane\] UDS dgram: (\d+) messages? to (?:a )?clients? dropped)");
  uint64_t sum = 0;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) sum += std::stoull((*it)[1]);
  return sum;
}

class UdsDgramAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<DatagramServer>(folder);
    ASSERT_TRUE(server->up()) << server->process().stderrText();
  }
  // A buffer of kBufferFrames frames for the "/b_getn" to read.
  void allocateBuffer(DatagramClient& client) {
    ASSERT_TRUE(client.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(kBufferFrames), OscArg::int32(1)})));
    ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(1)})));
    ASSERT_TRUE(client.waitFor("/synced", 1)) << server->process().stderrText();
    client.clear();
  }

  TempFolder folder{"udsdg"};
  std::unique_ptr<DatagramServer> server;
};

TEST_F(UdsDgramAnswers, AReadingClientHearsEveryAnswerOfABurstInOrderBeforeSynced) {
  DatagramClient client(folder, "client.dg", server->path(), DatagramClient::Reading::Now);
  ASSERT_TRUE(client.ok());
  allocateBuffer(client);
  struct Row {
    int32_t answers;
    bool asBundle;
  };
  // Beyond the kernel's queue of ten datagrams, far beyond it, and as many
  // datagrams as answers.
  const Row rows[] = {{12, true}, {30, true}, {200, true}, {12, false}, {30, false}, {200, false}};
  int32_t syncId = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.answers) + (row.asBundle ? " in one bundle" : " as separate datagrams"));
    ++syncId;
    for (const Bytes& packet : answerBurst(row.answers, syncId, row.asBundle)) ASSERT_TRUE(client.send(packet));
    const auto heard = client.waitFor("/synced", syncId);
    ASSERT_TRUE(heard) << answersOf(client.heard()).size() << " answers heard, no /synced\n"
                       << server->process().stderrText();
    EXPECT_EQ(answersOf(*heard), expectedAnswers(row.answers, syncId));
    client.clear();
  }
  EXPECT_EQ(droppedMessagesSaid(server->process().stderrText()), 0u) << server->process().stderrText();
}

TEST_F(UdsDgramAnswers, ASubscriberHearsEveryNotificationOfABurst) {
  DatagramClient subscriber(folder, "subscriber.dg", server->path(), DatagramClient::Reading::Now);
  DatagramClient maker(folder, "maker.dg", server->path(), DatagramClient::Reading::Now);
  ASSERT_TRUE(subscriber.ok() && maker.ok());
  ASSERT_TRUE(subscriber.send(message("/notify", {OscArg::int32(1)})));
  ASSERT_TRUE(subscriber.waitFor("/done")) << server->process().stderrText();
  int32_t firstGroup = 1000;
  int32_t syncId = 10;
  for (const int32_t groups : {40, 100}) {
    SCOPED_TRACE(std::to_string(groups) + " groups");
    subscriber.clear();
    std::vector<Bytes> elements;
    for (int32_t g = 0; g < groups; ++g)
      elements.push_back(message("/g_new", {OscArg::int32(firstGroup + g), OscArg::int32(0), OscArg::int32(0)}));
    elements.push_back(message("/sync", {OscArg::int32(++syncId)}));
    ASSERT_TRUE(maker.send(bundle(1, elements)));
    ASSERT_TRUE(maker.waitFor("/synced", syncId)) << server->process().stderrText();
    const auto heard = subscriber.waitFor("/n_go", firstGroup + groups - 1);
    ASSERT_TRUE(heard) << subscriber.heard().size() << " notifications heard\n" << server->process().stderrText();
    std::vector<int32_t> started, expected;
    for (const DecodedOscMessage& m : *heard)
      if (m.address == "/n_go") started.push_back(m.args.at(0).asInt32());
    for (int32_t g = 0; g < groups; ++g) expected.push_back(firstGroup + g);
    EXPECT_EQ(started, expected);
    firstGroup += groups;
  }
}

TEST_F(UdsDgramAnswers, AClientThatStopsReadingLosesOnlyItsOwnAnswersAndTheLineCountsThem) {
  constexpr int32_t kQuietAnswers = 200;
  constexpr int32_t kRoundAnswers = 30;
  DatagramClient reader(folder, "reader.dg", server->path(), DatagramClient::Reading::Now);
  DatagramClient quiet(folder, "quiet.dg", server->path(), DatagramClient::Reading::Never);
  ASSERT_TRUE(reader.ok() && quiet.ok());
  allocateBuffer(reader);

  // The quiet client asks for far more than its socket's queue holds and
  // takes nothing.
  for (const Bytes& packet : answerBurst(kQuietAnswers, 7, true)) ASSERT_TRUE(quiet.send(packet));

  // The reader is answered in full, round after round, until the server
  // gives up on the quiet one, and its first round before that.
  const std::string dropLine = "[osc] UDS dgram client " + quiet.path() + " dropped \u2014 took nothing for 2 s";
  int32_t syncId = 1000;
  int rounds = 0;
  bool answeredWhileTheQuietOneWaited = false;
  const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
  while (server->process().stderrText().find(dropLine) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server->process().stderrText();
    ++syncId;
    ASSERT_TRUE(reader.send(answerBurst(kRoundAnswers, syncId, true).front()));
    const auto heard = reader.waitFor("/synced", syncId);
    ASSERT_TRUE(heard) << "round " << rounds << "\n" << server->process().stderrText();
    EXPECT_EQ(answersOf(*heard), expectedAnswers(kRoundAnswers, syncId)) << "round " << rounds;
    if (rounds++ == 0)
      answeredWhileTheQuietOneWaited = server->process().stderrText().find(dropLine) == std::string::npos;
    reader.clear();
  }
  EXPECT_TRUE(answeredWhileTheQuietOneWaited) << server->process().stderrText();

  // What the quiet client's socket took before the server gave up is its
  // first answers, in order; everything else it was owed is counted lost.
  quiet.takeWhatIsQueued();
  const std::vector<std::string> got = answersOf(quiet.heard());
  const std::vector<std::string> owed = expectedAnswers(kQuietAnswers, 7);
  ASSERT_LT(got.size(), owed.size());
  EXPECT_EQ(got, std::vector<std::string>(owed.begin(), owed.begin() + static_cast<std::ptrdiff_t>(got.size())));
  ASSERT_TRUE(server->process().waitForStderr("messages to clients dropped", kReplyLimit));
  EXPECT_EQ(droppedMessagesSaid(server->process().stderrText()), owed.size() - got.size())
      << server->process().stderrText();
}

// What clients hold unread stays charged to the server's one send buffer.
// Silent clients, each within what its own socket's queue takes, fill it
// between them with long answers; then no client is sent anything until
// they close, and a reading client that waits so is dropped with the line
// that says the buffer was full, not that it took nothing. Once they close,
// it is answered again.
TEST_F(UdsDgramAnswers, SilentClientsThatTogetherFillTheSendBufferStopEveryAnswerAndTheLineSaysSo) {
  // 24 clients ask 12 times for all 8,000 values (about 40 KB an answer):
  // their queues take some 10 MB, more than the largest send buffer the
  // server is given (8 MiB).
  constexpr int kSilent = 24;
  constexpr int kAsks = 12;
  DatagramClient reader(folder, "reader.dg", server->path(), DatagramClient::Reading::Now);
  ASSERT_TRUE(reader.ok());
  allocateBuffer(reader);
  std::vector<std::unique_ptr<DatagramClient>> silent;
  for (int c = 0; c < kSilent; ++c) {
    silent.push_back(std::make_unique<DatagramClient>(folder, "silent" + std::to_string(c) + ".dg", server->path(),
                                                      DatagramClient::Reading::Never));
    ASSERT_TRUE(silent.back()->ok());
    for (int n = 0; n < kAsks; ++n)
      ASSERT_TRUE(
          silent.back()->send(message("/b_getn", {OscArg::int32(0), OscArg::int32(0), OscArg::int32(kBufferFrames)})));
  }
  // Asked after every silent client's answers, so it meets the full buffer.
  ASSERT_TRUE(reader.send(message("/sync", {OscArg::int32(2)})));
  const std::string dropLine = "[osc] UDS dgram client " + reader.path() +
                               " dropped \u2014 could be sent nothing for 2 s, the server's send buffer full";
  EXPECT_TRUE(server->process().waitForStderr(dropLine, kReplyLimit)) << server->process().stderrText();
  EXPECT_EQ(server->process().stderrText().find(reader.path() + " dropped \u2014 took nothing"), std::string::npos)
      << server->process().stderrText();

  silent.clear();
  ASSERT_TRUE(reader.send(message("/sync", {OscArg::int32(3)})));
  EXPECT_TRUE(reader.waitFor("/synced", 3)) << server->process().stderrText();
}

// A client that connect()s its socket to the server's, subscribes and stops
// reading gets no limit from the system: its queue would take notifications
// until the server's one send buffer is full (about 11,000 of them), and
// every send to every client would then fail. It costs only its own
// messages: beside it a reading client that makes groups and frees them
// (a hundred notifications a round) and a reading client connected like it
// are answered in full, round after round, past twice the notifications
// that would fill the buffer, and only the silent client is dropped, for
// taking nothing.
TEST_F(UdsDgramAnswers, AConnectedClientThatStopsReadingLosesOnlyItsOwnMessages) {
  constexpr int32_t kPairs = 50;               // "/g_new" and "/n_free" a round
  constexpr int32_t kRounds = 12000 / kPairs;  // 24,000 notifications
  constexpr int32_t kRoundAnswers = 30;
  OwnSocketClient silent(OwnSocketClient::Binding::FileConnected, folder.file("silent.dg"), server->path());
  OwnSocketClient connectedReader(OwnSocketClient::Binding::FileConnected, folder.file("connected.dg"), server->path());
  DatagramClient maker(folder, "maker.dg", server->path(), DatagramClient::Reading::Now);
  ASSERT_TRUE(silent.ok() && connectedReader.ok() && maker.ok()) << std::strerror(errno);
  allocateBuffer(maker);
  ASSERT_TRUE(silent.send(message("/notify", {OscArg::int32(1)})));
  ASSERT_TRUE(silent.waitFor("/done")) << server->process().stderrText();

  const std::string dropLine =
      "[osc] UDS dgram client " + folder.file("silent.dg") + " dropped \u2014 its queue did not empty for 2 s";
  int32_t group = 1000;
  int32_t round = 0;
  // The rounds take what they take (each waits for its answers); past them,
  // the silent client has held its queue for far longer than 2 s, and its
  // drop is waited for with a bound.
  std::optional<std::chrono::steady_clock::time_point> dropDeadline;
  for (; round < kRounds || server->process().stderrText().find(dropLine) == std::string::npos; ++round) {
    if (round == kRounds) dropDeadline = std::chrono::steady_clock::now() + 60s;
    if (dropDeadline) {
      ASSERT_LT(std::chrono::steady_clock::now(), *dropDeadline) << "never dropped\n" << server->process().stderrText();
    }
    std::vector<Bytes> elements;
    for (int32_t k = 0; k < kPairs; ++k, ++group) {
      elements.push_back(message("/g_new", {OscArg::int32(group), OscArg::int32(0), OscArg::int32(0)}));
      elements.push_back(message("/n_free", {OscArg::int32(group)}));
    }
    elements.push_back(message("/sync", {OscArg::int32(10 + round)}));
    ASSERT_TRUE(maker.send(bundle(1, elements)));
    const int32_t syncId = 1000000 + round;
    ASSERT_TRUE(connectedReader.send(answerBurst(kRoundAnswers, syncId, true).front()));
    ASSERT_TRUE(maker.waitFor("/synced", 10 + round)) << "round " << round << "\n" << server->process().stderrText();
    ASSERT_TRUE(connectedReader.waitFor("/synced", syncId)) << "round " << round << "\n"
                                                            << server->process().stderrText();
    EXPECT_EQ(answersOf(connectedReader.heard()), expectedAnswers(kRoundAnswers, syncId)) << "round " << round;
    maker.clear();
    connectedReader.clear();
  }
  // Every line that drops a client drops the silent one.
  const std::string err = server->process().stderrText();
  size_t lines = 0;
  for (size_t at = err.find(" dropped \u2014"); at != std::string::npos; at = err.find(" dropped \u2014", at + 1)) {
    const size_t begin = err.rfind('\n', at);
    EXPECT_NE(err.substr(begin == std::string::npos ? 0 : begin, at - begin).find("silent.dg"), std::string::npos)
        << err;
    ++lines;
  }
  EXPECT_GE(lines, 1u) << err;
}

// A connected client alone with the server that reads steadily, emptying
// its queue again and again, hears every answer of a backlog that lasts
// longer than the 2 s a client may take nothing, and is not dropped: each
// emptied queue is a take. The answers are of one length, so only an
// emptied queue shows them taken, and the pause after each read makes the
// backlog outlast 2 s on any machine.
TEST_F(UdsDgramAnswers, AConnectedClientThatReadsSteadilyHearsABacklogLongerThanTheStallLimit) {
  constexpr int32_t kBundles = 10;
  constexpr int32_t kPerBundle = 250;  // 2,500 answers, read 1 ms apart
  OwnSocketClient reader(OwnSocketClient::Binding::FileConnected, folder.file("steady.dg"), server->path());
  ASSERT_TRUE(reader.ok()) << std::strerror(errno);
  int32_t id = 0;
  for (int32_t b = 0; b < kBundles; ++b) {
    std::vector<Bytes> syncs;
    for (int32_t k = 0; k < kPerBundle; ++k) syncs.push_back(message("/sync", {OscArg::int32(id++)}));
    ASSERT_TRUE(reader.send(bundle(1, syncs)));
  }
  ASSERT_TRUE(reader.waitFor("/synced", id - 1, 1ms)) << server->process().stderrText();
  std::vector<int32_t> heard, all;
  for (const DecodedOscMessage& m : reader.heard()) {
    if (m.address == "/synced" && !m.args.empty()) heard.push_back(m.args[0].asInt32());
  }
  for (int32_t n = 0; n < id; ++n) all.push_back(n);
  EXPECT_EQ(heard, all);
  const std::string err = server->process().stderrText();
  EXPECT_EQ(err.find(" dropped \u2014"), std::string::npos) << err;
}

// A client is its socket, not only its path: one whose connected socket
// holds answers it never reads, and that binds a new socket at the same path
// (the old one left open), is answered on the new one, connected or not,
// for longer than the 2 s a client may take nothing, and never dropped.
TEST_F(UdsDgramAnswers, AClientThatBindsANewSocketAtItsPathIsAnsweredThere) {
  for (const auto binding : {OwnSocketClient::Binding::File, OwnSocketClient::Binding::FileConnected}) {
    const bool connected = binding == OwnSocketClient::Binding::FileConnected;
    SCOPED_TRACE(connected ? "new socket connected" : "new socket not connected");
    const std::string path = folder.file(connected ? "again-connected.dg" : "again.dg");
    OwnSocketClient old(OwnSocketClient::Binding::FileConnected, path, server->path());
    ASSERT_TRUE(old.ok()) << std::strerror(errno);
    for (int32_t k = 0; k < 12; ++k) ASSERT_TRUE(old.send(message("/sync", {OscArg::int32(k)})));
    ASSERT_TRUE(old.holdsSomething()) << server->process().stderrText();
    ASSERT_EQ(::unlink(path.c_str()), 0);
    OwnSocketClient fresh(binding, path, server->path());
    ASSERT_TRUE(fresh.ok()) << std::strerror(errno);
    for (int32_t k = 100; k < 125; ++k) {
      ASSERT_TRUE(fresh.send(message("/sync", {OscArg::int32(k)})));
      ASSERT_TRUE(fresh.waitFor("/synced", k)) << k << "\n" << server->process().stderrText();
      std::this_thread::sleep_for(100ms);
    }
    const std::string err = server->process().stderrText();
    EXPECT_EQ(err.find(path + " dropped"), std::string::npos) << err;
  }
}

// 64 clients, each at a socket file of its own, register with "notify" and
// close their sockets (their files removed) without "/notify 0": the core's
// list of 64 is full of clients that have gone. Once the server has sent them
// something (a notification of a group made), their registrations end with
// their sockets, as a stream client's ends with its connection, and a new
// client's "/notify 1" is answered "/done" (at first it may still meet the
// full list, while their ends reach the engine).
TEST_F(UdsDgramAnswers, ClientsWhoseSocketsAreGoneLeaveTheNotifyListToANewClient) {
  for (int i = 0; i < 64; ++i) {
    DatagramClient gone(folder, "gone" + std::to_string(i), server->path(), DatagramClient::Reading::Now);
    ASSERT_TRUE(gone.ok());
    ASSERT_TRUE(gone.send(message("/notify", {OscArg::int32(1)})));
    ASSERT_TRUE(gone.waitFor("/done")) << i << "\n" << server->process().stderrText();
  }
  DatagramClient fresh(folder, "fresh", server->path(), DatagramClient::Reading::Now);
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh.send(message("/g_new", {OscArg::int32(2000), OscArg::int32(0), OscArg::int32(0)})));
  ASSERT_TRUE(fresh.send(message("/sync", {OscArg::int32(7)})));
  ASSERT_TRUE(fresh.waitFor("/synced", 7)) << server->process().stderrText();
  const auto answer = [&]() -> std::string {
    for (const DecodedOscMessage& m : fresh.heard()) {
      if ((m.address == "/done" || m.address == "/fail") && !m.args.empty() && m.args[0].asText() == "/notify")
        return m.address;
    }
    return {};
  };
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
  while (last != "/done" && std::chrono::steady_clock::now() < deadline) {
    fresh.clear();
    ASSERT_TRUE(fresh.send(message("/notify", {OscArg::int32(1)})));
    ASSERT_TRUE(fresh.send(message("/sync", {OscArg::int32(8)})));
    ASSERT_TRUE(fresh.waitFor("/synced", 8)) << server->process().stderrText();
    last = answer();
    if (last != "/done") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(last, "/done") << server->process().stderrText();
}

// A client that asked for "/orvane/notify" and closed its socket (its file
// removed) leaves that list once the server has found it gone (a device
// report sent to it met no socket): a new socket bound at the same path
// later, which asked for nothing, hears no device report another client
// asks for.
TEST_F(UdsDgramAnswers, AClientWhoseSocketIsGoneLeavesTheOrvaneNotifyListAndItsPathHearsNothingAfter) {
  const std::string name = "subscriber";
  {
    DatagramClient gone(folder, name, server->path(), DatagramClient::Reading::Now);
    ASSERT_TRUE(gone.ok());
    ASSERT_TRUE(gone.send(message("/orvane/notify")));
    ASSERT_TRUE(gone.waitFor("/orvane/notify.reply")) << server->process().stderrText();
  }
  DatagramClient asker(folder, "asker", server->path(), DatagramClient::Reading::Now);
  ASSERT_TRUE(asker.ok());
  // The report's first message goes to the path that has no socket now,
  // found gone there, before its last reaches the asker. The server's
  // reader ends what a gone client held between two of its packets, so
  // after two packets more it has.
  ASSERT_TRUE(asker.send(message("/orvane/devices/report")));
  ASSERT_TRUE(asker.waitFor("/orvane/info")) << server->process().stderrText();
  ASSERT_TRUE(asker.send(message("/sync", {OscArg::int32(1)})));
  ASSERT_TRUE(asker.send(message("/sync", {OscArg::int32(2)})));
  ASSERT_TRUE(asker.waitFor("/synced", 2)) << server->process().stderrText();

  DatagramClient fresh(folder, name, server->path(), DatagramClient::Reading::Never);
  ASSERT_TRUE(fresh.ok());
  asker.clear();
  ASSERT_TRUE(asker.send(message("/orvane/devices/report")));
  // Each message of the report went to every subscriber before the next.
  ASSERT_TRUE(asker.waitFor("/orvane/info")) << server->process().stderrText();
  fresh.takeWhatIsQueued();
  std::vector<std::string> addresses;
  for (const DecodedOscMessage& m : fresh.heard()) addresses.push_back(m.address);
  EXPECT_EQ(addresses, std::vector<std::string>{}) << server->process().stderrText();
}

TEST_F(UdsDgramAnswers, AClientOnAnAbstractAddressIsAnsweredThereAndNowhereElse) {
  // Two names that differ only after a NUL inside, and one the system
  // picks: each client hears its own answers only.
  const std::string name = std::string(1, '\0') + "orvane-udsdg-" + std::to_string(::getpid()) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  struct Row {
    const char* what;
    OwnSocketClient::Binding binding;
    std::string name;
  };
  const Row rows[] = {{"an abstract name", OwnSocketClient::Binding::Abstract, name},
                      {"the same name, a NUL and more", OwnSocketClient::Binding::Abstract, name + '\0' + "b"},
                      {"an address the system chose", OwnSocketClient::Binding::Autobound, ""}};
  std::vector<std::unique_ptr<OwnSocketClient>> clients;
  for (const Row& row : rows) {
    clients.push_back(std::make_unique<OwnSocketClient>(row.binding, row.name, server->path()));
    ASSERT_TRUE(clients.back()->ok()) << row.what << ": " << std::strerror(errno);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->send(message("/status")));
    ASSERT_TRUE(clients[i]->send(message("/sync", {OscArg::int32(static_cast<int32_t>(500 + i))})));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    if (rows[i].binding == OwnSocketClient::Binding::Autobound) {
      const std::string chosen = clients[i]->address();
      ASSERT_TRUE(chosen.size() > 1 && chosen[0] == '\0') << "not bound by its send: " << chosen.size() << " bytes";
    }
    EXPECT_TRUE(clients[i]->waitFor("/status.reply")) << server->process().stderrText();
    EXPECT_TRUE(clients[i]->waitFor("/synced", static_cast<int32_t>(500 + i))) << server->process().stderrText();
    for (const DecodedOscMessage& m : clients[i]->heard()) {
      if (m.address == "/synced") {
        EXPECT_EQ(m.args.at(0).asInt32(), static_cast<int32_t>(500 + i));
      }
    }
  }
}

TEST_F(UdsDgramAnswers, AClientWithNoAddressIsServedAndTheServerSaysOnceThatItCannotBeAnswered) {
  OwnSocketClient unbound(OwnSocketClient::Binding::None, "", server->path());
  DatagramClient reader(folder, "reader.dg", server->path(), DatagramClient::Reading::Now);
  ASSERT_TRUE(unbound.ok() && reader.ok());
  ASSERT_TRUE(unbound.send(message("/b_alloc", {OscArg::int32(7), OscArg::int32(100), OscArg::int32(1)})));
  ASSERT_TRUE(unbound.send(message("/status")));
  ASSERT_TRUE(unbound.send(message("/b_alloc", {OscArg::int32(8), OscArg::int32(200), OscArg::int32(1)})));
  EXPECT_EQ(unbound.address(), "");

  // Both loads were performed: the reader, asking after them, finds both
  // buffers allocated.
  ASSERT_TRUE(reader.send(message("/b_query", {OscArg::int32(7), OscArg::int32(8)})));
  const auto heard = reader.waitFor("/b_info");
  ASSERT_TRUE(heard) << server->process().stderrText();
  const DecodedOscMessage& info = heard->back();
  ASSERT_EQ(info.args.size(), 8u);
  EXPECT_EQ(info.args[0].asInt32(), 7);
  EXPECT_EQ(info.args[1].asInt32(), 100);
  EXPECT_EQ(info.args[4].asInt32(), 8);
  EXPECT_EQ(info.args[5].asInt32(), 200);

  // Every line is out once the program has ended.
  server->process().sendSignal(SIGTERM);
  ASSERT_TRUE(server->process().waitForExit(kReplyLimit));
  const std::string err = server->process().stderrText();
  const std::string line =
      "[osc] UDS dgram: a client with no address (a socket not bound) is served but cannot be answered";
  size_t said = 0;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++said;
  EXPECT_EQ(said, 1u) << err;
  // Its answers are not counted as lost: nobody was there to take them.
  EXPECT_EQ(droppedMessagesSaid(err), 0u) << err;
}

}  // namespace
}  // namespace orvane::test
