/*
 * Holds the single table pointer that all families share; each set replaces the previous one.
 */
#include "ugens/common/unit_interface.h"

namespace orvane {

namespace unit_interface_detail {
PluginInterface* gTable = nullptr;
}  // namespace unit_interface_detail

void UnitInterface_Set(PluginInterface* table) { unit_interface_detail::gTable = table; }

}  // namespace orvane
