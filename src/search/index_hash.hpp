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
//
// Being a bijection, the hash can stand for the key: the table keeps hashes and
// turns them back into keys with `index_unhash` when it hands entries out.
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

// The inverse of an odd number modulo 2^64: Newton's iteration doubles the
// correct low bits each time, from the 3 that `odd` itself gets right.
constexpr uint64_t inverse_of_odd(uint64_t odd) {
  uint64_t inverse = odd;
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  return inverse;
}

// x ^= x >> 33 is its own inverse, since 33 bits cover the half that it changes.
inline uint64_t murmur_unfinaliser(uint64_t h) {
  constexpr uint64_t INVERSE_1 = inverse_of_odd(0xFF51AFD7ED558CCDULL);
  constexpr uint64_t INVERSE_2 = inverse_of_odd(0xC4CEB9FE1A85EC53ULL);
  static_assert(INVERSE_1 * 0xFF51AFD7ED558CCDULL == 1 && INVERSE_2 * 0xC4CEB9FE1A85EC53ULL == 1);
  h ^= h >> 33;
  h *= INVERSE_2;
  h ^= h >> 33;
  h *= INVERSE_1;
  return h ^ h >> 33;
}

inline uint64_t index_hash(uint64_t key, const IndexKey& secret) {
  return murmur_finaliser(murmur_finaliser(key ^ secret.first) ^ secret.second);
}

inline uint64_t index_unhash(uint64_t hash, const IndexKey& secret) {
  return murmur_unfinaliser(murmur_unfinaliser(hash) ^ secret.second) ^ secret.first;
}

}  // namespace flipcore
