/*
 * Turns the path guard's verdict on a name into a BASIC error number; no guard installed counts as
 * allowed.
 */
#include "files/path_refusal.h"

#include "files/names.h"
#include "files/native.h"

int file_path_refusal(const char* name, size_t length) {
  const FilePathVerdict verdict = g_file_path_guard != nullptr ? g_file_path_guard(name, nullptr) : FILE_PATH_ALLOWED;
  if (verdict == FILE_PATH_ALLOWED) return 0;
  return verdict == FILE_PATH_REFUSED && file_name_is_absolute(name, length) ? 13 : 12;
}
