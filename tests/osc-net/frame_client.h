// Helpers for the stream and pipe server tests: a raw-socket client that
// speaks the length-prefixed frames, a recorder for the server's handlers
// that can echo every packet back, a private temporary folder, and a capture
// of the standard error stream's lines.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/captured_stderr.h"
#include "fixtures/temp_folder.h"
#include "osc-net/src/stream/command_server.h"
#include "osc-net/src/stream/stream_frame.h"
#include "platform/socket_address.h"
#include "platform/stream_socket.h"

namespace orvane::osc_net::test {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// Long enough for anything that should happen on a loaded machine; the short
// wait only backs up checks that something did not happen.
inline constexpr milliseconds kArrive{10000};
inline constexpr milliseconds kAbsent{300};

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

class FrameClient {
 public:
  explicit FrameClient(platform::StreamSocket socket) : mSocket(std::move(socket)) {}

  static FrameClient tcp(uint16_t port) {
    return FrameClient(platform::StreamSocket::connectTcp(platform::ipv4Loopback(port)));
  }
  static FrameClient unixSocket(const std::string& path) {
    return FrameClient(platform::StreamSocket::connectUnix(path));
  }

  bool connected() const { return mSocket.isOpen(); }

  bool sendRaw(const Bytes& bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
      const auto r = mSocket.send(std::span<const uint8_t>(bytes.data() + pos, bytes.size() - pos));
      if (r.error || r.size == 0) return false;
      pos += r.size;
    }
    return true;
  }
  bool sendFrame(const Bytes& payload) { return sendRaw(encode_stream_frame(payload)); }

  // The next frame from the server; nothing when the time runs out or the
  // connection ends first.
  std::optional<Bytes> readFrame(milliseconds timeout = kArrive) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto frame = takeFrame()) return frame;
      if (mClosed || !pump(deadline)) return std::nullopt;
    }
  }

  // True when the server ends the connection within the time; bytes that
  // arrive first are kept for readFrame.
  bool closedWithin(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!mClosed && pump(deadline)) {}
    return mClosed;
  }

  void close() { mSocket.close(); }
  // Ends a read or write in progress on another thread (the socket stays).
  void shutdown() const { mSocket.shutdown(); }

 private:
  // One read into mPending; false when the deadline passed.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      (void)mSocket.setReceiveTimeout(milliseconds(20));
      std::array<uint8_t, 65536> chunk;
      const auto r = mSocket.receive(chunk);
      if (r.error && r.error->kind == platform::IoErrorKind::WouldBlock) continue;
      if (r.error || r.size == 0) {
        mClosed = true;  // an end or a reset
        return true;
      }
      mPending.insert(mPending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(r.size));
      return true;
    }
    return false;
  }

  std::optional<Bytes> takeFrame() {
    if (mPending.size() < 4) return std::nullopt;
    const size_t length =
        (size_t{mPending[0]} << 24) | (size_t{mPending[1]} << 16) | (size_t{mPending[2]} << 8) | size_t{mPending[3]};
    if (mPending.size() < 4 + length) return std::nullopt;
    Bytes frame(mPending.begin() + 4, mPending.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    mPending.erase(mPending.begin(), mPending.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    return frame;
  }

  platform::StreamSocket mSocket;
  Bytes mPending;
  bool mClosed = false;
};

// Records what a server hands its handlers. With echo on, every packet is sent back
// on its own connection from inside onMessage.
class Recorder {
 public:
  struct Message {
    uint32_t id;
    Bytes payload;
  };

  // The handlers a server is started with.
  CommandServer::Handlers handlers() {
    return {.onMessage = [this](uint32_t id, std::span<const uint8_t> payload) { return onMessage(id, payload); },
            .onDisconnect = [this](uint32_t id) { onDisconnect(id); }};
  }

  bool onMessage(uint32_t id, std::span<const uint8_t> payload) {
    bool taken = true;
    {
      std::lock_guard lock(mMutex);
      mMessages.push_back({id, Bytes(payload.begin(), payload.end())});
      taken = mMessages.back().payload != mRefused;
    }
    mChanged.notify_all();
    if (CommandServer* server = echoTo.load()) (void)server->send(id, payload);
    return taken;
  }
  // A payload onMessage records and then answers "not taken" (none by default).
  void refuse(const Bytes& payload) {
    std::lock_guard lock(mMutex);
    mRefused = payload;
  }
  void onDisconnect(uint32_t id) {
    {
      std::lock_guard lock(mMutex);
      mDisconnects.push_back(id);
    }
    mChanged.notify_all();
  }

  std::atomic<CommandServer*> echoTo{nullptr};

  std::vector<Message> messages() const {
    std::lock_guard lock(mMutex);
    return mMessages;
  }
  std::vector<uint32_t> disconnects() const {
    std::lock_guard lock(mMutex);
    return mDisconnects;
  }
  std::vector<Bytes> payloadsFrom(uint32_t id) const {
    std::vector<Bytes> out;
    for (const Message& m : messages())
      if (m.id == id) out.push_back(m.payload);
    return out;
  }

  // The id of the connection that sent payload, once it has arrived.
  std::optional<uint32_t> idOf(const Bytes& payload, milliseconds timeout = kArrive) {
    std::optional<uint32_t> id;
    waitUntil(timeout, [&] {
      for (const Message& m : mMessages)
        if (m.payload == payload) id = m.id;
      return id.has_value();
    });
    return id;
  }
  bool waitForDisconnect(uint32_t id, milliseconds timeout = kArrive) {
    return waitUntil(timeout,
                     [&] { return std::find(mDisconnects.begin(), mDisconnects.end(), id) != mDisconnects.end(); });
  }
  bool waitForMessages(size_t count, milliseconds timeout = kArrive) {
    return waitUntil(timeout, [&] { return mMessages.size() >= count; });
  }

 private:
  // pred runs under the mutex.
  bool waitUntil(milliseconds timeout, const std::function<bool()>& pred) {
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, timeout, pred);
  }

  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Message> mMessages;
  std::vector<uint32_t> mDisconnects;
  Bytes mRefused;
};

// Sends a greeting on client and gives the id the server gave it; the echo
// of an echoing server is read, so the next frame is a fresh one.
inline std::optional<uint32_t> greet(FrameClient& client, Recorder& recorder, const std::string& name) {
  const Bytes hello = bytesOf("hello " + name);
  if (!client.sendFrame(hello)) return std::nullopt;
  const auto id = recorder.idOf(hello);
  if (id && recorder.echoTo.load() && client.readFrame() != hello) return std::nullopt;
  return id;
}

// A round trip through an echoing server.
inline bool echoes(FrameClient& client, const Bytes& payload) {
  return client.sendFrame(payload) && client.readFrame() == payload;
}

using orvane::test::TempFolder;

// The standard error stream's text while it lives (all threads write there).
class StderrCapture {
 public:
  StderrCapture() { orvane::test::captureStderr(); }
  ~StderrCapture() {
    if (!mTaken) (void)orvane::test::capturedStderr();
  }
  std::string take() {
    mTaken = true;
    return orvane::test::capturedStderr();
  }

 private:
  bool mTaken = false;
};

}  // namespace orvane::osc_net::test
