// cvn_lx.exe: the launcher. All of its work is done by the application object.
#include "app/QMVLaunch.h"

int main() { return cvn::RunLauncher(); }
