#!/usr/bin/env python3
"""Writes src/openpgp/crypto/sha1dc_table.inc: the SHA-1 disturbance vectors of the known collision
attacks with their message differences, and, for each vector, message-bit conditions that every
attack along that vector satisfies (used to skip the recompression check for most blocks).

Input: the published disturbance-vector table as JSON, {"vectors": [{"type", "K", "b", "testt",
"dm": [80 hex words]}, ...]} (Stevens and Shumow's collision detection; collected under
testdata/vectors/sha1dc).
    python3 tools/gen_sha1dc_table.py path/to/disturbance-vectors.json

How the conditions are derived. Write Q_{i+1} for the A register after step i. An attack along a
disturbance vector D (D_i = the XOR difference of Q_{i+1}; D is itself a SHA-1 message expansion,
recovered here from the 80 message differences dm by solving dm_i = D_i ^ rotl(D_{i-1},5) ^ D_{i-2} ^
rotl(D_{i-3},30) ^ rotl(D_{i-4},30) ^ rotl(D_{i-5},30) over GF(2)) has, after its non-linear first
part, state differences that are the vector's bits without carries. At step i the modular
differences then satisfy, bit by bit,
    dQ_{i+1} = rotl(dQ_i,5) + df_i + rotl(dQ_{i-4},30) + dW_i.
At a bit position (other than 31, where +2^31 = -2^31) where f contributes no difference of unknown
sign and exactly two of the terms dQ_{i+1}, rotl(dQ_i,5), rotl(dQ_{i-4},30), dW_i have a difference,
the two signs are tied: equal if one is dQ_{i+1}, opposite otherwise. The sign of a message-bit
difference is fixed by the bit itself (W[j] = 0 means +2^j), so chains of such ties through the state
signs give relations W_i[p] ^ W_k[q] = c that such an attack satisfies.

Two realisations are equally cheap for an attacker and are allowed for: a difference in bit 30 may
appear as -2^30 or as 2^30 + 2^31 (the published collisions use both), so in words with bit 30 the
sign of bit 30 and the presence of bit 31 are not relied on. Only steps 30..71 are used: their state
differences lie well past any attack's non-linear part (SHAttered still has a carry at Q_20) and
before the last steps, where attacks let differences deviate (SHAttered has one at Q_74, and both
published collisions break ties from steps 78 and 79). Both published collisions satisfy every
condition of the vector they use, II(52,0); a random block passes all conditions of some vector
with probability about 1/3.
"""
import json
import os
import sys
from functools import reduce

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIRST_STEP = 30
END_STEP = 72
NV = 512  # unknowns: the 16 words D_0..D_15 that determine the expansion


def expansion_forms():
    """D_i for i in -5..79 as GF(2) linear forms (int bit masks) over the bits of D_0..D_15."""
    d = {i: [1 << (32 * i + j) for j in range(32)] for i in range(16)}

    def rot(w, n):
        return [w[(j - n) % 32] for j in range(32)]

    def xor(*ws):
        return [reduce(lambda a, b: a ^ b, (w[j] for w in ws)) for j in range(32)]

    for i in range(16, 80):
        d[i] = rot(xor(d[i - 3], d[i - 8], d[i - 14], d[i - 16]), 1)
    for i in range(15, 10, -1):
        d[i - 16] = xor(rot(d[i], -1), d[i - 3], d[i - 8], d[i - 14])
    return d, rot, xor


FORMS, ROT, XOR = expansion_forms()


def disturbance_vector(dm):
    rows = []
    for i in range(80):
        lhs = XOR(FORMS[i], ROT(FORMS[i - 1], 5), FORMS[i - 2], ROT(FORMS[i - 3], 30), ROT(FORMS[i - 4], 30),
                  ROT(FORMS[i - 5], 30))
        rows += [lhs[j] | (((dm[i] >> j) & 1) << NV) for j in range(32)]
    pivots = {}
    for r in rows:
        for p, pr in pivots.items():
            if (r >> p) & 1:
                r ^= pr
        low = r & ((1 << NV) - 1)
        if low == 0:
            assert not r >> NV, "message differences are not those of a disturbance vector"
            continue
        p = low.bit_length() - 1
        for q in pivots:
            if (pivots[q] >> p) & 1:
                pivots[q] ^= r
        pivots[p] = r
    assert len(pivots) == NV, "disturbance vector not determined"
    sol = reduce(lambda a, p: a | (1 << p) if pivots[p] >> NV else a, pivots, 0)
    return {i: sum(1 << j for j in range(32) if bin(FORMS[i][j] & sol).count("1") % 2) for i in range(-5, 80)}


def conditions(d, dm):
    parent = {}

    def find(x):
        parent.setdefault(x, (x, 0))
        r, par = parent[x]
        if r == x:
            return x, 0
        rr, pp = find(r)
        parent[x] = (rr, par ^ pp)
        return parent[x]

    def tie(a, b, opposite):
        ra, pa = find(a)
        rb, pb = find(b)
        if ra == rb:
            assert pa ^ pb == opposite, "inconsistent sign ties"
        else:
            parent[ra] = (rb, pa ^ pb ^ opposite)

    bit = lambda w, j: (w >> (j % 32)) & 1
    # A difference in bit 30 has two equally cheap realisations, -2^30 = 2^30 + 2^31 (mod 2^32),
    # and the published attacks use both; so in a word with bit 30 the sign of bit 30 and the
    # presence of bit 31 are not relied on, wherever they land after rotation. (Bit 31 alone has
    # no other realisation.)
    unsure = lambda m, j: bit(d[m], 30) and (j % 32) >= 30
    for i in range(FIRST_STEP, END_STEP):
        for p in range(31):
            if (unsure(i, p) or unsure(i - 1, p - 5) or unsure(i - 5, p + 2) or unsure(i - 2, p) or
                    unsure(i - 3, p + 2) or unsure(i - 4, p + 2)):
                continue
            f_inputs = bit(d[i - 2], p) + bit(d[i - 3], p + 2) + bit(d[i - 4], p + 2)
            xor_round = 20 <= i < 40 or 60 <= i < 80
            # f = B ^ C ^ D flips exactly when an odd number of its inputs do; other f (and an odd
            # count) give a difference whose sign depends on the state.
            if f_inputs and not (xor_round and f_inputs % 2 == 0):
                continue
            terms = []
            if bit(d[i], p):
                terms.append((("q", i, p), True))
            if bit(d[i - 1], p - 5):
                terms.append((("q", i - 1, (p - 5) % 32), False))
            if bit(d[i - 5], p + 2):
                terms.append((("q", i - 5, (p + 2) % 32), False))
            if bit(dm[i], p):
                terms.append((("w", i, p), False))
            assert len(terms) % 2 == 0
            if len(terms) == 2:
                (a, ta), (b, tb) = terms
                tie(a, b, 0 if ta or tb else 1)
    groups = {}
    for x in list(parent):
        if x[0] == "w":
            r, par = find(x)
            groups.setdefault(r, []).append((x, par))
    out = []
    for members in groups.values():
        members.sort()
        (w0, p0) = members[0]
        for (w1, p1) in members[1:]:
            out.append((w0[1], w0[2], w1[1], w1[2], p0 ^ p1))  # W[i][p] ^ W[k][q] == c
    return sorted(out)


PREFILTER_PER_VECTOR = 4


def prefilter(all_conds):
    """Chooses, for every vector, PREFILTER_PER_VECTOR of its conditions, preferring conditions that
    many vectors share, so that few distinct conditions are evaluated per block."""
    need = [PREFILTER_PER_VECTOR] * len(all_conds)
    owners = {}
    for n, conds in enumerate(all_conds):
        for c in conds:
            owners.setdefault(c, set()).add(n)
    chosen = {}
    while any(need):
        best = max(owners, key=lambda c: (sum(1 for n in owners[c] if need[n] > 0), c))
        users = {n for n in owners.pop(best) if need[n] > 0}
        if not users:
            break
        chosen[best] = users
        for n in users:
            need[n] -= 1
    return chosen


def main(path):
    vectors = json.load(open(path))["vectors"]
    lines = ["// Generated by tools/gen_sha1dc_table.py from the published table of the 32 SHA-1 disturbance",
             "// vectors (Stevens, CRYPTO 2013; Stevens and Shumow, USENIX Security 2017); the derivation of the",
             "// message-bit conditions is described there.", "// clang-format off"]
    dv_rows, cond_rows, all_conds = [], [], []
    for v in vectors:
        dm = [int(h, 16) for h in v["dm"]]
        d = disturbance_vector(dm)
        conds = conditions(d, dm)
        all_conds.append(conds)
        words = ", ".join("0x" + w for w in v["dm"])
        dv_rows.append(f"{{{v['type']}, {v['K']}, {v['b']}, {v['testt']}, {len(cond_rows)}, {len(conds)}, {{{words}}}}},")
        cond_rows += [f"{{{i}, {p}, {k}, {q}, {c}}}," for (i, p, k, q, c) in conds]
    lines += ["#if defined(PV_SHA1DC_VECTORS)"] + dv_rows + ["#elif defined(PV_SHA1DC_CONDITIONS)"] + cond_rows
    # The pre-filter: bit n of the result is clear when a chosen condition of vector n fails.
    lines += ["#elif defined(PV_SHA1DC_PREFILTER)",
              "inline std::uint32_t candidate_vectors(const std::uint32_t* w) {",
              "  std::uint32_t m = 0xFFFFFFFFU;"]
    for (i, p, k, q, c), users in sorted(prefilter(all_conds).items()):
        mask = sum(1 << n for n in users)
        lines.append(f"  m &= ~((0U - (((w[{i}] >> {p}) ^ (w[{k}] >> {q}) ^ {c}U) & 1U)) & 0x{mask:08X}U);")
    lines += ["  return m;", "}"]
    lines += ["#endif", "// clang-format on"]
    with open(os.path.join(ROOT, "src/openpgp/crypto/sha1dc_table.inc"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{len(vectors)} vectors, {len(cond_rows)} conditions")


if __name__ == "__main__":
    main(sys.argv[1])
