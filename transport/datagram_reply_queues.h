// DatagramReplyQueues: what the "--uds-dgram" transport sends to its clients,
// held for each client until its socket takes it.
//
// A Unix datagram receiver's queue takes only a few datagrams at a time
// (platform/unix_datagram_socket.h), far fewer than one bundle may answer,
// and refuses the rest as Full. A refused datagram is not lost: it waits in
// a queue of its client's path until the client has taken what came before.
// A send goes out at once while nothing waits for its client, so a client
// that keeps up has no thread between it and its answers; once something
// waits, whatever follows for that client queues behind it, so each client
// hears its messages in the order they were sent.
//
// A client whose socket is connect()ed to the server's gets no such limit
// from the system: its queue would take datagrams until the server's one
// send buffer is full, and then every send to every client would fail. So
// the queues keep that limit themselves: such a client holds at most
// kHeldMost datagrams handed to the system and not seen taken, and
// kHeldBytes (one datagram whatever its size); what follows waits here like
// a refused datagram. The system tells only whether its queue is empty and
// the length of the oldest datagram in it: the queue seen empty, or its
// oldest datagram of another length than the oldest held, is what it has
// taken. It gives up this much: a connected client that takes some of a run
// of datagrams of one length, but not all, shows nothing taken until it
// reaches one of another length or empties its queue.
//
// A client is its socket, not only its path. Each send first sees which
// socket file is at the path (a stat, before the lock is taken), and so
// does the writer for the clients the system limits that something waits
// for, before it offers them more. A file no look has seen at that path (a
// path never sent to, or a new socket bound there, the old one left open)
// is a new client: it is held to what a connected client may hold from its
// first datagram, not dropped for the wait, and the writer looks at that
// path at once (connected or not). A client whose file is the one the last
// look saw is sent to as that look said, never held back for a look. A path
// not sent to for 10 s is looked at again so at its next send. Within 100 ms
// of a datagram sent to a path the writer looks at the socket there again:
// a socket it knows unconnected that connect()s to the server's later keeps
// its file, so it is sent to without the bound until then (at most 100 ms),
// and so is a new socket at an abstract address, which has no file (one
// never looked at is held to the bound until its first look), once the old
// one there has closed. A socket bound in the instant between the stat and
// the send it was made for may take that send (or what one pass of the
// writer offers it) past the bound before it is seen; from then on it is
// held as any new one.
//
// What the writer asks the system costs what the server's own clients do,
// never what the rest of the machine holds (platform/unix_receiver_queue.h):
// a look is at the socket at one path. Only a socket newly found connected
// is looked for in the system's list of all sockets, at most once a second;
// until its number is found it is held to what it may hold as a connected
// client that has not been seen to take anything, and not dropped for the
// wait. A connected client's queue is asked about only while something
// waits for it, once some client has taken something since (what all of
// them hold unread fell, or did not grow with a datagram handed) or every
// 250 ms; and a connected client dropped for its stall is sent nothing and
// asked nothing until it sends the server something again (or every client
// has taken all it holds): what is sent to it meanwhile is counted without
// a look at its file, a measure of the send buffer or a wake of the writer,
// and the writer asks only, once a stall limit, whether its socket is still
// there. Every question, and every stat, is asked with
// the lock let go, so that no send waits on the system's answers.
//
// What a client holds in its socket's queue stays charged to the server's
// send buffer until the client reads it or closes the socket; dropping the
// client frees none of it. Each client that stops reading keeps what its
// queue took (up to the system's 10 datagrams, or kHeldMost and kHeldBytes
// when connected), so enough of them together fill the send buffer and no
// send to anyone succeeds until they read or leave: only each client's
// share is bounded here, not their number. A client stalled so is dropped
// with "— could be sent nothing for 2 s, the server's send buffer full":
// it may well read.
//
// One writer thread ("ov-osc-udsdgw") offers the waiting datagrams, never
// waiting on a client: one whose socket stays full holds up only its own
// messages. The kernel does not tell when one receiver has room again, so
// while anything waits the writer looks again: a millisecond after a pass
// that moved something or after a new datagram queued, and each pass that
// moves nothing waits twice as long as the one before, up to 50 ms, so a
// client that reads seldom does not keep the writer busy. With nothing
// waiting it sleeps until a send queues.
//
// A client that stops reading is treated as a stream client is: dropped once
// it has taken nothing for the stall limit while something waited for it,
// or once more than the queue limit would wait for it, with the line
// "[osc] UDS dgram client <path> dropped — took nothing for 2 s" (or "— more
// than 4096 KiB of replies not read"). A connected client's stall is its
// queue neither emptied nor seen to change its oldest length, which a client
// that reads slowly through a run of one length also shows; its line says
// only that: "— its queue did not empty for 2 s". What waited for it is
// discarded; its next message is sent as a first one (a connected client's
// is lost, counted, until it speaks again). Every message lost so, and every
// one the system refused outright, is counted in "[orvane] UDS dgram: <n>
// messages to clients dropped" (at most a line a second, the rest later). A
// client that has gone (no socket at its path, or its connected socket
// closed) loses what waits for it without a word: nobody is there to miss
// it. Its owner is told (onGone), so that what the client registered ends.
//
// Threads: send from any thread (the transport's gateway thread); start and
// stop from the owner's. The socket outlives the queues' writer (stop).
//
//   DatagramReplyQueues queues(*socket);
//   if (!queues.start()) ...;          // no writer thread
//   queues.send(clientPath, reply);    // sent, or queued for the client
//   queues.stop();                     // what still waits is discarded
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/drop_count_log.h"
#include "platform/reader_limits.h"
#include "platform/thread_start.h"
#include "platform/unix_datagram_socket.h"
#include "platform/unix_receiver_queue.h"

namespace orvane {

// What the queues ask the system about their clients and their own socket,
// one call a question. The queues ask through one of these so that what a
// client costs them can be counted; the system's answers are the default.
class ClientQuestions {
 public:
  virtual ~ClientQuestions() = default;
  [[nodiscard]] virtual std::optional<platform::SocketFile> socketFileAt(const std::string& path) const;
  [[nodiscard]] virtual platform::ReceiverAt receiverAt(const std::string& path) const;
  [[nodiscard]] virtual platform::ReceiverQueue receiverQueue(uint32_t socketId) const;
  [[nodiscard]] virtual std::optional<size_t> unreadBytes(const platform::UnixDatagramSocket& socket) const;
  [[nodiscard]] virtual std::optional<std::unordered_map<std::string, uint32_t>> connectedReceivers(
      const platform::UnixDatagramSocket& socket,
      const std::unordered_map<std::string, std::optional<platform::SocketFile>>& wanted) const;
  // The system's answers, for every queue that is given no other.
  static const ClientQuestions& system();
};

class DatagramReplyQueues {
 public:
  // The most a client connected to the server's socket may hold handed to
  // the system and not seen taken: as many datagrams as the system lets any
  // other receiver's queue take by default (net.unix.max_dgram_qlen), and
  // bytes enough that many such clients that stop reading leave the send
  // buffer room for the rest (one datagram is handed whatever its size).
  static constexpr size_t kHeldMost = 10;
  static constexpr size_t kHeldBytes = 64 * 1024;

  // limits: the stream transports' for a client that does not read (the
  // defaults); tests change them.
  explicit DatagramReplyQueues(const platform::UnixDatagramSocket& socket, platform::ReaderLimits limits = {},
                               const ClientQuestions& questions = ClientQuestions::system());
  ~DatagramReplyQueues();
  DatagramReplyQueues(const DatagramReplyQueues&) = delete;
  DatagramReplyQueues& operator=(const DatagramReplyQueues&) = delete;

  // Starts the writer thread; a refusal leaves the queues closed (every send
  // false).
  [[nodiscard]] platform::ThreadStart start();
  // Ends the writer thread and discards what still waits, uncounted: the
  // program is stopping. Says the count not said yet. Later sends are false.
  void stop();

  // The datagram to the client at path (a socket path, or an abstract
  // address as the socket reports a sender's): sent now, or queued behind what
  // waits for it. False when it is neither: an empty path, no socket there,
  // a refusal by the system, the client dropped for its queue, or stopped.
  bool send(const std::string& path, std::span<const uint8_t> bytes);

  // The client at path sent the server a datagram: a connected client
  // dropped for its stall is served again once it has taken what it holds.
  void heardFrom(const std::string& path);

  // Told the path of a client found gone (no socket at its address when it
  // was sent to or looked at, or its connected socket closed), with no lock
  // held, on the sender's thread or the writer's. Set before start.
  using GoneHandler = std::function<void(const std::string& path)>;
  void onGone(GoneHandler handler);

 private:
  using Clock = std::chrono::steady_clock;

  struct Waiting {
    std::deque<std::vector<uint8_t>> datagrams;  // oldest first
    size_t bytes = 0;
    Clock::time_point lastTaken;  // the client's last datagram taken, or the queue's start
    // A client connected to the server's socket: the system's number for
    // its socket, and the lengths of the datagrams handed to the system and
    // not seen taken, oldest first (all of them when heldUnknown is unset).
    std::optional<uint32_t> socketId;
    std::deque<size_t> held;
    size_t heldBytes = 0;
    bool heldUnknown = false;  // more may be held than listed: it takes nothing more until seen empty
    bool bufferFull = false;   // its last datagram offered was refused for the server's send buffer full
    // Dropped for its stall while it holds what it was sent: it is sent
    // nothing and its queue is not asked about until it speaks again (or
    // every client has taken all).
    bool dropped = false;
    // Its queue last asked about: when, and the count of falls of what the
    // clients hold unread then.
    Clock::time_point lastAsked;
    uint64_t askedAtFall = ~uint64_t{0};
  };
  // A client found connected to the server's socket: the socket file at its
  // path then (nothing for an abstract address) and the system's number for
  // its socket (kNumberUnknown until the system's list has been asked).
  static constexpr uint32_t kNumberUnknown = 0;
  struct Connected {
    std::optional<platform::SocketFile> file;
    uint32_t socketId = 0;
  };
  // What a pass of the writer did.
  struct Pass {
    bool moved = false;    // a datagram taken or lost, or a client's queue ended
    bool waiting = false;  // something still waits to be offered
  };
  // What a pass or a send found to say once the lock is let go.
  struct Losses {
    uint64_t count = 0;
    std::vector<std::string> lines;
  };
  using Lock = std::unique_lock<std::mutex>;

  void writeLoop();
  // Looks at the sockets at the paths sent to since the last look (paced),
  // and at those whose socket file is not the one a look saw: which are
  // connected, and whether a known one is still the socket there. Lets the
  // lock go while it asks the system.
  void lookAtClients(Lock& lock, Clock::time_point now, bool paced);
  // The socket file at path (seen before the send took the lock) meets what
  // the writer knows of it: a file no look saw there makes a new client,
  // held to a connected client's bound until a look. True when it asks the
  // writer for that look.
  bool meetSocket(const std::string& path, const std::optional<platform::SocketFile>& file, Clock::time_point now);
  void startUnlooked(const std::string& path, const std::optional<platform::SocketFile>& file, Clock::time_point now);
  // Forgets what was seen of the socket at path, and any look asked for at
  // it (not what waits for it).
  void forgetPath(const std::string& path);
  // Sees the socket files at the paths of the clients the system limits
  // that something waits for, before they are offered more; lets the lock
  // go while it asks.
  void lookAtWaitingFiles(Lock& lock);
  // Forgets the files seen at paths not sent to for a while.
  void forgetUnsent(Clock::time_point now);
  // Asks the system about the queue of each connected client that something
  // waits for, when it may have taken something since; lets the lock go
  // while it asks. True when one was seen to take something.
  bool askQueues(Lock& lock, Clock::time_point now);
  // Notes what the clients hold unread: a fall is something taken by one of
  // them, and nothing held means every one has taken all.
  void noteUnread();
  // Notes what the clients hold unread right after a datagram was handed.
  void noteHanded();
  // The client at path is no longer known as connected (its socket closed,
  // unconnected, or another at its path): the system limits it again.
  void forgetConnected(const std::string& path);
  // The client at path is connected to the server's socket: a socket newly
  // found so may hold what was sent to the path (sentSince) and more.
  void becameConnected(const std::string& path, const Connected& socket,
                       std::initializer_list<const std::deque<size_t>*> sentSince, Clock::time_point now);
  // Offers each waiting queue's datagrams until its client takes no more;
  // drops the clients past the stall limit.
  Pass offerWaiting(Losses& losses);
  // What a connected client has taken of what it holds, as its queue shows:
  // true when it took something; *gone when its socket is no more.
  static bool seeTaken(Waiting& client, const platform::ReceiverQueue& queue, bool* gone);
  // Whether the connected client may be handed a datagram of size bytes now.
  bool mayHold(const Waiting& client, size_t size) const;
  // The datagram handed to the system for the client.
  void hold(Waiting& client, size_t size, Clock::time_point now);
  // Discards what waits for the client at path, counted, with its line.
  void dropClient(std::unordered_map<std::string, Waiting>::iterator client, const std::string& reason, Losses& losses);
  // The lines, then the count (which may wait for a later line).
  void say(const Losses& losses);
  // The client at path is gone: told to the handler once the lock is let go.
  void noteGone(const std::string& path);
  void tellGone();
  // Whether a count reported lately may still wait for its line.
  bool countMayBeUnsaid() const;
  // Whether the paths sent to are due a look, and when.
  bool lookDue(Clock::time_point now) const;
  Clock::time_point nextLook() const;

  const platform::UnixDatagramSocket& mSocket;
  const platform::ReaderLimits mLimits;
  const ClientQuestions& mAsk;
  // Guards what follows; held over sends, which never wait, never over the
  // system's answers about clients.
  std::mutex mMutex;
  std::condition_variable mWake;
  // Clients something waits for, and connected clients that hold datagrams.
  std::unordered_map<std::string, Waiting> mWaiting;
  // The clients found connected to the server's socket, and the paths sent
  // to since the last look with the lengths sent.
  std::unordered_map<std::string, Connected> mConnected;
  std::unordered_map<std::string, std::deque<size_t>> mSentSinceLook;
  // Sockets found connected at paths sent to but not to the server's socket
  // (the list did not name them), by the socket file there then.
  std::unordered_map<std::string, std::optional<platform::SocketFile>> mUnmatched;
  // The socket file a look saw at each path (nothing for an abstract
  // address), and the last send to it: a send that finds the same file
  // there goes as the look said.
  struct Known {
    std::optional<platform::SocketFile> file;
    Clock::time_point lastSent;
  };
  std::unordered_map<std::string, Known> mKnown;
  // Paths whose socket file no look has seen yet, by the file a send found
  // there: each is held to a connected client's bound until a look. Those
  // still to be looked at are in mLookNow, which the writer does at once.
  std::unordered_map<std::string, std::optional<platform::SocketFile>> mUnlooked;
  std::unordered_set<std::string> mLookNow;
  std::optional<Clock::time_point> mLastForget;
  std::optional<Clock::time_point> mLastLook;
  std::optional<Clock::time_point> mLastList;
  // What the clients held unread after the last send, and how often it was
  // seen to fall.
  size_t mUnread = 0;
  uint64_t mFalls = 0;
  bool mAnyHeld = false;     // a connected client may hold something
  bool mToldNoLook = false;  // the line that the system does not say is out
  bool mOpen = false;
  bool mQueuedSincePass = false;  // a datagram queued since the writer's last pass
  std::optional<Clock::time_point> mLastLoss;
  GoneHandler mOnGone;
  std::vector<std::string> mGone;  // found gone, not told yet
  std::thread mWriter;
  platform::DropCountLog mLost;
};

}  // namespace orvane
