// The result code of a bucket-link operation's answer, which carries a Linux
// errno value: 0 is OK, the listed values map to their NimbErr, every other
// value (and any above 130) is InternalError.
#pragma once

#include <cstdint>

#include "foundation/nimb_err.h"

NimbErr NimbErrFromErrno(uint32_t errno_value);
