// A demo directory as a whole, by job: names, finding the demos, the units of
// the arguments, compress and prune. Each has its own header; this one
// includes them all.
#pragma once

#include "compress.h"
#include "demo.h"
#include "names.h"
#include "prune.h"
#include "units.h"
#include "walk.h"
