// The create-and-erase cycles of bench/files: their disks (set up before
// the run) and the ratios to the floor printed after it.
#pragma once

#include "bench/support/timing_reporter.h"

bool bench_create_setup();
void bench_create_report(const TimingReporter& reporter);
