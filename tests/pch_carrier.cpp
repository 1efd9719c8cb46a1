// Compiles the shared precompiled header of the test programs once per tree (see tests/CMakeLists.txt).
int main() { return 0; }
