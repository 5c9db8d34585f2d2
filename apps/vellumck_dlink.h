// vellumck --dlink [--ipl FILE] [--task ID] FOLDER LINK [DATA SORT] and
// --dlink-rebuild: the DLINK check and rebuild of the logical file LINK
// whose QKDBD lies in FOLDER.
#pragma once

struct VellumckDlinkArgs {
  const char* folder = nullptr;
  const char* link = nullptr;
  const char* data = nullptr;  // with sort: the files named, no link program run
  const char* sort = nullptr;
  const char* ipl = nullptr;   // the sessions' IPL file (else FOLDER's IPLINPUT.TXT)
  const char* task = nullptr;  // the task id a '#' of a name stands for
  bool rebuild = false;
};

// Exit status: 0 in step (rebuild: made so), 1 differences (a record whose
// key cannot be built stays one), 2 the definition, its link program or a
// file cannot be used.
int vellumck_dlink(const VellumckDlinkArgs& args);
