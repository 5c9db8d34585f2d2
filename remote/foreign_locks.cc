// The foreign lock list (remote/foreign_locks.h). Nodes have the layout of
// the local lock nodes (32 bytes); their position is the channel's lock
// position words.
#include "remote/foreign_locks.h"

#include <cstdlib>

namespace {

// The high word is widened to 64 bits before the shift, so high 1 and low 5 give 0x100000005.
uint64_t lock_position() { return uint64_t{g_cur_chan_lock_hi} << 32 | g_cur_chan_lock_lo; }

void unlink(RecordLockNode* node) {
  // A node without a predecessor is the head, so the list head itself must move on before the node
  // is freed.
  if (node->previous != nullptr) node->previous->next = node->next;
  else g_cur_lock_node = node->next;
  if (node->next != nullptr) node->next->previous = node->previous;
  free(node);
}

}  // namespace

RecordLockNode* lock_foreign_find() {
  for (RecordLockNode* n = g_cur_lock_node; n != nullptr; n = n->next) {
    if (n->owner == g_channel_no && n->position == lock_position()) return n;
  }
  return nullptr;
}

int lock_foreign_add(uint16_t bits) {
  RecordLockNode* node = lock_foreign_find();
  if (node == nullptr) {
    node = static_cast<RecordLockNode*>(calloc(1, sizeof(RecordLockNode)));
    if (node == nullptr) return 0;
    node->owner = g_channel_no;
    node->position = lock_position();
    node->next = g_cur_lock_node;
    // The new node's own previous stays null from calloc, which is how unlink recognises the head.
    if (node->next != nullptr) node->next->previous = node;
    g_cur_lock_node = node;
  }
  // Bits merge and adds are not counted: mode 1 with bits 2 gives 3, and one removal of 2 leaves
  // 1.
  node->mode = static_cast<uint16_t>(node->mode | bits);
  return 1;
}

int lock_foreign_remove(uint16_t bits, bool keep) {
  RecordLockNode* node = lock_foreign_find();
  if (node == nullptr) return 0;
  node->mode = static_cast<uint16_t>(node->mode & ~bits);
  // With keep, a node of mode 0 stays findable and a later add reuses it.
  if (node->mode == 0 && !keep) unlink(node);
  return 1;
}

void lock_foreign_clear() {
  while (g_cur_lock_node != nullptr) unlink(g_cur_lock_node);
}
