/*
 * Builds OSC packets as bytes and runs a UDP client whose background thread turns incoming
 * datagrams into a growing message list. The thread appends under mMutex and signals mArrived; the
 * waiting calls sleep on that signal and search the same list. Messages are not erased, so mTaken,
 * an index into the list, marks where the next waitFor begins. The thread starts last in the
 * constructor and is joined in the destructor, so it runs only while the other members exist.
 */
#include "test-tools/osc_client.h"

#include <span>

#include "osc/src/osc/osc_encoder.h"

namespace orvane::test {
namespace {

void putBigEndian32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

Bytes message(std::string_view address, const std::vector<OscArg>& args) {
  return osc_codec::osc_encode_message(address, std::span<const OscArg>(args));
}

std::string argsText(const std::vector<OscArg>& args) {
  std::string text;
  for (const OscArg& a : args) {
    text.push_back(' ');
    if (a.kind() == osc_codec::OscKind::String)
      text.append("'").append(a.asText()).append("'");
    else if (a.kind() == osc_codec::OscKind::Int32)
      text.append(std::to_string(a.asInt32()));
    else if (a.kind() == osc_codec::OscKind::Float32)
      text.append(std::to_string(a.asFloat32()));
    else if (a.kind() == osc_codec::OscKind::Float64)
      text.append(std::to_string(a.asFloat64()));
    else
      text.append("?");
  }
  return text;
}

// An empty element list gives the 16-byte head alone: 8 bytes of name and 8 of time tag. No
// padding is added, so each element must already be a multiple of four bytes long, as OSC
// requires.
Bytes bundle(uint64_t timeTag, const std::vector<Bytes>& elements) {
  Bytes out{'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
  putBigEndian32(out, static_cast<uint32_t>(timeTag >> 32));
  putBigEndian32(out, static_cast<uint32_t>(timeTag));
  for (const Bytes& e : elements) {
    putBigEndian32(out, static_cast<uint32_t>(e.size()));
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

uint64_t ntpIn(std::chrono::microseconds ahead) {
  constexpr uint64_t kUnixToNtpSeconds = 2'208'988'800ULL;
  const auto since = std::chrono::system_clock::now().time_since_epoch() + ahead;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  const uint64_t seconds = static_cast<uint64_t>(micros / 1'000'000) + kUnixToNtpSeconds;
  // Microseconds become 1/2^32 seconds: 500000 gives 2^31, one half. The remainder is below 2^20,
  // so the shift by 32 stays within 64 bits.
  const uint64_t fraction = (static_cast<uint64_t>(micros % 1'000'000) << 32) / 1'000'000;
  return (seconds << 32) | fraction;
}

OscClient::OscClient(uint16_t serverPort)
    : mSocket(platform::UdpSocket::bind(platform::ipv4Loopback(0), false)), mServerPort(serverPort) {
  // A burst of a thousand replies must wait whole while a loaded machine
  // keeps the receive thread from running; the default room holds a few
  // hundred.
  (void)mSocket.setReceiveBufferBytes(4 << 20);
  if (mSocket.isOpen()) mReceiver = std::thread([this] { receive(); });
}

OscClient::~OscClient() {
  mStop.store(true);
  if (mReceiver.joinable()) mReceiver.join();
}

uint16_t OscClient::port() const { return mSocket.isOpen() ? mSocket.localAddress()->port : 0; }

bool OscClient::send(const Bytes& packet) const { return mSocket.sendTo(platform::ipv4Loopback(mServerPort), packet); }

void OscClient::receive() {
  Bytes buffer(65536);
  while (!mStop.load()) {
    const auto r = mSocket.receiveFrom(buffer, std::chrono::milliseconds(20));
    if (r.status == platform::UdpSocket::ReceiveStatus::Failed) return;
    if (r.status != platform::UdpSocket::ReceiveStatus::Datagram) continue;
    auto decoded = osc_codec::osc_decode_message(std::span<const uint8_t>(buffer.data(), r.size));
    if (!decoded) {
      mUndecodable.fetch_add(1);
      continue;
    }
    {
      std::lock_guard lock(mMutex);
      mMessages.push_back(std::move(*decoded));
    }
    mArrived.notify_all();
  }
}

std::optional<DecodedOscMessage> OscClient::waitFor(std::string_view address, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mMutex);
  std::optional<DecodedOscMessage> found;
  // The predicate also runs before the first sleep, so a message that came earlier is found at
  // once. With /a, /b, /a received, waiting for /b sets mTaken to 2, and a following wait for /a
  // gives the third message, not the first. A time-out leaves mTaken as it was.
  mArrived.wait_for(lock, timeout, [&] {
    for (size_t i = mTaken; i < mMessages.size(); ++i) {
      if (mMessages[i].address == address) {
        found = mMessages[i];
        mTaken = i + 1;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool OscClient::waitUntil(const std::function<bool(const std::vector<DecodedOscMessage>&)>& done,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mMutex);
  // The predicate runs with mMutex held, so it must read the list it is given and not call
  // received() or waitFor().
  return mArrived.wait_for(lock, timeout, [&] { return done(mMessages); });
}

std::vector<DecodedOscMessage> OscClient::received() const {
  std::lock_guard lock(mMutex);
  return mMessages;
}

bool OscClient::sync(int32_t id, std::chrono::milliseconds timeout) {
  if (!send(message("/sync", {OscArg::int32(id)}))) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A /synced with another id, such as a late answer to an earlier sync, is taken and the loop
  // goes on with the time that is left. Because waitFor takes everything up to the answer, replies
  // wanted through waitFor must be fetched before the sync.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto synced = waitFor("/synced", left);
    if (!synced) return false;
    if (!synced->args.empty() && synced->args[0].asInt32() == id) return true;
  }
}

}  // namespace orvane::test
