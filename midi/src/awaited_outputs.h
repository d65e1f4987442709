// The outputs whose enable a client asked for and the port-change thread
// has not made yet, and the messages sent to them meanwhile. A client that
// enables an output and plays at once would otherwise lose its first notes
// to an output not open yet: such a message waits here, in order, and goes
// to the output the moment it opens, before any message sent after it.
//
// A message for an output waits while an enable of that output or of "*"
// waits; one for "*" goes at once to the outputs open, and waits for those
// that open while an enable waits. A message is refused (the caller counts
// it) when it has waited the sends' bound (platform::kMidiSendBound), when
// the messages waiting take kHeldBytes (their bytes and what keeps them, so
// that a flood of short ones is bounded too), or when no waiting enable can open its output
// any more (a disable asked for after it, an output that did not open). A
// message for "*" whose enables are all made is let go: it went to every
// output open then.
//
// Not locked: its owner (MidiDevices) holds its devices lock over every
// call, so an output's opening and the sending of what waited for it are
// one step for every sender.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvane::midi {

class AwaitedOutputs {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kHeldBytes = size_t{1} << 20;

  // An enable of the output ("*": of every output) asked for; the ticket
  // names this request to done().
  uint64_t expect(const std::string& port);
  // The request of that ticket was made, or dropped: unless the port has a
  // later one, nothing waits for it any more. What is refused now.
  [[nodiscard]] uint64_t done(const std::string& port, uint64_t ticket);
  // A disable of the port asked for: the enable that waited counts no more.
  // What is refused now.
  [[nodiscard]] uint64_t cancel(const std::string& port);
  // A message for the port that the outputs open now (openNow) could not
  // take all of: true when it waits, or was refused (refused grows).
  [[nodiscard]] bool hold(const std::string& port, const std::vector<uint8_t>& bytes,
                          const std::vector<std::string>& openNow, Clock::time_point now, uint64_t& refused);
  // The output of that id has opened: each message that waited for it goes
  // to send, in order. What is refused now.
  [[nodiscard]] uint64_t opened(const std::string& id, Clock::time_point now,
                                const std::function<void(const std::vector<uint8_t>&)>& send);
  // Refuses what has waited the sends' bound; what is refused.
  [[nodiscard]] uint64_t expire(Clock::time_point now);
  // Refuses everything (the registry ends).
  [[nodiscard]] uint64_t clear();

 private:
  struct Held {
    std::string port;
    std::vector<uint8_t> bytes;
    Clock::time_point since;
    std::vector<std::string> reached;  // a message for "*": the outputs it went to
    size_t cost = 0;                   // what it takes of kHeldBytes
  };

  [[nodiscard]] bool awaited(const std::string& port) const;
  // Takes out what no waiting enable can open an output for.
  [[nodiscard]] uint64_t settle();

  std::map<std::string, uint64_t> mAwaited;  // the ticket of each port's waiting enable
  uint64_t mTickets = 0;
  std::deque<Held> mHeld;
  size_t mBytes = 0;
};

}  // namespace orvane::midi
