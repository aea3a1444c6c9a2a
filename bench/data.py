"""Seeded edge-list data sets shared by the driver and the workers.

Standard library only: a worker imports this before the library it measures,
and must not have started any thread (numpy's BLAS does) by then.
"""
from __future__ import annotations

import os
import random
import sys
from array import array
from dataclasses import dataclass, replace
from pathlib import Path

DATA_DIR = Path(__file__).resolve().parent / "data"

# Edges are generated and written in chunks so that generating the default
# scale never holds ten million formatted lines at once.
_CHUNK = 1 << 20


@dataclass(frozen=True)
class Dataset:
    """One instance of every workload: a random graph plus the other sizes."""

    n: int  # nodes
    m: int  # random directed edges
    seed: int
    complete: int  # nodes of the complete graph
    calls: int  # cutoff-2 searches
    root: Path = DATA_DIR

    @property
    def stem(self) -> Path:
        return self.root / f"edges-{self.n}-{self.m}-s{self.seed}"

    @property
    def csv(self) -> Path:
        return self.stem.with_suffix(".csv")

    @property
    def ssv(self) -> Path:
        """Space-separated copy, for the loaders that accept nothing else."""
        return self.stem.with_suffix(".ssv")

    @property
    def bin(self) -> Path:
        """Native int32 pairs: the cheapest way for a worker to get the edges."""
        return self.stem.with_suffix(".bin")

    def sparse(self) -> Dataset:
        """The second loading file: as many edges, over as many nodes as edges."""
        return replace(self, n=self.m)

    def scaled(self, div: int) -> Dataset:
        """The instance for slow peers and warm-ups: 1/div of the nodes, edges
        and searches, and a complete graph with about 1/div of the edges, so
        per-edge and per-call figures stay comparable."""
        return replace(
            self,
            n=max(1, self.n // div),
            m=max(1, self.m // div),
            complete=max(2, round(self.complete / div**0.5)),
            calls=max(1, self.calls // div),
        )

    def ensure(self) -> bool:
        """Write the data files unless present; True when they were written."""
        if all(p.exists() for p in (self.csv, self.ssv, self.bin)):
            return False
        self.root.mkdir(parents=True, exist_ok=True)
        rng = random.Random(self.seed)
        # Written under temporary names: an interrupted run must not leave
        # files that look complete.
        paths = [(p, p.with_name(p.name + ".tmp")) for p in (self.csv, self.ssv, self.bin)]
        (_, csv_tmp), (_, ssv_tmp), (_, bin_tmp) = paths
        with open(csv_tmp, "wb") as csv, open(ssv_tmp, "wb") as ssv, open(bin_tmp, "wb") as raw:
            for start in range(0, self.m, _CHUNK):
                count = min(_CHUNK, self.m - start)
                words = array("I", rng.randbytes(8 * count))
                if sys.byteorder == "big":
                    words.byteswap()
                # The modulo bias is below 0.25% relative for n <= 1e7; the
                # graph only needs to be random, not exactly uniform.
                ends = array("i", [w % self.n for w in words])
                ends.tofile(raw)
                text = "".join(map("{},{}\n".format, ends[0::2], ends[1::2])).encode()
                csv.write(text)
                ssv.write(text.replace(b",", b" "))
            # On disk before any row is timed: left to the kernel, the
            # writeback of a few hundred MB lands in the middle of the first
            # loading rows and slows the ones that use both cores.
            for f in (csv, ssv, raw):
                f.flush()
                os.fsync(f.fileno())
        for final, tmp in paths:
            tmp.replace(final)
        return True

    def ends(self) -> array:
        """All edge endpoints, u0 v0 u1 v1 ..."""
        ends = array("i")
        ends.frombytes(self.bin.read_bytes())
        return ends

    def edges(self) -> list[tuple[int, int]]:
        ends = self.ends()
        return list(zip(ends[0::2], ends[1::2]))

    def sources(self, k: int) -> list[int]:
        """Search sources, the same for every library on this instance."""
        rng = random.Random(self.seed + 1)
        return [rng.randrange(self.n) for _ in range(k)]

    @property
    def source(self) -> int:
        return self.sources(1)[0]
