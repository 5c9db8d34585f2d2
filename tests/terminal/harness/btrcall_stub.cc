// A record-manager library for the binding tests: it only has the entry.
extern "C" int BTRCALL(int, void*, void*, void*, void*, int, char) { return 0; }
