// The hash that places a position key in the table's index.
//
// Keys come from files as well as from the random key set, and whoever writes a
// file chooses its keys. With a fixed, public mix a file can be made whose keys
// all land in one probe run, and loading it takes quadratic time. So the mix is
// keyed: two rounds of the MurmurHash3 finaliser (a bijection with full
// avalanche) with a secret 64-bit word XORed in before each, drawn once per
// process from the system's random source. The stored keys and the file are
// unchanged; only where a key sits in the index depends on the secret, and nobody
// outside the process knows it.
#pragma once

#include <cstdint>

namespace flipcore {

struct IndexKey {
  uint64_t first;
  uint64_t second;
};

// The process's secret, drawn from the system's random source on first use.
const IndexKey& process_index_key();

inline uint64_t murmur_finaliser(uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDULL;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ULL;
  k ^= k >> 33;
  return k;
}

inline uint64_t index_hash(uint64_t key, const IndexKey& secret) {
  return murmur_finaliser(murmur_finaliser(key ^ secret.first) ^ secret.second);
}

}  // namespace flipcore
