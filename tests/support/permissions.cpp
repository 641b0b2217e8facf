/*
 * Removes the two permission-bypass capabilities from the process's effective, permitted and
 * inheritable sets and from its bounding set, through raw capget and capset calls with the version
 * 3 header.
 */
#include "support/permissions.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace cvn::test {

void ObeyFilePermissions() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 carries capabilities in two 32-bit words; both capabilities dropped here lie in word
  // 0.
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) throw std::runtime_error("capget failed");
  const unsigned bypass = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  // Neither set holds them, so there is nothing to drop.
  if (((data[0].effective | data[0].permitted) & bypass) == 0) return;  // an ordinary user
  // Programs started later: root's permitted set after exec is the bounding set.
  ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
  ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
  data[0].effective &= ~bypass;
  data[0].permitted &= ~bypass;
  data[0].inheritable &= ~bypass;
  // Writes back the reduced sets; a refusal throws.
  if (::syscall(SYS_capset, &header, data) != 0) throw std::runtime_error("capset failed");
}

}  // namespace cvn::test
