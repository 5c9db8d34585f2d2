// UNT(: walks the channel index in channel order and answers the first
// channel whose file or device carries the name asked for.
#include "dictionary/unit_function.h"

#include <cstring>

#include "dictionary/dictionary.h"
#include "interpreter/channel.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

constexpr uint32_t UNT_NAME_MAX = 64;

bool same(const uint8_t* name, uint32_t n, const char* other, uint32_t other_len) {
  return n == other_len && std::memcmp(name, other, n) == 0;
}

bool matches(const ChannelIndexEntry& e, const uint8_t* name, uint32_t n) {
  const ChannelContext* c = e.block;
  const OpenFileState* s = c->file;
  const DeviceEntry* d = c->device;
  if (s != nullptr && s->name_len != 0 && same(name, n, s->name, s->name_len)) return true;
  // A linked channel: the physical file opened beneath the logical one.
  const ChannelContext* linked = e.second_block;
  if (linked != nullptr && linked->link_physical && linked->file != nullptr &&
      same(name, n, linked->file->name, linked->file->name_len)) {
    return true;
  }
  if (d == nullptr) return false;
  if ((s == nullptr || s->name_len == 0) && n == 2 &&
      (d->device_class == DEVCLASS_PRINTER || d->device_class == DEVCLASS_TERMINAL) &&
      std::memcmp(name, d->name, 2) == 0) {
    return true;
  }
  if (name[0] == 'D' && n >= 2 && n <= 4 && s != nullptr && s->file_type == FILE_DIRECTORY) {
    uint32_t dn = 0;
    while (dn < sizeof d->name && d->name[dn] != 0) ++dn;
    if (dn >= n && std::memcmp(name, d->name, n) == 0) return true;
  }
  if (d->device_class == DEVCLASS_FOREIGN) {
    // A file of a foreign file server is known by its logical file's name.
    char logical[8];
    const uint32_t ln = dict_logical_name(c->dict_id, logical);
    if (ln != 0 && same(name, n, logical, ln)) return true;
  }
  return false;
}

}  // namespace

ValueCell* bif_unt(ValueCell* top) {
  uint32_t n = top->kind == VALUE_STRING ? val_string_len(top) : 0;
  const uint8_t* text = val_string_bytes(top);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == 0)) --n;
  if (n > UNT_NAME_MAX) n = UNT_NAME_MAX;
  uint8_t name[UNT_NAME_MAX];
  if (n != 0) std::memcpy(name, text, n);
  int32_t found = 0;
  const bool ooio = g_ooio_depth != 0;
  for (const ChannelIndexEntry* e = g_chan_index; n != 0 && e != nullptr && e < g_chan_index_end; ++e) {
    if (e->channel == CHAN_INTERNAL || e->channel == CHAN_FREE || e->block == nullptr) continue;
    if (ooio ? e->channel <= CHAN_PROGRAM_MAX : e->channel > CHAN_PROGRAM_MAX) continue;
    // A channel closed inside a transaction counts as closed.
    if (e->block->close_pending) continue;
    if (matches(*e, name, n)) {
      found = e->channel;
      break;
    }
  }
  val_string_release(top);
  val_set_int(top, found);
  return top;
}
