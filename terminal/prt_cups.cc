// Print-system jobs through libcups: one connection per job, opened
// within the printer's time-out (no thread waits for it), the destination
// passed as a name and never through a command line.
//
// libcups is bound at the first job or media question, not when the
// program starts: loading it with the libraries it pulls in (TLS,
// Kerberos, D-Bus, service discovery) cost every session several
// milliseconds before its first prompt. Without the library a job fails
// as a missing print system does, and pages are A4.
#include <cups/cups.h>

#include <cerrno>
#include <cstring>

#include "files/files.h"
#include "interpreter/os_env.h"
#include "terminal/printer.h"
#include "terminal/prt_library.h"

namespace {

// clang-format off
#define CUPS_ENTRY_LIST(X) \
  X(cupsLastError) X(cupsServer) X(ippPort) X(cupsEncryption) X(httpConnect2) X(httpSetTimeout) \
  X(httpClose) X(cupsGetDefault2) X(cupsCreateJob) X(cupsStartDocument) X(cupsCancelJob2) \
  X(cupsWriteRequestData) X(cupsFinishDocument) X(pwgMediaForPWG) X(pwgMediaForLegacy) \
  X(pwgMediaForPPD) X(cupsGetNamedDest) X(cupsGetOption) X(cupsFreeDests) X(cupsCopyDestInfo) \
  X(cupsGetDestMediaDefault) X(cupsFreeDestInfo)
// clang-format on

struct CupsApi {
#define X(name) decltype(&::name) name;
  CUPS_ENTRY_LIST(X)
#undef X
};

CupsApi g_cups = {};
int g_cups_state = 0;  // 0 not tried yet, 1 bound, -1 not available

// Binds every entry once; the library stays loaded for the session.
bool cups_bound() {
#define X(name) {#name, reinterpret_cast<void**>(&g_cups.name)},
  static const PrtLibraryEntry ENTRIES[] = {CUPS_ENTRY_LIST(X)};
#undef X
  return prt_bind_library(&g_cups_state, "libcups.so.2", ENTRIES, sizeof ENTRIES / sizeof ENTRIES[0]);
}

struct CupsJob {
  http_t* http;
  int id;
  char destination[256];
};

int last_error() { return prt_cups_error(static_cast<int>(g_cups.cupsLastError())); }

void end(CupsJob* job) {
  g_cups.httpClose(job->http);
  delete job;
}

int cups_start(const char* destination, const char* title, const char* format, int timeout_s, void** out) {
  *out = nullptr;
  // No print system (no library, nothing listening where it should be) is
  // a missing device; one that does not answer in time is busy.
  if (!cups_bound()) return PRT_ERR_NO_DESTINATION;
  const int msec = (timeout_s > 0 ? timeout_s : 15) * 1000;
  errno = 0;
  http_t* http = g_cups.httpConnect2(g_cups.cupsServer(), g_cups.ippPort(), nullptr, AF_UNSPEC,
                                     g_cups.cupsEncryption(), 1, msec, nullptr);
  if (http == nullptr) return prt_connect_error(errno);
  // A stalled server ends the request at the time-out instead of waiting.
  g_cups.httpSetTimeout(http, timeout_s > 0 ? timeout_s : 15, nullptr, nullptr);
  auto* job = new CupsJob{http, 0, {}};
  const char* name = destination;
  if (name == nullptr || name[0] == 0) {
    name = g_cups.cupsGetDefault2(http);
    if (name == nullptr) {
      const ipp_status_t why = g_cups.cupsLastError();
      const int e = why == IPP_STATUS_OK || why == IPP_STATUS_ERROR_NOT_FOUND ? PRT_ERR_NO_DESTINATION
                                                                               : last_error();
      end(job);
      return e;
    }
  }
  std::strncpy(job->destination, name, sizeof job->destination - 1);
  job->id = g_cups.cupsCreateJob(http, job->destination, title, 0, nullptr);
  if (job->id == 0) {
    const int e = last_error();
    end(job);
    return e;
  }
  if (g_cups.cupsStartDocument(http, job->destination, job->id, title, format, 1) != HTTP_STATUS_CONTINUE) {
    const int e = last_error();
    g_cups.cupsCancelJob2(http, job->destination, job->id, 0);
    end(job);
    return e;
  }
  *out = job;
  return 0;
}

int cups_write(void* handle, const uint8_t* bytes, size_t n) {
  auto* job = static_cast<CupsJob*>(handle);
  if (job == nullptr) return PRT_ERR_NO_DESTINATION;
  if (g_cups.cupsWriteRequestData(job->http, reinterpret_cast<const char*>(bytes), n) !=
      HTTP_STATUS_CONTINUE) {
    return last_error();
  }
  return 0;
}

int cups_finish(void* handle) {
  auto* job = static_cast<CupsJob*>(handle);
  if (job == nullptr) return 0;
  const ipp_status_t status = g_cups.cupsFinishDocument(job->http, job->destination);
  const int e = status <= IPP_STATUS_OK_EVENTS_COMPLETE ? 0 : prt_cups_error(static_cast<int>(status));
  end(job);
  return e;
}

void cups_cancel(void* handle) {
  auto* job = static_cast<CupsJob*>(handle);
  if (job == nullptr) return;
  g_cups.cupsCancelJob2(job->http, job->destination, job->id, 0);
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

int prt_connect_error(int error) {
  switch (error) {
    case ETIMEDOUT:
    case EINPROGRESS:
    case EAGAIN:
    case EINTR:
      return PRT_ERR_BUSY;
    default:
      return PRT_ERR_NO_DESTINATION;
  }
}

void prt_destination(char* out, size_t cap) {
  out[0] = 0;
  if (g_path_settings_ini[0] == 0 || cap == 0) return;
  os_ini_get(g_path_settings_ini, "Host", "print_destination", "", out, cap);
}

namespace {

// Hundredths of a millimetre to 600 units per inch.
int32_t units_of(int hundredths_mm) { return static_cast<int32_t>(hundredths_mm * 600L / 2540); }

bool media_size(const char* name, PrtMedia* media) {
  if (name == nullptr || name[0] == 0 || !cups_bound()) return false;
  pwg_media_t* m = g_cups.pwgMediaForPWG(name);
  if (m == nullptr) m = g_cups.pwgMediaForLegacy(name);
  if (m == nullptr) m = g_cups.pwgMediaForPPD(name);
  if (m == nullptr || m->width <= 0 || m->length <= 0) return false;
  media->width = units_of(m->width);
  media->height = units_of(m->length);
  return true;
}

// The margins the destination reports for its default media, when it
// reports any and they leave room on the page.
void destination_margins(http_t* http, cups_dest_t* dest, PrtMedia* media) {
  cups_dinfo_t* info = g_cups.cupsCopyDestInfo(http, dest);
  if (info == nullptr) return;
  cups_size_t size{};
  if (g_cups.cupsGetDestMediaDefault(http, dest, info, 0, &size) != 0 &&
      (size.left > 0 || size.top > 0 || size.right > 0 || size.bottom > 0) && size.left >= 0 && size.top >= 0 &&
      size.right >= 0 && size.bottom >= 0) {
    const PrtMedia m{media->width, media->height, units_of(size.left), units_of(size.top), units_of(size.right),
                     units_of(size.bottom)};
    if (m.left + m.right < m.width / 2 && m.top + m.bottom < m.height / 2) *media = m;
  }
  g_cups.cupsFreeDestInfo(info);
}

}  // namespace

void prt_page_media(PrtMedia* media, bool ask_destination) {
  // A4 (210 x 297 mm) at 600 units per inch, as the print system gives it.
  *media = PrtMedia{4960, 7015, PRT_DEFAULT_MARGIN, PRT_DEFAULT_MARGIN, PRT_DEFAULT_MARGIN, PRT_DEFAULT_MARGIN};
  char name[64] = {};
  if (g_path_settings_ini[0] != 0) os_ini_get(g_path_settings_ini, "Host", "print_media", "", name, sizeof name);
  const bool named = media_size(name, media);
  if (!ask_destination || !cups_bound()) return;
  char destination[256];
  prt_destination(destination, sizeof destination);
  http_t* http = g_cups.httpConnect2(g_cups.cupsServer(), g_cups.ippPort(), nullptr, AF_UNSPEC,
                                     g_cups.cupsEncryption(), 1, 2000, nullptr);
  if (http == nullptr) return;
  g_cups.httpSetTimeout(http, 2, nullptr, nullptr);
  cups_dest_t* dest = g_cups.cupsGetNamedDest(http, destination[0] != 0 ? destination : nullptr, nullptr);
  if (dest != nullptr) {
    if (!named) media_size(g_cups.cupsGetOption("media", dest->num_options, dest->options), media);
    destination_margins(http, dest, media);
    g_cups.cupsFreeDests(1, dest);
  }
  g_cups.httpClose(http);
}
