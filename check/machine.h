// SPDX-License-Identifier: Apache-2.0
// This machine's bound components, computed with the request tool's own code: each is what
// activation-request would write now, so a license granted from its request matches.
#pragma once

#include <array>
#include <string>

#include "activation/check.h"

// Each component's 32 hexadecimal digits, indexed by ACTIVATION_COMPONENT_DEVICE, _DISK and
// _FIRST; "" for one this machine does not have.
using MachineComponents = std::array<std::string, ACTIVATION_COMPONENT_COUNT>;

// device: MD5 of the preferred hardware address, when it is a valid one; first: MD5 of the first
// configured interface's address, when there is one and it is not all zero; disk: MD5 of the
// first disk's serial number as it stands, when it is not blank.
MachineComponents thisMachine();
