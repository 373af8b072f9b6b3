// The public contract (include/cardloom/), under the name the products
// included before it had a folder of its own.
#pragma once

#include "cardloom/cardloom.h"
