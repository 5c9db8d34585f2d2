// The program of vellum_floor_alone (project_options.cmake): it only has to
// link.
int main() { return 0; }
