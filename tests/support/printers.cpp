/*
 * Prints a registry value as its type, then its narrowed string, its DWORD number, or otherwise
 * its byte count.
 */
#include "support/printers.h"

#include "platform/text.h"

namespace cvn::reg {

void PrintTo(const Value& v, std::ostream* os) {
  *os << "type " << v.type << " data ";
  if (auto s = AsString(v)) {
    *os << '"' << text::Narrow(*s) << '"';
  } else if (auto d = AsDword(v)) {
    *os << *d;
  } else {
    *os << v.data.size() << " bytes";
  }
}

}  // namespace cvn::reg
