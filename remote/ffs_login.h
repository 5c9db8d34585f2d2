// The log-in of the foreign file server client: the prompt for a user and
// password, the password transform and the settings it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "interpreter/device.h"

constexpr size_t FFS_PROMPT_FIELD_MAX = 29;  // characters of each answer

// The texts of one log-in prompt (from the constants file, by server type).
struct FfsLoginPrompt {
  const char* title;
  const char* label;           // the line before the device name
  const char* device;          // "D1:"
  const char* user_label;
  const char* password_label;
};
// Shows the prompt: user starts with the kept user name; both answers are
// zero-ended and at most FFS_PROMPT_FIELD_MAX characters. 1 answered, 0
// not shown or cancelled (the kept text then stays as it was). The front
// end's overlay installs its own; tests install a scripted answer.
using FfsLoginPromptFn = int (*)(const FfsLoginPrompt& prompt, char* user, char* password);
extern FfsLoginPromptFn g_ffs_login_prompt;
// The default: two console prompts on a terminal, the password not
// echoed; 0 when standard input is not a terminal.
int net_ffs_console_prompt(const FfsLoginPrompt& prompt, char* user, char* password);

// Rotates the bytes left as one bit string by `bits` (the high bits of the
// first byte become the low bits of the last) and complements each byte.
// This is obfuscation: it hides the password from a casual look at the
// wire, nothing more.
void net_ffs_scramble_password(uint8_t* p, size_t n, int bits);
// Settings of [Foreign File Server] in the settings file: the rotation
// count of the transform (PasswordRotation, default 3) and the text sent
// when an MS SQL Server asks a device of Windows authentication for a
// log-in (WindowsCredential).
int net_ffs_rotation();
std::string net_ffs_setting_credential();
// The DEV line's authentication number (MS SQL Server: 0 = Windows).
int net_ffs_auth_number(const DeviceEntry* device);
