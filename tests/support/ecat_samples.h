#pragma once
// Sample EtherCAT descriptions for tests and benchmarks.

#include <vector>

#include "ethercat/ecat_model.h"

namespace bxtest {

// An 8-channel digital input terminal: one checked TxPDO map with one 8-bit
// entry of digital inputs, two bits labelled. The same device as the fixture
// ethercat/di8.json and its golden description files.
bxtarvik::EcatDevice ecatInputTerminal();

// A modular device with every field of every record set to a value other
// than its default, varied by n; modules modules in as many slots.
bxtarvik::EcatDevice ecatRichDevice(int n, int modules = 2);

}  // namespace bxtest
