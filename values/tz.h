// The session's time zone: the POSIX-style TZ rule, the daylight-saving
// window and local time from the clock.
//
// Nothing here uses the C library's zone database: the rule text is parsed
// by the scanners below and the calendar is the one of values/date.h, so
// the conversion gives the same result on every host.
#pragma once

#include <cstdint>

struct TzRuleDay {
  uint8_t kind;     // 'J', 'M', 'W', ' ' plain day number; 0 none
  uint8_t month;    // 1-12 for 'M'
  uint8_t weekday;  // 0-6, 0 = Sunday
  uint16_t number;  // week for 'M' (1-5) and 'W' (1-52), day for 'J' and plain
};

struct TimeZoneRule {
  int32_t std_offset;  // seconds west of Greenwich
  int32_t dst_offset;  // seconds west while daylight saving is in force
  uint8_t dst_present;
  TzRuleDay start, end;
  int32_t start_time;  // seconds after local midnight; -1 not given
  int32_t end_time;
};

struct DstWindow {
  int32_t start_day;     // day of the year, 1 = 1 January
  int32_t end_day;
  int32_t start_minute;  // minute of the day of the change
  int32_t end_minute;
  int32_t adjustment;    // minutes added to the clock in daylight saving
  uint8_t fixed;         // set from the CNF line: never computed from the rule
  int32_t year;          // the year the window was computed for (0 = none)
};

extern TimeZoneRule g_tz_rule;
extern DstWindow g_dst_window;
extern int16_t g_tz_minutes_west;  // the session's minutes west (TimeStamp)
extern int16_t g_tz_daylight;      // 1 while the zone has daylight saving

// Local date of a clock reading.
struct LocalDate {
  int32_t year;   // full year
  uint8_t month;  // 1-12
  uint8_t day;    // 1-31
  uint16_t yday;  // 1-366
  uint8_t in_dst;
};

void date_tz_reset();
// 0, or 98 when the text is malformed (the rule keeps what was stored before
// the fault; the session's minutes west and daylight flag stay unchanged).
int date_tz_parse(const char* text);
int date_tz_char_class(int mode, uint8_t c);
// The window for `year` from the rule (skipped when fixed); without an
// argument for the current year (session start and SETDAY).
void date_dst_init_year(int32_t year);
void date_dst_init_year();
// Day of the year of a change: kind, month, weekday, number, leap flag and
// the day number of 1 January of the year.
int32_t date_dst_rule_day(uint8_t kind, int month, int weekday, int number, int leap,
                          int32_t jan1_day);
// Seconds of the local day of a clock reading; fills `out`. The window is
// the one of the year being converted, computed again when the year changes.
int32_t date_from_epoch(int64_t seconds, int minutes_west, int daylight, LocalDate* out);
// Local date and seconds of the day of the clock, with the session's zone.
int32_t date_local_now(LocalDate* out);
// The session's now: the date and the seconds of the day that its DAY and
// TIM values show, which CDN, CDS, NTD(0), DTN("") and the two-digit-year
// window are built from. The clock (date_local_now) until the interpreter
// puts in its own, which follows SETDAY and SETTIME.
extern int32_t (*g_date_session_now)(LocalDate* out);
// PRM DSTPRE2007: first Sunday of April to last Sunday of October, 02:00.
void date_dst_pre2007();
// The CNF window: begin and end day of the year and their minutes.
void date_dst_set_fixed(int32_t start_day, int32_t start_minute, int32_t end_day,
                        int32_t end_minute);
