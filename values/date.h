// Day numbers, the calendar, date masks and the clock seam.
//
// A DayNumber is any numeric cell: its integer part counts days (day 1 is
// 1 January of year 1, Julian calendar up to 2 September 1752, Gregorian
// from 14 September 1752; years before 1 are negative with no year 0 and
// no day 0) and its fraction is the time of day. Day numbers equal the
// Julian Day Number minus 1721423 for years from 1 on and minus 1721424
// for the negative years, which is what keeps day 0 out of the count.
//
// A value with a fraction is read by its floor: -1.75 is day -2 at 06:00,
// the same convention DTN( builds by adding the time to the day, so every
// date with a time of day converts back to itself.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

constexpr int32_t DAY_MIN = -3652135;        // 1 January of year -9999
constexpr int32_t DAY_MAX = 3652061;         // 31 December 9999
constexpr int32_t DAY_GREGORIAN_FIRST = 639799;  // Thursday 14 September 1752
constexpr int32_t DAY_1752_START = 639553;
constexpr int32_t DAY_1753_START = 639908;

// ---- session state ---------------------------------------------------------
// Month and day names, upper case, each NUL-terminated inside its buffer.
// Day names are indexed by the weekday index (0 Friday ... 6 Thursday).
constexpr int MONTH_NAME_BUF = 120;
constexpr int DAY_NAME_BUF = 70;
extern uint8_t g_month_name_buf[MONTH_NAME_BUF];
extern uint8_t g_day_name_buf[DAY_NAME_BUF];
extern const uint8_t* g_month_names[12];
extern uint8_t g_month_name_lengths[12];
extern const uint8_t* g_day_names[7];
extern uint8_t g_day_name_lengths[7];

// CNF date order letter ('M', 'D' or 'Y') and delimiter.
extern uint8_t g_date_order;
extern uint8_t g_date_delimiter;

// The current date mask. Its home is system variable slot 4 (DATEMASK);
// this copy is what DTN(, NTD( and CDS read, kept equal to the slot by
// SETDATEMASK and session start.
constexpr uint32_t DATE_MASK_MAX = STRING_MAX_LEN;
extern uint8_t g_date_mask[DATE_MASK_MAX];
extern uint16_t g_date_mask_len;
inline constexpr char DATE_MASK_DEFAULT[] = "DD-MON-YYYY HH:MI:SS";

// Restores names, date order, date mask and time zone to their start values.
void date_session_reset();
void date_set_mask(const uint8_t* text, uint16_t len);

// ---- the clock seam ---------------------------------------------------------
// Seconds since 1 January 1970 UTC. Tests freeze the clock with
// sys_clock_set(t) and release it with sys_clock_release().
int64_t sys_clock_now();
void sys_clock_set(int64_t seconds);
void sys_clock_release();

// ---- calendar ---------------------------------------------------------------
struct CivilDate {
  int32_t year;     // never 0; negative before year 1
  uint8_t month;    // 1-12
  uint8_t day;      // 1-31
  uint16_t yday;    // day of the year as DDD shows it (1752: +11 from 14 Sep)
  uint8_t weekday;  // weekday index, 0 Friday ... 6 Thursday
};

bool date_is_leap_year(int32_t year);
// Day number of a valid date (no checks; year != 0).
int32_t date_day_from_ymd(int32_t year, int month, int day);
// The date of a day number within DAY_MIN..DAY_MAX (0 gives 31 December of
// year 0, which only a pure time of day ever asks for).
void date_ymd_from_day(int32_t day, CivilDate* out);
int date_weekday_index(int32_t day);
// Days in month of a given year (1752's September has 19).
int date_month_length(int32_t year, int month);

// ---- DTN( working record -----------------------------------------------------
struct DateFields {
  uint16_t hour, minute, second;
  uint16_t mday;
  uint16_t weekday;   // index + 1; 0 = none given
  uint16_t month;     // index 0-11
  int16_t year;
  uint16_t yday;
  uint8_t meridiem;   // 0 none, 1 AM, 2 PM
  uint8_t year_given, month_given, mday_given;
  int32_t micro;
  uint8_t yday_given, weekday_given;  // given-flags of the other two fields
};

// Checks the fields and returns their day number; errors 26 and 41 (or 167
// while g_date_value_check is set).
int32_t date_fields_to_day(const DateFields* f);
// Month index of a name the text begins with, or 12. The text is read with
// the letters raised to upper case; the longest stored name wins.
int date_month_index(const uint8_t* text, uint32_t avail, uint32_t* name_len);

// Set by the data dictionary while it checks a data-name value: invalid dates
// and times raise 167 in place of 41.
extern uint8_t g_date_value_check;

// ---- built-ins (value-stack handlers) -----------------------------------------
ValueCell* bif_dtn(ValueCell* top);      // DTN( text, mask
ValueCell* bif_ntd(ValueCell* top);      // NTD( number, mask
ValueCell* bif_cdn(ValueCell* top);      // CDN: pushes the current day number
ValueCell* bif_cds(ValueCell* top);      // CDS: pushes the current date text
// The shared CDN/CDS handler told apart by the function byte (0xAD CDN).
ValueCell* bif_cdn_cds(ValueCell* top, uint8_t function_byte);
// Fills `cell` with CDN (as_text 0) or CDS (as_text 1).
void date_now_number(ValueCell* cell, int as_text);
// The text of the DAY system value: today's local date as two-digit groups
// in the session's date order joined by its delimiter ("MM/DD/YY").
void date_day_text(uint8_t out[8]);

// Direct forms for the other subsystems (dictionary, printing, DUMP):
// formats `value` with `mask` into out (capacity cap); returns the length or
// -1 when the output does not fit; errors as NTD(.
int32_t date_format(const ValueCell* value, const uint8_t* mask, uint32_t mask_len, uint8_t* out,
                    uint32_t cap);
// Reads text with mask into result (a numeric cell); errors as DTN(.
void date_parse(const uint8_t* text, uint32_t text_len, const uint8_t* mask, uint32_t mask_len,
                ValueCell* result);

// ---- date group reordering -----------------------------------------------------
void date_swap_groups(ValueCell* text, int kind);
void date_reorder_fields(ValueCell* text, int direction, int to_fixed);
