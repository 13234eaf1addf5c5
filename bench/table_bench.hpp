// The transposition table's own figures.
#pragma once

namespace bench {

void bench_table();

}  // namespace bench
