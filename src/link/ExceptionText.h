#pragma once

#include <string>

namespace vt {

// The text of the exception being handled; call it inside a catch block only. The board's
// operations throw more than exception objects: the serial link and the register mapping
// throw message texts, the mapping also an integer.
std::string describeCurrentException();

}  // namespace vt
