#include "platform/midi_ports_jack.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/device_server_call.h"
#include "platform/jack_client_renewal.h"
#include "platform/jack_dead_clients.h"
#include "platform/reader_limits.h"
#include "platform/thread_start.h"

namespace orvane::platform {

namespace {

// What one cycle does for one open port, on JACK's process thread. The port
// is set before the cycles can see the link and stays until they let go.
class PortLink {
 public:
  virtual ~PortLink() = default;
  virtual void cycle(jack_nframes_t frames) = 0;
  // The port has left the cycles (or is kept by one that never ended).
  virtual void closed() {}
  // Marks, from a cycle, that the connection made at open has reached the
  // graph.
  void noteConnected() {
    if (!connectedOnce.load(std::memory_order_relaxed) && jack_port_connected(port) > 0) connectedOnce.store(true);
  }
  jack_port_t* port = nullptr;
  // The full name of the port it was opened for.
  std::string peer;
  // An output that closes: its cycles only clear its buffer.
  std::atomic<bool> muted{false};
  // The connection made at open has reached the graph once: a port found
  // without it afterwards lost it (its peer left, maybe to come back under
  // its name, or a patchbay cut it).
  std::atomic<bool> connectedOnce{false};
};

class InputLink final : public PortLink {
 public:
  explicit InputLink(MidiInputCallback callback) : mCallback(std::move(callback)) {}
  void cycle(jack_nframes_t frames) override {
    noteConnected();
    void* buffer = jack_port_get_buffer(port, frames);
    const uint32_t count = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event{};
      if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) continue;
      mCallback(midiTimestampNow(), event.buffer, event.size);
    }
  }

 private:
  MidiInputCallback mCallback;
};

// Messages go to the process thread through a ring: one writer (the
// client's output pump, below, under its lock), and a message is taken only
// once its bytes are all there. A cycle takes all the ring holds that its
// port buffer has room for, so a run of many rings' worth (a patch or sample
// dump sent as sysex) goes out over as many periods.
class OutputLink final : public PortLink {
 public:
  static constexpr size_t kQueueBytes = 16384;

  explicit OutputLink(MidiOutputRefusals refusals)
      : mRefusals(std::move(refusals)), mRing(jack_ringbuffer_create(kQueueBytes)) {}
  ~OutputLink() override {
    if (mRing) jack_ringbuffer_free(mRing);
  }
  OutputLink(const OutputLink&) = delete;
  OutputLink& operator=(const OutputLink&) = delete;

  [[nodiscard]] bool ok() const { return mRing != nullptr; }

  // Whether the message can ever go out: the ring holds one byte less than
  // its size, and a message no port buffer of the server can hold would
  // never leave it.
  [[nodiscard]] bool canCarry(size_t size) const {
    return size < kQueueBytes - sizeof(uint32_t) && size <= mLargestEvent.load();
  }

  // Writes one message into the ring when it has room for it now.
  bool tryWrite(const uint8_t* bytes, size_t size) {
    const auto length = static_cast<uint32_t>(size);
    if (jack_ringbuffer_write_space(mRing) < sizeof length + size) return false;
    jack_ringbuffer_write(mRing, reinterpret_cast<const char*>(&length), sizeof length);
    jack_ringbuffer_write(mRing, reinterpret_cast<const char*>(bytes), size);
    return true;
  }

  void cycle(jack_nframes_t frames) override {
    void* buffer = jack_port_get_buffer(port, frames);
    jack_midi_clear_buffer(buffer);
    if (muted.load()) return;
    mLargestEvent.store(jack_midi_max_event_size(buffer));
    // The connection made at open reaches the graph a cycle or more later;
    // until it has, what the port writes goes nowhere, so the queue waits.
    noteConnected();
    if (!connectedOnce.load(std::memory_order_relaxed)) return;
    uint32_t length = 0;
    bool took = false;
    while (jack_ringbuffer_peek(mRing, reinterpret_cast<char*>(&length), sizeof length) == sizeof length &&
           jack_ringbuffer_read_space(mRing) >= sizeof length + length) {
      // Asked first: libjack prints a complaint from this thread for every
      // reserve that does not fit. A buffer that is full leaves the rest to
      // the next cycle. Only a message queued before the first cycle told
      // the sender the largest can be too long for an empty buffer: that
      // one is dropped.
      const bool fits = length <= jack_midi_max_event_size(buffer);
      if (!fits && took) break;
      jack_midi_data_t* out = fits ? jack_midi_event_reserve(buffer, 0, length) : nullptr;
      if (!out && took) break;
      jack_ringbuffer_read_advance(mRing, sizeof length);
      if (out)
        jack_ringbuffer_read(mRing, reinterpret_cast<char*>(out), length);
      else
        jack_ringbuffer_read_advance(mRing, length);
      took = true;
    }
  }

  // The messages the ring still holds: the port closed with them, so they
  // are refused, and told. Only counted: a cycle that never ended may still
  // hold the ring.
  void closed() override {
    uint64_t count = 0;
    jack_ringbuffer_data_t parts[2];
    jack_ringbuffer_get_read_vector(mRing, parts);
    const size_t total = parts[0].len + parts[1].len;
    const auto byteAt = [&](size_t at) {
      return at < parts[0].len ? parts[0].buf[at] : parts[1].buf[at - parts[0].len];
    };
    for (size_t at = 0; at + sizeof(uint32_t) <= total; ++count) {
      uint32_t length = 0;
      auto* bytes = reinterpret_cast<char*>(&length);
      for (size_t i = 0; i < sizeof length; ++i) bytes[i] = byteAt(at + i);
      at += sizeof length + length;
    }
    if (count > 0 && mRefusals) mRefusals(count);
  }

  // Nothing of it waits in the ring.
  [[nodiscard]] size_t queuedBytes() const { return jack_ringbuffer_read_space(mRing); }

  // What waits for room in the ring, in order: the pump's, under its lock.
  std::deque<std::vector<uint8_t>> waiting;
  size_t waitingBytes = 0;
  // Since when the first of them has found no room, with no message moved.
  std::optional<std::chrono::steady_clock::time_point> blockedSince;

  // Every waiting message refused, and told.
  void refuseWaiting() {
    const uint64_t count = waiting.size();
    waiting.clear();
    waitingBytes = 0;
    blockedSince.reset();
    if (count > 0 && mRefusals) mRefusals(count);
  }

 private:
  const MidiOutputRefusals mRefusals;
  jack_ringbuffer_t* mRing;
  // What one event in an empty port buffer may hold, as the cycles find it;
  // unbounded until the first cycle.
  std::atomic<size_t> mLargestEvent{SIZE_MAX};
};

// The outputs of one client and the thread ("ov-midi-out") that moves their
// messages into their rings. Whoever sends (the gateway thread, which serves
// every client's control commands) never waits for a cycle: a message that
// finds its output's ring full, or others waiting before it, waits here, and
// the pump moves it on as the cycles make room. An output that has moved
// nothing for a second (the server held in a debugger, or hung) has stalled
// the server: what every output of the client holds is refused, and so is
// every message offered to any of them, at once, until a cycle has run; so
// does a server that went away. An output holds at most 1 MiB waiting
// (kLimits); a message past that is refused (one that waits alone is far
// shorter: an output takes only what its ring can carry). What is refused
// is counted by the sender (send's answer, or the output's
// MidiOutputRefusals). A port call (an open or a close) that has not
// returned within the same second has stalled the server too.
class OutputPump {
 public:
  // An output that has moved nothing for the sends' bound has stalled; at
  // most 1 MiB waits for one.
  static constexpr ReaderLimits kLimits{kMidiSendBound, size_t{1} << 20};
  static constexpr auto kRetry = std::chrono::microseconds(250);
  static constexpr auto kDrainLook = std::chrono::milliseconds(1);

  // portCallSince: when the port call under way began (steady clock, in
  // nanoseconds), 0 while none is.
  OutputPump(const JackClientLife& life, const std::atomic<uint64_t>& cycleMark,
             const std::atomic<int64_t>& portCallSince)
      : mLife(life), mCycleMark(cycleMark), mPortCallSince(portCallSince) {}
  ~OutputPump() { stop(); }
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;

  // Starts the thread unless it runs; the refusal when the system makes none.
  ThreadStart start() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mThread.joinable() || mStop) return {};
    return startThread(mThread, "ov-midi-out", [this] { run(); });
  }
  // Ends the thread for good (it waits on nothing but its lock and a bound).
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStop = true;
    }
    mWake.notify_all();
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
  }

  void add(OutputLink* link) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLinks.push_back(link);
  }
  // The pump lets go of the link; what it still held is refused.
  void remove(PortLink* link) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = std::find(mLinks.begin(), mLinks.end(), link);
    if (it == mLinks.end()) return;
    (*it)->refuseWaiting();
    mLinks.erase(it);
  }

  // Before an output closes: waits until what it was sent has gone to the
  // cycles, or until nothing of it has moved for the sends' bound (the
  // server has stalled then, as for a send), or the server stalled or went
  // away. What is left is refused when the output closes.
  void drain(OutputLink* link) {
    size_t last = SIZE_MAX;
    auto since = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStop && !stalled()) {
      const size_t left = link->waitingBytes + link->queuedBytes();
      if (left == 0) return;
      const auto now = std::chrono::steady_clock::now();
      if (left != last) {
        last = left;
        since = now;
      } else if (kLimits.stalled(since, now)) {
        markStalled();
        return;
      }
      // Polled, not signalled: the pump's own wake is not taken from it.
      lock.unlock();
      std::this_thread::sleep_for(kDrainLook);
      lock.lock();
    }
  }

  // Takes one message for the link: into its ring at once when nothing waits
  // before it and there is room, else to wait. False when refused now.
  bool offer(OutputLink* link, const uint8_t* bytes, size_t size) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStop || stalled()) return false;
    if (link->waiting.empty() && link->tryWrite(bytes, size)) return true;
    if (!kLimits.admits(link->waitingBytes, link->waiting.empty(), size)) return false;
    try {
      link->waiting.emplace_back(bytes, bytes + size);
    } catch (const std::bad_alloc&) {
      return false;
    }
    link->waitingBytes += size;
    mWake.notify_one();
    return true;
  }

 private:
  // Under the lock: the server stalled and has run no cycle since, or went
  // away.
  bool stalled() {
    if (!mLife.alive()) return true;
    if (mStalled && mCycleMark.load() != mStallMark) mStalled = false;
    if (!mStalled && portCallHeld()) markStalled();
    return mStalled;
  }

  void markStalled() {
    mStalled = true;
    mStallMark = mCycleMark.load();
  }

  bool portCallHeld() const {
    const int64_t since = mPortCallSince.load();
    return since != 0 &&
           std::chrono::steady_clock::now().time_since_epoch() - std::chrono::nanoseconds(since) >= kLimits.stallLimit;
  }

  bool anyWaiting() const {
    return std::any_of(mLinks.begin(), mLinks.end(), [](const OutputLink* l) { return !l->waiting.empty(); });
  }

  // One pass over the outputs; true when some still wait for room.
  bool movePass() {
    const auto now = std::chrono::steady_clock::now();
    bool blocked = false;
    for (OutputLink* link : mLinks) {
      if (link->waiting.empty()) continue;
      if (stalled()) {
        link->refuseWaiting();
        continue;
      }
      bool moved = false;
      while (!link->waiting.empty() && link->tryWrite(link->waiting.front().data(), link->waiting.front().size())) {
        link->waitingBytes -= link->waiting.front().size();
        link->waiting.pop_front();
        moved = true;
      }
      if (link->waiting.empty()) {
        link->blockedSince.reset();
      } else if (moved || !link->blockedSince) {
        link->blockedSince = now;
        blocked = true;
      } else if (kLimits.stalled(*link->blockedSince, now)) {
        markStalled();
        link->refuseWaiting();
      } else {
        blocked = true;
      }
    }
    // The outputs passed before one stalled the server refuse too.
    if (stalled()) {
      for (OutputLink* link : mLinks) link->refuseWaiting();
      return false;
    }
    return blocked;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStop) {
      if (movePass())
        mWake.wait_for(lock, kRetry);
      else
        mWake.wait(lock, [this] { return mStop || anyWaiting(); });
    }
  }

  const JackClientLife& mLife;
  const std::atomic<uint64_t>& mCycleMark;
  const std::atomic<int64_t>& mPortCallSince;
  std::mutex mMutex;
  std::condition_variable mWake;
  std::vector<OutputLink*> mLinks;
  bool mStop = false;
  // Stalled while the cycle mark still reads mStallMark.
  bool mStalled = false;
  uint64_t mStallMark = 0;
  std::thread mThread;
};

void silent(const char* /*message*/) {}

// The one client of a port layer and the table of its open ports.
class JackMidiClient {
 public:
  static constexpr size_t kMaxPorts = 256;
  static constexpr auto kCycleLimit = std::chrono::seconds(2);

  // A missing server is the normal case on a machine without JACK, so the
  // library's complaints about it are kept quiet.
  static std::shared_ptr<JackMidiClient> open(const std::string& name) {
    auto self = std::make_shared<JackMidiClient>();
    // May be the open that frees every client of the process: none of ours
    // is called meanwhile, and none opens while the audio device's ended
    // client may still be read (jack_dead_clients.h).
    const std::unique_lock<std::shared_mutex> opening = holdJackOpens();
    if (!jackOpensAllowed()) return nullptr;
    void (*previous)(const char*) = jack_error_callback;
    jack_set_error_function(silent);
    jack_status_t status{};
    self->mClient = jack_client_open(name.c_str(), JackNoStartServer, &status);
    jack_set_error_function(previous);
    if (!self->mClient) return nullptr;
    jack_on_shutdown(self->mClient, &JackMidiClient::onShutdown, self.get());
    if (jack_set_process_callback(self->mClient, &JackMidiClient::process, self.get()) != 0 ||
        jack_activate(self->mClient) != 0)
      return nullptr;  // the destructor closes the client
    self->mActivatedAt = std::chrono::steady_clock::now();
    return self;
  }

  JackMidiClient() = default;
  ~JackMidiClient() {
    mPump.stop();
    if (!mClient) return;
    // A dead server's client crashes libjack when closed, and after an end
    // heard since its open libjack may have freed this one
    // (jack_dead_clients.h): it is kept. (Every holder lets go through
    // letGo, which keeps such a client object whole; only a live client, or
    // one that never ran, reaches this.)
    if (keepsJackClient(*this)) {
      keepUntilExit(mClient);
      return;
    }
    jack_client_close(mClient);  // ends the process thread, ports with it
  }
  JackMidiClient(const JackMidiClient&) = delete;
  JackMidiClient& operator=(const JackMidiClient&) = delete;

  [[nodiscard]] bool alive() const { return mLife.alive(); }

  // Alive, and its cycles have begun: after a restart of its server,
  // libjack can open and activate a client without an error whose process
  // callback is never called (its process thread waits and is never woken,
  // and the frame time it reads stands still), while its ports are
  // registered and connected on the new server and carry nothing. One that
  // has run no cycle within kFirstCycleLimit of its activation is as good
  // as lost: a rescan opens a new client.
  [[nodiscard]] bool works() const {
    return alive() && (mCycleMark.load() != 0 || std::chrono::steady_clock::now() - mActivatedAt < kFirstCycleLimit);
  }
  // What the outputs of this client send goes through it.
  OutputPump& outputPump() { return mPump; }

  // The full names of the MIDI ports a port of ours of that direction
  // connects to, in the server's order.
  [[nodiscard]] std::vector<std::string> peerNames(MidiDirection direction) {
    std::vector<std::string> names;
    const std::shared_lock<std::shared_mutex> calling(jackOpenLock());
    if (!alive()) return names;
    const char** ports = jack_get_ports(mClient, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                        direction == MidiDirection::Input ? JackPortIsOutput : JackPortIsInput);
    if (!ports) return names;
    for (const char** p = ports; *p; ++p) names.emplace_back(*p);
    jack_free(static_cast<void*>(ports));
    return names;
  }

  // Registers a port named after ownPortName (with a number when we hold
  // that name already), connects it to the peer and gives the cycles its
  // link. Null when any step fails; nothing is left behind then.
  [[nodiscard]] PortLink* attach(std::unique_ptr<PortLink> link, const std::string& ownPortName,
                                 const std::string& peer, MidiDirection direction) {
    const PortCall call(mPortCallSince);
    const std::shared_lock<std::shared_mutex> calling(jackOpenLock());
    std::unique_lock<std::mutex> lock(mMutex);
    if (!alive()) return nullptr;
    size_t slot = 0;
    while (slot < kMaxPorts && (mSlots[slot].link || mSlots[slot].live.load())) ++slot;
    if (slot == kMaxPorts) return nullptr;
    const bool input = direction == MidiDirection::Input;
    std::string name;
    link->port = takeSpare(ownPortName, input, name);
    if (!link->port) {
      if (mNames.size() >= kMaxPorts) return nullptr;
      name = freePortName(ownPortName);
      link->port = jack_port_register(mClient, name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                      input ? JackPortIsInput : JackPortIsOutput, 0);
      if (!link->port) return nullptr;
      mNames.insert(name);
    }
    link->peer = peer;
    Slot& s = mSlots[slot];
    s.link = std::move(link);
    s.name = name;
    s.base = ownPortName;
    s.live.store(s.link.get());
    if (slot >= mSlotEnd.load()) mSlotEnd.store(slot + 1);
    const std::string ours = jack_port_name(s.link->port);
    const int connected =
        input ? jack_connect(mClient, peer.c_str(), ours.c_str()) : jack_connect(mClient, ours.c_str(), peer.c_str());
    if (connected != 0) {
      release(s, lock);
      return nullptr;
    }
    return s.link.get();
  }

  void detach(PortLink* link) {
    mPump.remove(link);
    const PortCall call(mPortCallSince);
    const std::shared_lock<std::shared_mutex> calling(jackOpenLock());
    std::unique_lock<std::mutex> lock(mMutex);
    for (Slot& s : mSlots)
      if (s.link.get() == link) return release(s, lock);
  }

  // Whether the open port has lost the connection it was opened with; read
  // from the graph, so a server that does not answer holds no one.
  [[nodiscard]] bool unconnected(const PortLink& link) {
    const std::shared_lock<std::shared_mutex> calling(jackOpenLock());
    return alive() && link.connectedOnce.load() && !jack_port_connected_to(link.port, link.peer.c_str());
  }

 private:
  // Marks a port change under way, for the output pump (opens and closes
  // are made one at a time, under the client's lock or before it).
  class PortCall {
   public:
    explicit PortCall(std::atomic<int64_t>& since) : mSince(since) {
      int64_t none = 0;
      mMarked = mSince.compare_exchange_strong(none, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                         std::chrono::steady_clock::now().time_since_epoch())
                                                         .count());
    }
    ~PortCall() {
      if (mMarked) mSince.store(0);
    }
    PortCall(const PortCall&) = delete;
    PortCall& operator=(const PortCall&) = delete;

   private:
    std::atomic<int64_t>& mSince;
    bool mMarked = false;
  };

  struct Slot {
    std::atomic<PortLink*> live{nullptr};  // what the cycles read
    std::unique_ptr<PortLink> link;
    std::string name;
    std::string base;  // the name its opener asked for
  };

  // A closed port, still registered, for the next open of its direction
  // and name.
  struct Spare {
    jack_port_t* port;
    std::string name;
    std::string base;
  };

  static void onShutdown(void* self) { static_cast<JackMidiClient*>(self)->mLife.ended(); }

  // Each cycle marks its start and its end: the mark is odd while a cycle
  // runs. Sequentially consistent, so a cycle that starts after a closer
  // read an even mark (or saw an odd one change) finds the closer's cleared
  // link.
  static int process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackMidiClient*>(arg);
    self->mCycleMark.fetch_add(1);
    const size_t end = self->mSlotEnd.load();
    for (size_t i = 0; i < end; ++i) {
      if (PortLink* link = self->mSlots[i].live.load()) link->cycle(frames);
    }
    self->mCycleMark.fetch_add(1);
    return 0;
  }

  // Waits until no cycle can still be reading a link cleared before the
  // call; false when a cycle under way did not end within the limit or the
  // server went away meanwhile.
  bool cyclesLetGo() {
    const uint64_t mark = mCycleMark.load();
    if (mark % 2 == 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + kCycleLimit;
    while (mCycleMark.load() == mark) {
      if (!alive() || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  void release(Slot& s, std::unique_lock<std::mutex>& /*held*/) {
    // A port that no cycle writes keeps its last buffer, which JACK hands
    // to the peer again in every cycle while they are connected: an output
    // stays in the cycles, muted (its buffer cleared), until its
    // disconnection has reached the graph they run. One whose disconnection
    // does not get there within the limit stays muted in its slot.
    const bool output = alive() && (jack_port_flags(s.link->port) & JackPortIsOutput) != 0;
    bool disconnected = false;
    if (output && alive()) {
      s.link->muted.store(true);
      disconnected = jack_port_disconnect(mClient, s.link->port) == 0 && disconnectionReached(s.link->port);
      if (!disconnected && alive()) {
        s.link->closed();
        keepUntilExit(s.link.release());  // the slot stays taken: the cycles still clear its port
        s.name.clear();
        s.base.clear();
        return;
      }
    }
    s.live.store(nullptr);
    const bool letGo = alive() && cyclesLetGo();
    s.link->closed();
    if (!letGo) {
      // A cycle may still read them: the port stays registered under its
      // name and the link is kept, so what it reaches stays valid.
      keepUntilExit(s.link.release());
    } else {
      // Never unregistered while the client lives (see the header): its
      // connections go and it waits for the next open. One that cannot be
      // disconnected stays registered and unused.
      if (disconnected || (!output && jack_port_disconnect(mClient, s.link->port) == 0))
        mSpares.push_back({s.link->port, s.name, s.base});
      s.link.reset();
    }
    s.name.clear();
    s.base.clear();
  }

  // Whether the port's connections are gone from the graph the cycles run,
  // within the limit.
  bool disconnectionReached(jack_port_t* port) {
    const auto deadline = std::chrono::steady_clock::now() + kCycleLimit;
    while (jack_port_connected(port) != 0) {
      if (!alive() || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
  }

  // A closed port of that direction first opened under that base name, once
  // the graph the cycles run holds none of its old connections (what they
  // carry would reach the new holder); null when there is none, or when its
  // disconnection did not reach the graph within the limit (it stays spare).
  jack_port_t* takeSpare(const std::string& base, bool input, std::string& name) {
    const auto fits = [&](const Spare& s) {
      return s.base == base && ((jack_port_flags(s.port) & JackPortIsInput) != 0) == input;
    };
    auto spare = std::find_if(mSpares.begin(), mSpares.end(),
                              [&](const Spare& s) { return fits(s) && jack_port_connected(s.port) == 0; });
    if (spare == mSpares.end()) {
      spare = std::find_if(mSpares.begin(), mSpares.end(), fits);
      if (spare == mSpares.end()) return nullptr;
      const auto deadline = std::chrono::steady_clock::now() + kCycleLimit;
      while (jack_port_connected(spare->port) != 0) {
        if (!alive() || std::chrono::steady_clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    jack_port_t* port = spare->port;
    name = std::move(spare->name);
    mSpares.erase(spare);
    return port;
  }

  std::string freePortName(const std::string& base) const {
    if (!mNames.count(base)) return base;
    for (size_t n = 2;; ++n)
      if (std::string name = base + "-" + std::to_string(n); !mNames.count(name)) return name;
  }

  static constexpr auto kFirstCycleLimit = std::chrono::seconds(3);

  jack_client_t* mClient = nullptr;
  JackClientLife mLife;  // from before the open
  std::chrono::steady_clock::time_point mActivatedAt;
  std::atomic<uint64_t> mCycleMark{0};
  std::atomic<int64_t> mPortCallSince{0};  // steady clock, ns; 0 while no port call runs
  OutputPump mPump{mLife, mCycleMark, mPortCallSince};
  std::array<Slot, kMaxPorts> mSlots;
  std::atomic<size_t> mSlotEnd{0};  // no live link at or past it
  std::mutex mMutex;                // opens and closes; never the process thread
  std::set<std::string> mNames;     // our registered ports' short names
  std::vector<Spare> mSpares;
};

// Every holder of the client lets go through this: a dead server's client
// object is kept, as its thread may have stopped anywhere, and so is one
// that libjack may have freed (its callbacks may still run). A kept
// client's output pump, ours alone, ends: its outputs refuse at once from
// then on. A live client's share just goes: its other ports (every output
// of the client sends through the one pump) go on as before.
void letGo(std::shared_ptr<JackMidiClient>& client) {
  if (client && keepsJackClient(*client)) client->outputPump().stop();
  letGoOfJackClient(client);
}

// An open port's hold on the client: the port leaves the client's cycles
// when the hold goes.
class AttachedPort {
 public:
  AttachedPort(std::shared_ptr<JackMidiClient> client, PortLink* link) : mClient(std::move(client)), mLink(link) {}
  ~AttachedPort() {
    mClient->detach(mLink);
    letGo(mClient);
  }
  AttachedPort(const AttachedPort&) = delete;
  AttachedPort& operator=(const AttachedPort&) = delete;

  [[nodiscard]] bool lost() const { return !mClient->works(); }
  [[nodiscard]] bool unconnected() const { return mClient->unconnected(*mLink); }
  [[nodiscard]] JackMidiClient& client() const { return *mClient; }

 private:
  std::shared_ptr<JackMidiClient> mClient;
  PortLink* mLink;
};

class JackInput final : public MidiInputConnection {
 public:
  JackInput(std::shared_ptr<JackMidiClient> client, PortLink* link) : mPort(std::move(client), link) {}
  bool lost() const override { return mPort.lost(); }
  bool unconnected() const override { return mPort.unconnected(); }

 private:
  AttachedPort mPort;
};

class JackOutput final : public MidiOutputConnection {
 public:
  JackOutput(std::shared_ptr<JackMidiClient> client, OutputLink* link) : mLink(link), mPort(std::move(client), link) {}
  // What it was sent goes out first, within the sends' bound.
  ~JackOutput() override { mPort.client().outputPump().drain(mLink); }
  bool send(const uint8_t* bytes, size_t size) override {
    if (size == 0) return true;
    return mLink->canCarry(size) && mPort.client().outputPump().offer(mLink, bytes, size);
  }
  bool lost() const override { return mPort.lost(); }
  bool unconnected() const override { return mPort.unconnected(); }

 private:
  OutputLink* mLink;  // valid while mPort holds it
  AttachedPort mPort;
};

class JackMidiPorts final : public MidiPorts {
 public:
  explicit JackMidiPorts(std::string clientName) : mClientName(std::move(clientName)) {}
  ~JackMidiPorts() override { letGo(mClient); }

  MidiBackend backend() const override { return MidiBackend::Jack; }

  std::optional<std::vector<MidiPortInfo>> list(MidiDirection direction) override {
    // A server that went away has no ports: every open one closes.
    if (!reachServer()) return std::vector<MidiPortInfo>{};
    return midiPortInfos(MidiBackend::Jack, mClient->peerNames(direction));
  }

  std::unique_ptr<MidiInputConnection> openInput(const std::string& identity, const std::string& ownPortName,
                                                 MidiInputCallback callback) override {
    if (!listed(identity, MidiDirection::Input)) return nullptr;
    PortLink* link =
        mClient->attach(std::make_unique<InputLink>(std::move(callback)), ownPortName, identity, MidiDirection::Input);
    if (!link) return nullptr;
    return std::make_unique<JackInput>(mClient, link);
  }

  // Without a thread for the client's output pump no output opens.
  std::unique_ptr<MidiOutputConnection> openOutput(const std::string& identity, const std::string& ownPortName,
                                                   MidiOutputRefusals refusals) override {
    if (!listed(identity, MidiDirection::Output)) return nullptr;
    auto owned = std::make_unique<OutputLink>(std::move(refusals));
    if (!owned->ok() || !mClient->outputPump().start()) return nullptr;
    OutputLink* output = owned.get();
    if (!mClient->attach(std::move(owned), ownPortName, identity, MidiDirection::Output)) return nullptr;
    mClient->outputPump().add(output);
    return std::make_unique<JackOutput>(mClient, output);
  }

 private:
  // True when the client works (see works()). One whose server went away
  // stays dead; when a server of the name serves again (a user restarted
  // it), a new client is opened under our name and takes its place, and the
  // dead one is let go as every holder of it does (kept until the process
  // ends). One whose cycles never began is replaced the same way, on a
  // server that serves: it is closed once its ports have left it. A layer
  // made while no server served has no client until one does (a
  // server started after the program): it is opened the same way.
  bool reachServer() {
    if (mClient && mClient->works()) return true;
    return renewDeadJackClient(
        mClient, [name = mClientName] { return JackMidiClient::open(name); }, letGo);
  }

  // A port of that identity and direction exists now: never an audio port,
  // nor one of a direction we cannot connect to.
  bool listed(const std::string& identity, MidiDirection direction) {
    return reachServer() && midiPortIndex(mClient->peerNames(direction), identity).has_value();
  }

  std::string mClientName;
  std::shared_ptr<JackMidiClient> mClient;  // none until a server admitted one
};

}  // namespace

std::unique_ptr<MidiPorts> openJackMidiPorts(const std::string& clientName) {
  auto ports = std::make_unique<JackMidiPorts>(clientName);
  (void)ports->list(MidiDirection::Input);  // opens the client when a server serves now
  return ports;
}

}  // namespace orvane::platform
