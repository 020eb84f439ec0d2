"""Writes docs/functions.md, the reference of every Python-visible function, from the built modules.

Everything but the module descriptions and the meaning of returned objects is read from the
modules' own binding tables (``__signatures__``, ``__arguments__``, ``__returns__``; for a keyword
function, its signature), so the reference follows the code. Build olmar with every module first,
then run:

    python docs/make_functions.py           # rewrites docs/functions.md
    python docs/make_functions.py --check   # exit status 1 when docs/functions.md is stale
"""

import argparse
import importlib
import importlib.machinery
import inspect
import math
import pathlib
import re
import sys

OUTPUT = pathlib.Path(__file__).with_name("functions.md")
REGENERATE = "python docs/make_functions.py"

# Module order of the reference, each with one line on what it is for.
MODULES = {
    "quotrel": "Shared utilities: counting, concatenation, horizontal stacking and parallel subsetting of "
               "arrays, plus the C-level functions the other modules call (thread partitions, random "
               "numbers, bin counts, norms, neighbour heaps, partial distances, single-precision BLAS).",
    "vemsora": "Sparse matrix kernels on the raw arrays of CSR matrices: element-type conversion, index bounds "
               "checks and wrap-around, canonical-format and sorted-index checks, per-row sorting, "
               "rectangular submatrices, row, column and combined fancy indexing, row slices, value "
               "sampling at coordinates, CSR-to-CSC conversion and removal of explicit zeros.",
    "pelmik": "Bulk HDF5 reader: parallel positional reads of fixed-size dataset extents and chunks, and of "
              "variable-length string datasets through the file's global heap collections.",
    "tamsy": "Quality control: per-cell total counts, detected genes and mitochondrial fraction, "
             "mitochondrial-fraction masks and MALAT1-based masks.",
    "selvane": "Normalisation factors: trimmed mean of log-ratios factors per sample, given as effective "
               "library sizes.",
    "dravik": "Feature statistics for highly variable gene selection: per-gene mean, variance, non-zero counts "
              "and clipped sums over all cells or over a subset of cells such as one batch.",
    "vorrik": "Principal component analysis: clipped per-gene standard deviations and truncated principal "
              "components of the implicitly centred and scaled sparse matrix, by restarted Lanczos "
              "bidiagonalisation.",
    "harmonize": "Batch integration: Harmony soft clustering and ridge correction of principal components "
                 "(parallel and serial), row normalisation, and label transfer by nearest-neighbour vote.",
    "krilo": "Shared-nearest-neighbour graph: a weighted cell graph from the overlap of nearest-neighbour sets.",
    "marobe": "Community detection: Leiden clustering of a weighted cell graph at one or several "
              "resolutions, with small clusters relabelled from their neighbours.",
    "zorvan": "k-means clustering in principal-component space: random or k-means|| initialisation, Lloyd "
              "iterations and relocation of empty clusters.",
    "embed": "Embeddings: PaCMAP and LocalMAP layouts with their pair sampling, UMAP fuzzy edge weights and "
             "UMAP layout optimisation.",
    "doublets": "Doublet detection: gene selection, co-expression scores, simulated doublets and doublet calls.",
    "hendrawel": "Pseudobulk and markers: group-by non-zero counts, totals and sums on CSR and CSC input, "
                 "detection rates, fold changes and Pareto fronts.",
    "labels": "Label placement: force-directed placement of cluster labels, with leader lines, on a "
              "Matplotlib plot.",
}

# What a function returns when its binding says only "object" (new arrays or a tuple).
RETURNS = {
    "quotrel.concatenate_dense": "a new array: the given arrays joined along their first axis, in list order",
    "quotrel.concatenate_indptrs_int32": "a new int32 `indptr` of the given compressed matrices stacked along "
                                         "their major axis, in list order",
    "quotrel.concatenate_indptrs_int64": "a new int64 `indptr` of the given compressed matrices stacked along "
                                         "their major axis, in list order",
    "pelmik.read_all_datasets": "a tuple of two lists with one entry per string dataset: new int64 arrays of "
                                "string offsets, then new uint8 arrays of the strings' bytes (fixed-size data "
                                "is written into the given arrays and chunk destinations)",
    "krilo.krilo": "a tuple (`indices`, `data`) of new arrays: uint32 column indices and float32 edge weights "
                   "of the graph whose `indptr` it writes",
    "marobe.marobe": "a tuple (`num_final_communities`, `too_large`, `self_neighbors`): the number of "
                     "clusters, and two flags for a malformed neighbour table (a true flag means the labels "
                     "are not usable)",
    "marobe.marobe_multiresolution": "a tuple (`too_large`, `self_neighbors`) of flags, each true when a "
                                     "malformed neighbour table was met at any resolution (a true flag means "
                                     "the labels are not usable)",
}

SCALARS = {
    "int": "int (C `int`, 32-bit)",
    "unsigned int": "int (C `unsigned int`, 32-bit, not negative)",
    "long long": "int (C `long long`, 64-bit)",
    "unsigned long long": "int (C `unsigned long long`, 64-bit, not negative)",
    "float": "float (C `float`, 32-bit)",
    "double": "float (C `double`, 64-bit)",
    "bint": "bool (any truth value)",
    "object": "any object",
    "list": "list",
    "str": "str",
}

_ARRAY = re.compile(r"^(?P<const>const )?(?P<elem>[a-z ]+)\[(?P<dims>[:, ]*::1)\](?P<none> or None(?: \(empty\))?)?$")


def built_modules(level):
    """Names of the non-test extension modules built for `level` (test-only ones start with '_')."""
    package = importlib.import_module(f"olmar.{level}")
    names = set()
    for path in pathlib.Path(package.__file__).parent.iterdir():
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            if path.name.endswith(suffix):  # the most specific suffix comes first
                names.add(path.name[: -len(suffix)])
                break
    return {name for name in names if not name.startswith("_")}


def module_functions(module):
    """(name, function) of the module's own functions, in the module's dict order.

    Imported helpers (np, threading, socketpair, set_wakeup_fd, ...) and the C-level table
    `__pyx_capi__` are not the module's functions and are skipped."""
    for name, value in vars(module).items():
        if name.startswith("__") or not callable(value) or inspect.ismodule(value):
            continue
        if getattr(value, "__module__", None) != module.__name__:
            continue
        yield name, value


def parse_type(text):
    """A declared argument type -> dict(elem, dims, written, none) for arrays, dict(scalar) otherwise."""
    match = _ARRAY.match(text)
    if match is None:
        return {"scalar": text}
    dims = match["dims"].count(",") + 1
    none = match["none"] or ""
    return {
        "elem": match["elem"],
        "dims": dims,
        "written": not match["const"],
        "none": "empty array" if "(empty)" in none else ("accepted" if none else ""),
    }


def _distinct(values):
    return list(dict.fromkeys(values))


def describe_elem(elem):
    return "any one-byte type" if elem == "mask" else elem


def argument_rows(qualname, variants):
    """One row per argument: collapses the argument's declared types over all variants."""
    names = [tuple(a for a, _ in f.__arguments__) for f in variants]
    if len(set(names)) != 1:
        raise ValueError(f"{qualname}: variants disagree on argument names: {sorted(set(names))}")
    rows = []
    for position, name in enumerate(names[0]):
        parsed = [parse_type(f.__arguments__[position][1]) for f in variants]
        if all("scalar" in p for p in parsed):
            kinds = _distinct(p["scalar"] for p in parsed)
            rows.append((name, " \\| ".join(SCALARS.get(k, k) for k in kinds), "", "", ""))
            continue
        if any("scalar" in p for p in parsed):
            raise ValueError(f"{qualname}: argument {name!r} is an array in some variants only")
        elems = " \\| ".join(describe_elem(e) for e in _distinct(p["elem"] for p in parsed))
        layout = " / ".join(_distinct(f"{p['dims']}-D C-contiguous" for p in parsed))
        access = " / ".join(_distinct("writable" if p["written"] else "read" for p in parsed))
        none = " / ".join(_distinct(p["none"] for p in parsed))
        rows.append((name, elems, layout, access, none))
    return rows


def key_sources(qualname, keys, variants):
    """For each position of the variant key, the array arguments whose element type it always is."""
    parts = [key.split("|") for key in keys]
    widths = {len(p) for p in parts}
    if len(widths) != 1:
        raise ValueError(f"{qualname}: variant keys of different lengths")
    sources = []
    for position in range(widths.pop()):
        names = []
        for index, (name, _) in enumerate(variants[0].__arguments__):
            elems = [parse_type(f.__arguments__[index][1]).get("elem") for f in variants]
            if all(e == p[position] for e, p in zip(elems, parts)):
                names.append(f"`{name}`")
        sources.append("/".join(names) if names else "?")
    return sources


def variants_text(qualname, signatures):
    keys = list(signatures)
    variants = list(signatures.values())
    sources = key_sources(qualname, keys, variants)
    parts = [key.split("|") for key in keys]
    per_position = [_distinct(p[i] for p in parts) for i in range(len(sources))]
    lines = [f"**Variants** ({len(keys)}), key = " + " \\| ".join(f"type of {s}" for s in sources) + ":"]
    if len(sources) > 1 and len(keys) == math.prod(len(v) for v in per_position) and len(set(keys)) == len(keys):
        lines.append("every combination of " + " × ".join(
            "{" + ", ".join(f"`{v}`" for v in values) + "}" for values in per_position) + ".")
    else:
        lines.append(", ".join(f"`{k}`" for k in keys) + ".")
    return " ".join(lines)


def returns_text(qualname, returns):
    if len(returns) != 1:
        raise ValueError(f"{qualname}: variants return different kinds: {sorted(returns)}")
    kind = returns.pop()
    if kind == "object":
        if qualname not in RETURNS:
            raise KeyError(f"{qualname} returns an object: describe it in RETURNS of docs/make_functions.py")
        return RETURNS[qualname]
    if kind == "None":
        return "None; results go into the writable arrays"
    return f"`{kind}`"


def bound_function_entry(qualname, name, function):
    signatures = getattr(function, "__signatures__", None)
    variants = list(signatures.values()) if signatures else [function]
    for key, f in (signatures or {"": function}).items():
        if getattr(f, "__arguments__", None) is None or getattr(f, "__returns__", None) is None:
            raise ValueError(f"{qualname} variant {key!r} lacks __arguments__ or __returns__")
    rows = argument_rows(qualname, variants)
    out = [f"### `{name}({', '.join(r[0] for r in rows)})`", ""]
    if signatures:
        out += [variants_text(qualname, signatures), ""]
    out += ["| argument | type | layout | access | None |", "| --- | --- | --- | --- | --- |"]
    out += [f"| `{r[0]}` | {r[1]} | {r[2]} | {r[3]} | {r[4]} |" for r in rows]
    out += ["", f"**Returns** {returns_text(qualname, {f.__returns__ for f in variants})}.", ""]
    return out


def keyword_function_entry(qualname, name, function):
    signature = inspect.signature(function)
    kinds = {inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional or keyword",
             inspect.Parameter.KEYWORD_ONLY: "keyword only", inspect.Parameter.POSITIONAL_ONLY: "positional only",
             inspect.Parameter.VAR_POSITIONAL: "*args", inspect.Parameter.VAR_KEYWORD: "**kwargs"}
    out = [f"### `{name}{signature.replace(return_annotation=inspect.Signature.empty)}`", "",
           "| argument | kind | type | default |", "| --- | --- | --- | --- |"]
    for p in signature.parameters.values():
        annotation = "" if p.annotation is p.empty else str(p.annotation)
        default = "required" if p.default is p.empty else f"`{p.default!r}`"
        out.append(f"| `{p.name}` | {kinds[p.kind]} | {annotation} | {default} |")
    returns = signature.return_annotation
    if returns is signature.empty or returns == "object":
        returns_line = RETURNS.get(qualname)
        if returns_line is None:
            raise KeyError(f"{qualname} has no return annotation: describe it in RETURNS of docs/make_functions.py")
    else:
        returns_line = f"`{returns}`"
    out += ["", f"**Returns** {returns_line}.", ""]
    return out


def render(level):
    """The whole reference, built from the modules of `level`."""
    unknown = sorted(built_modules(level) - set(MODULES))
    if unknown:
        raise KeyError(f"modules {unknown} have no description in MODULES of docs/make_functions.py")
    out = ["# Functions", "",
           f"<!-- Generated by `{REGENERATE}` from the built modules; do not edit by hand. -->", "",
           "Every Python-visible function of every module, in module order. Import a module from the level",
           "your CPU supports, e.g. `olmar.load(\"tamsy\")` or `olmar.x86_64_v3.tamsy`; the functions are the",
           "same at every level.", "",
           "Arrays are NumPy arrays whose element type, number of dimensions and C-contiguous layout must",
           "match exactly (no conversion is made). *read* arrays may be read-only; *writable* arrays must be",
           "writable: the call fills them (or may change them), in memory the caller allocated with the final",
           "sizes. Column *None*: *empty array* means None is taken as an array of length 0; *accepted* means",
           "None passes the argument check and the function itself decides whether it is usable.",
           "A type-generic function picks its variant from the element types of the arrays that make up",
           "its key; `int` is int32, `unsigned int` uint32, `long long` int64, `unsigned long long` uint64,",
           "`float` float32 and `double` float64. Scalars are converted from Python objects as stated.", ""]
    out += [f"- [`{m}`](#{m})" for m in MODULES] + [""]
    for module_name, description in MODULES.items():
        module = importlib.import_module(f"olmar.{level}.{module_name}")
        out += [f"## {module_name}", "", description, ""]
        for name, function in module_functions(module):
            qualname = f"{module_name}.{name}"
            if hasattr(function, "__signatures__") or hasattr(function, "__arguments__"):
                out += bound_function_entry(qualname, name, function)
            elif hasattr(function, "__signature__"):
                out += keyword_function_entry(qualname, name, function)
            else:
                raise ValueError(f"{qualname} has neither a binding table nor a signature")
    documented = {f"{m}.{n}" for m in MODULES
                  for n, _ in module_functions(importlib.import_module(f"olmar.{level}.{m}"))}
    stale = sorted(set(RETURNS) - documented)
    if stale:
        raise KeyError(f"RETURNS of docs/make_functions.py names functions that do not exist: {stale}")
    return "\n".join(out).rstrip("\n") + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only report whether the file is up to date")
    args = parser.parse_args(argv)
    import olmar

    levels = olmar.supported_levels()
    if not levels:
        sys.exit("no olmar level imports on this CPU")
    text = render(levels[0])
    if args.check:
        if OUTPUT.read_text() != text:
            sys.exit(f"{OUTPUT} is stale: run `{REGENERATE}`")
        return
    OUTPUT.write_text(text)
    print(f"wrote {OUTPUT}")


if __name__ == "__main__":
    main()
