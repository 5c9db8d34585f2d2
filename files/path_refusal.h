// The data server's judgement of a bare name (FST( asks it before anything
// probes the path; interpreter/info_device_hooks.h).
#pragma once

#include <cstddef>

// The guard's refusal of the name as a BASIC error: 13 for a refused
// absolute name, 12 for any other refused or missing one; 0 when there is
// no guard or it lets the name be looked at.
int file_path_refusal(const char* name, size_t length);
