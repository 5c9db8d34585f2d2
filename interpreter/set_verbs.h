// Session setting statements and SYSTEM / "!".
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// Seconds added to the clock's time of day by TIM (SETTIME).
extern int32_t g_time_offset;
// The DAY text set by SETDAY (8 characters), in force while g_day_text_set.
extern uint8_t g_day_text[8];
extern uint8_t g_day_text_set;

// The time of day TIM reads: the clock's seconds plus the offset, 0..86399.
int32_t sys_time_of_day();
// SETDAY's checks of its text: 0, or 46 (length), 20 (form), 40 (date).
int set_day_check(const uint8_t* text, uint32_t n);

// The whole value of an integer operand; false for a string or a fraction.
bool set_integer_operand(const ValueCell* c, int64_t* out);

// SETCTC (remote/), SETDRIVE (files/) and SETTERM (terminal/) stand on the
// floors of the devices they set.
ValueCell* verb_setctl(ValueCell* top);
ValueCell* verb_setday(ValueCell* top);
ValueCell* verb_settime(ValueCell* top);
ValueCell* verb_system(ValueCell* top);

// Runs a shell command for SYSTEM (replaceable by tests); the default is
// os_shell.
extern int (*g_system_run)(const char* command);
