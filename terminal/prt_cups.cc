// Print-system jobs through libcups: one connection per job, opened
// within the printer's time-out (no thread waits for it), the destination
// passed as a name and never through a command line.
#include <cups/cups.h>

#include <cerrno>
#include <cstring>

#include "files/files.h"
#include "interpreter/os_env.h"
#include "terminal/printer.h"

namespace {

struct CupsJob {
  http_t* http;
  int id;
  char destination[256];
};

int last_error() { return prt_cups_error(static_cast<int>(cupsLastError())); }

void end(CupsJob* job) {
  httpClose(job->http);
  delete job;
}

int cups_start(const char* destination, const char* title, const char* format, int timeout_s, void** out) {
  *out = nullptr;
  const int msec = (timeout_s > 0 ? timeout_s : 15) * 1000;
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, msec, nullptr);
  if (http == nullptr) return PRT_ERR_BUSY;
  // A stalled server ends the request at the time-out instead of waiting.
  httpSetTimeout(http, timeout_s > 0 ? timeout_s : 15, nullptr, nullptr);
  auto* job = new CupsJob{http, 0, {}};
  const char* name = destination;
  if (name == nullptr || name[0] == 0) {
    name = cupsGetDefault2(http);
    if (name == nullptr) {
      const int e = cupsLastError() == IPP_STATUS_OK || cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND
                        ? PRT_ERR_NO_DESTINATION
                        : last_error();
      end(job);
      return e;
    }
  }
  std::strncpy(job->destination, name, sizeof job->destination - 1);
  job->id = cupsCreateJob(http, job->destination, title, 0, nullptr);
  if (job->id == 0) {
    const int e = last_error();
    end(job);
    return e;
  }
  if (cupsStartDocument(http, job->destination, job->id, title, format, 1) != HTTP_STATUS_CONTINUE) {
    const int e = last_error();
    cupsCancelJob2(http, job->destination, job->id, 0);
    end(job);
    return e;
  }
  *out = job;
  return 0;
}

int cups_write(void* handle, const uint8_t* bytes, size_t n) {
  auto* job = static_cast<CupsJob*>(handle);
  if (job == nullptr) return PRT_ERR_NO_DESTINATION;
  if (cupsWriteRequestData(job->http, reinterpret_cast<const char*>(bytes), n) != HTTP_STATUS_CONTINUE) {
    return last_error();
  }
  return 0;
}

int cups_finish(void* handle) {
  auto* job = static_cast<CupsJob*>(handle);
  if (job == nullptr) return 0;
  const ipp_status_t status = cupsFinishDocument(job->http, job->destination);
  const int e = status <= IPP_STATUS_OK_EVENTS_COMPLETE ? 0 : prt_cups_error(static_cast<int>(status));
  end(job);
  return e;
}

void cups_cancel(void* handle) {
  auto* job = static_cast<CupsJob*>(handle);
  if (job == nullptr) return;
  cupsCancelJob2(job->http, job->destination, job->id, 0);
  end(job);
}

}  // namespace

const PrtJobSink PRT_CUPS_SINK = {cups_start, cups_write, cups_finish, cups_cancel};
const PrtJobSink* g_prt_job_sink = &PRT_CUPS_SINK;

int prt_cups_error(int ipp_status) {
  switch (ipp_status) {
    case IPP_STATUS_ERROR_NOT_FOUND:
    case IPP_STATUS_ERROR_GONE:
      return PRT_ERR_NO_DESTINATION;
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
    case IPP_STATUS_ERROR_TIMEOUT:
    case IPP_STATUS_ERROR_BUSY:
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
      return PRT_ERR_BUSY;
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:
      return PRT_ERR_FORBIDDEN;
    default:
      // Any other answer keeps its number, which never meets the numbers
      // above (print-system failures start at 0x400).
      return ipp_status > 24 ? ipp_status : 0x400 + ipp_status;
  }
}

void prt_destination(char* out, size_t cap) {
  out[0] = 0;
  if (g_path_settings_ini[0] == 0 || cap == 0) return;
  os_ini_get(g_path_settings_ini, "Host", "print_destination", "", out, cap);
}

namespace {

bool media_size(const char* name, int32_t* width, int32_t* height) {
  if (name == nullptr || name[0] == 0) return false;
  pwg_media_t* m = pwgMediaForPWG(name);
  if (m == nullptr) m = pwgMediaForLegacy(name);
  if (m == nullptr) m = pwgMediaForPPD(name);
  if (m == nullptr || m->width <= 0 || m->length <= 0) return false;
  // Hundredths of a millimetre to 600 units per inch.
  *width = static_cast<int32_t>(m->width * 600L / 2540);
  *height = static_cast<int32_t>(m->length * 600L / 2540);
  return true;
}

}  // namespace

void prt_page_media(int32_t* width, int32_t* height) {
  char name[64] = {};
  if (g_path_settings_ini[0] != 0) os_ini_get(g_path_settings_ini, "Host", "print_media", "", name, sizeof name);
  if (media_size(name, width, height)) return;
  char destination[256];
  prt_destination(destination, sizeof destination);
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 2000, nullptr);
  if (http != nullptr) {
    httpSetTimeout(http, 2, nullptr, nullptr);
    cups_dest_t* dest = cupsGetNamedDest(http, destination[0] != 0 ? destination : nullptr, nullptr);
    const bool found = dest != nullptr && media_size(cupsGetOption("media", dest->num_options, dest->options), width, height);
    if (dest != nullptr) cupsFreeDests(1, dest);
    httpClose(http);
    if (found) return;
  }
  media_size("iso_a4_210x297mm", width, height);
}
