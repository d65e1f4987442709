// A message oscpack's reader runs past the end of: well formed, with bytes
// after its last argument (found by fuzzing the MIDI control). Its address is
// "/midi/ports"; tests swap the first twelve bytes for another address of
// twelve bytes. As hexadecimal text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::test {

inline std::vector<uint8_t> OscpackOverreadMessage(const char* address12 = "/midi/ports") {
  static const char kHex[] =
      "2f6d6964692f706f727473002c69737373737373737373737373737373737373"
      "626262626262000000000000737373737373730c162200606000002b2b2b2b2b"
      "737373737373737373000000012f6d73002c6973696973697300000000000001"
      "0000000000012f6d73002c697369697369730000000000000100000000000001"
      "0000000000000000000000000000000000000000000000000000000000000000"
      "00000000000000000000000020002b0000000000000000000073737373735000"
      "73737373737373535353530553690000002a00dbfd0200000000000000000000"
      "000000976868686c6868190000000000000000000000686868002f6300000069"
      "01006d6964692f006f007572";
  std::vector<uint8_t> bytes;
  for (size_t i = 0; kHex[i] && kHex[i + 1]; i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(kHex + i, 2), nullptr, 16)));
  std::vector<uint8_t> address(12, 0);
  for (size_t i = 0; i < 12 && address12[i]; ++i) address[i] = static_cast<uint8_t>(address12[i]);
  std::copy(address.begin(), address.end(), bytes.begin());
  return bytes;
}

}  // namespace orvane::test
