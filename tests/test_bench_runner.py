"""benchmarks/run_all.py: which printed lines become table rows, and the README section it rewrites."""

import importlib.util
from pathlib import Path

import pytest

RUNNER = Path(__file__).resolve().parents[1] / "benchmarks" / "run_all.py"


@pytest.fixture(scope="module")
def run_all():
    spec = importlib.util.spec_from_file_location("olmar_bench_runner", RUNNER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("line, expected", [
    ("csr_tocsc int32   0.012 s   0.050 s   4.1x   12.3 GB/s",
     ("csr_tocsc int32", ["0.012s", "0.050s", "4.1x", "12.3GB/s"])),
    ("CSR contiguous (data+indices+indptr)      12.3ms    45.6ms    3.7x  9.8 (12.3)",
     ("CSR contiguous (data+indices+indptr)", ["12.3ms", "45.6ms", "3.7x", "9.8", "12.3"])),
    ("10,000 barcode strings                  1.0ms     5.0ms    5.0x",
     ("10,000 barcode strings", ["1.0ms", "5.0ms", "5.0x"])),
    ("bin_count int32          ours   0.0012 s  peer   0.0040 s  ratio   3.33x    12.0 GB/s (copy 20.0 GB/s)",
     ("bin_count int32", ["0.0012s", "0.0040s", "3.33x", "12.0GB/s", "20.0GB/s"])),
    ("gather uint64                                      1.5ms      6.0ms    4.00x    10.1GB/s    12.0GB/s",
     ("gather uint64", ["1.5ms", "6.0ms", "4.00x", "10.1GB/s", "12.0GB/s"])),
    ("test probe: 1 generic type, 3 arguments      0.120     0.290    0.41",
     ("test probe: 1 generic type, 3 arguments", ["0.120", "0.290", "0.41"])),
    ("pacmap 200 cells    ours  4.664 s  peer  61.359 s  ratio  13.16x  10-NN kept ours 0.075 peer 0.075",
     ("pacmap 200 cells", ["4.664s", "61.359s", "13.16x", "10-NN kept ours 0.075 peer 0.075"])),
    ("umap weights 200 cells, k = 15     ours  0.547 s  peer  0.708 s  ratio  1.30x",
     ("umap weights 200 cells, k = 15", ["0.547s", "0.708s", "1.30x"])),
    ("krilo 200 cells (8 thr)   ours  0.6307 s  peer  6.7464 s  ratio  10.70x  same graph: True",
     ("krilo 200 cells (8 thr)", ["0.6307s", "6.7464s", "10.70x", "same graph: True"])),
    ("vs peer (defaults)        0.2564    7.3305     28.6  ours 0 / 0, peer 7 / 4",
     ("vs peer (defaults)", ["0.2564", "7.3305", "28.6", "ours 0 / 0, peer 7 / 4"])),
    ("ours alone, 1,000 points    30.9731         -        -  ours 0 / 0", None),
    ("tabbed case\t1.0\t2.0\t2.0x", ("tabbed case", ["1.0", "2.0", "2.0x"])),
    ("| piped case | 1 | 2 | 3 |", ("piped case", ["1", "2", "3"])),
    # headers, notes and lines with fewer than three numbers are not cases
    ("case                        ours us  numpy us   ratio", None),
    ("parallel memory copy of 1.23 GB on 8 threads: 9.8 GB/s", None),
    ("n = 1,000,000, bins = 1,000, threads = 8, level x86_64_v4", None),
    ("1.0 2.0 3.0", None),
    ("", None),
])
def test_parse_case(run_all, line, expected):
    assert run_all.parse_case(line) == expected


def test_readme_section_is_replaced_and_the_rest_kept(run_all, tmp_path, monkeypatch):
    readme = tmp_path / "README.md"
    readme.write_text(f"# Benchmarks\n\nhand-written notes\n\n{run_all.BEGIN}\nold table\n{run_all.END}\n\ntail\n")
    monkeypatch.setattr(run_all, "README", readme)
    script = tmp_path / "bench_x.py"
    results = [(script, "ok", "header line\nfast case   1.0 ms   3.0 ms   3.0x\n", "", 2.0),
               (tmp_path / "bench_y.py", "failed (exit 1)", "", "Traceback\nValueError: boom\n", 1.0)]
    import datetime
    section = run_all.render(results, 8, datetime.datetime(2026, 1, 2, 3, 4))
    run_all.write_readme(section)
    text = readme.read_text()
    assert text.startswith("# Benchmarks\n\nhand-written notes\n\n" + run_all.BEGIN)
    assert text.endswith(run_all.END + "\n\ntail\n")
    assert "old table" not in text
    assert "| bench_x.py | fast case | 1.0ms | 3.0ms | 3.0x |  |" in text
    assert "| bench_y.py | (failed (exit 1)) | | | | |" in text
    assert "ValueError: boom" in text and "2026-01-02 03:04 UTC" in text
    run_all.write_readme(section)  # a second run replaces its own section again
    assert readme.read_text() == text


def test_keep_others_rerenders_the_readme_with_one_script_replaced(run_all, tmp_path, monkeypatch):
    """A run of some scripts keeps the others' output (and their table rows) from the README."""
    import datetime
    readme = tmp_path / "README.md"
    readme.write_text(f"# Benchmarks\n\nnotes\n\n{run_all.BEGIN}\n{run_all.END}\n")
    monkeypatch.setattr(run_all, "README", readme)
    first = [(tmp_path / "bench_a.py", "ok", "a case   1.0 ms   2.0 ms   2.0x\n", "", 3.0),
             (tmp_path / "bench_b.py", "ok", "b case   1.0 ms   5.0 ms   5.0x\nmore text\n", "", 4.0)]
    run_all.write_readme(run_all.render(first, 8, datetime.datetime(2026, 1, 2, 3, 4), "full command"))
    header, kept = run_all.earlier_results(readme.read_text())
    assert header == ["Latest run: 2026-01-02 03:04 UTC, `full command`."]
    assert kept == {"bench_a.py": ("ok", "a case   1.0 ms   2.0 ms   2.0x\n", 3.0),
                    "bench_b.py": ("ok", "b case   1.0 ms   5.0 ms   5.0x\nmore text\n", 4.0)}

    monkeypatch.setattr(run_all, "HERE", tmp_path)
    monkeypatch.setattr(run_all, "run_script",
                        lambda script, threads, timeout, extra=(): ("ok", "b case   1.0 ms   9.0 ms   9.0x\n", "", 5.0))
    for name in ("bench_a.py", "bench_b.py"):
        (tmp_path / name).write_text("")
    assert run_all.main(["--only", "bench_b", "--keep-others"]) == 0
    text = readme.read_text()
    assert "Latest run: 2026-01-02 03:04 UTC, `full command`." in text
    assert "Re-run " in text and ": bench_b.py, `python benchmarks/run_all.py --only bench_b --keep-others`." in text
    assert "| bench_a.py | a case | 1.0ms | 2.0ms | 2.0x |" in text
    assert "| bench_b.py | b case | 1.0ms | 9.0ms | 9.0x |" in text and "5.0x" not in text
    assert text.index("### bench_a.py") < text.index("### bench_b.py")
    # A second re-run keeps both header lines and adds its own; a script re-run again leaves the
    # earlier re-run line.
    assert run_all.main(["--only", "bench_a", "--keep-others"]) == 0
    header, _ = run_all.earlier_results(readme.read_text())
    assert header[0].startswith("Latest run:") and len(header) == 3
    assert run_all.main(["--only", "bench_b", "--keep-others"]) == 0
    header, _ = run_all.earlier_results(readme.read_text())
    assert len(header) == 3 and ": bench_a.py, " in header[1] and ": bench_b.py, " in header[2]
