#include "midi/src/midi_devices.h"

#include <algorithm>
#include <chrono>

#include "osc/src/normalize/normalize_name.h"
#include "osc/src/osc/osc_encoder.h"

namespace orvane::midi {

MidiDevices::MidiDevices(std::string clientName, std::unique_ptr<platform::MidiPorts> ports,
                         std::shared_ptr<MidiInputPump> pump)
    : mClientName(std::move(clientName)), mPorts(std::move(ports)), mPump(std::move(pump)) {}

MidiDevices::~MidiDevices() {
  mRefused.report(mAwaited.clear());
  mOpenInputs.clear();
  mOpenOutputs.clear();
  mRefused.flushNow();
}

std::optional<std::vector<PortEntry>> MidiDevices::buildList(MidiDirection direction) {
  const std::optional<std::vector<platform::MidiPortInfo>> ports = mPorts->list(direction);
  if (!ports) return std::nullopt;
  std::vector<std::string> names;
  for (const platform::MidiPortInfo& p : *ports) names.push_back(p.name);
  const std::vector<osc_codec::NormalizedName> normalized = osc_codec::normalize_names(names);
  std::vector<PortEntry> entries;
  for (size_t i = 0; i < normalized.size() && i < ports->size(); ++i)
    entries.push_back({normalized[i].name, normalized[i].identifier, (*ports)[i].identity});
  return entries;
}

namespace {

bool isOwnPort(const PortEntry& e) {
  for (const char* own : {kOwnInputPort, kOwnOutputPort, kHotplugClient})
    if (e.displayName.find(own) != std::string::npos) return true;
  return false;
}

bool listed(const std::vector<PortEntry>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const PortEntry& e) { return e.id == id; });
}

// Takes out of the table what is no longer listed, what its back end lost
// and what lost its connection: a port of a JACK server that stopped, or of
// a client of ours that JACK threw out, stays dead when a port of the same
// name comes back, and a port whose device left and came back under its
// name while no one looked stays unconnected, so each closes for a new one
// to open. `broken` names those of the last two kinds, asked before the
// devices lock was taken (the port layer may wait for a lock of its own).
// The caller closes them once it has let go of the devices lock, and opens
// again the ids put in `again`: those still listed.
template <typename Table>
void takeVanished(Table& open, const std::vector<PortEntry>& list, const std::vector<std::string>& broken,
                  std::vector<typename Table::mapped_type>& gone, std::vector<std::string>& again) {
  for (auto it = open.begin(); it != open.end();) {
    const bool stays = listed(list, it->first);
    if (stays && std::find(broken.begin(), broken.end(), it->first) == broken.end()) {
      ++it;
      continue;
    }
    if (stays) again.push_back(it->first);
    gone.push_back(std::move(it->second));
    it = open.erase(it);
  }
}

// The ids of the open ports that their back end lost or that lost their
// connection.
template <typename Table, typename Port>
std::vector<std::string> brokenPorts(const Table& open, Port port) {
  std::vector<std::string> broken;
  for (const auto& [id, entry] : open)
    if (port(*entry).lost() || port(*entry).unconnected()) broken.push_back(id);
  return broken;
}

std::vector<PortStatus> statusOf(const std::vector<PortEntry>& list, const auto& open) {
  std::vector<PortStatus> rows;
  for (const PortEntry& e : list) rows.push_back({e.id, open.count(e.id) != 0});
  return rows;
}

// What the table holds under that id, taken out of it; null when none.
template <typename Table>
typename Table::mapped_type takeOpen(std::mutex& mutex, Table& open, const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto it = open.find(id);
  if (it == open.end()) return nullptr;
  typename Table::mapped_type taken = std::move(it->second);
  open.erase(it);
  return taken;
}

}  // namespace

void MidiDevices::rescan_ports() {
  std::lock_guard<std::recursive_mutex> change(mChangeMutex);
  rescanHeld();
}

void MidiDevices::rescanHeld() {
  std::optional<std::vector<PortEntry>> fresh[2] = {buildList(MidiDirection::Input), buildList(MidiDirection::Output)};
  // Ids were given before our own ports leave, as the system listed them.
  for (auto& list : fresh)
    if (list) std::erase_if(*list, isOwnPort);
  std::vector<std::unique_ptr<OpenInput>> goneInputs;
  std::vector<std::unique_ptr<platform::MidiOutputConnection>> goneOutputs;
  std::vector<std::string> reopenInputs;
  std::vector<std::string> reopenOutputs;
  // The tables change only under the change lock, which this thread holds.
  const std::vector<std::string> brokenInputs = brokenPorts(
      mOpenInputs, [](const OpenInput& in) -> const auto& { return *in.port; });
  const std::vector<std::string> brokenOutputs = brokenPorts(
      mOpenOutputs, [](const auto& out) -> const auto& { return out; });
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (fresh[0]) mInputs = std::move(*fresh[0]);  // else the old list is kept
    if (fresh[1]) mOutputs = std::move(*fresh[1]);
    takeVanished(mOpenInputs, mInputs, brokenInputs, goneInputs, reopenInputs);
    takeVanished(mOpenOutputs, mOutputs, brokenOutputs, goneOutputs, reopenOutputs);
  }
  goneInputs.clear();
  goneOutputs.clear();
  for (const std::string& id : reopenInputs) (void)openInputHeld(id);
  for (const std::string& id : reopenOutputs) (void)openOutputHeld(id);
  if (mAllInputs) setAllHeld(MidiDirection::Input, true);
  if (mAllOutputs) setAllHeld(MidiDirection::Output, true);
}

PortSnapshot MidiDevices::list_ports() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return PortSnapshot{statusOf(mInputs, mOpenInputs), statusOf(mOutputs, mOpenOutputs)};
}

std::string MidiDevices::open_input_port(const std::string& id) {
  std::lock_guard<std::recursive_mutex> change(mChangeMutex);
  return openInputHeld(id);
}

void MidiDevices::close_input_port(const std::string& id) {
  std::lock_guard<std::recursive_mutex> change(mChangeMutex);
  closeInputHeld(id);
}

std::string MidiDevices::open_output_port(const std::string& id) {
  std::lock_guard<std::recursive_mutex> change(mChangeMutex);
  return openOutputHeld(id);
}

void MidiDevices::close_output_port(const std::string& id) {
  std::lock_guard<std::recursive_mutex> change(mChangeMutex);
  closeOutputHeld(id);
}

void MidiDevices::set_all_ports_enabled(MidiDirection direction, bool enable) {
  std::lock_guard<std::recursive_mutex> change(mChangeMutex);
  setAllHeld(direction, enable);
}

namespace {

// Why an open of the id found no port: the id, cut to a bound on a
// character's edge, so that the answer always fits.
std::string noPortOf(const std::string& id, const char* direction) {
  constexpr size_t kShown = 64;
  size_t cut = std::min(id.size(), kShown);
  while (cut > 0 && cut < id.size() && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
  return std::string("no MIDI ") + direction + " port has the id '" + id.substr(0, cut) +
         (cut < id.size() ? "...'" : "'") + " (\"/midi/ports/list\" lists the ids)";
}

}  // namespace

// The tables change only under the change lock, which this thread holds: it
// reads them without the devices lock, and takes that lock to edit them.
std::string MidiDevices::openInputHeld(const std::string& id) {
  if (mOpenInputs.count(id)) return {};
  const std::optional<std::vector<PortEntry>> list = buildList(MidiDirection::Input);
  if (!list) return "the MIDI inputs cannot be listed";
  const auto entry = std::find_if(list->begin(), list->end(), [&](const PortEntry& e) { return e.id == id; });
  if (entry == list->end()) return noPortOf(id, "input");
  auto open = std::make_unique<OpenInput>();
  open->pump = mPump;
  open->queue = mPump->attach(id, entry->displayName);
  // Runs on the port's thread (JACK's real-time one): a copy into the queue.
  open->port = mPorts->openInput(
      entry->identity, kOwnInputPort,
      [queue = open->queue](uint64_t us, const uint8_t* bytes, size_t size) { (void)queue->push(us, bytes, size); });
  if (!open->port) return "the MIDI input did not open";
  std::lock_guard<std::mutex> lock(mMutex);
  mOpenInputs.emplace(id, std::move(open));
  return {};
}

std::string MidiDevices::openOutputHeld(const std::string& id) {
  if (mOpenOutputs.count(id)) return {};
  const std::optional<std::vector<PortEntry>> list = buildList(MidiDirection::Output);
  if (!list) return "the MIDI outputs cannot be listed";
  const auto entry = std::find_if(list->begin(), list->end(), [&](const PortEntry& e) { return e.id == id; });
  if (entry == list->end()) return noPortOf(id, "output");
  // Runs on the back end's thread, until the output has closed.
  auto connection =
      mPorts->openOutput(entry->identity, kOwnOutputPort, [this](uint64_t count) { mRefused.report(count); });
  if (!connection) return "the MIDI output did not open";
  std::lock_guard<std::mutex> lock(mMutex);
  platform::MidiOutputConnection& output = *mOpenOutputs.emplace(id, std::move(connection)).first->second;
  // Under the same lock as the entry: what waited for the open goes ahead
  // of every message sent after it.
  uint64_t refused = 0;
  const uint64_t expired =
      mAwaited.opened(id, std::chrono::steady_clock::now(), [&](const std::vector<uint8_t>& bytes) {
        if (!output.send(bytes.data(), bytes.size())) ++refused;
      });
  mRefused.report(refused + expired);
  return {};
}

// Out of the table under the devices lock, closed after it.
void MidiDevices::closeInputHeld(const std::string& id) { (void)takeOpen(mMutex, mOpenInputs, id); }

void MidiDevices::closeOutputHeld(const std::string& id) { (void)takeOpen(mMutex, mOpenOutputs, id); }

void MidiDevices::setAllHeld(MidiDirection direction, bool enable) {
  const bool input = direction == MidiDirection::Input;
  (input ? mAllInputs : mAllOutputs) = enable;
  std::vector<std::string> ids;
  for (const PortEntry& e : input ? mInputs : mOutputs) ids.push_back(e.id);
  for (const std::string& id : ids) {
    if (input)
      enable ? (void)openInputHeld(id) : closeInputHeld(id);
    else
      enable ? (void)openOutputHeld(id) : closeOutputHeld(id);
  }
}

void MidiDevices::send_to_outputs(const std::string& port, const std::vector<uint8_t>& bytes) {
  const auto now = std::chrono::steady_clock::now();
  uint64_t refused = mAwaited.expire(now);
  const auto send = [&](platform::MidiOutputConnection& connection) {
    if (!connection.send(bytes.data(), bytes.size())) ++refused;
  };
  if (port == "*") {
    std::vector<std::string> reached;
    for (auto& [id, connection] : mOpenOutputs) {
      send(*connection);
      reached.push_back(id);
    }
    (void)mAwaited.hold(port, bytes, reached, now, refused);
  } else if (auto it = mOpenOutputs.find(port); it != mOpenOutputs.end()) {
    send(*it->second);
  } else {
    (void)mAwaited.hold(port, bytes, {}, now, refused);
  }
  mRefused.report(refused);
}

uint64_t MidiDevices::output_enable_asked(const std::string& port) {
  std::lock_guard<std::mutex> lock(mMutex);
  return mAwaited.expect(port);
}

void MidiDevices::output_enable_done(const std::string& port, uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRefused.report(mAwaited.done(port, ticket));
}

void MidiDevices::output_disable_asked(const std::string& port) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRefused.report(mAwaited.cancel(port));
}

void MidiDevices::flush_refusals() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mRefused.report(mAwaited.expire(std::chrono::steady_clock::now()));
  }
  mRefused.flush();
}

std::vector<osc_codec::OscArg> port_list_args(const PortSnapshot& ports) {
  std::vector<osc_codec::OscArg> args;
  for (const auto* rows : {&ports.inputs, &ports.outputs}) {
    args.push_back(osc_codec::OscArg::int32(static_cast<int32_t>(rows->size())));
    for (const PortStatus& p : *rows) {
      args.push_back(osc_codec::OscArg::string(p.id));
      args.push_back(osc_codec::OscArg::int32(p.open ? 1 : 0));
    }
  }
  return args;
}

std::vector<uint8_t> encode_ports_message(const PortSnapshot& ports, const char* address) {
  return osc_codec::osc_encode_message(address, port_list_args(ports));
}

void broadcast_ports(const MidiOutlet& outlet, MidiDevices& devices) {
  outlet.emit(MidiPacketKind::Broadcast, encode_ports_message(devices.list_ports()));
}

void send_ports_reply(const MidiOutlet& outlet, MidiDevices& devices) {
  outlet.emit(MidiPacketKind::Reply, encode_ports_message(devices.list_ports(), "/midi/ports.reply"));
}

}  // namespace orvane::midi
