// A record-manager library for the binding tests: it only has the entry,
// and its Version operation (26) answers status 1, which fails the check.
extern "C" int BTRCALL(int op, void*, void*, void*, void*, int, char) { return op == 26 ? 1 : 0; }
