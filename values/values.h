// Public interface of the value core: cells, errors, memory and numbers.
#pragma once

#include "values/value_cell.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/decimal.h"
