// vellumck --dlink FOLDER LINK [DATA SORT] and --dlink-rebuild: the DLINK
// check and rebuild of the logical file LINK whose QKDBD lies in FOLDER.
#pragma once

// Exit status: 0 in step (rebuild: made so), 1 differences (a record whose
// key cannot be built stays one), 2 the definition or a file cannot be used.
int vellumck_dlink(const char* folder, const char* link, const char* data, const char* sort, bool rebuild);
