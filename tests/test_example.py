"""The end-to-end example: it runs to the end at a small size, and a disagreement between olmar and
its counterpart stops it with a message naming the step."""

import hashlib
import importlib.util
import subprocess
import sys
import time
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


STEPS = ("read", "qc", "filter", "csc", "hvg", "subset", "pca", "kmeans", "harmony", "knn", "snn", "leiden",
         "sweep", "pacmap", "umap", "doublets", "pbulk", "tmm", "markers", "labels")


def test_runs_to_the_end(level, tmp_path):
    png = tmp_path / "pipeline.png"
    run = subprocess.run(
        [sys.executable, str(EXAMPLE), "--cells", "3000", "--genes", "2000", "--hvg", "500", "--pcs", "10",
         "--neighbors", "10", "--epochs", "60", "--pacmap-iterations", "30", "30", "60", "--runs", "2",
         "--threads", "2", "--level", level, "--png", str(png)],
        capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    for step in STEPS:
        assert any(line.startswith(step + " ") for line in lines), (step, run.stdout)
    summary = [line for line in lines if line.startswith("summary: kept ")]
    assert len(summary) == 1 and "of 3,000 cells, selected 500 of 2,000 genes" in summary[0], run.stdout
    assert "all checks passed" in summary[0]
    assert png.stat().st_size > 10_000


@pytest.mark.parametrize("argv, message", [
    (["--cells", "2000", "--genes", "50"], "--genes 50 is too few: quality control keeps cells with at least "
                                           "300 detected genes, which needs --genes of at least 900"),
    (["--cells", "500"], "--cells 500 is too few: the chain needs at least 1,000 cells"),
    (["--pcs", "40", "--hvg", "30", "--genes", "1000"], "--pcs 40 must be below --hvg 30"),
])
def test_sizes_it_cannot_handle_are_refused(argv, message):
    run = subprocess.run([sys.executable, str(EXAMPLE), *argv], capture_output=True, text=True, timeout=60)
    assert run.returncode == 2 and message in run.stderr, run.stderr
    assert "Traceback" not in run.stderr


def test_ratio_reads_as_faster_or_slower(pipeline):
    assert pipeline.ratio_text(1.0, 2.5) == "2.5x faster"
    assert pipeline.ratio_text(2.0, 1.0) == "2.0x slower"
    assert pipeline.ratio_text(1.0, 1.0) == "1.0x faster"


def test_timing_alternates_and_keeps_the_best(pipeline):
    calls = []
    slow = iter([0.05, 0.0, 0.0, 0.0, 0.0])

    def ours():
        calls.append("ours")
        time.sleep(next(slow))
        return "a"

    def peer():
        calls.append("peer")
        return "b"

    results, best = pipeline.race([ours, peer], runs=3, budget=10.0)
    assert results == ["a", "b"]
    assert calls == ["ours", "peer"] * 3
    assert best[0] < 0.04  # the slow first call does not decide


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
