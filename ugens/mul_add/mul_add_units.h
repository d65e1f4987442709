// The multiply-add family: "MulAdd" (mul_add.h), "Sum3" and "Sum4"
// (sum_units.h).
//
// The family's folder: mul_add_units.cpp holds the registration table,
// mul_add and sum_units one group each, operands.h what they share.
#pragma once

namespace orvane {

struct PluginInterface;

namespace mul_add {}  // namespace mul_add

// Keeps the interface table and registers "MulAdd", "Sum3" and "Sum4".
void MulAddUnits_Load(PluginInterface* table);

}  // namespace orvane
