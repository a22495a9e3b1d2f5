//===----------------------------------------------------------------------===//
// brimbleton
//
// fuzz/fuzz_check.hpp
//
// The one assertion the fuzz targets use: a broken property aborts, so libFuzzer
// reports it as a crash and keeps the input.
//===----------------------------------------------------------------------===//

#pragma once

#include <cstdio>
#include <cstdlib>

//! Aborts with the failed condition and a note when the condition does not hold
#define BK_FUZZ_CHECK(condition, note)                                                                                \
	do {                                                                                                               \
		if (!(condition)) {                                                                                            \
			std::fprintf(stderr, "%s:%d: property violated: %s (%s)\n", __FILE__, __LINE__, #condition, note);         \
			std::abort();                                                                                              \
		}                                                                                                              \
	} while (0)
