// The device report: what devices exist and what the engine uses, in four
// notices to the notify subscribers. Built under the device mutex from the
// cached listing (no device is opened or probed), so it never mixes two
// device states; a switch in progress delays it.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "engine/host/devices/device_classification.h"
#include "engine/host/devices/device_session.h"
#include "engine/host/devices/device_vocabulary.h"
#include "engine/host/notice_writer.h"
#include "engine/runtime/osc_egress.h"
#include "engine/services/ring_log.h"
#include "platform/float_to_int.h"
#include "platform/host_log.h"

namespace orvane {
namespace {

constexpr size_t kTableBytes = 8192;
constexpr size_t kDevicesBytes = 8192;
constexpr size_t kInputDevicesBytes = 2048;
constexpr size_t kInfoBytes = 4096;
constexpr size_t kSummaryBytes = 1024;
constexpr int32_t kStandardSizes[] = {16, 32, 64, 128, 256, 512, 1024, 2048};

// Names and tags are parallel lists: outputTags[k] belongs to outputs[k], inputTags[k] to
// inputs[k]. reportDevices reads both with one index, so an insertion into one needs its match in
// the other.
struct DriverRow {
  std::string driver;
  std::vector<std::string> outputs, outputTags, inputs, inputTags;
};

// The reference points into rows and may dangle once a later call adds a row, so callers use it at
// once and do not keep it.
DriverRow& findOrAddDriverRow(std::vector<DriverRow>& rows, const std::string& driver) {
  for (DriverRow& row : rows)
    if (row.driver == driver) return row;
  rows.push_back(DriverRow{driver, {}, {}, {}, {}});
  return rows.back();
}

// Rows stand in order of first appearance, outputs before inputs, so a driver with inputs only
// comes after those with outputs. Tagging waits until the lists are complete, because
// deviceModeTags takes a driver's whole name list.
std::vector<DriverRow> driverRows(const DeviceClassification& c, const std::string& activeDriver) {
  std::vector<DriverRow> rows;
  for (const DeviceEntry& e : c.outputs) findOrAddDriverRow(rows, e.driver).outputs.push_back(e.name);
  for (const DeviceEntry& e : c.inputs) findOrAddDriverRow(rows, e.driver).inputs.push_back(e.name);
  for (DriverRow& row : rows) {
    DeviceModeTags out = deviceModeTags(row.driver, row.outputs, activeDriver, kSystemDefaultDeviceName, "");
    row.outputTags = out.tags;
    // The synthetic entry goes to the front of names and tags alike, which keeps the two lists in
    // step. For inputs only the tags are taken.
    if (out.synthetic) {
      row.outputs.insert(row.outputs.begin(), out.syntheticName);
      row.outputTags.insert(row.outputTags.begin(), out.syntheticTag);
    }
    row.inputTags = deviceModeTags(row.driver, row.inputs, activeDriver, kSystemDefaultDeviceName, "").tags;
  }
  return rows;
}

// Rates are compared as whole hertz, so 44100.0 and 44100.4 count as the same rate.
bool listsRate(const std::vector<double>& rates, double rate) {
  for (double r : rates)
    if (truncToInt32(r) == truncToInt32(rate)) return true;
  return false;
}

std::string summaryText(const DeviceInfo& info, int32_t outChannels, int32_t inChannels) {
  // 512 samples at 48000 Hz give 10.67 ms, printed as 10.7; without a known rate the result is 0.0
  // and nothing is divided by zero.
  auto ms = [&info](int32_t samples) { return info.sampleRate > 0.0 ? samples / info.sampleRate * 1000.0 : 0.0; };
  // snprintf stops at the buffer's end, so very long device names cost the tail of the summary.
  char text[kSummaryBytes];
  if (!info.inputDeviceName.empty() && inChannels > 0)
    std::snprintf(
        text, sizeof text,
        "Output:      %s (%d ch)\nInput:       %s (%d ch)\nDriver:      %s\nSample Rate: %.0f Hz\nBuffer Size: "
        "%d samples\nLatency:     %.1f / %.1f ms (out/in)",
        info.name.c_str(), outChannels, info.inputDeviceName.c_str(), inChannels, info.typeName.c_str(),
        info.sampleRate, info.bufferSize, ms(info.outputLatency), ms(info.inputLatency));
  else
    std::snprintf(
        text, sizeof text,
        "Output:      %s (%d ch)\nDriver:      %s\nSample Rate: %.0f Hz\nBuffer Size: %d samples\nLatency:     "
        "%.1f ms",
        info.name.c_str(), outChannels, info.typeName.c_str(), info.sampleRate, info.bufferSize,
        ms(info.outputLatency));
  return text;
}

// The open device's rates and sizes, narrowed to those of the input device's
// listed entry, and the sizes to the usual powers of two.
void rateAndSizeLists(const DeviceInfo& info, const std::vector<DeviceEntry>& entries, std::vector<double>& rates,
                      std::vector<int32_t>& sizes) {
  rates = info.sampleRates;
  sizes = info.bufferSizes;
  if (!info.inputDeviceName.empty()) {
    for (const DeviceEntry& e : entries) {
      if (e.name != info.inputDeviceName) continue;
      std::vector<double> both;
      for (double r : rates)
        if (listsRate(e.sampleRates, r)) both.push_back(r);
      // With no rate in common the open device's own list stands, so the narrowing never empties
      // it.
      if (!both.empty()) rates = both;
      sizes = intersectSizes(sizes, e.bufferSizes);
      break;
    }
  }
  std::vector<int32_t> standard;
  for (int32_t s : sizes)
    for (int32_t k : kStandardSizes)
      if (s == k) standard.push_back(s);
  // Sizes 64, 96 and 128 become 64 and 128; a list without a standard size, such as 96 and 480,
  // stays whole.
  if (!standard.empty()) sizes = standard;
  // The size in use is listed even when the narrowing dropped it: 480 with 256 and 512 gives 480,
  // 256, 512. The list is therefore not always ascending.
  if (info.bufferSize > 0 && std::find(sizes.begin(), sizes.end(), info.bufferSize) == sizes.end())
    sizes.insert(sizes.begin(), info.bufferSize);
}

}  // namespace

void DeviceSession::reportDevices() {
  // Asked before the lock, so that without a subscriber the call does not wait for a switch
  // holding the mutex.
  if (!mHost.egress().hasSubscribers(Topic::Notify)) return;
  // The session's query methods called below take this mutex again, which works because it is
  // recursive.
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  const std::vector<DeviceEntry> entries = listDevices(false);
  const DeviceInfo info = getDeviceInfo();
  const std::string activeDriver = currentDriverName();
  const std::string mode = mLive.pinnedDevice.empty() ? std::string("system") : mLive.pinnedDevice;
  const DeviceClassification c = classifyDevices(entries, info.inputDeviceName, info.typeName);
  const std::vector<DriverRow> rows = driverRows(c, activeDriver);

  platform::hostLog("[device-list] outputs=%zu inputs=%zu currentIn='%s' currentOut='%s'\n", c.uniqueOutputs.size(),
                    c.uniqueInputs.size(), info.inputDeviceName.c_str(), info.name.c_str());
  if (c.noInputs) {
    platform::hostLog(
        "[device-list] skipping: currentIn set but inputDevices list empty (transient enumeration, probably "
        "mid-swap)\n");
    // Leaves before a notice is built: none of the four goes out, and the gateway is not woken.
    return;
  }

  NoticeWriter table;
  // The row count here and the device counts in each row tell a reader where the name and tag
  // pairs end and the next driver begins.
  table.s(activeDriver).s(mPreferredDriver).i(static_cast<int32_t>(rows.size()));
  for (const DriverRow& row : rows) {
    table.s(row.driver).i(static_cast<int32_t>(row.outputs.size()));
    for (size_t k = 0; k < row.outputs.size(); ++k) table.s(row.outputs[k]).s(row.outputTags[k]);
    table.i(static_cast<int32_t>(row.inputs.size()));
    for (size_t k = 0; k < row.inputs.size(); ++k) table.s(row.inputs[k]).s(row.inputTags[k]);
  }

  NoticeWriter devices;
  devices.s(mode).s(info.name);
  // The names carry no count: the first integer, the sample rate, marks their end. The flags and
  // drivers that follow run over the same list in the same order, so the k-th of each belongs to
  // the k-th name.
  for (const DeviceEntry& e : c.uniqueOutputs) devices.s(e.name);
  devices.i(truncToInt32(info.sampleRate));
  for (const DeviceEntry& e : c.uniqueOutputs) devices.i(listsRate(e.sampleRates, info.sampleRate) ? 1 : 0);
  for (const DeviceEntry& e : c.uniqueOutputs) devices.s(e.driver);

  NoticeWriter inputs;
  // Names and drivers are both strings with no integer between them, so the count is needed to
  // tell them apart.
  inputs.s(info.inputDeviceName).i(static_cast<int32_t>(c.uniqueInputs.size()));
  for (const DeviceEntry& e : c.uniqueInputs) inputs.s(e.name);
  for (const DeviceEntry& e : c.uniqueInputs) inputs.s(e.driver);

  const int32_t outChannels = info.numOutputs > 0 ? info.numOutputs : info.activeOutputs;
  // With no active input the count is 0 even if the device has 8, and the summary then leaves its
  // input line out. With 2 active of 8 it is 8; with 2 active and no total known it is 2.
  const int32_t inChannels = info.activeInputs == 0 ? 0 : (info.numInputs > 0 ? info.numInputs : info.activeInputs);
  std::vector<double> rates;
  std::vector<int32_t> sizes;
  rateAndSizeLists(info, entries, rates, sizes);
  const std::vector<std::string> drivers = listDriverTypes();
  NoticeWriter infoNotice;
  infoNotice.s(summaryText(info, outChannels, inChannels))
      .i(truncToInt32(info.sampleRate))
      .i(info.bufferSize)
      .i(static_cast<int32_t>(rates.size()));
  for (double r : rates) infoNotice.i(truncToInt32(r));
  infoNotice.i(static_cast<int32_t>(sizes.size()));
  for (int32_t s : sizes) infoNotice.i(s);
  infoNotice.i(static_cast<int32_t>(drivers.size()));
  for (const std::string& d : drivers) infoNotice.s(d);
  infoNotice.s(activeDriver).i(outChannels).i(inChannels).i(info.outputLatency).s(mPreferredDriver);

  // Each notice in a buffer of its own size; one that does not fit is
  // dropped with a line, and the others still go.
  auto send = [this](const NoticeWriter& notice, const char* address, const char* what, char* buffer, size_t capacity) {
    if (const size_t size = notice.write(address, buffer, capacity)) {
      mHost.egress().broadcast(reinterpret_cast<const uint8_t*>(buffer), static_cast<uint32_t>(size));
    } else {
      ring_log("%s dropped: exceeds %d bytes", what, static_cast<int>(capacity));
    }
  };
  char tableBuffer[kTableBytes];
  char devicesBuffer[kDevicesBytes];
  char inputsBuffer[kInputDevicesBytes];
  char infoBuffer[kInfoBytes];
  send(table, "/orvane/device-table", "device-table", tableBuffer, sizeof tableBuffer);
  send(devices, "/orvane/devices", "devices", devicesBuffer, sizeof devicesBuffer);
  send(inputs, "/orvane/input-devices", "input-devices", inputsBuffer, sizeof inputsBuffer);
  send(infoNotice, "/orvane/info", "info", infoBuffer, sizeof infoBuffer);
  wakeGatewayWhenIdle();
}

}  // namespace orvane
