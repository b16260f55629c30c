/*
 * Signs, verifies and makes keys for SLH-DSA over SHAKE256 with three parameter sets. The public
 * functions check lengths, then dispatch picks a Scheme instantiation whose static methods work on
 * raw pointers. Signing hashes the message into a digest and splits it into FORS indices, a tree
 * index and a leaf index; FORS signs the first part, and D XMSS layers sign the FORS public key
 * and then the root of the layer below. Verification recomputes the same roots upwards and
 * compares the last with PK.root. An Adrs passed down the calls gives the hashes their position in
 * the structure.
 */
#include "openpgp/crypto/pqc/slhdsa.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "openpgp/crypto/pqc/ct.h"
#include "openpgp/crypto/pqc/keccak.h"
#include "openpgp/types/endian.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::crypto::pqc {

namespace {

// Address types (FIPS 205 §4.2).
enum AdrsType : std::uint32_t {
  kWotsHash = 0,
  kWotsPk = 1,
  kTree = 2,
  kForsTree = 3,
  kForsRoots = 4,
  kWotsPrf = 5,
  kForsPrf = 6,
};

// The 32-octet address ADRS (FIPS 205 §4.2): layer, tree address (12 octets), type, and three
// words whose meaning depends on the type. All words are big-endian.
struct Adrs {
  // Zeroed, so a fresh address means layer 0 and tree 0; keygen and sign rely on that for the
  // fields they leave unset.
  std::array<std::uint8_t, 32> b{};

  void set_word(std::size_t off, std::uint32_t v) { store_be(b.data() + off, v); }
  std::uint32_t word(std::size_t off) const { return load_be<std::uint32_t>(b.data() + off); }
  void set_layer(std::uint32_t l) { set_word(0, l); }
  void set_tree(std::uint64_t t) {
    set_word(4, 0);
    store_be(b.data() + 8, t);
  }
  // Clearing octets 20 to 31 also erases the key pair, so callers that need it set it again
  // afterwards. Without the clearing, a chain or hash number from the old type would carry over
  // into the new type's hashes.
  void set_type_and_clear(std::uint32_t t) {
    set_word(16, t);
    std::memset(b.data() + 20, 0, 12);
  }
  void set_keypair(std::uint32_t i) { set_word(20, i); }
  std::uint32_t keypair() const { return word(20); }
  // Words 24 and 28 have two meanings: chain and hash for WOTS+ types, height and index for trees,
  // so setting one overwrites the other.
  void set_chain(std::uint32_t i) { set_word(24, i); }
  void set_tree_height(std::uint32_t z) { set_word(24, z); }
  void set_hash(std::uint32_t i) { set_word(28, i); }
  void set_tree_index(std::uint32_t i) { set_word(28, i); }
  std::uint32_t tree_index() const { return word(28); }
};

// SHAKE256(PK.seed ‖ ADRS ‖ in, n) for inputs that fit one block: the state is filled directly
// and permuted once. This is F, H and PRF of FIPS 205 §11.1, which make nearly all of the work.
template <std::size_t N>
inline void hash_block(std::uint8_t* out, const std::uint8_t* pk_seed, const Adrs& adrs, const std::uint8_t* in,
                       std::size_t inlen) {
  // The longest input is H with N = 32: 32 + 32 + 64 = 128 octets, under the rate of 136, so the
  // padding lands in octets 128 and 135. Longer inputs go through t_l.
  static_assert(N % 8 == 0);
  KeccakState s{};
  auto* bytes = reinterpret_cast<unsigned char*>(s.data());
  std::memcpy(bytes, pk_seed, N);
  std::memcpy(bytes + N, adrs.b.data(), 32);
  std::memcpy(bytes + N + 32, in, inlen);
  bytes[N + 32 + inlen] ^= 0x1f;
  bytes[Shake256::kRate - 1] ^= 0x80;
  // Keccak lanes are little-endian numbers, but the octets were written in memory order, so a
  // big-endian machine swaps them before the permutation and swaps back the N / 8 lanes that are
  // read.
  if constexpr (std::endian::native == std::endian::big) {
    for (auto& lane : s) {
      lane = std::byteswap(lane);
    }
  }
  keccak_f1600(s);
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < N / 8; ++i) {
      s[i] = std::byteswap(s[i]);
    }
  }
  std::memcpy(out, bytes, N);
  types::secure_wipe(s.data(), sizeof s);
}

// Four one-block hashes SHAKE256(PK.seed ‖ ADRS_j ‖ in_j, n) at once, for j = 0..3, on the
// interleaved permutation. `in` and `out` may be the same buffers.
template <std::size_t N>
inline void hash_block_x4(std::uint8_t* const out[4], const std::uint8_t* pk_seed, const Adrs* const adrs[4],
                          const std::uint8_t* const in[4], std::size_t inlen) {
  // Lane i of instance j sits at 4 * i + j. With N = 16 the seed fills lanes 0 and 1, the address
  // 2 to 5, the input 6 and 7, and the padding starts in lane 8.
  KeccakState4 s{};
  constexpr std::size_t kSeedLanes = N / 8;
  for (std::size_t i = 0; i < kSeedLanes; ++i) {
    const std::uint64_t v = load_le<std::uint64_t>(pk_seed + 8 * i);
    for (std::size_t j = 0; j < 4; ++j) {
      s.lanes[4 * i + j] = v;
    }
  }
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      s.lanes[4 * (kSeedLanes + i) + j] = load_le<std::uint64_t>(adrs[j]->b.data() + 8 * i);
    }
  }
  for (std::size_t i = 0; i < inlen / 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      s.lanes[4 * (kSeedLanes + 4 + i) + j] = load_le<std::uint64_t>(in[j] + 8 * i);
    }
  }
  const std::size_t pad = kSeedLanes + 4 + inlen / 8;  // every length here is a multiple of 8
  for (std::size_t j = 0; j < 4; ++j) {
    s.lanes[4 * pad + j] ^= 0x1f;
    // Octet 135 is the top octet of little-endian lane 16, hence the shift by 56.
    s.lanes[4 * (Shake256::kRate / 8 - 1) + j] ^= 0x80ULL << 56;
  }
  keccak_f1600_x4(s);
  for (std::size_t j = 0; j < 4; ++j) {
    for (std::size_t i = 0; i < kSeedLanes; ++i) {
      store_le(out[j] + 8 * i, s.lanes[4 * i + j]);
    }
  }
  types::secure_wipe(s.lanes.data(), sizeof s.lanes);
}

// N is the hash length, H the total height split over D layers of height HP, K and A the number
// and height of the FORS trees, M the digest length. The static_asserts in Scheme tie all but N
// together.
struct P128s {
  static constexpr std::size_t N = 16, H = 63, D = 7, HP = 9, A = 12, K = 14, M = 30;
};
// More and lower layers than P128s: signing builds 22 * 8 = 176 WOTS+ keys instead of 7 * 512 =
// 3584, but the signature grows from 7856 to 17088 octets.
struct P128f {
  static constexpr std::size_t N = 16, H = 66, D = 22, HP = 3, A = 6, K = 33, M = 34;
};
struct P256s {
  static constexpr std::size_t N = 32, H = 64, D = 8, HP = 8, A = 14, K = 22, M = 47;
};

template <class P>
struct Scheme {
  static constexpr std::size_t N = P::N, H = P::H, D = P::D, HP = P::HP, A = P::A, K = P::K, M = P::M;
  static constexpr std::size_t kLen1 = 2 * N;  // lg_w = 4
  // Three checksum digits suffice: the sum is at most 15 * 2N, which is 960 for N = 32 and below
  // 16^3 = 4096.
  static constexpr std::size_t kLen = kLen1 + 3;
  static constexpr std::size_t kWotsSig = kLen * N;
  static constexpr std::size_t kXmssSig = (kLen + HP) * N;
  static constexpr std::size_t kForsSig = K * (A + 1) * N;
  // R comes first, then the FORS part, then D XMSS signatures; for P128s 16 + 2912 + 4928 = 7856
  // octets.
  static constexpr std::size_t kSig = N + kForsSig + D * kXmssSig;
  static constexpr std::size_t kMdBytes = (K * A + 7) / 8;
  static constexpr std::size_t kTreeBytes = (H - HP + 7) / 8;
  static constexpr std::size_t kLeafBytes = (HP + 7) / 8;
  // Each digest part is rounded up to whole octets: for P128s 21 + 7 + 2 = 30.
  static_assert(kMdBytes + kTreeBytes + kLeafBytes == M);
  static_assert(H == D * HP);

  // Borrowed pointers, which must stay valid during the call. Verification hashes with pk_seed
  // alone, so the null sk_seed is not read.
  struct Keys {
    const std::uint8_t* sk_seed;  // null when verifying
    const std::uint8_t* pk_seed;
  };

  static void f(std::uint8_t* out, const Keys& k, const Adrs& a, const std::uint8_t* in) {
    hash_block<N>(out, k.pk_seed, a, in, N);
  }
  static void h(std::uint8_t* out, const Keys& k, const Adrs& a, const std::uint8_t* in) {
    hash_block<N>(out, k.pk_seed, a, in, 2 * N);
  }
  // Chain starts and FORS leaf secrets are derived on demand from the seed and their address, so a
  // repeated address would repeat the secret.
  static void prf(std::uint8_t* out, const Keys& k, const Adrs& a) { hash_block<N>(out, k.pk_seed, a, k.sk_seed, N); }
  // T_l over l·n octets (FIPS 205 §11.1).
  static void t_l(std::uint8_t* out, const Keys& k, const Adrs& a, const std::uint8_t* in, std::size_t len) {
    Shake256 s;
    s.absorb(std::span<const std::uint8_t>(k.pk_seed, N));
    s.absorb(a.b);
    s.absorb(std::span<const std::uint8_t>(in, len));
    s.squeeze(std::span<std::uint8_t>(out, N));
  }

  // chain (FIPS 205 Alg. 5).
  static void chain(std::uint8_t* x, std::uint32_t start, std::uint32_t steps, const Keys& k, Adrs& a) {
    // The hash word holds the absolute position j, so signer and verifier hash a link alike
    // wherever they enter the chain. Zero steps leave x unchanged, which puts the chain's start in
    // the signature for digit 0.
    for (std::uint32_t j = start; j < start + steps; ++j) {
      a.set_hash(j);
      f(x, k, a, x);
    }
  }

  // The base-16 digits of an n-octet message and of its checksum (FIPS 205 Alg. 7 lines 1-7).
  static void wots_digits(std::array<std::uint32_t, kLen>& d, const std::uint8_t* m) {
    // The checksum adds 15 minus each digit, so raising a message digit lowers it and some
    // checksum chain would have to be walked backwards, which the one-way hash prevents. Sixteen
    // zero octets give 480 = 0x1e0, digits 1, 14 and 0.
    std::uint32_t csum = 0;
    for (std::size_t i = 0; i < N; ++i) {
      d[2 * i] = m[i] >> 4;
      d[2 * i + 1] = m[i] & 15u;
      csum += 30 - d[2 * i] - d[2 * i + 1];
    }
    // csum < 2^12: shifted left by 4 it fills two octets, read as three digits.
    d[kLen1] = (csum >> 8) & 15u;
    d[kLen1 + 1] = (csum >> 4) & 15u;
    d[kLen1 + 2] = csum & 15u;
  }

  // wots_pkGen (FIPS 205 Alg. 6); `a` has the layer, tree and key pair address set. All chains
  // have the same length here, so they run four at a time.
  static void wots_pk_gen(std::uint8_t* pk, const Keys& k, const Adrs& a) {
    std::array<std::uint8_t, kLen * N> tmp;
    std::array<std::uint8_t, 4 * N> spare;  // the lanes past the last chain
    std::array<Adrs, 4> sk_adrs, c;
    for (std::size_t j = 0; j < 4; ++j) {
      sk_adrs[j] = a;
      sk_adrs[j].set_type_and_clear(kWotsPrf);
      sk_adrs[j].set_keypair(a.keypair());
      c[j] = a;
      c[j].set_type_and_clear(kWotsHash);
      c[j].set_keypair(a.keypair());
    }
    const Adrs* const sk_ptrs[4] = {&sk_adrs[0], &sk_adrs[1], &sk_adrs[2], &sk_adrs[3]};
    const Adrs* const c_ptrs[4] = {&c[0], &c[1], &c[2], &c[3]};
    const std::uint8_t* const seeds[4] = {k.sk_seed, k.sk_seed, k.sk_seed, k.sk_seed};
    // kLen is 35 or 67, so the last round has three real chains; lane 3 then works on a chain
    // number past the end and its result in spare is dropped.
    for (std::size_t first = 0; first < kLen; first += 4) {
      std::uint8_t* x[4];
      for (std::size_t j = 0; j < 4; ++j) {
        const std::size_t i = first + j;
        x[j] = i < kLen ? tmp.data() + i * N : spare.data() + j * N;
        sk_adrs[j].set_chain(static_cast<std::uint32_t>(i));
        c[j].set_chain(static_cast<std::uint32_t>(i));
      }
      hash_block_x4<N>(x, k.pk_seed, sk_ptrs, seeds, N);  // PRF: the chains' secret starts
      for (std::uint32_t step = 0; step < 15; ++step) {   // chain(sk, 0, w − 1) (Alg. 5)
        for (auto& cj : c) {
          cj.set_hash(step);
        }
        hash_block_x4<N>(x, k.pk_seed, c_ptrs, x, N);
      }
    }
    Adrs pk_adrs = a;
    pk_adrs.set_type_and_clear(kWotsPk);
    pk_adrs.set_keypair(a.keypair());
    t_l(pk, k, pk_adrs, tmp.data(), tmp.size());
    types::secure_wipe(tmp.data(), tmp.size());
    types::secure_wipe(spare.data(), spare.size());
  }

  // wots_sign (FIPS 205 Alg. 7).
  static void wots_sign(std::uint8_t* sig, const std::uint8_t* m, const Keys& k, const Adrs& a) {
    std::array<std::uint32_t, kLen> d;
    wots_digits(d, m);
    Adrs sk_adrs = a;
    sk_adrs.set_type_and_clear(kWotsPrf);
    sk_adrs.set_keypair(a.keypair());
    // The address must carry type kWotsHash and the key pair, since c uses both as they stand. The
    // secret start is written into its signature slot and advanced d[i] steps in place.
    Adrs c = a;
    for (std::size_t i = 0; i < kLen; ++i) {
      sk_adrs.set_chain(static_cast<std::uint32_t>(i));
      prf(sig + i * N, k, sk_adrs);
      c.set_chain(static_cast<std::uint32_t>(i));
      chain(sig + i * N, 0, d[i], k, c);
    }
  }

  // wots_pkFromSig (FIPS 205 Alg. 8). Every chain ends at w − 1, so four chains run together
  // with their ends aligned: a lane joins when the step reaches its start digit, and until then
  // hashes into a spare buffer.
  static void wots_pk_from_sig(std::uint8_t* pk, const std::uint8_t* sig, const std::uint8_t* m, const Keys& k,
                               const Adrs& a) {
    std::array<std::uint32_t, kLen> d;
    wots_digits(d, m);
    std::array<std::uint8_t, kLen * N> tmp;
    std::memcpy(tmp.data(), sig, tmp.size());
    std::array<std::uint8_t, 4 * N> spare{};
    std::array<Adrs, 4> c;
    c.fill(a);
    const Adrs* const c_ptrs[4] = {&c[0], &c[1], &c[2], &c[3]};
    for (std::size_t first = 0; first < kLen; first += 4) {
      std::uint32_t start = 15;
      for (std::size_t j = 0; j < 4; ++j) {
        const std::size_t i = first + j;
        c[j].set_chain(static_cast<std::uint32_t>(i));
        if (i < kLen) {
          start = std::min(start, d[i]);
        }
      }
      // Digits 3, 9, 15 and 7 give start = 3: lane 0 runs steps 3 to 14, lane 3 joins at 7, lane 1
      // at 9, and lane 2 stays on spare as its value already is the chain end. Four digits of 15
      // skip the loop.
      for (std::uint32_t step = start; step < 15; ++step) {
        std::uint8_t* x[4];
        for (std::size_t j = 0; j < 4; ++j) {
          const std::size_t i = first + j;
          // The range test comes first because d[i] does not exist past the last chain.
          x[j] = (i < kLen && step >= d[i]) ? tmp.data() + i * N : spare.data() + j * N;
          c[j].set_hash(step);
        }
        hash_block_x4<N>(x, k.pk_seed, c_ptrs, x, N);
      }
    }
    Adrs pk_adrs = a;
    pk_adrs.set_type_and_clear(kWotsPk);
    pk_adrs.set_keypair(a.keypair());
    t_l(pk, k, pk_adrs, tmp.data(), tmp.size());
  }

  // The root of a Merkle tree of 2^height leaves and the authentication path of leaf `target`
  // (FIPS 205 Alg. 9, 10, 15, 16 compute the same nodes recursively). Leaves come four at a time
  // from `leaves(out, first)`; inner nodes are H over `node` with the tree height and the index
  // (offset >> height) + i set. `target` out of range means no path is wanted.
  template <std::size_t HEIGHT, class Leaves>
  static void tree_hash(std::uint8_t* root, std::uint8_t* auth, std::uint32_t target, std::uint32_t offset,
                        const Keys& k, Adrs& node, Leaves&& leaves) {
    static_assert(HEIGHT >= 2);
    // The stack holds roots of finished subtrees, the highest at the bottom. After leaf i it has
    // one entry per set bit of i + 1: after leaf 5 (110 in binary), nodes of height 2 and 1.
    std::array<std::uint8_t, (HEIGHT + 1) * N> stack;
    std::array<std::uint32_t, HEIGHT + 1> heights;
    std::size_t sp = 0;
    std::array<std::uint8_t, 2 * N> pair;
    std::array<std::uint8_t, 4 * N> batch;
    for (std::uint32_t i = 0; i < (1u << HEIGHT); ++i) {
      std::uint8_t* cur = pair.data() + N;
      if (i % 4 == 0) {
        leaves(batch.data(), i);
      }
      std::memcpy(cur, batch.data() + (i % 4) * N, N);
      // The path holds the sibling of the target's ancestor at each height, found by flipping the
      // lowest index bit. Target 5 gets leaf 4, then node 3 at height 1 and node 0 at height 2.
      if (auth != nullptr && (i ^ 1u) == target) {
        std::memcpy(auth, cur, N);
      }
      std::uint32_t idx = i;
      std::uint32_t z = 0;
      // Leaves arrive left to right, so two nodes of equal height are siblings and merge at once;
      // cur is already the right half of pair.
      while (sp > 0 && heights[sp - 1] == z) {
        std::memcpy(pair.data(), stack.data() + (sp - 1) * N, N);
        --sp;
        idx >>= 1;
        ++z;
        node.set_tree_height(z);
        // FORS tree i starts at leaf i << A, so its nodes at height z start at offset >> z; XMSS
        // passes offset 0.
        node.set_tree_index((offset >> z) + idx);
        h(cur, k, node, pair.data());
        if (auth != nullptr && z < HEIGHT && ((target >> z) ^ 1u) == idx) {
          std::memcpy(auth + z * N, cur, N);
        }
      }
      std::memcpy(stack.data() + sp * N, cur, N);
      heights[sp++] = z;
    }
    std::memcpy(root, stack.data(), N);
    types::secure_wipe(batch.data(), batch.size());
  }

  // Four XMSS leaves: the WOTS+ public keys of key pairs first..first+3 (FIPS 205 Alg. 9 line 3).
  static void xmss_leaves(std::uint8_t* out, std::uint32_t first, const Keys& k, const Adrs& a) {
    Adrs leaf_adrs = a;
    leaf_adrs.set_type_and_clear(kWotsHash);
    for (std::uint32_t q = 0; q < 4; ++q) {
      leaf_adrs.set_keypair(first + q);
      wots_pk_gen(out + q * N, k, leaf_adrs);
    }
  }

  // xmss_sign (FIPS 205 Alg. 10), also returning the tree's root; `a` has layer and tree set.
  static void xmss_sign(std::uint8_t* sig, std::uint8_t* root, const std::uint8_t* m, const Keys& k,
                        std::uint32_t idx, const Adrs& a) {
    Adrs node = a;
    node.set_type_and_clear(kTree);
    // Puts the authentication path behind the WOTS+ part and writes root before wots_sign reads m,
    // so the two must not overlap.
    tree_hash<HP>(root, sig + kWotsSig, idx, 0, k, node,
                  [&](std::uint8_t* out, std::uint32_t first) { xmss_leaves(out, first, k, a); });
    Adrs w = a;
    w.set_type_and_clear(kWotsHash);
    w.set_keypair(idx);
    wots_sign(sig, m, k, w);
  }

  // xmss_pkFromSig (FIPS 205 Alg. 11).
  static void xmss_pk_from_sig(std::uint8_t* root, std::uint32_t idx, const std::uint8_t* sig, const std::uint8_t* m,
                               const Keys& k, const Adrs& a) {
    Adrs w = a;
    w.set_type_and_clear(kWotsHash);
    w.set_keypair(idx);
    std::array<std::uint8_t, 2 * N> pair;
    std::uint8_t* node = pair.data();
    wots_pk_from_sig(node, sig, m, k, w);
    Adrs t = a;
    t.set_type_and_clear(kTree);
    const std::uint8_t* auth = sig + kWotsSig;
    for (std::uint32_t z = 0; z < HP; ++z) {
      t.set_tree_height(z + 1);
      t.set_tree_index(idx >> (z + 1));
      // Bit z of idx tells a left child (0) from a right one (1), and swapping the halves would
      // change the hash. With idx = 5 the node goes right, left, right.
      if (((idx >> z) & 1u) == 0) {
        std::memcpy(pair.data() + N, auth + z * N, N);
      } else {
        // Move the node first; the path entry would otherwise overwrite it.
        std::memcpy(pair.data() + N, pair.data(), N);
        std::memcpy(pair.data(), auth + z * N, N);
      }
      h(pair.data(), k, t, pair.data());
    }
    std::memcpy(root, pair.data(), N);
  }

  // ht_sign (FIPS 205 Alg. 12).
  static void ht_sign(std::uint8_t* sig, const std::uint8_t* m, const Keys& k, std::uint64_t tree,
                      std::uint32_t leaf) {
    std::array<std::uint8_t, N> root;
    std::memcpy(root.data(), m, N);
    for (std::uint32_t j = 0; j < D; ++j) {
      Adrs a;
      a.set_layer(j);
      a.set_tree(tree);
      // xmss_sign overwrites root before signing, so the message is passed as a temporary copy
      // that lives until the call returns.
      xmss_sign(sig + j * kXmssSig, root.data(), std::array<std::uint8_t, N>(root).data(), k, leaf, a);
      // Each root is recomputable from the signature, so it is public.
      PV_CT_PUBLIC(root.data(), N);
      PV_CT_PUBLIC(sig + j * kXmssSig, kXmssSig);
      // The low HP bits pick the key pair in the next layer, the rest its tree: with HP = 9, tree
      // 1000 gives leaf 488 in tree 1.
      leaf = static_cast<std::uint32_t>(tree & ((1u << HP) - 1));
      tree >>= HP;
    }
  }

  // ht_verify (FIPS 205 Alg. 13).
  static bool ht_verify(const std::uint8_t* m, const std::uint8_t* sig, const Keys& k, std::uint64_t tree,
                        std::uint32_t leaf, const std::uint8_t* pk_root) {
    std::array<std::uint8_t, N> node;
    std::memcpy(node.data(), m, N);
    for (std::uint32_t j = 0; j < D; ++j) {
      Adrs a;
      a.set_layer(j);
      a.set_tree(tree);
      const auto msg = node;
      xmss_pk_from_sig(node.data(), leaf, sig + j * kXmssSig, msg.data(), k, a);
      leaf = static_cast<std::uint32_t>(tree & ((1u << HP) - 1));
      tree >>= HP;
    }
    // No layer is rejected on its own: an error below carries up into a different root, and this
    // comparison of public values decides.
    return std::memcmp(node.data(), pk_root, N) == 0;
  }

  // base_2b(md, a, k) (FIPS 205 Alg. 4): the k FORS indices.
  static void fors_indices(std::array<std::uint32_t, K>& idx, const std::uint8_t* md) {
    std::size_t in = 0;
    std::uint32_t bits = 0;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < K; ++i) {
      // Bits are taken from the top: with A = 12, octets ab cd ef give 0xabc, then 0xdef. At most
      // A + 7 bits are pending, so 64 bits suffice and the mask drops older ones.
      while (bits < A) {
        total = (total << 8) | md[in++];
        bits += 8;
      }
      bits -= static_cast<std::uint32_t>(A);
      idx[i] = static_cast<std::uint32_t>((total >> bits) & ((1u << A) - 1));
    }
  }

  // fors_sign and the FORS public key it implies (FIPS 205 Alg. 16, 17); `a` is the FORS_TREE
  // address with the key pair set.
  static void fors_sign(std::uint8_t* sig, std::uint8_t* pk, const std::uint8_t* md, const Keys& k, const Adrs& a) {
    std::array<std::uint32_t, K> idx;
    fors_indices(idx, md);
    std::array<std::uint8_t, K * N> roots;
    Adrs sk_adrs = a;
    sk_adrs.set_type_and_clear(kForsPrf);
    sk_adrs.set_keypair(a.keypair());
    std::array<Adrs, 4> sk4, leaf4;
    sk4.fill(sk_adrs);
    leaf4.fill(a);
    const Adrs* const sk_ptrs[4] = {&sk4[0], &sk4[1], &sk4[2], &sk4[3]};
    const Adrs* const leaf_ptrs[4] = {&leaf4[0], &leaf4[1], &leaf4[2], &leaf4[3]};
    const std::uint8_t* const seeds[4] = {k.sk_seed, k.sk_seed, k.sk_seed, k.sk_seed};
    Adrs node = a;
    for (std::uint32_t i = 0; i < K; ++i) {
      std::uint8_t* out = sig + i * (A + 1) * N;
      // The FORS trees share one index space so that no two leaves have the same address: with A =
      // 12, tree 2 starts at leaf 8192.
      const std::uint32_t offset = i << A;
      // fors_skGen (Alg. 14) for the revealed leaf.
      sk_adrs.set_tree_index(offset + idx[i]);
      // A tree's slot holds the secret leaf value followed by A path nodes.
      prf(out, k, sk_adrs);
      // Leaves: F(fors_skGen(j)) at height 0 and index j (Alg. 15 lines 2-4).
      tree_hash<A>(roots.data() + i * N, out + N, idx[i], offset, k, node, [&](std::uint8_t* leaves, std::uint32_t first) {
        std::uint8_t* const x[4] = {leaves, leaves + N, leaves + 2 * N, leaves + 3 * N};
        for (std::uint32_t q = 0; q < 4; ++q) {
          sk4[q].set_tree_index(offset + first + q);
          leaf4[q].set_tree_height(0);
          leaf4[q].set_tree_index(offset + first + q);
        }
        // The secrets are hashed in the same buffers, so tree_hash receives leaves and the secret
        // values are overwritten.
        hash_block_x4<N>(x, k.pk_seed, sk_ptrs, seeds, N);
        hash_block_x4<N>(x, k.pk_seed, leaf_ptrs, x, N);
      });
    }
    Adrs pk_adrs = a;
    pk_adrs.set_type_and_clear(kForsRoots);
    pk_adrs.set_keypair(a.keypair());
    t_l(pk, k, pk_adrs, roots.data(), roots.size());
  }

  // fors_pkFromSig (FIPS 205 Alg. 17).
  static void fors_pk_from_sig(std::uint8_t* pk, const std::uint8_t* sig, const std::uint8_t* md, const Keys& k,
                               const Adrs& a) {
    std::array<std::uint32_t, K> idx;
    fors_indices(idx, md);
    std::array<std::uint8_t, K * N> roots;
    Adrs t = a;
    std::array<std::uint8_t, 2 * N> pair;
    for (std::uint32_t i = 0; i < K; ++i) {
      const std::uint8_t* s = sig + i * (A + 1) * N;
      const std::uint8_t* auth = s + N;
      // leaf includes the tree's offset, so leaf >> (z + 1) gives the index tree_hash used for the
      // same node.
      const std::uint32_t leaf = (i << A) + idx[i];
      t.set_tree_height(0);
      t.set_tree_index(leaf);
      f(pair.data(), k, t, s);
      for (std::uint32_t z = 0; z < A; ++z) {
        t.set_tree_height(z + 1);
        t.set_tree_index(leaf >> (z + 1));
        if (((idx[i] >> z) & 1u) == 0) {
          std::memcpy(pair.data() + N, auth + z * N, N);
        } else {
          std::memcpy(pair.data() + N, pair.data(), N);
          std::memcpy(pair.data(), auth + z * N, N);
        }
        h(pair.data(), k, t, pair.data());
      }
      std::memcpy(roots.data() + i * N, pair.data(), N);
    }
    Adrs pk_adrs = a;
    pk_adrs.set_type_and_clear(kForsRoots);
    pk_adrs.set_keypair(a.keypair());
    t_l(pk, k, pk_adrs, roots.data(), roots.size());
  }

  // slh_keygen_internal (FIPS 205 Alg. 18): PK.root is the root of the top XMSS tree.
  static void keygen(std::uint8_t* pk_root, const std::uint8_t* sk_seed, const std::uint8_t* pk_seed) {
    const Keys k{sk_seed, pk_seed};
    Adrs a;
    a.set_layer(D - 1);
    Adrs node = a;
    node.set_type_and_clear(kTree);
    // A null auth asks for the root alone. The last layer of ht_sign builds this same tree, as its
    // tree index has been shifted down to 0 by then.
    tree_hash<HP>(pk_root, nullptr, ~0u, 0, k, node,
                  [&](std::uint8_t* out, std::uint32_t first) { xmss_leaves(out, first, k, a); });
    PV_CT_PUBLIC(pk_root, N);
  }

  // Splits H_msg's output into the FORS message and the tree and leaf indices (Alg. 19 lines 7-12).
  static void split_digest(const std::uint8_t* digest, std::uint64_t& tree, std::uint32_t& leaf) {
    const std::uint64_t t = load_be_n(digest + kMdBytes, kTreeBytes);
    const auto l = static_cast<std::uint32_t>(load_be_n(digest + kMdBytes + kTreeBytes, kLeafBytes));
    // For P128s the tree index has 63 - 9 = 54 bits but comes in 7 octets, so the top 2 are
    // cleared; the leaf keeps 9 of 16. The 64 case avoids an undefined full-width shift.
    tree = (H - HP == 64) ? t : t & ((std::uint64_t{1} << (H - HP)) - 1);
    leaf = l & ((1u << HP) - 1);
  }

  // Ties the digest to R, both halves of the public key and the message. The sponge sees prefix
  // and message as one string, so they need not be joined in memory.
  static void h_msg(std::uint8_t* digest, const std::uint8_t* r, const std::uint8_t* pk_seed,
                    const std::uint8_t* pk_root, std::span<const std::uint8_t> prefix,
                    std::span<const std::uint8_t> message) {
    Shake256 s;
    s.absorb(std::span<const std::uint8_t>(r, N));
    s.absorb(std::span<const std::uint8_t>(pk_seed, N));
    s.absorb(std::span<const std::uint8_t>(pk_root, N));
    s.absorb(prefix);
    s.absorb(message);
    s.squeeze(std::span<std::uint8_t>(digest, M));
  }

  // slh_sign_internal (FIPS 205 Alg. 19) over M′ = prefix ‖ message.
  static void sign(std::uint8_t* sig, const std::uint8_t* sk, std::span<const std::uint8_t> prefix,
                   std::span<const std::uint8_t> message, const std::uint8_t* opt_rand) {
    const std::uint8_t* sk_seed = sk;
    const std::uint8_t* sk_prf = sk + N;
    const std::uint8_t* pk_seed = sk + 2 * N;
    const std::uint8_t* pk_root = sk + 3 * N;
    const Keys k{sk_seed, pk_seed};
    {
      // R depends on the message, so it varies even when opt_rand is fixed. It goes to the front
      // of sig, where h_msg reads it back.
      Shake256 s;  // PRF_msg
      s.absorb(std::span<const std::uint8_t>(sk_prf, N));
      s.absorb(std::span<const std::uint8_t>(opt_rand, N));
      s.absorb(prefix);
      s.absorb(message);
      s.squeeze(std::span<std::uint8_t>(sig, N));
    }
    PV_CT_PUBLIC(sig, N);  // R is the first part of the signature
    std::array<std::uint8_t, M> digest;
    h_msg(digest.data(), sig, pk_seed, pk_root, prefix, message);
    std::uint64_t tree;
    std::uint32_t leaf;
    split_digest(digest.data(), tree, leaf);
    Adrs a;
    // The FORS address names the bottom-layer tree and key pair that will sign the FORS key.
    a.set_tree(tree);
    a.set_type_and_clear(kForsTree);
    a.set_keypair(leaf);
    std::array<std::uint8_t, N> fors_pk;
    fors_sign(sig + N, fors_pk.data(), digest.data(), k, a);
    PV_CT_PUBLIC(fors_pk.data(), N);
    PV_CT_PUBLIC(sig + N, kForsSig);
    ht_sign(sig + N + kForsSig, fors_pk.data(), k, tree, leaf);
  }

  // slh_verify_internal (FIPS 205 Alg. 20).
  static bool verify(const std::uint8_t* pk, std::span<const std::uint8_t> prefix,
                     std::span<const std::uint8_t> message, const std::uint8_t* sig) {
    const std::uint8_t* pk_seed = pk;
    const std::uint8_t* pk_root = pk + N;
    const Keys k{nullptr, pk_seed};
    std::array<std::uint8_t, M> digest;
    h_msg(digest.data(), sig, pk_seed, pk_root, prefix, message);
    std::uint64_t tree;
    std::uint32_t leaf;
    split_digest(digest.data(), tree, leaf);
    Adrs a;
    a.set_tree(tree);
    a.set_type_and_clear(kForsTree);
    a.set_keypair(leaf);
    std::array<std::uint8_t, N> fors_pk;
    fors_pk_from_sig(fors_pk.data(), sig + N, digest.data(), k, a);
    return ht_verify(fors_pk.data(), sig + N + kForsSig, k, tree, leaf, pk_root);
  }
};

using Slh128s = Scheme<P128s>;
using Slh128f = Scheme<P128f>;
using Slh256s = Scheme<P256s>;

// Turns the runtime parameter into a type by calling f with an empty Scheme object, so f must
// return the same type for the three sets. Shake256s is served after the switch, so control cannot
// run off the end without a return value.
template <class F>
auto dispatch(SlhDsaParams p, F&& f) {
  switch (p) {
    case SlhDsaParams::Shake128s:
      return f(Slh128s{});
    case SlhDsaParams::Shake128f:
      return f(Slh128f{});
    case SlhDsaParams::Shake256s:
      break;
  }
  return f(Slh256s{});
}

Status check_size(SlhDsaParams p, const char* what, std::size_t got, std::size_t want) {
  if (got != want) {
    return std::unexpected(Error::invalid_argument(std::string(slhdsa_name(p)) + " " + what + " must be " +
                                                   fmt::dec(static_cast<std::uint64_t>(want)) + " octets, got " +
                                                   fmt::dec(static_cast<std::uint64_t>(got))));
  }
  return ok();
}


// The length goes into one octet, so callers run check_context first. An empty context gives two
// zero octets.
std::vector<std::uint8_t> pure_prefix(std::span<const std::uint8_t> context) {
  // M′ = toByte(0, 1) ‖ toByte(|ctx|, 1) ‖ ctx ‖ M (FIPS 205 Alg. 22 line 8).
  std::vector<std::uint8_t> prefix(2 + context.size());
  prefix[1] = static_cast<std::uint8_t>(context.size());
  if (!context.empty()) {
    std::memcpy(prefix.data() + 2, context.data(), context.size());
  }
  return prefix;
}

// Lengths are checked first because Scheme::sign takes bare pointers. An empty addrnd selects
// deterministic signing; otherwise it must have n octets.
Result<std::vector<std::uint8_t>> sign_parts(SlhDsaParams p, std::span<const std::uint8_t> sk,
                                             std::span<const std::uint8_t> prefix,
                                             std::span<const std::uint8_t> message,
                                             std::span<const std::uint8_t> addrnd) {
  PV_TRY(check_size(p, "secret key", sk.size(), slhdsa_secret_key_size(p)));
  if (!addrnd.empty()) {
    PV_TRY(check_size(p, "signing randomness", addrnd.size(), slhdsa_n(p)));
  }
  std::vector<std::uint8_t> sig(slhdsa_signature_size(p));
  // The deterministic variant uses PK.seed as opt_rand (FIPS 205 Alg. 19 line 2).
  const std::uint8_t* opt_rand = addrnd.empty() ? sk.data() + 2 * slhdsa_n(p) : addrnd.data();
  dispatch(p, [&](auto s) { decltype(s)::sign(sig.data(), sk.data(), prefix, message, opt_rand); });
  return sig;
}

// A wrong length is an invalid argument, a failed check of a well-sized signature a bad signature,
// so callers can tell them apart.
Status verify_parts(SlhDsaParams p, std::span<const std::uint8_t> pk, std::span<const std::uint8_t> prefix,
                    std::span<const std::uint8_t> message, std::span<const std::uint8_t> sig) {
  PV_TRY(check_size(p, "public key", pk.size(), slhdsa_public_key_size(p)));
  PV_TRY(check_size(p, "signature", sig.size(), slhdsa_signature_size(p)));
  const bool good = dispatch(p, [&](auto s) { return decltype(s)::verify(pk.data(), prefix, message, sig.data()); });
  if (!good) {
    return std::unexpected(Error::bad_signature(std::string(slhdsa_name(p)) + " signature does not verify"));
  }
  return ok();
}

}  // namespace

std::size_t slhdsa_n(SlhDsaParams p) {
  return dispatch(p, [](auto s) { return decltype(s)::N; });
}

std::size_t slhdsa_public_key_size(SlhDsaParams p) { return 2 * slhdsa_n(p); }
std::size_t slhdsa_secret_key_size(SlhDsaParams p) { return 4 * slhdsa_n(p); }

std::size_t slhdsa_signature_size(SlhDsaParams p) {
  return dispatch(p, [](auto s) { return decltype(s)::kSig; });
}

const char* slhdsa_name(SlhDsaParams p) {
  switch (p) {
    case SlhDsaParams::Shake128s:
      return "SLH-DSA-SHAKE-128s";
    case SlhDsaParams::Shake128f:
      return "SLH-DSA-SHAKE-128f";
    case SlhDsaParams::Shake256s:
      break;
  }
  return "SLH-DSA-SHAKE-256s";
}

Result<SlhDsaKeyPair> slhdsa_keygen(SlhDsaParams p, std::span<const std::uint8_t> sk_seed,
                                    std::span<const std::uint8_t> sk_prf, std::span<const std::uint8_t> pk_seed) {
  const std::size_t n = slhdsa_n(p);
  PV_TRY(check_size(p, "SK.seed", sk_seed.size(), n));
  PV_TRY(check_size(p, "SK.prf", sk_prf.size(), n));
  PV_TRY(check_size(p, "PK.seed", pk_seed.size(), n));
  SlhDsaKeyPair kp;
  kp.secret_key = types::SecretBytes(4 * n);
  std::memcpy(kp.secret_key.data(), sk_seed.data(), n);
  std::memcpy(kp.secret_key.data() + n, sk_prf.data(), n);
  std::memcpy(kp.secret_key.data() + 2 * n, pk_seed.data(), n);
  // The root is written into the last quarter of the secret key, so this has to run before the
  // public key is copied from its second half.
  dispatch(p, [&](auto s) { decltype(s)::keygen(kp.secret_key.data() + 3 * n, sk_seed.data(), pk_seed.data()); });
  kp.public_key.assign(kp.secret_key.data() + 2 * n, kp.secret_key.data() + 4 * n);
  return kp;
}

Result<std::vector<std::uint8_t>> slhdsa_sign(SlhDsaParams p, std::span<const std::uint8_t> secret_key,
                                              std::span<const std::uint8_t> message,
                                              std::span<const std::uint8_t> context, SigningMode mode,
                                              const RandomSource& rng) {
  PV_TRY(check_context(context));
  types::SecretArray<32> addrnd;
  // Stays empty in deterministic mode, where rng is not called. Otherwise it points into addrnd,
  // which holds the largest n of 32.
  std::span<const std::uint8_t> rnd;
  if (mode == SigningMode::Hedged) {
    auto r = addrnd.span().first(slhdsa_n(p));
    PV_TRY(rng(r));
    rnd = r;
  }
  return sign_parts(p, secret_key, pure_prefix(context), message, rnd);
}

// The context is hashed ahead of the message, so it must equal the signer's.
Status slhdsa_verify(SlhDsaParams p, std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature, std::span<const std::uint8_t> context) {
  PV_TRY(check_context(context));
  return verify_parts(p, public_key, pure_prefix(context), message, signature);
}

// Hashes message_prime as given, with no prefix and no context check, so the caller supplies the
// complete M′.
Result<std::vector<std::uint8_t>> slhdsa_sign_internal(SlhDsaParams p, std::span<const std::uint8_t> secret_key,
                                                       std::span<const std::uint8_t> message_prime,
                                                       std::span<const std::uint8_t> addrnd) {
  return sign_parts(p, secret_key, {}, message_prime, addrnd);
}

Status slhdsa_verify_internal(SlhDsaParams p, std::span<const std::uint8_t> public_key,
                              std::span<const std::uint8_t> message_prime, std::span<const std::uint8_t> signature) {
  return verify_parts(p, public_key, {}, message_prime, signature);
}

}  // namespace pypelvane::crypto::pqc
