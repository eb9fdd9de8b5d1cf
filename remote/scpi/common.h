// The commands every instrument answers: IEEE 488.2's *IDN?, *RST, *CLS, *OPC, *OPC?, *WAI and
// *TST?, and SCPI's SYSTem:ERRor[:NEXT]?, SYSTem:ERRor:COUNt? and SYSTem:VERSion?.
#pragma once

#include <functional>
#include <string>

#include "remote/scpi/tree.h"

namespace iqtone::scpi {

// identity: the answer to *IDN? (maker,model,serial,version); reset: what *RST does.
void AddCommonCommands(CommandTree& tree, std::string identity, std::function<void()> reset);

}  // namespace iqtone::scpi
