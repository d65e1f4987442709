// The sample table of the sample-based piano ("MdaPiano"): recorded piano
// samples the system does not ship. The host loads them from the file the
// user names and hands them over here; the piano unit reads them.
//
// No copy is made: the caller keeps the samples alive, unchanged, for as long
// as the table is set, and sets or clears it only while no piano unit runs
// (at boot, and at shutdown once the World is gone).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

// The piano reads its multi-sample map up to this many samples: a shorter
// table would be read past its end, so it is not kept.
inline constexpr size_t kMdaPianoMinTableSamples = 586'348;

// Keeps samples as the table when it is not null and count is at least
// kMdaPianoMinTableSamples; otherwise clears the table.
void MdaPiano_SetSampleTable(const int16_t* samples, size_t count);

struct MdaPianoSampleTable {
  const int16_t* samples = nullptr;  // none when no table is kept
  size_t count = 0;
};
[[nodiscard]] MdaPianoSampleTable MdaPiano_SampleTable();

}  // namespace orvane
