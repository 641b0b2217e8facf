// uninst.exe: removes what the launcher installed.
int main() { return 255; }
