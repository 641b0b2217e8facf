// uninst.exe: removes what the launcher installed.
#include "uninstaller/Uninstaller.h"

int main() { return cvn::uninstaller::Run(); }
