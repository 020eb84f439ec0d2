"""Seed files for the string-heap fuzz harness: h5py-made files with variable-length string datasets.

Writes <out>/seedN.h5 and <out>/seedN.txt. The text file holds "offset_size length_size count", then
one "file_offset num_strings" line per dataset, then every string of every dataset in hex ("-" for
an empty one), one per line, as h5py reads them.
"""

import sys
from pathlib import Path

import h5py
import numpy as np


def create(path, sizes):
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(*sizes)
    return h5py.File(h5py.h5f.create(str(path).encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl))


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(0)
    str_t = h5py.string_dtype()
    for i, sizes in enumerate([(8, 8), (4, 4), (4, 8), (8, 8)]):
        path = out / f"seed{i}.h5"
        with create(path, sizes) as f:
            f.create_dataset("a", data=np.array(["", "x", "héllo", "y" * 5000, "z" * 9] * 20, dtype=object), dtype=str_t)
            f.create_dataset("b", data=np.array([f"s{k}" * (k % 11) for k in range(300)], dtype=object), dtype=str_t)
            n = 10000 if i == 3 else 1200
            f.create_dataset("c", data=np.array(["".join(rng.choice(list("ACGT"), 16)) for _ in range(n)],
                                                dtype=object), dtype=str_t)
            f["a"][7] = "overwritten" * 30
            f["b"][10:20] = np.array(["r"] * 10, dtype=object)
        with h5py.File(path, "r") as f:
            names = ["a", "b", "c", "a"]
            lines = [f"{sizes[0]} {sizes[1]} {len(names)}"]
            lines += [f"{f[n].id.get_offset()} {f[n].size}" for n in names]
            for n in names:
                lines += [(v.hex() or "-") for v in f[n][...]]
        (out / f"seed{i}.txt").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/fuzz")
