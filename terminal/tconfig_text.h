// The readable text of terminal models and the terminal map, as svtconfig
// compiles it into a terminal configuration file and dumps it back.
//
//   # comment to the end of the line
//   model NAME                     up to 8 characters (blank-padded)
//     flags image fill decimal serial-ignore serial-transparent   (or a number)
//     rows 24
//     columns 80
//     escape-key ESC               bytes 20..23: one byte each
//     erase BS
//     pad NUL
//     fill NUL
//     address ESC "1" row column   the template; row+N / column+N add N
//     ignore BYTES...              may be empty
//     key LABEL BYTES...           LABEL: F1..F99, PU, PD, HM, END, ...,
//                                  CLICK, DCLICK, or a signed number
//     mnemonic XX [pad N] [scroll-pad N] [effect B] [BYTES...]
//                                  no bytes: accepted, nothing sent;
//                                  "" alone: present with an empty sequence
//   end
//   map
//     T0 NAME                      terminal id, model name
//     all NAME                     every two-character task id
//   end
//
// BYTES: "quoted text" (\" \\ \xHH), 0xHH, decimal 0..255, or a control
// name (NUL, BEL, BS, HT, LF, VT, FF, CR, SO, SI, ESC, DEL ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TcfgModel {
  std::string name;          // 8 characters
  std::vector<uint8_t> def;  // the definition in file form
};

struct TcfgMapEntry {
  std::string id;     // 2 characters
  std::string model;  // 8 characters
};

struct TcfgConfig {
  std::vector<TcfgModel> models;
  std::vector<TcfgMapEntry> map;
};

// Text to models; false with "line N: ..." in *error.
bool tcfg_compile(const std::string& text, TcfgConfig* out, std::string* error);
// The canonical text of a configuration (what --dump writes).
std::string tcfg_dump(const TcfgConfig& config);
// Checks a model with the system's own code: the whole-definition check,
// the preparation and the sort on a scratch windowed device; refuses
// duplicate mnemonic codes and an input key whose bytes begin another
// key's. False with the reason in *error.
bool tcfg_validate(const TcfgModel& model, std::string* error);

// Record data as the file holds them (without the length word).
std::vector<uint8_t> tcfg_model_record(const TcfgModel& model);
std::vector<uint8_t> tcfg_map_record(const TcfgConfig& config);
// The definition inside model record data; false when it is not a valid
// model record.
bool tcfg_model_from_record(const std::string& key, const uint8_t* data, size_t length, TcfgModel* out);
// The map entries of map record data.
void tcfg_map_from_record(const uint8_t* data, size_t length, TcfgConfig* out);

// Writes a configuration file (DIRECT, 8-byte keys) at `path` through the
// local file driver; an existing file is replaced. False with *error.
bool tcfg_write_file(const std::string& path, const TcfgConfig& config, std::string* error);
// Reads every record of a configuration file back; false with *error.
bool tcfg_read_file(const std::string& path, TcfgConfig* out, std::string* error);
