// The data-server request codes, for every folder that sends a request
// through net_request. The list lives here, below the callers that name
// codes (the loader's DROP, SETPRM's session options) and below remote/,
// which expands its other columns into the wire codec.
#pragma once

enum ServerRequestCode : int {
#define X(id, code, name, fields, payload, reply) id = code,
#include "interpreter/server_requests.def"
#undef X
};

constexpr int DS_REQUEST_COUNT = 72;
