// How GoogleTest prints the project's value types in failure messages.
#pragma once

#include <ostream>

#include "platform/registry.h"

namespace cvn::reg {
void PrintTo(const Value& v, std::ostream* os);
}  // namespace cvn::reg
