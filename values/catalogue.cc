// The error catalogue and the two built-ins that read it, ERM( and ERR(.
//
// The texts are the system's own, byte for byte, oddities included: 65
// holds two inner double quotes, 85 repeats the text of 82, and 89 ends
// with a blank. Entries ascend by number and end with 65535, which a
// search by signed 16-bit number finds as -1.
#include <cstring>

#include "values/errors.h"
#include "values/value_cell.h"

// clang-format off
const ErrorMessageEntry g_error_catalogue[] = {
    {0, "File or Record or Device Busy/Timeout Error"},
    {1, "End-of-Record"},
    {2, "End-of-File"},
    {3, "Key Field Not Found"},
    {7, "File Corruption Detected"},
    {10, "File ID Size or Key Usage"},
    {11, "Missing or Duplicate key"},
    {12, "Undefined or Duplicate File ID"},
    {13, "File/Device Access"},
    {14, "File/Device Usage"},
    {15, "Out of Disk Space"},
    {16, "Disk Directory Capacity"},
    {17, "Invalid Parameter"},
    {18, "Illegal Program Encryption Error"},
    {19, "Program Format or Size"},
    {20, "Statement Structure (Syntax)"},
    {21, "Statement Number Error"},
    {22, "Uninitialized Variable"},
    {24, "Function Name Definition"},
    {25, "Undefined Function"},
    {26, "Variable Usage"},
    {27, "RETURN Without GOSUB"},
    {28, "NEXT Without FOR"},
    {29, "Undefined Mnemonic Constant"},
    {30, "Program Checksum Error"},
    {31, "Internal Stack Overflow"},
    {32, "Record Too Large for Buffer"},
    {33, "Memory Capacity"},
    {34, "FOR/NEXT GOSUB/RETURN Stack Overflow"},
    {35, "LISTer Stack Overflow"},
    {36, "CALL/ENTER Mismatch"},
    {37, "Structure/Locate Table Overflow"},
    {38, "Illegal Command in a Public Program"},
    {39, "Escape in a Public Program"},
    {40, "Numeric Value Overflow"},
    {41, "Integer Range"},
    {42, "Nonexistent Subscript"},
    {43, "Numeric Format Mask Overflow"},
    {44, "Step Size Zero"},
    {45, "Statement Usage"},
    {46, "String Size"},
    {47, "Invalid Substring Reference"},
    {48, "Input Verification"},
    {49, "Global Variable Error"},
    {50, "Cannot Remove Primary Sort"},
    {51, "Cannot Have More Than 16 Sorts for a MSORT File"},
    {52, "Cannot Have More Than 16 Sorts for a SISAM File"},
    {53, "Too Many Segment Definitions"},
    {54, "Primary Key Must Be Unique"},
    {55, "Sort Name Too Long"},
    {56, "Field Number Greater Than 255"},
    {57, "Undefined Mode"},
    {58, "Field Does Not Exist"},
    {60, "Transaction Log File Not Open"},
    {61, "Transaction in Progress"},
    {62, "Transaction Not Started"},
    {63, "Transaction Log Already Opened"},
    {64, "Channel Not Opened For Transaction Modifications"},
    {65, "Transaction \"IN PROGRESS\" File Exists"},
    {66, "Transaction Processing not allowed while Journaling"},
    {67, "Transaction Log File could not be created"},
    {70, "Windows Terminal Driver Was Not Selected When This Task Started"},
    {71, "Windows Error: Too Many Active Windows or Panels"},
    {72, "Windows Error: Attempt to Delete or Save the Main Window"},
    {73, "Windows Error: Illegal Value in Attribute Map or String"},
    {74, "Windows Error: The Windows System is Disabled"},
    {75, "Windows Error: Illegal Length or Value for Window Name"},
    {76, "Windows Error: Illegal String Parameter Length"},
    {77, "Windows Error: Illegal Numeric Parameter Value"},
    {78, "Windows Error: Wrong Format or Length for Command Option"},
    {79, "Windows Error: Illegal Window Command Option Keyword"},
    {80, "Windows Error: Attempt to Use Same Optional Parameter Twice"},
    {81, "Windows Error: Non Keyword= Option Used as a Keyword= Option"},
    {82, "Windows Error: Illegal Window Command Option Keyword Value"},
    {83, "Windows Error: Border Character Must Be a Printable Character"},
    {84, "Windows Error: Illegal Format or Value for Border Attribute"},
    {85, "Windows Error: Illegal Window Command Option Keyword Value"},
    {86, "Windows Error: Illegal Window Command Option for This Command"},
    {87, "Windows Error: New Window or I/O Region Will Not Fit"},
    {88, "Windows Error: Undefined or Duplicate Window Name"},
    {89, "Windows Error: Wrong Format for Window Contents Maps(s) "},
    {90, "Windows Error: Map Length Wrong for this Window or I/O Region"},
    {91, "Windows Error: Illegal Map Type"},
    {92, "Windows Error: Unprintable Character in Text Map or String"},
    {93, "Windows Error: I/O Region Column and/or Row Count is Zero"},
    {94, "Windows Error: Illegal Coordinate or Length for Get/Put Command"},
    {95, "Windows Error: Cannot Change a Function Key that Does Not Exist"},
    {103, "Unexpected Operating System Error"},
    {107, "Secondary Key file is out of sync with Data File"},
    {150, "Unexpected Foreign Server Error"},
    {160, "Program Contains Invalid Format/Data Name References"},
    {161, "Undefined Format Name"},
    {162, "Format Name Has Not Been INCLUDEd"},
    {163, "Undefined Data Name"},
    {164, "Data Name Does Not Allow Multiple Occurrences"},
    {165, "Invalid Occurrence"},
    {166, "String/Numeric Mismatch of Data Name"},
    {167, "Invalid Value for Data Name"},
    {168, "Undefined Data Dictionary"},
    {169, "Format Corruption Detected"},
    {170, "Format Cannot Be DELETEd ( OPEN LINK )"},
    {171, "Undefined Link Name"},
    {172, "Cannot Process a Format/Data Name in the IOLIST of an OPEN LINK"},
    {173, "Link Corruption Detected"},
    {174, "Invalid Secondary Key Definition"},
    {175, "Cannot Create Format Alias from Another Alias"},
    {176, "Global/Local Mismatch for Format Alias"},
    {177, "Format Alias Already Exists"},
    {178, "Invalid Format Alias"},
    {179, "Illegal Link Reference in File Suffix Method"},
    {65535, "Directive or Function not available in this version of BASIC"},
};
// clang-format on
const int ERROR_CATALOGUE_COUNT = static_cast<int>(sizeof(g_error_catalogue) / sizeof(g_error_catalogue[0]));
static_assert(sizeof(g_error_catalogue) / sizeof(g_error_catalogue[0]) == 111);

const char* err_message_text(int number) {
  for (const ErrorMessageEntry& e : g_error_catalogue) {
    if (static_cast<int16_t>(e.number) == number) return e.text;
  }
  return nullptr;
}

// ERM(n): the catalogue text of error n. Only a VALUE_INT is accepted; the
// number must equal an entry's number read as signed 16 bits, so -1 gives
// the text of 65535 while 65535 itself is unknown (41).
ValueCell* bif_erm(ValueCell* top) {
  if (top->kind != VALUE_INT) {
    err_raise(41);
    return top;
  }
  const char* text = err_message_text(val_int(top));
  if (text == nullptr) {
    err_raise(41);
    return top;
  }
  val_set_string(top, text, static_cast<uint32_t>(std::strlen(text)));
  return top;
}

// ERR(a, b, ...): the 1-based position of the first argument equal to the
// error being handled, or 0. Every argument is checked before the search:
// an argument that is not a VALUE_INT, or is above 255, is error 41. The
// count cell on top and the arguments are consumed; the result replaces the
// first argument.
ValueCell* bif_err(ValueCell* top) {
  int32_t count = val_int(top);
  // The count cell comes from the compiler; a damaged one must not walk the
  // stack outside its own cells.
  if (top->kind != VALUE_INT || count < 1 || count > g_vstack_base - top - 1) {
    err_raise(41);
    return top;
  }
  ValueCell* first = top + count;
  int32_t position = 0;
  for (int32_t i = 0; i < count; ++i) {
    const ValueCell* arg = first - i;
    if (arg->kind != VALUE_INT || val_int(arg) > 255) {
      err_raise(41);
      position = 0;
      break;
    }
    if (position == 0 && val_int(arg) == g_last_error) position = i + 1;
  }
  val_set_int(first, position);
  return first;
}
