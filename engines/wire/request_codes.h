// The data-server request codes: the one list of request_codes.def as an
// enumeration. The codec expands the list's other columns into its request
// table; every sender and the server's dispatch name the codes from here.
#pragma once

enum ServerRequestCode : int {
#define X(id, code, name, fields, payload, reply) id = code,
#include "engines/wire/request_codes.def"
#undef X
};

constexpr int DS_REQUEST_COUNT = 72;
