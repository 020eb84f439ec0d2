"""The end-to-end example: it runs to the end at a small size, and a disagreement between olmar and
its counterpart stops it with a message naming the step."""

import hashlib
import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("h5py")

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "pipeline.py"


@pytest.fixture(scope="module")
def pipeline():
    spec = importlib.util.spec_from_file_location("olmar_example_pipeline", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_runs_to_the_end(level):
    run = subprocess.run(
        [sys.executable, str(EXAMPLE), "--cells", "3000", "--genes", "2000", "--hvg", "500",
         "--threads", "3", "--level", level],
        capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    for step in ("read", "qc", "filter", "csc", "hvg", "tmm", "subset"):
        assert any(line.startswith(step + " ") for line in lines), run.stdout
    summary = [line for line in lines if line.startswith("summary: kept ")]
    assert len(summary) == 1 and "of 3,000 cells, selected 500 of 2,000 genes" in summary[0], run.stdout


def test_generated_matrix_is_the_same_for_every_thread_count(pipeline):
    digests = set()
    for threads in (1, 2, 5):
        m = pipeline.generate(1500, 800, seed=3, threads=threads)
        digest = hashlib.sha1()
        for key in ("data", "indices", "indptr", "batch", "sample"):
            digest.update(np.ascontiguousarray(m[key]).tobytes())
        digest.update("\n".join(m["barcodes"] + m["gene_names"]).encode())
        digests.add(digest.hexdigest())
    assert len(digests) == 1


def test_generated_matrix_is_canonical_and_annotated(pipeline):
    import scipy.sparse as sp

    m = pipeline.generate(2000, 600, seed=1, threads=2)
    X = sp.csr_matrix((m["data"], m["indices"], m["indptr"]), shape=m["shape"])
    assert X.has_canonical_format and (X.data > 0).all()
    assert (X.data == np.round(X.data)).all()
    assert [m["gene_names"][i] for i in m["mito"]] == pipeline.MITO_GENES
    assert m["gene_names"][m["malat1"]] == "MALAT1"
    assert len(set(m["barcodes"])) == 2000
    assert all(b.endswith(f"-{bt + 1}") and len(b) == 18 for b, bt in zip(m["barcodes"], m["batch"]))
    # Overdispersed like UMI counts: per-gene variance above the mean for the well-expressed genes.
    mean = np.asarray(X.mean(axis=0)).ravel()
    var = np.asarray(X.multiply(X).mean(axis=0)).ravel() - mean ** 2
    expressed = mean > 1
    assert expressed.sum() > 10 and np.median(var[expressed] / mean[expressed]) > 1.5


class _WrongTamsy:
    """Answers like tamsy, with one cell's total count off by one."""

    def tamsy_metrics_csr(self, data, indices, indptr, mt, num_counts, num_genes, fraction, threads):
        rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
        num_counts[:] = np.bincount(rows, weights=data, minlength=len(indptr) - 1)
        num_counts[7] += 1
        num_genes[:] = np.diff(indptr)
        fraction[:] = 0

    def mito_mask_csr(self, data, indices, indptr, mt, threshold, mask, threads):
        mask[:] = 1

    def malat1_mask_csr(self, indices, indptr, gene, mask, threads):
        mask[:] = 1


def test_a_disagreement_names_the_step(pipeline, tmp_path):
    import scipy.sparse as sp

    m = pipeline.generate(300, 100, seed=2, threads=1)
    X = sp.csr_matrix((m["data"], m["indices"], m["indptr"]), shape=m["shape"])
    chain = pipeline.Chain(None, 2)
    chain.modules["tamsy"] = _WrongTamsy()
    with pytest.raises(pipeline.Mismatch, match=r"step 'qc' \(tamsy vs SciPy\): num_counts: 1 elements "
                                               r"differ, first at 7"):
        pipeline.step_qc(chain, X, m["mito"], m["malat1"])
