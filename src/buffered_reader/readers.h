// Every reader kind.
#pragma once

#include "buffered_reader/buffered_reader.h"
#include "buffered_reader/dup.h"
#include "buffered_reader/eof.h"
#include "buffered_reader/file.h"
#include "buffered_reader/generic.h"
#include "buffered_reader/limitor.h"
#include "buffered_reader/memory.h"
#include "buffered_reader/reserve.h"
