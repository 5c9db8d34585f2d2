// Filling a table of hook words: a word the installer leaves null keeps the
// default it already holds, so a floor wires only what it has.
#pragma once

template <typename F>
void hook_take(F& slot, F given) {
  if (given != nullptr) slot = given;
}
